import { describe, expect, it } from "vitest";
import {
  fileToBase64,
  formatTokens,
  formatUsd,
  imageDataUrl,
  isEstimatedCost,
  moveItem,
  TOOL_NAMES,
  usageLine,
} from "./format";
import nativeToolNames from "./tools.golden.json";
import type { NormalizedUsage } from "./types";

// The native tool set's own names (its test writes the file's text): the page's list, in the order
// it shows them, names every tool the program has and no other.
describe("the page's tool list", () => {
  it("is the native tool set, each name once", () => {
    expect([...TOOL_NAMES].sort()).toEqual(nativeToolNames);
    expect(new Set(TOOL_NAMES).size).toBe(TOOL_NAMES.length);
  });
});

describe("formatTokens", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [999.4, "999"],
    [1000, "1.0k"],
    [1050, "1.1k"],
    [9999, "10.0k"],
    [10000, "10k"],
    [999999, "1000k"],
    [1000000, "1.00M"],
    [1234567, "1.23M"],
    [NaN, "–"],
    [Infinity, "–"],
    [undefined, "–"],
    [null, "–"],
  ] as const)("%s -> %s", (n, want) => {
    expect(formatTokens(n as number | null | undefined)).toBe(want);
  });
});

describe("formatUsd", () => {
  it.each([
    [0, "$0"],
    [-0, "$0"],
    [0.004, "$0.0040"],
    [0.00995, "$0.0100"],
    [0.5, "$0.500"],
    [0.0123, "$0.012"],
    [12.5, "$12.50"],
    [1, "$1.00"],
    [-0.005, "$-0.0050"],
    [-3.456, "$-3.46"],
    [null, "$–"],
    [undefined, "$–"],
    [NaN, "$–"],
    [-Infinity, "$–"],
  ] as const)("%s -> %s", (v, want) => {
    expect(formatUsd(v as number | null | undefined)).toBe(want);
  });
});

describe("isEstimatedCost", () => {
  it.each([
    ["computed", true],
    ["estimated", true],
    ["provider_reported", false],
    ["free", false],
    ["unknown", false],
  ])("%s -> %s", (source, want) => {
    expect(isEstimatedCost(source)).toBe(want);
  });
});

describe("usageLine", () => {
  const base: NormalizedUsage = {
    input_tokens: 1200,
    cached_input_tokens: 800,
    cache_write_5m_tokens: 0,
    cache_write_1h_tokens: 0,
    output_tokens: 350,
    reasoning_tokens: 0,
    cost_usd: 0.0123,
    cost_source: "computed",
  };
  it.each([
    ["computed cost with cached input", base, "in 2.0k (800 cached) · out 350 · $0.012"],
    ["free model", { ...base, cost_source: "free" as const }, "in 2.0k (800 cached) · out 350 · free"],
    [
      "cache writes count as input, no cached part",
      { ...base, cached_input_tokens: 0, cache_write_5m_tokens: 300, cache_write_1h_tokens: 500 },
      "in 2.0k · out 350 · $0.012",
    ],
    ["unknown cost", { ...base, cost_usd: null, cost_source: "unknown" as const }, "in 2.0k (800 cached) · out 350 · $–"],
  ])("%s", (_name, usage, want) => {
    expect(usageLine(usage)).toBe(want);
  });
});

describe("moveItem", () => {
  it.each([
    ["first to last", 0, 2, ["b", "c", "a"]],
    ["last to first", 2, 0, ["c", "a", "b"]],
    ["same place", 1, 1, ["a", "b", "c"]],
    ["target past the end", 1, 3, ["a", "b", "c"]],
    ["negative source", -1, 0, ["a", "b", "c"]],
    ["fractional index", 0.5, 1, ["a", "b", "c"]],
  ])("%s", (_name, from, to, want) => {
    const list = ["a", "b", "c"];
    const moved = moveItem(list, from, to);
    expect(moved).toEqual(want);
    expect(moved).not.toBe(list);
    expect(list).toEqual(["a", "b", "c"]);
  });
});

describe("imageDataUrl", () => {
  it("builds a data URL for image parts only", () => {
    expect(imageDataUrl({ type: "image", mime: "image/png", data_b64: "iVBORw0=" })).toBe(
      "data:image/png;base64,iVBORw0=",
    );
    expect(imageDataUrl({ type: "text", text: "hello" })).toBe("");
  });
});

describe("fileToBase64", () => {
  it("resolves with the payload after the data URL's comma", async () => {
    const file = new Blob([new Uint8Array([0, 1, 2, 250, 251, 252])], { type: "image/png" });
    expect(await fileToBase64(file)).toBe("AAEC+vv8");
  });
});
