import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo, KeyStatus } from "../../lib/types";
import { deferred, installBridge, removeBridge, type TestBridge } from "../testBridge";
import { setIn, type Path } from "./edit";
import { deleteKeyQuestion, OLLAMA_ROOT_HINT, UNSAVED_TEST_TEXT, VAULT_FIRST } from "./ProviderKeyRow";
import { PASSPHRASE_RULE, PASSPHRASES_DIFFER, SET_ASIDE_BUTTON, damagedText } from "./KeyFileSection";
import { BYPASS_QUESTION, SettingsPage } from "./SettingsPage";
import { answerConfirm, confirmShown } from "../confirmTesting";
import { COMPUTER_INFO, INFO, SETTINGS_TEXT, settingsFixture } from "./settingsFixture";


let bridge: TestBridge;

const NO_KEYS: Record<string, KeyStatus> = {
  openrouter: { present: false, last4: null },
  openai: { present: false, last4: null },
  anthropic: { present: false, last4: null },
  gemini: { present: false, last4: null },
  ollama: { present: false, last4: null },
};

beforeEach(() => {
  bridge = installBridge();
  bridge.answers.set("get_settings", () => Promise.resolve(settingsFixture()));
  bridge.answers.set("key_status", () => Promise.resolve(NO_KEYS));
  bridge.answers.set("computer_info", () => Promise.resolve(COMPUTER_INFO));
  bridge.answers.set("vault_status", () => Promise.resolve(null));
  bridge.answers.set("openrouter_key_info", () => Promise.resolve(null));
});
afterEach(() => {
  cleanup();
  removeBridge();
  vi.restoreAllMocks();
});

async function mount(info: AppInfo | null = INFO) {
  const utils = render(<SettingsPage info={info} />);
  await act(async () => {});
  return utils;
}

const click = async (el: Element) => {
  await act(async () => {
    fireEvent.click(el);
  });
};
const change = async (el: Element, value: string) => {
  await act(async () => {
    fireEvent.change(el, { target: { value } });
  });
};
const button = (name: string) => screen.getByRole("button", { name });
// The control named `label` by its aria-label or by the text of the label around it. The
// library's label and role queries cost tens of milliseconds each on a page this large, which the
// tables below would pay hundreds of times.
function field(label: string): HTMLElement {
  const named = document.querySelector(`[aria-label=${JSON.stringify(label)}]`);
  if (named) return named as HTMLElement;
  const around = [...document.querySelectorAll("label")].find((l) => l.textContent!.trim() === label);
  const control = around?.querySelector("input, select, textarea");
  if (!control) throw new Error(`no control labelled ${label}`);
  return control as HTMLElement;
}
const saveButton = () => document.querySelector(".row.sticky button.primary") as HTMLElement;
const row = (label: string) => screen.getByText(label, { selector: "b" }).closest(".provider-row") as HTMLElement;

// A row's key button by its visible label; its accessible name carries the row's provider.
function keyButtonName(r: HTMLElement, visible: string): string {
  const label = r.querySelector("b")!.textContent;
  const names: Record<string, string> = {
    Show: `Show ${label} key`,
    Hide: `Hide ${label} key`,
    "Save key": `Save key for ${label}`,
    Delete: `Delete ${label} key`,
    "Test connection": `Test connection to ${label}`,
  };
  return names[visible];
}
const keyButton = (r: HTMLElement, visible: string) => {
  const b = within(r).getByRole("button", { name: keyButtonName(r, visible) });
  expect(b.textContent).toBe(visible);
  return b;
};
const queryKeyButton = (r: HTMLElement, visible: string) =>
  within(r).queryByRole("button", { name: keyButtonName(r, visible) });

// Saves and returns the record that save_settings received.
async function saved(): Promise<unknown> {
  const before = bridge.calls.length;
  await click(saveButton());
  const call = bridge.calls.slice(before).find((c) => c.command === "save_settings");
  expect(call).toBeTruthy();
  return call!.args.settings;
}

describe("SettingsPage copy and save", () => {
  it("shows Loading… until the settings arrive and stays there when the read fails", async () => {
    bridge.answers.set("get_settings", () => Promise.reject("database is locked"));
    await mount();
    expect(document.querySelector(".page")!.textContent).toBe("Loading…");
    expect(document.querySelector(".settings")).toBeNull();
  });

  it("sends the record back byte-equal when nothing was edited, and says Saved.", async () => {
    await mount();
    expect(saveButton().textContent).toBe("Save settings");
    const sent = await saved();
    // The page's JSON writer drops the ".0" of whole doubles; nothing else may differ.
    expect(JSON.stringify(sent)).toBe(SETTINGS_TEXT.replace(/:(\d+)\.0([,}\]])/g, ":$1$2"));
    expect(sent).toEqual(JSON.parse(SETTINGS_TEXT));
    expect(screen.getByText("Saved.").className).toBe("muted");
    // Read once each at mount; a save reads nothing again.
    expect(bridge.commands().filter((c) => c === "get_settings" || c === "key_status")).toEqual([
      "get_settings",
      "key_status",
    ]);
  });

  it("changes only the field of the control used", async () => {
    type Case = { name: string; act: () => Promise<void>; path: Path; value: unknown };
    const fixture = settingsFixture();
    const cases: Case[] = [
      { name: "provider switch", act: () => click(field("OpenAI")), path: ["providers", "openai", "enabled"], value: true },
      {
        name: "base URL typed",
        act: () => change(field("Gemini base URL"), "  https://gem.example/v1 "),
        path: ["providers", "gemini", "base_url"],
        value: "  https://gem.example/v1 ",
      },
      {
        name: "base URL emptied",
        act: () => change(field("OpenRouter base URL"), ""),
        path: ["providers", "openrouter", "base_url"],
        value: null,
      },
      {
        name: "base URL of blanks",
        act: () => change(field("Ollama base URL"), "   "),
        path: ["providers", "ollama", "base_url"],
        value: "   ",
      },
      {
        name: "attribution",
        act: () => click(field("Send app attribution headers")),
        path: ["providers", "openrouter", "attribution"],
        value: false,
      },
      { name: "approval mode", act: () => click(field("Ask every time")), path: ["approvals", "global"], value: "ask_always" },
      {
        name: "tool rule",
        act: () => change(field("fs_write rule"), "deny"),
        path: ["approvals", "per_tool", "fs_write"],
        value: "deny",
      },
      {
        name: "tool rule back to inherit",
        act: () => change(field("fs_read rule"), "inherit"),
        path: ["approvals", "per_tool", "fs_read"],
        value: "inherit",
      },
      {
        name: "allowlisted domains",
        act: () => change(field("Allowlisted domains for web_fetch (comma separated)"), " a.com, ,b.org ,"),
        path: ["approvals", "allowlisted_domains"],
        value: ["a.com", "b.org"],
      },
      { name: "computer tool", act: () => click(field("Enable the computer tool")), path: ["computer", "enabled"], value: false },
      {
        name: "step mode",
        act: () => click(field("Step mode (screenshot after each action)")),
        path: ["computer", "step_mode"],
        value: false,
      },
      {
        name: "confirm each action",
        act: () => click(field("Confirm each action")),
        path: ["computer", "confirm_each_action"],
        value: true,
      },
      {
        name: "takeover guard",
        act: () => click(field("Pause when I move the mouse")),
        path: ["computer", "takeover_guard"],
        value: false,
      },
      { name: "settle delay above", act: () => change(field("Settle delay (ms)"), "2500"), path: ["computer", "settle_ms"], value: 2000 },
      { name: "settle delay below", act: () => change(field("Settle delay (ms)"), "100"), path: ["computer", "settle_ms"], value: 300 },
      { name: "settle delay emptied", act: () => change(field("Settle delay (ms)"), ""), path: ["computer", "settle_ms"], value: 300 },
      {
        name: "long edge unclamped",
        act: () => change(field("Screenshot long edge (px)"), "4000"),
        path: ["computer", "max_long_edge"],
        value: 4000,
      },
      { name: "monitor", act: () => change(field("Monitor"), "1"), path: ["computer", "monitor"], value: 1 },
      {
        name: "sensitive windows",
        act: () => change(field("Sensitive windows: control actions always ask (comma separated)"), "keepass,  my bank ,"),
        path: ["computer", "sensitive_windows"],
        value: ["keepass", "my bank"],
      },
      { name: "hotkey", act: () => change(field("Emergency-stop shortcut"), "Ctrl+Alt+K"), path: ["estop_hotkey"], value: "Ctrl+Alt+K" },
      { name: "shell", act: () => click(field("Enable shell_exec")), path: ["shell", "enabled"], value: false },
      { name: "shell timeout", act: () => change(field("Default timeout (s)"), "30"), path: ["shell", "default_timeout_s"], value: 30 },
      { name: "output cap", act: () => change(field("Output cap (KB)"), "64"), path: ["shell", "output_cap_bytes"], value: 65536 },
      {
        name: "budget switch",
        act: () => click(field("month enabled")),
        path: ["budgets"],
        value: [...fixture.budgets.filter((b: { scope: string }) => b.scope !== "month"), { ...fixture.budgets[5], enabled: false }],
      },
      {
        name: "chain entry removed",
        act: () => click(screen.getByRole("button", { name: "Remove: Anthropic claude-haiku-5.5" })),
        path: ["fallback", "chain"],
        value: [fixture.fallback.chain[0], fixture.fallback.chain[2]],
      },
      {
        name: "fallback switch",
        act: () => click(field("OpenRouter: cheapest provider first")),
        path: ["fallback", "openrouter_cheapest"],
        value: true,
      },
      {
        name: "workspace roots",
        act: () => change(field("Workspace roots (one per line)"), "/a\n\n  /b \n"),
        path: ["workspace_roots"],
        value: ["/a", "/b"],
      },
      { name: "max steps emptied", act: () => change(field("Max steps"), ""), path: ["max_steps"], value: 0 },
      { name: "max output tokens", act: () => change(field("Max output tokens"), "8192"), path: ["max_tokens"], value: 8192 },
    ];
    // One page for the whole table: each save must differ from the one before in the case's
    // field alone.
    await mount();
    let before: unknown = settingsFixture();
    for (const c of cases) {
      await c.act();
      const sent = await saved();
      expect(sent, c.name).toEqual(setIn(before, c.path, c.value));
      before = sent;
    }
  });

  it("shows a failed save's text and keeps the edits for the next save", async () => {
    const refusal = "invalid shortcut `Ctrl+Nope`: unknown key `Nope`";
    bridge.answers.set("save_settings", () => Promise.reject(refusal));
    await mount();
    await change(field("Emergency-stop shortcut"), "Ctrl+Nope");
    await change(field("Max output tokens"), "2048");
    const first = await saved();
    expect(screen.getByText(refusal)).toBeTruthy();
    bridge.answers.set("save_settings", () => Promise.resolve(null));
    await change(field("Emergency-stop shortcut"), "Ctrl+Alt+N");
    const second = await saved();
    expect(screen.getByText("Saved.")).toBeTruthy();
    expect(first).toEqual({ ...settingsFixture(), estop_hotkey: "Ctrl+Nope", max_tokens: 2048 });
    expect(second).toEqual({ ...settingsFixture(), estop_hotkey: "Ctrl+Alt+N", max_tokens: 2048 });
  });

  it("asks before bypassing every approval in the page's own dialog; Cancel keeps the mode", async () => {
    const confirm = vi.spyOn(window, "confirm");
    await mount();
    await click(field("Bypass all"));
    expect(await answerConfirm("Cancel")).toBe(BYPASS_QUESTION);
    expect((field("Auto-approve safe (default)") as HTMLInputElement).checked).toBe(true);
    expect((field("Bypass all") as HTMLInputElement).checked).toBe(false);
    expect(await saved()).toEqual(settingsFixture());

    await click(field("Bypass all"));
    await answerConfirm("Bypass all");
    expect((field("Bypass all") as HTMLInputElement).checked).toBe(true);
    expect(await saved()).toEqual(setIn(settingsFixture(), ["approvals", "global"], "bypass_all"));
    // The other modes need no question.
    await click(field("Ask every time"));
    expect(confirmShown()).toBe(false);
    expect(confirm).not.toHaveBeenCalled();
  });

  it("keeps list and number fields as typed while storing their values", async () => {
    await mount();
    const domains = field("Allowlisted domains for web_fetch (comma separated)") as HTMLInputElement;
    expect(domains.value).toBe("docs.example.org, api.example.com");
    await change(domains, "a.com,");
    expect(domains.value).toBe("a.com,");
    const roots = field("Workspace roots (one per line)") as HTMLTextAreaElement;
    expect(roots.value).toBe("/home/u/ZovZuvid\n/srv/projects");
    // A stored cap of 1000 bytes reads as 1 KB and stays 1000 until edited.
    expect((field("Output cap (KB)") as HTMLInputElement).value).toBe("1");
    // A clamped value shows once the field is left.
    const settle = field("Settle delay (ms)") as HTMLInputElement;
    await change(settle, "2500");
    expect(settle.value).toBe("2500");
    await act(async () => {
      fireEvent.blur(settle);
    });
    expect(settle.value).toBe("2000");
    const sent = (await saved()) as ReturnType<typeof settingsFixture>;
    expect(sent.approvals.allowlisted_domains).toEqual(["a.com"]);
    expect(sent.shell.output_cap_bytes).toBe(1000);
    expect(sent.computer.settle_ms).toBe(2000);
  });

  it("shows the budget rows with the page default for a missing scope", async () => {
    await mount();
    const rows = [...document.querySelectorAll("table.budgets tbody tr")].map((tr) => {
      const cells = tr.querySelectorAll("td");
      return [
        cells[0].textContent,
        (cells[1].querySelector("input") as HTMLInputElement).checked,
        (cells[2].querySelector("input") as HTMLInputElement).value,
        (cells[3].querySelector("input") as HTMLInputElement).value,
        (cells[4].querySelector("select") as HTMLSelectElement).selectedOptions[0].textContent,
      ];
    });
    expect(rows).toEqual([
      ["message", false, "0.5", "80", "warn + downgrade"],
      ["run", true, "2", "80", "warn + downgrade"],
      ["session", false, "10", "80", "warn"],
      // The stored day budget names a provider: the row shows the default.
      ["day", false, "1", "80", "warn + downgrade"],
      ["month", true, "50", "80", "warn + downgrade"],
    ]);
    await change(field("day at soft"), "downgrade");
    const sent = (await saved()) as ReturnType<typeof settingsFixture>;
    expect(sent.budgets.slice(0, 6)).toEqual(settingsFixture().budgets);
    expect(sent.budgets[6]).toEqual({
      scope: "day",
      provider: null,
      hard_usd: 1,
      soft_pct: 80,
      action_on_soft: "downgrade",
      enabled: false,
    });
  });
});

describe("SettingsPage fallback chain", () => {
  const items = () =>
    [...document.querySelectorAll(".chain-editor ol li")].map(
      (li) => `${li.querySelector(".chip")!.textContent}:${li.querySelector("code")!.textContent}`,
    );
  // An entry's button: its name says which entry it moves or removes.
  const itemButton = (model: string, name: string) => {
    const li = screen.getByText(model, { selector: "code" }).closest("li")!;
    const provider = li.querySelector(".chip")!.textContent;
    return within(li).getByRole("button", { name: `${name}: ${provider} ${model}` });
  };

  it("reorders, removes and adds entries, and saves an emptied chain", async () => {
    await mount();
    expect(items()).toEqual(["OpenRouter:openai/gpt-5.4-mini", "Anthropic:claude-haiku-5.5", "Ollama:llama3.2"]);
    expect((itemButton("openai/gpt-5.4-mini", "Move up") as HTMLButtonElement).disabled).toBe(true);
    expect((itemButton("llama3.2", "Move down") as HTMLButtonElement).disabled).toBe(true);
    await click(itemButton("llama3.2", "Move up"));
    await click(itemButton("openai/gpt-5.4-mini", "Move down"));
    expect(items()).toEqual(["Ollama:llama3.2", "OpenRouter:openai/gpt-5.4-mini", "Anthropic:claude-haiku-5.5"]);

    const add = button("Add") as HTMLButtonElement;
    const model = screen.getByPlaceholderText("model id, e.g. qwen/qwen3.7-flash") as HTMLInputElement;
    const provider = field("Provider") as HTMLSelectElement;
    expect(provider.value).toBe("openrouter");
    const addCases = [
      { provider: "openrouter", typed: "   ", enabled: false },
      { provider: "openrouter", typed: " openai/gpt-5.4-mini ", enabled: false },
      { provider: "gemini", typed: " openai/gpt-5.4-mini ", enabled: true },
    ];
    for (const c of addCases) {
      await change(provider, c.provider);
      await change(model, c.typed);
      expect(add.disabled, `${c.provider} "${c.typed}"`).toBe(!c.enabled);
    }
    await click(add);
    expect(model.value).toBe("");
    expect(provider.value).toBe("gemini");
    expect(items().at(-1)).toBe("Gemini:openai/gpt-5.4-mini");
    let sent = (await saved()) as ReturnType<typeof settingsFixture>;
    expect(sent.fallback.chain).toEqual([
      { provider: "ollama", model: "llama3.2" },
      { provider: "openrouter", model: "openai/gpt-5.4-mini" },
      { provider: "anthropic", model: "claude-haiku-5.5" },
      { provider: "gemini", model: "openai/gpt-5.4-mini" },
    ]);
    expect({ ...sent.fallback, chain: [] }).toEqual({ ...settingsFixture().fallback, chain: [] });

    while (document.querySelector(".chain-editor ol li")) {
      await click(within(document.querySelector(".chain-editor ol li") as HTMLElement).getByRole("button", { name: /^Remove: / }));
    }
    sent = (await saved()) as ReturnType<typeof settingsFixture>;
    expect(sent.fallback.chain).toEqual([]);
  });
});

describe("SettingsPage keys", () => {
  it("shows each provider's key state", async () => {
    bridge.answers.set("key_status", () =>
      Promise.resolve({
        openrouter: { present: true, last4: "9f3c" },
        openai: { present: true, last4: null },
        anthropic: { present: false, last4: null },
        gemini: { present: false, last4: null },
        ollama: { present: false, last4: null },
      }),
    );
    await mount();
    const cases = [
      { label: "OpenRouter", state: "key ••••9f3c", placeholder: "Replace key", del: true },
      { label: "OpenAI", state: "key ••••", placeholder: "Replace key", del: true },
      { label: "Anthropic", state: "no key", placeholder: "Paste API key", del: false },
      { label: "Ollama", state: "no key needed (optional bearer)", placeholder: "Paste API key", del: false },
    ];
    for (const c of cases) {
      const r = row(c.label);
      expect(r.querySelector(":scope > .muted")!.textContent, c.label).toBe(c.state);
      expect(within(r).getByLabelText(`${c.label} API key`).getAttribute("placeholder"), c.label).toBe(c.placeholder);
      expect(queryKeyButton(r, "Delete") !== null, c.label).toBe(c.del);
    }
  });

  it("leaves every row without a key when the key states cannot be read", async () => {
    bridge.answers.set("key_status", () => Promise.reject("secret backend unavailable: the key vault is locked"));
    await mount();
    expect(row("OpenRouter").querySelector(":scope > .muted")!.textContent).toBe("no key");
    expect(row("Ollama").querySelector(":scope > .muted")!.textContent).toBe("no key needed (optional bearer)");
  });

  it("saves a key as typed, then deletes it; a failure keeps the typed text", async () => {
    await mount();
    const r = row("Anthropic");
    const input = within(r).getByLabelText("Anthropic API key") as HTMLInputElement;
    const save = keyButton(r, "Save key") as HTMLButtonElement;
    expect(input.type).toBe("password");
    expect(input.getAttribute("autocomplete")).toBe("off");
    await change(input, "   ");
    expect(save.disabled).toBe(true);

    bridge.answers.set("set_api_key", () => Promise.reject("secret backend unavailable: no keyring"));
    await change(input, "  sk-ant-1234abcd ");
    await click(keyButton(r, "Show"));
    expect(input.type).toBe("text");
    await click(save);
    expect(within(r).getByText("secret backend unavailable: no keyring")).toBeTruthy();
    expect(input.value).toBe("  sk-ant-1234abcd ");

    bridge.answers.set("set_api_key", () => Promise.resolve({ present: true, last4: "abcd" }));
    await click(save);
    expect(bridge.calls.filter((c) => c.command === "set_api_key").map((c) => c.args)).toEqual([
      { provider: "anthropic", key: "  sk-ant-1234abcd " },
      { provider: "anthropic", key: "  sk-ant-1234abcd " },
    ]);
    expect(input.value).toBe("");
    expect(within(r).getByText("key ••••abcd")).toBeTruthy();
    expect(within(r).getByText("Saved to the OS keychain.")).toBeTruthy();
    await click(keyButton(r, "Hide"));
    expect(input.type).toBe("password");

    // Delete asks first; a cancelled question deletes nothing.
    const deleteCalls = () => bridge.calls.filter((c) => c.command === "delete_api_key").length;
    await click(keyButton(r, "Delete"));
    expect(await answerConfirm("Cancel")).toBe(deleteKeyQuestion("anthropic"));
    expect(deleteCalls()).toBe(0);
    expect(within(r).getByText("key ••••abcd")).toBeTruthy();
    bridge.answers.set("delete_api_key", () => Promise.reject("secret backend error: busy"));
    await click(keyButton(r, "Delete"));
    await act(async () => {
      await answerConfirm("Delete");
    });
    expect(deleteCalls()).toBe(1);
    expect(within(r).getByText("key ••••abcd")).toBeTruthy();
    expect(within(r).getByText("secret backend error: busy")).toBeTruthy();
    bridge.answers.set("delete_api_key", () => Promise.resolve(null));
    await click(keyButton(r, "Delete"));
    await act(async () => {
      await answerConfirm("Delete");
    });
    expect(within(r).getByText("no key")).toBeTruthy();
    expect(queryKeyButton(r, "Delete")).toBeNull();
    // Key actions never touch the copy.
    expect(await saved()).toEqual(settingsFixture());
  });

  it("names the key file after a key saved while the vault is in use", async () => {
    bridge.answers.set("set_api_key", () => Promise.resolve({ present: true, last4: null }));
    await mount({ ...INFO, secrets_backend: "passphrase-vault", vault_state: "unlocked" });
    const r = row("Gemini");
    await change(within(r).getByLabelText("Gemini API key"), "short");
    await click(keyButton(r, "Save key"));
    expect(within(r).getByText("key ••••")).toBeTruthy();
    expect(within(r).getByText("Saved to the encrypted key file.")).toBeTruthy();
  });

  it("tests one connection at a time per row and shows the answer", async () => {
    const held = deferred<number>();
    bridge.answers.set("test_connection", () => held.promise);
    await mount();
    const r = row("OpenAI");
    const test = keyButton(r, "Test connection") as HTMLButtonElement;
    await click(test);
    expect(within(r).getByText("Testing…")).toBeTruthy();
    expect(test.disabled).toBe(true);
    await click(test);
    expect(bridge.calls.filter((c) => c.command === "test_connection")).toHaveLength(1);
    await act(async () => held.resolve(42));
    expect(within(r).getByText("OK: 42 models")).toBeTruthy();
    expect(test.disabled).toBe(false);

    bridge.answers.set("test_connection", () => Promise.reject("provider disabled or no key stored"));
    await click(test);
    expect(within(r).getByText("provider disabled or no key stored")).toBeTruthy();
    expect(bridge.calls.filter((c) => c.command === "test_connection").map((c) => c.args)).toEqual([
      { provider: "openai" },
      { provider: "openai" },
    ]);
  });

  it("refreshes the model list once at a time and reports it beside its button", async () => {
    const held = deferred<number>();
    bridge.answers.set("refresh_openrouter_models", () => held.promise);
    await mount();
    const refresh = button("Refresh OpenRouter models & prices") as HTMLButtonElement;
    const beside = () => refresh.parentElement!.querySelector(".refresh-status")?.textContent;
    await click(refresh);
    expect(refresh.disabled).toBe(true);
    expect(beside()).toBe("Loading OpenRouter models and prices…");
    await click(refresh);
    await act(async () => held.resolve(321));
    expect(beside()).toBe("Loaded 321 OpenRouter models and prices.");
    bridge.answers.set("refresh_openrouter_models", () => Promise.reject("OpenRouter is disabled or has no key"));
    await click(refresh);
    expect(beside()).toBe("OpenRouter is disabled or has no key");
    // The Save row at the top is left to the save.
    expect(document.querySelector(".sticky .muted")).toBeNull();
    expect(bridge.commands().filter((c) => c === "refresh_openrouter_models")).toHaveLength(2);
  });

  it("names the key store and shows its warning", async () => {
    const cases = [
      { info: null, text: "Keys are stored in the OS keychain and never leave this device except to the provider you chose." },
      {
        info: { ...INFO, secrets_backend: "passphrase-vault", secrets_warning: "Keys are kept in the passphrase vault." },
        text: "Keys are stored in the encrypted key file and never leave this device except to the provider you chose. Keys are kept in the passphrase vault.",
      },
      {
        info: { ...INFO, secrets_backend: "secret-service", secrets_warning: null },
        text: "Keys are stored in the desktop keyring and never leave this device except to the provider you chose.",
      },
    ];
    for (const c of cases) {
      const { unmount } = await mount(c.info);
      const p = screen.getByText(/^Keys are stored in/);
      expect(p.textContent).toBe(c.text);
      expect(p.querySelector("strong.warn") !== null).toBe(c.info?.secrets_warning != null);
      unmount();
    }
  });
});

describe("SettingsPage key file and key limit", () => {
  it("creates the key file once, with a passphrase of eight characters typed twice", async () => {
    const held = deferred<string>();
    bridge.answers.set("vault_status", () => Promise.resolve("new"));
    bridge.answers.set("unlock_vault", () => held.promise);
    await mount();
    expect(screen.getByText(/^No OS keychain was found/).textContent).toBe(
      "No OS keychain was found, so keys are kept in a passphrase-encrypted file. Choose a passphrase to create it.",
    );
    const pass = field("Passphrase") as HTMLInputElement;
    const repeat = field("Repeat passphrase") as HTMLInputElement;
    const create = button("Create") as HTMLButtonElement;
    const rule = () => document.querySelector(".passphrase-rule")?.textContent;
    expect(rule()).toBe(PASSPHRASE_RULE);
    // Counted in characters as the native side counts them: four emoji are four, not eight.
    const cases = [
      { text: "1234567", again: "1234567", enabled: false, rule: PASSPHRASE_RULE },
      { text: "        ", again: "        ", enabled: true, rule: PASSPHRASE_RULE },
      { text: "🔑🔑🔑🔑", again: "🔑🔑🔑🔑", enabled: false, rule: PASSPHRASE_RULE },
      { text: "🔑🔑🔑🔑🔑🔑🔑🔑", again: "🔑🔑🔑🔑🔑🔑🔑🔑", enabled: true, rule: PASSPHRASE_RULE },
      { text: "correct horse", again: "", enabled: false, rule: PASSPHRASE_RULE },
      { text: "correct horse", again: "correct hors", enabled: false, rule: `${PASSPHRASE_RULE} ${PASSPHRASES_DIFFER}` },
    ];
    for (const c of cases) {
      await change(pass, c.text);
      await change(repeat, c.again);
      expect(create.disabled, JSON.stringify(c)).toBe(!c.enabled);
      expect(rule(), JSON.stringify(c)).toBe(c.rule);
    }
    await change(pass, "correct horse");
    await change(repeat, "correct horse");
    await click(create);
    expect(screen.getByText("Creating…")).toBeTruthy();
    expect(create.disabled).toBe(true);
    await click(create);
    expect(bridge.calls.filter((c) => c.command === "unlock_vault").map((c) => c.args)).toEqual([
      { passphrase: "correct horse" },
    ]);
    await act(async () => held.resolve("unlocked"));
    expect(screen.queryByLabelText("Passphrase")).toBeNull();
    expect(screen.queryByText("Creating…")).toBeNull();
    expect(screen.getByText(/Unlocked for this session\.$/)).toBeTruthy();
  });

  it("keeps the passphrase and shows the refusal of a wrong one", async () => {
    const refusal = "secret backend error: wrong passphrase (or the vault file was modified)";
    bridge.answers.set("vault_status", () => Promise.resolve("locked"));
    bridge.answers.set("unlock_vault", () => Promise.reject(refusal));
    await mount();
    await change(field("Passphrase"), "not the one");
    await click(button("Unlock"));
    expect(screen.getByText(refusal)).toBeTruthy();
    expect((field("Passphrase") as HTMLInputElement).value).toBe("not the one");
  });

  it("shows a damaged key file with its path, and sets it aside for a new one", async () => {
    const info = { path: "/home/u/.local/share/com.merq.zovagent/secrets.vault", damaged: "vault file is damaged: EOF" };
    const kept = info.path + ".damaged-20261217T210900Z";
    bridge.answers.set("vault_status", () => Promise.resolve("locked"));
    bridge.answers.set("key_file_info", () => Promise.resolve(info));
    bridge.answers.set("set_key_file_aside", () => Promise.resolve({ kept }));
    await mount();
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(damagedText(info));
    expect(alert.textContent).toContain(info.path);
    expect(alert.textContent).toContain(info.damaged);
    // No passphrase can open it: the field waits for the new file.
    expect(screen.queryByLabelText("Passphrase")).toBeNull();
    await click(button(SET_ASIDE_BUTTON));
    expect(bridge.commands()).toContain("set_key_file_aside");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(`The damaged key file is kept as ${kept}.`)).toBeTruthy();
    expect(screen.getByLabelText("Passphrase")).toBeTruthy();
    expect(screen.getByLabelText("Repeat passphrase")).toBeTruthy();
    expect(button("Create")).toBeTruthy();
  });

  it("keeps a refused setting aside in view and the damaged file shown", async () => {
    const info = { path: "/p/secrets.vault", damaged: "unsupported vault format v9 argon2id" };
    bridge.answers.set("vault_status", () => Promise.resolve("locked"));
    bridge.answers.set("key_file_info", () => Promise.resolve(info));
    bridge.answers.set("set_key_file_aside", () =>
      Promise.reject("secret backend error: the key file could not be set aside: Permission denied"),
    );
    await mount();
    await screen.findByRole("alert");
    await click(button(SET_ASIDE_BUTTON));
    expect(screen.getByText(/could not be set aside: Permission denied$/)).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain(info.path);
  });

  it("reads no damage for a key file that reads", async () => {
    bridge.answers.set("vault_status", () => Promise.resolve("locked"));
    bridge.answers.set("key_file_info", () => Promise.resolve({ path: "/p/secrets.vault", damaged: null }));
    await mount();
    await act(async () => {});
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByLabelText("Passphrase")).toBeTruthy();
  });

  it("hides the key-file block for the OS keychain and shows the key limit", async () => {
    await mount();
    expect(screen.queryByText("Encrypted key file")).toBeNull();
    expect(screen.getByText("Not checked yet.").className).toBe("muted small");
    expect(bridge.calls.filter((c) => c.command === "openrouter_key_info").map((c) => c.args)).toEqual([{ refresh: false }]);

    const answers = [
      {
        reply: { label: "laptop", limit: 10, limit_remaining: 7.5, limit_reset: "monthly", usage: 2.5, is_free_tier: false },
        text: "laptop · used $2.50 of $10.00 (remaining $7.50, resets monthly)",
      },
      { reply: { usage: 0, limit: null, is_free_tier: true }, text: "used $0 · no limit set · free tier" },
      { reply: { limit: 5, usage_daily: 1 }, text: "used $0 of $5.00 (remaining $0)" },
    ];
    for (const a of answers) {
      bridge.answers.set("openrouter_key_info", () => Promise.resolve(a.reply));
      await click(button("Check now"));
      expect(document.querySelector(".key-file p.small:not(.muted)")!.textContent).toBe(a.text);
    }
    // A check that brings nothing keeps the record shown and says why.
    bridge.answers.set("openrouter_key_info", () => Promise.resolve(null));
    await click(button("Check now"));
    expect(document.querySelector(".key-file p.small:not(.muted)")!.textContent).toBe(answers[2].text);
    expect(screen.getByText(/^No key information came back/)).toBeTruthy();
    expect(bridge.calls.filter((c) => c.command === "openrouter_key_info").slice(1).map((c) => c.args.refresh)).toEqual([
      true,
      true,
      true,
      true,
    ]);
  });
});

describe("SettingsPage key rows and the key file", () => {
  const VAULT_INFO: AppInfo = { ...INFO, secrets_backend: "passphrase-vault", vault_state: "new" };
  const rowMessage = (r: HTMLElement) => r.querySelector(":scope > .muted.small")?.textContent ?? null;
  const keyCalls = () => bridge.calls.filter((c) => c.command === "set_api_key" || c.command === "delete_api_key");

  it("says what the key file needs before a key can go in, and forgets it once the file is open", async () => {
    type Case = {
      name: string;
      vault: "new" | "locked" | "unlocked";
      // The key-file section's own read answers only later, so the page goes by the app information.
      readLate?: boolean;
      hint: string | null;
      open?: string;
    };
    const cases: Case[] = [
      { name: "no file yet", vault: "new", hint: VAULT_FIRST.new, open: "Create" },
      { name: "no file yet, before the section's read", vault: "new", readLate: true, hint: VAULT_FIRST.new },
      { name: "locked", vault: "locked", hint: VAULT_FIRST.locked, open: "Unlock" },
      { name: "unlocked", vault: "unlocked", hint: null },
    ];
    expect(VAULT_FIRST.new).toBe("Create the encrypted key file first: choose a passphrase under Encrypted key file");
    for (const c of cases) {
      bridge.calls.length = 0;
      const late = deferred<string>();
      bridge.answers.set("vault_status", () => (c.readLate ? late.promise : Promise.resolve(c.vault)));
      bridge.answers.set("unlock_vault", () => Promise.resolve("unlocked"));
      bridge.answers.set("set_api_key", () => Promise.resolve({ present: true, last4: "abcd" }));
      const { unmount } = await mount({ ...VAULT_INFO, vault_state: c.vault });
      const r = row("OpenAI");
      const input = within(r).getByLabelText("OpenAI API key") as HTMLInputElement;
      await change(input, "sk-0000abcd");
      await click(keyButton(r, "Save key"));
      if (c.hint === null) {
        expect(keyCalls().map((k) => k.args), c.name).toEqual([{ provider: "openai", key: "sk-0000abcd" }]);
        expect(rowMessage(r), c.name).toBe("Saved to the encrypted key file.");
        unmount();
        continue;
      }
      // Nothing is sent to the key store, whose own refusal would ask for a passphrase.
      expect(keyCalls(), c.name).toEqual([]);
      expect(rowMessage(r), c.name).toBe(c.hint);
      expect(input.value, c.name).toBe("sk-0000abcd");
      // Another row is not told anything it was not asked.
      expect(rowMessage(row("Gemini")), c.name).toBeNull();
      if (c.open) {
        await change(field("Passphrase"), "correct horse");
        if (c.open === "Create") await change(field("Repeat passphrase"), "correct horse");
        await click(button(c.open));
      } else {
        await act(async () => late.resolve("unlocked"));
      }
      expect(rowMessage(r), c.name).toBeNull();
      await click(keyButton(r, "Save key"));
      expect(keyCalls().map((k) => k.command), c.name).toEqual(["set_api_key"]);
      expect(rowMessage(r), c.name).toBe("Saved to the encrypted key file.");
      unmount();
    }
  });

  it("leaves the key file out of Ollama's failures, shows each default address and completes Ollama's root", async () => {
    bridge.answers.set("vault_status", () => Promise.resolve("new"));
    bridge.answers.set("test_connection", () => Promise.reject("BadRequest: connection refused"));
    await mount({ ...VAULT_INFO, vault_state: "new" });
    const ollama = row("Ollama");
    await click(keyButton(ollama, "Test connection"));
    expect(rowMessage(ollama)).toBe("BadRequest: connection refused");
    const openai = row("OpenAI");
    await click(keyButton(openai, "Test connection"));
    expect(rowMessage(openai)).toBe(`BadRequest: connection refused · ${VAULT_FIRST.new}`);

    const url = within(ollama).getByLabelText("Ollama base URL") as HTMLInputElement;
    expect(url.placeholder).toBe("http://127.0.0.1:11434/v1 (default)");
    expect((within(openai).getByLabelText("OpenAI base URL") as HTMLInputElement).placeholder).toBe(
      "https://api.openai.com/v1 (default)",
    );
    const cases = [
      { url: "http://127.0.0.1:11434", hint: true },
      { url: "http://127.0.0.1:11434/", hint: true },
      { url: "http://127.0.0.1:11434/v1", hint: false },
      { url: "", hint: false },
    ];
    for (const c of cases) {
      await change(url, c.url);
      expect(within(ollama).queryByText(OLLAMA_ROOT_HINT) !== null, c.url).toBe(c.hint);
    }
  });

  it("refuses Delete the same way while the file is locked, and keeps the store's own refusals", async () => {
    bridge.answers.set("vault_status", () => Promise.resolve("locked"));
    bridge.answers.set("key_status", () => Promise.resolve({ ...NO_KEYS, openai: { present: true, last4: "9f3c" } }));
    bridge.answers.set("test_connection", () =>
      Promise.reject("secret backend unavailable: the key vault is locked: enter its passphrase"),
    );
    await mount({ ...VAULT_INFO, vault_state: "locked" });
    const r = row("OpenAI");
    await click(keyButton(r, "Delete"));
    expect(keyCalls()).toEqual([]);
    expect(rowMessage(r)).toBe(VAULT_FIRST.locked);
    // The test still runs against the store; its refusal comes with what to do about it.
    await click(keyButton(r, "Test connection"));
    expect(rowMessage(r)).toBe(
      `secret backend unavailable: the key vault is locked: enter its passphrase · ${VAULT_FIRST.locked}`,
    );
    await change(field("Passphrase"), "correct horse");
    bridge.answers.set("unlock_vault", () => Promise.reject("secret backend error: wrong passphrase (or the vault file was modified)"));
    await click(button("Unlock"));
    expect(rowMessage(r)).toBe(
      `secret backend unavailable: the key vault is locked: enter its passphrase · ${VAULT_FIRST.locked}`,
    );
    bridge.answers.set("unlock_vault", () => Promise.resolve("unlocked"));
    await click(button("Unlock"));
    expect(rowMessage(r)).toBeNull();
  });

  it("drops a test's refusal for the locked file when it answers after the unlock", async () => {
    bridge.answers.set("vault_status", () => Promise.resolve("locked"));
    const answer = deferred<number>();
    bridge.answers.set("test_connection", () => answer.promise);
    await mount({ ...VAULT_INFO, vault_state: "locked" });
    const r = row("OpenAI");
    await click(keyButton(r, "Test connection"));
    expect(rowMessage(r)).toBe("Testing…");
    await change(field("Passphrase"), "correct horse");
    bridge.answers.set("unlock_vault", () => Promise.resolve("unlocked"));
    await click(button("Unlock"));
    await act(async () => answer.reject("secret backend unavailable: the key vault is locked: enter its passphrase"));
    expect(rowMessage(r)).toBeNull();
  });

  it("says when a connection test used stored settings that the form has changed", async () => {
    type Case = { name: string; edit: () => Promise<void>; provider: string; noted: boolean };
    const cases: Case[] = [
      { name: "untouched", edit: async () => {}, provider: "OpenAI", noted: false },
      { name: "switched on", edit: () => click(field("OpenAI")), provider: "OpenAI", noted: true },
      { name: "switched on, another row", edit: () => click(field("OpenAI")), provider: "Gemini", noted: false },
      {
        name: "switched on and off again",
        edit: async () => {
          await click(field("OpenAI"));
          await click(field("OpenAI"));
        },
        provider: "OpenAI",
        noted: false,
      },
      { name: "base URL", edit: () => change(field("Gemini base URL"), "http://gem.example/v1"), provider: "Gemini", noted: true },
      { name: "attribution", edit: () => click(field("Send app attribution headers")), provider: "OpenRouter", noted: true },
      {
        name: "switched on and saved",
        edit: async () => {
          await click(field("OpenAI"));
          await click(saveButton());
        },
        provider: "OpenAI",
        noted: false,
      },
      {
        name: "switched on and saved, the new shortcut not taken",
        edit: async () => {
          bridge.answers.set("save_settings", () => Promise.reject("could not register Ctrl+Alt+Q: the combination is already taken by another program"));
          await click(field("OpenAI"));
          await click(saveButton());
        },
        provider: "OpenAI",
        noted: false,
      },
      {
        name: "switched on, the save refused",
        edit: async () => {
          bridge.answers.set("save_settings", () => Promise.reject("json: invalid value"));
          await click(field("OpenAI"));
          await click(saveButton());
        },
        provider: "OpenAI",
        noted: true,
      },
    ];
    for (const c of cases) {
      bridge.answers.delete("save_settings");
      bridge.answers.set("test_connection", () => Promise.reject("provider disabled or no key stored"));
      const { unmount } = await mount();
      await c.edit();
      const r = row(c.provider);
      const test = keyButton(r, "Test connection");
      await click(test);
      const refused = "provider disabled or no key stored";
      expect(rowMessage(r), c.name).toBe(c.noted ? `${refused} · ${UNSAVED_TEST_TEXT}` : refused);
      bridge.answers.set("test_connection", () => Promise.resolve(12));
      await click(test);
      expect(rowMessage(r), c.name).toBe(c.noted ? `OK: 12 models · ${UNSAVED_TEST_TEXT}` : "OK: 12 models");
      unmount();
    }
    // The test itself always asks for the stored provider.
    expect(new Set(bridge.calls.filter((c) => c.command === "test_connection").map((c) => c.args.provider))).toEqual(
      new Set(["openai", "gemini", "openrouter"]),
    );
    expect(UNSAVED_TEST_TEXT).toMatch(/press Save settings/);
  });
});

describe("SettingsPage computer use", () => {
  it("shows the desktop report above the controls", async () => {
    await mount();
    expect(screen.getByText(/^Session /).textContent).toBe(
      "Session x11 · backend xcb · screenshots full · input partial (see notes) · takeover guard available",
    );
    expect([...document.querySelectorAll("ul.muted.small li")].map((li) => li.textContent)).toEqual(COMPUTER_INFO.info.notes);
    expect(screen.getByText(/^Monitors:/).textContent).toBe(
      "Monitors: #0 DP-1 2560×1440 @0,0 ×1.5 (primary) · #1 HDMI-1 1920×1080 @2560,0 ×1",
    );
    expect([...(field("Monitor") as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(["#0 DP-1", "#1 HDMI-1"]);
    expect(screen.getByText(/^Registered:/).textContent).toBe(
      "Registered: Ctrl+Alt+Shift+X. The tray menu and the HUD also stop everything.",
    );
    // Typing a new shortcut leaves the note as it was.
    await change(field("Emergency-stop shortcut"), "Ctrl+Alt+J");
    expect(screen.getByText(/^Registered:/).textContent).toContain("Ctrl+Alt+Shift+X");
  });

  it("shows a failed report as its error, with the fallback monitor and no shortcut", async () => {
    bridge.answers.set("computer_info", () => Promise.reject("no X display"));
    const stored = settingsFixture();
    stored.computer.monitor = 2;
    bridge.answers.set("get_settings", () => Promise.resolve(stored));
    await mount();
    expect(screen.getByText("no X display").className).toBe("warn small");
    expect(screen.queryByText(/^Session /)).toBeNull();
    expect([...(field("Monitor") as HTMLSelectElement).options].map((o) => [o.value, o.textContent])).toEqual([["0", "#0 primary"]]);
    expect(screen.getByText(/^The global shortcut is not registered/)).toBeTruthy();
    // The stored monitor stays until a choice is made.
    expect(((await saved()) as typeof stored).computer.monitor).toBe(2);
  });

  it("works with a record that lacks the computer and shell parts", async () => {
    const stored = settingsFixture();
    delete stored.computer;
    delete stored.shell;
    bridge.answers.set("get_settings", () => Promise.resolve(stored));
    await mount();
    expect(screen.getByText("Computer use is not available on this platform yet.")).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Shell" })).toBeNull();
    expect(field("Emergency-stop shortcut")).toBeTruthy();
  });
});

describe("SettingsPage layout", () => {
  it("holds the sections in order, each opened by its heading", async () => {
    await mount();
    const page = document.querySelector(".page.settings")!;
    expect(page.firstElementChild!.className).toBe("row sticky");
    const sections = [...page.querySelectorAll(":scope > section")].map(
      (s) => s.querySelector(":scope > h2, :scope > h3")?.textContent,
    );
    expect(sections).toEqual([
      "Providers and keys",
      "OpenRouter key limit",
      "Approvals",
      "Computer use",
      "Shell",
      "Budgets",
      "Fallback chain",
      "Workspace",
    ]);
    expect([...page.querySelectorAll(".provider-row b")].map((b) => b.textContent)).toEqual([
      "OpenRouter",
      "OpenAI",
      "Anthropic",
      "Gemini",
      "Ollama",
    ]);
    expect(screen.getByText(/^Data: /).textContent).toBe(
      "Data: /home/u/.local/share/com.merq.zovagent · v0.1.0 · price table 2026-12-08",
    );
  });
});
