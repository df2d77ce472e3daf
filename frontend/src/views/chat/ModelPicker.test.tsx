import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { allProviderFacts, setProviderFacts } from "../../lib/providers";
import type { ChainEntry, PriceListEntry, ProviderId } from "../../lib/types";
import { ModelPicker } from "./ModelPicker";

afterEach(cleanup);

const entry = (
  provider: ProviderId,
  model: string,
  price: PriceListEntry["price"] = { in: 1, out: 2, vision: null },
): PriceListEntry => ({ provider, model, price, source: "static 2026-12-08" });

const models: PriceListEntry[] = [
  entry("openrouter", "zeta/model", { in: 3, out: 15, vision: false }),
  entry("anthropic", "claude-b", { in: null, out: null, vision: true }),
  entry("openrouter", "alpha/model", { in: 0.5, out: 1.5, vision: null }),
  entry("anthropic", "claude-a", { in: 3, out: 15, vision: false }),
];

function Harness({ initial, seen }: { initial: ChainEntry | null; seen: (ChainEntry | null)[] }) {
  const [value, setValue] = useState(initial);
  return (
    <ModelPicker
      models={models}
      value={value}
      onChange={(v) => {
        seen.push(v);
        setValue(v);
      }}
    />
  );
}

const provider = () => screen.getByLabelText("Provider") as HTMLSelectElement;
const modelInput = () => screen.queryByLabelText("Model") as HTMLInputElement | null;
const suggestions = () =>
  Array.from(document.querySelectorAll("datalist option")).map(
    (o) => `${o.getAttribute("value")} = ${o.getAttribute("label")}`,
  );

describe("ModelPicker", () => {
  it("starts on auto without a model input, and lists the providers", () => {
    render(<Harness initial={null} seen={[]} />);
    expect(provider().value).toBe("auto");
    expect(Array.from(provider().options).map((o) => `${o.value}:${o.text}`)).toEqual([
      "auto:Auto (fallback chain)",
      "openrouter:OpenRouter",
      "openai:OpenAI",
      "anthropic:Anthropic",
      "gemini:Gemini",
      "ollama:Ollama",
    ]);
    expect(modelInput()).toBeNull();
    expect(document.querySelector(".model-picker")).not.toBeNull();
  });

  it("suggests the chosen provider's models, sorted, with their prices", () => {
    const seen: (ChainEntry | null)[] = [];
    render(<Harness initial={{ provider: "openrouter", model: "x" }} seen={seen} />);
    expect(modelInput()?.getAttribute("list")).toBe("models-openrouter");
    expect(document.querySelector("datalist")?.id).toBe("models-openrouter");
    expect(suggestions()).toEqual([
      "alpha/model = $0.500/$1.50 per M",
      "zeta/model = $3.00/$15.00 per M · text-only",
    ]);
    fireEvent.change(provider(), { target: { value: "anthropic" } });
    expect(suggestions()).toEqual([
      "claude-a = $3.00/$15.00 per M · text-only",
      "claude-b = $–/$– per M",
    ]);
  });

  it("changes the value as the user picks and types", () => {
    const seen: (ChainEntry | null)[] = [];
    render(<Harness initial={{ provider: "openrouter", model: "alpha/model" }} seen={seen} />);
    expect(modelInput()?.value).toBe("alpha/model");

    fireEvent.change(provider(), { target: { value: "openrouter" } });
    fireEvent.change(provider(), { target: { value: "anthropic" } });
    expect(modelInput()?.value).toBe("");
    fireEvent.change(modelInput()!, { target: { value: "not-in-the-list" } });
    fireEvent.change(provider(), { target: { value: "auto" } });
    expect(modelInput()).toBeNull();
    // Back from auto, the provider gets an empty model id and the input shows again.
    fireEvent.change(provider(), { target: { value: "gemini" } });

    expect(seen).toEqual([
      { provider: "openrouter", model: "alpha/model" },
      { provider: "anthropic", model: "" },
      { provider: "anthropic", model: "not-in-the-list" },
      null,
      { provider: "gemini", model: "" },
    ]);
    expect(modelInput()?.value).toBe("");
    expect(modelInput()?.getAttribute("placeholder")).toBe("model id");
  });
});

// The chat is drawn before app_info answers: the providers appear once its table comes.
describe("ModelPicker before the provider table", () => {
  it("lists the providers once the table arrives", () => {
    const held = allProviderFacts();
    try {
      setProviderFacts([]);
      render(<Harness initial={null} seen={[]} />);
      const names = () => Array.from(provider().options).map((o) => o.textContent);
      expect(names()).toEqual(["Auto (fallback chain)"]);
      act(() => setProviderFacts(held));
      expect(names()).toEqual(["Auto (fallback chain)", ...held.map((f) => f.label)]);
    } finally {
      setProviderFacts(held);
    }
  });
});
