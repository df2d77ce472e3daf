import { afterEach, describe, expect, it } from "vitest";
import { api, isInShell } from "./api";
import { listen } from "./bridge";
import type { ShellBridge, ShellChannel, ShellEvent } from "./bridge";

// A stand-in for the shell's injected bridge: records every call and lets the test play the
// native side (answering calls, posting channel messages, emitting events).
class FakeBridge implements ShellBridge {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  answer: (command: string, args: Record<string, unknown>) => Promise<unknown> = () =>
    Promise.resolve(null);
  listeners = new Map<string, ((e: ShellEvent) => void)[]>();
  Channel: ShellBridge["Channel"];

  constructor() {
    let next = 1;
    this.Channel = class<T> implements ShellChannel<T> {
      readonly id = next++;
      constructor(public onmessage: (message: T) => void = () => {}) {}
      toJSON() {
        return { __zz_channel__: this.id };
      }
    } as unknown as ShellBridge["Channel"];
  }
  invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    return this.answer(command, args) as Promise<T>;
  }
  listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> {
    const list = this.listeners.get(event) ?? [];
    list.push(handler as (e: ShellEvent) => void);
    this.listeners.set(event, list);
    return Promise.resolve(() => {
      this.listeners.set(
        event,
        (this.listeners.get(event) ?? []).filter((h) => h !== handler),
      );
    });
  }
}

function install(): FakeBridge {
  const fake = new FakeBridge();
  window.__ZZ_BRIDGE__ = fake;
  return fake;
}

afterEach(() => {
  delete window.__ZZ_BRIDGE__;
});

describe("isInShell", () => {
  it("is true only while the bridge object is on the window", () => {
    expect(isInShell()).toBe(false);
    install();
    expect(isInShell()).toBe(true);
  });
});

describe("api", () => {
  it("passes the camelCase arguments through unchanged", async () => {
    const fake = install();
    await api.usageSummary(" s1 ", null, null);
    await api.dailyCosts(-1);
    await api.respondApproval("r1", { response: "deny", feedback: null });
    await api.appInfo();
    expect(fake.calls).toEqual([
      { command: "usage_summary", args: { sessionId: " s1 ", runId: null, lastMessageId: null } },
      { command: "daily_costs", args: { days: -1 } },
      { command: "respond_approval", args: { id: "r1", response: { response: "deny", feedback: null } } },
      { command: "app_info", args: {} },
    ]);
  });

  it("rejects with the native error text unchanged", async () => {
    const fake = install();
    fake.answer = () => Promise.reject("Emergency stop is active. Click Resume in the main window first.");
    await expect(api.resumeRun("r1")).rejects.toBe(
      "Emergency stop is active. Click Resume in the main window first.",
    );
  });

  it("rejects instead of throwing outside the shell", async () => {
    await expect(api.appInfo()).rejects.toMatch(/not running inside/);
    await expect(api.sendMessage("s", "t", [], null, () => {})).rejects.toMatch(/not running inside/);
  });

  it("gives each sendMessage its own channel; events never cross runs", async () => {
    const fake = install();
    const channels: ShellChannel[] = [];
    fake.answer = (command, args) => {
      if (command !== "send_message") return Promise.resolve(null);
      const channel = args.onEvent as ShellChannel;
      channels.push(channel);
      // The native side may post events before the reply arrives.
      channel.onmessage({ type: "run_started", n: channels.length });
      return Promise.resolve(`run-${channels.length}`);
    };
    const first: unknown[] = [];
    const second: unknown[] = [];
    const id1 = await api.sendMessage("s", "one", [], null, (e) => first.push(e));
    const id2 = await api.sendMessage("s", "two", [], { provider: "openai", model: "m" }, (e) =>
      second.push(e),
    );
    expect([id1, id2]).toEqual(["run-1", "run-2"]);
    expect(channels[0]).not.toBe(channels[1]);
    expect(channels[0].id).not.toBe(channels[1].id);
    channels[1].onmessage({ type: "text_delta", n: 2 });
    channels[0].onmessage({ type: "run_finished", n: 1 });
    expect(first).toEqual([
      { type: "run_started", n: 1 },
      { type: "run_finished", n: 1 },
    ]);
    expect(second).toEqual([
      { type: "run_started", n: 2 },
      { type: "text_delta", n: 2 },
    ]);
    expect(fake.calls[1].args).toMatchObject({
      sessionId: "s",
      text: "two",
      images: [],
      model: { provider: "openai", model: "m" },
    });
  });

  it("listen returns a working unlisten function", async () => {
    const fake = install();
    const got: unknown[] = [];
    const unlisten = await listen<{ latched: boolean }>("estop", (e) => got.push(e.payload));
    fake.listeners.get("estop")!.forEach((h) => h({ event: "estop", id: 1, payload: { latched: true } }));
    unlisten();
    fake.listeners.get("estop")!.forEach((h) => h({ event: "estop", id: 1, payload: { latched: false } }));
    expect(got).toEqual([{ latched: true }]);
  });
});

describe("api command names", () => {
  it("maps each of the 26 methods, and the two that find live runs again, to its command", async () => {
    const fake = install();
    const table: [keyof typeof api, string, unknown[]][] = [
      ["appInfo", "app_info", []],
      ["getSettings", "get_settings", []],
      ["saveSettings", "save_settings", [{}]],
      ["keyStatus", "key_status", []],
      ["setApiKey", "set_api_key", ["openai", "k"]],
      ["deleteApiKey", "delete_api_key", ["openai"]],
      ["testConnection", "test_connection", ["openai"]],
      ["listModels", "list_models", []],
      ["refreshOpenRouterModels", "refresh_openrouter_models", []],
      ["listSessions", "list_sessions", []],
      ["createSession", "create_session", ["t"]],
      ["loadSession", "load_session", ["s"]],
      ["deleteSession", "delete_session", ["s"]],
      ["sendMessage", "send_message", ["s", "t", [], null, () => {}]],
      ["stopRun", "stop_run", ["r"]],
      ["emergencyStop", "emergency_stop", []],
      ["resumeAfterEstop", "resume_after_estop", []],
      ["respondApproval", "respond_approval", ["id", { response: "approve_once" }]],
      ["usageSummary", "usage_summary", ["s", null, null]],
      ["dailyCosts", "daily_costs", [7]],
      ["pauseRun", "pause_run", ["r"]],
      ["resumeRun", "resume_run", ["r"]],
      ["computerInfo", "computer_info", []],
      ["vaultStatus", "vault_status", []],
      ["unlockVault", "unlock_vault", ["passphrase"]],
      ["keyFileInfo", "key_file_info", []],
      ["setKeyFileAside", "set_key_file_aside", []],
      ["openRouterKeyInfo", "openrouter_key_info", [true]],
      ["liveRuns", "live_runs", []],
      ["attachRun", "attach_run", ["r", () => {}]],
    ];
    expect(new Set(table.map(([m]) => m))).toEqual(new Set(Object.keys(api)));
    for (const [method, command, args] of table) {
      await (api[method] as (...a: unknown[]) => Promise<unknown>)(...args);
      expect(fake.calls.at(-1)?.command).toBe(command);
    }
    expect(fake.calls).toHaveLength(30);
  });
});
