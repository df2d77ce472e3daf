import { describe, expect, it } from "vitest";
import type { ApprovalRequest, ImagePart, Message, RunOutcome, ZuvidEvent } from "../lib/types";
import {
  capToolImages,
  cutUtf16,
  describeAction,
  initialRunState,
  outcomeText,
  reduceRunEvent,
  type RunState,
  type ToolEntry,
} from "./run";

function run(events: ZuvidEvent[], from: RunState = initialRunState()): RunState {
  return events.reduce(reduceRunEvent, from);
}

function images(n: number, tag: string): ImagePart[] {
  return Array.from({ length: n }, (_, i) => ({
    type: "image" as const,
    mime: "image/png",
    data_b64: `${tag}${i}`,
  }));
}

const call = (id: string, name = "computer"): ZuvidEvent => ({
  type: "tool_call_requested",
  step: 1,
  call: { id, name, args: { action: "screenshot" } },
});

function request(callId: string): ApprovalRequest {
  return {
    id: `req-${callId}`,
    run_id: "r1",
    step: 1,
    call_id: callId,
    tool: "shell_exec",
    risk: "execute",
    model: "openai:gpt",
    summary: "run ls",
    reason: "ask",
    detail: { kind: "command", command: "ls", cwd: null, timeout_s: null, runs_as: null, shell: null },
    session_grant_allowed: true,
    always_allow_allowed: false,
    run_grant_allowed: false,
  };
}

const message = (id: string, role: Message["role"]): Message => ({
  id,
  role,
  parts: [{ type: "text", text: id }],
});

const started: ZuvidEvent = { type: "run_started", run_id: "r1", session_id: "s1" };

describe("reduceRunEvent", () => {
  it("never changes the record it is given", () => {
    const before = run([started, call("c1"), { type: "text_delta", text: "a" }]);
    const frozen = JSON.stringify(before);
    const events: ZuvidEvent[] = [
      { type: "text_delta", text: "b" },
      { type: "tool_images", step: 1, call_id: "c1", tool: "computer", images: images(2, "x") },
      { type: "tool_result", call_id: "c1", tool: "computer", is_error: false, summary: "ok", duration_ms: 3 },
      { type: "message_done", message: message("m1", "assistant") },
      { type: "run_finished", run_id: "r1", outcome: { kind: "completed" } },
    ];
    for (const e of events) {
      const next = reduceRunEvent(before, e);
      expect(next).not.toBe(before);
      expect(JSON.stringify(before)).toBe(frozen);
    }
  });

  it("keeps the newest 12 images over the whole tool list", () => {
    const cases: { name: string; events: ZuvidEvent[]; counts: number[]; kept: string[][] }[] = [
      {
        name: "10 then 5 on two calls",
        events: [
          call("c1"),
          call("c2"),
          { type: "tool_images", step: 1, call_id: "c1", tool: "computer", images: images(10, "a") },
          { type: "tool_images", step: 2, call_id: "c2", tool: "computer", images: images(5, "b") },
        ],
        counts: [7, 5],
        kept: [["a3", "a9"], ["b0", "b4"]],
      },
      {
        name: "13 on one call keeps its last 12",
        events: [
          call("c1"),
          { type: "tool_images", step: 1, call_id: "c1", tool: "computer", images: images(13, "a") },
        ],
        counts: [12],
        kept: [["a1", "a12"]],
      },
      {
        name: "appends to the images a call already has",
        events: [
          call("c1"),
          { type: "tool_images", step: 1, call_id: "c1", tool: "computer", images: images(2, "a") },
          { type: "tool_images", step: 1, call_id: "c1", tool: "computer", images: images(1, "b") },
        ],
        counts: [3],
        kept: [["a0", "b0"]],
      },
      {
        name: "an earlier call loses all of its images",
        events: [
          call("c1"),
          call("c2"),
          { type: "tool_images", step: 1, call_id: "c1", tool: "computer", images: images(3, "a") },
          { type: "tool_images", step: 2, call_id: "c2", tool: "computer", images: images(12, "b") },
        ],
        counts: [0, 12],
        kept: [[], ["b0", "b11"]],
      },
      {
        name: "images for an unknown call change nothing",
        events: [
          call("c1"),
          { type: "tool_images", step: 1, call_id: "other", tool: "computer", images: images(3, "a") },
        ],
        counts: [0],
        kept: [[]],
      },
    ];
    for (const c of cases) {
      const state = run([started, ...c.events]);
      const counts = state.tools.map((t) => t.images?.length ?? 0);
      expect(counts, c.name).toEqual(c.counts);
      state.tools.forEach((t, i) => {
        const data = (t.images ?? []).map((img) => img.data_b64);
        const ends = data.length ? [data[0], data[data.length - 1]] : [];
        expect(ends, c.name).toEqual(c.kept[i]);
      });
      // A call that lost every image has no images field at all.
      state.tools.forEach((t) => expect(t.images === undefined || t.images.length > 0, c.name).toBe(true));
    }
  });

  it("capToolImages returns untouched entries unchanged and never changes its input", () => {
    const untouched: ToolEntry = { callId: "c2", tool: "computer", args: {}, step: 2, images: images(4, "b") };
    const tools: ToolEntry[] = [
      { callId: "c1", tool: "computer", args: {}, step: 1, images: images(10, "a") },
      untouched,
    ];
    const capped = capToolImages(tools);
    expect(capped[1]).toBe(untouched);
    expect(capped[0].images).toHaveLength(8);
    expect(tools[0].images).toHaveLength(10);
  });

  it("clears the pending approval only for its own call, and always at run end", () => {
    const pending = run([started, call("c1", "shell_exec"), call("c2", "shell_exec"), { type: "approval_pending", request: request("c1") }]);
    const cases: { name: string; event: ZuvidEvent; stillPending: boolean }[] = [
      { name: "decision for another call", event: { type: "tool_decision", call_id: "c2", tool: "shell_exec", decision: "allow", by: "policy" }, stillPending: true },
      { name: "result for another call", event: { type: "tool_result", call_id: "c2", tool: "shell_exec", is_error: false, summary: "", duration_ms: 1 }, stillPending: true },
      { name: "decision for the pending call", event: { type: "tool_decision", call_id: "c1", tool: "shell_exec", decision: "deny", by: null }, stillPending: false },
      { name: "result for the pending call", event: { type: "tool_result", call_id: "c1", tool: "shell_exec", is_error: true, summary: "x", duration_ms: 1 }, stillPending: false },
      { name: "run finished without a decision", event: { type: "run_finished", run_id: "r1", outcome: { kind: "cancelled" } }, stillPending: false },
    ];
    for (const c of cases) {
      const next = reduceRunEvent(pending, c.event);
      expect(next.pendingApproval !== null, c.name).toBe(c.stillPending);
    }
  });

  it("records decisions and results on the matching entry only", () => {
    const state = run([
      started,
      call("c1", "fs_read"),
      call("c2", "shell_exec"),
      { type: "tool_decision", call_id: "c2", tool: "shell_exec", decision: "deny", by: "user" },
      { type: "tool_result", call_id: "c1", tool: "fs_read", is_error: false, summary: "read 3 lines", duration_ms: 12 },
      { type: "tool_decision", call_id: "nope", tool: "fs_read", decision: "allow", by: null },
    ]);
    expect(state.tools).toEqual([
      { callId: "c1", tool: "fs_read", args: { action: "screenshot" }, step: 1, result: { isError: false, summary: "read 3 lines", durationMs: 12 } },
      { callId: "c2", tool: "shell_exec", args: { action: "screenshot" }, step: 1, decision: "deny" },
    ]);
  });

  it("a second run_started drops everything of the first run", () => {
    const first = run([
      started,
      { type: "step_started", step: 2, provider: "openai", model: "m", fallback_reason: "cheaper" },
      call("c1"),
      { type: "text_delta", text: "partial" },
      { type: "message_done", message: message("m1", "tool") },
      { type: "provider_error", provider: "openai", model: "m", error: { kind: "server", message: "x", status: 500, retry_after_ms: null, generation_id: null }, action: "stop: x" },
      { type: "budget_warning", statuses: [] },
      { type: "usage", message_id: "m1", provider: "openai", model_requested: "m", model_actual: "m", usage: { input_tokens: 1, cached_input_tokens: 0, cache_write_5m_tokens: 0, cache_write_1h_tokens: 0, output_tokens: 1, reasoning_tokens: 0, cost_usd: null, cost_source: "unknown" } },
      { type: "paused", reason: "takeover" },
      { type: "run_finished", run_id: "r1", outcome: { kind: "max_steps" } },
    ]);
    expect(first.tools).toHaveLength(1);
    const second = reduceRunEvent(first, { type: "run_started", run_id: "r2", session_id: "s1" });
    expect(second).toEqual({ ...initialRunState(), runId: "r2", running: true });
  });

  it("streams text, resets it and ends the turn on an assistant message only", () => {
    const cases: { name: string; events: ZuvidEvent[]; text: string; messages: string[] }[] = [
      { name: "deltas append", events: [{ type: "text_delta", text: "Hel" }, { type: "text_delta", text: "lo" }], text: "Hello", messages: [] },
      { name: "reasoning is not shown", events: [{ type: "text_delta", text: "a" }, { type: "reasoning_delta", text: "think" }], text: "a", messages: [] },
      { name: "stream_reset empties", events: [{ type: "text_delta", text: "a" }, { type: "stream_reset", reason: "retry" }, { type: "text_delta", text: "b" }], text: "b", messages: [] },
      { name: "assistant message_done empties", events: [{ type: "text_delta", text: "a" }, { type: "message_done", message: message("m1", "assistant") }], text: "", messages: ["m1"] },
      { name: "tool message_done keeps", events: [{ type: "text_delta", text: "a" }, { type: "message_done", message: message("m1", "tool") }], text: "a", messages: ["m1"] },
      { name: "a new step empties", events: [{ type: "text_delta", text: "a" }, { type: "step_started", step: 2, provider: "p", model: "m", fallback_reason: null }], text: "", messages: [] },
      { name: "a new run starts from nothing", events: [{ type: "text_delta", text: "a" }, started, { type: "text_delta", text: "b" }], text: "b", messages: [] },
      { name: "characters split across deltas", events: [{ type: "text_delta", text: "\ud83d" }, { type: "text_delta", text: "\ude00\r" }, { type: "text_delta", text: "\n" }], text: "😀\r\n", messages: [] },
    ];
    for (const c of cases) {
      const state = run([started, ...c.events]);
      expect(String(state.streamingText), c.name).toBe(c.text);
      expect(state.messages.map((m) => m.id), c.name).toEqual(c.messages);
    }
  });

  it("follows the step, the model and the fallback reason", () => {
    let state = run([started, { type: "step_started", step: 1, provider: "anthropic", model: "claude", fallback_reason: "rate limited" }]);
    expect([state.step, state.model, state.fallbackReason]).toEqual([1, "anthropic:claude", "rate limited"]);
    state = reduceRunEvent(state, { type: "model_switched", from: "anthropic:claude", to: "openai:gpt", reason: "overloaded" });
    expect([state.model, state.fallbackReason]).toEqual(["anthropic:claude", "overloaded"]);
    state = reduceRunEvent(state, { type: "model_switched", from: null, to: "openai:gpt", reason: null });
    expect(state.fallbackReason).toBeNull();
    state = reduceRunEvent(state, { type: "step_started", step: 2, provider: "openai", model: "gpt", fallback_reason: "x" });
    state = reduceRunEvent(state, { type: "step_started", step: 3, provider: "openai", model: "gpt", fallback_reason: null });
    expect([state.step, state.model, state.fallbackReason]).toEqual([3, "openai:gpt", null]);
  });

  it("writes one error line per provider error", () => {
    const state = run([
      started,
      {
        type: "provider_error",
        provider: "openrouter",
        model: "qwen/qwen3",
        error: { kind: "rate_limited", message: "slow down", status: 429, retry_after_ms: 1000, generation_id: null },
        action: "retry in 1000 ms",
      },
    ]);
    expect(state.errors).toEqual(["openrouter:qwen/qwen3 — rate_limited: slow down → retry in 1000 ms"]);
  });

  it("ends the run: not running, no pause, the outcome kept with the run's entries", () => {
    const state = run([
      started,
      call("c1"),
      { type: "paused", reason: "user" },
      { type: "resumed" },
      { type: "paused", reason: "takeover" },
      { type: "run_finished", run_id: "other-run", outcome: { kind: "paused", reason: "takeover" } },
    ]);
    expect(state.running).toBe(false);
    expect(state.paused).toBeNull();
    expect(state.outcome).toEqual({ kind: "paused", reason: "takeover" });
    expect(state.tools).toHaveLength(1);
    expect(state.runId).toBe("r1");
  });

  it("ignores events it does not show", () => {
    const state = run([started, call("c1")]);
    for (const e of [
      { type: "policy_changed", policy: {} },
      { type: "reasoning_delta", text: "x" },
      { type: "something_new" } as unknown as ZuvidEvent,
    ] as ZuvidEvent[]) {
      expect(reduceRunEvent(state, e)).toEqual(state);
    }
  });
});

describe("describeAction", () => {
  const long = "a".repeat(41);
  const cases: { name: string; tool: string; args: unknown; want: string }[] = [
    { name: "click rounds", tool: "computer", args: { action: "left_click", coordinate: [640.4, 360.6] }, want: "left_click (640, 361)" },
    { name: "drag", tool: "computer", args: { action: "left_click_drag", start_coordinate: [10, 10], coordinate: [200, 200] }, want: "left_click_drag (10, 10) → (200, 200)" },
    { name: "scroll", tool: "computer", args: { action: "scroll", coordinate: [100, 200], direction: "down", amount: 5 }, want: "scroll (100, 200) down ×5" },
    { name: "scroll amount zero", tool: "computer", args: { action: "scroll", direction: "up", amount: 0 }, want: "scroll up" },
    { name: "key", tool: "computer", args: { action: "key", combo: "ctrl+s" }, want: "key ctrl+s" },
    { name: "type with line feed", tool: "computer", args: { action: "type", text: "hello\n" }, want: "type «hello⏎»" },
    { name: "type 40 characters", tool: "computer", args: { action: "type", text: "a".repeat(40) }, want: `type «${"a".repeat(40)}»` },
    { name: "type 41 characters", tool: "computer", args: { action: "type", text: long }, want: `type «${"a".repeat(40)}…»` },
    { name: "cut never splits a surrogate pair", tool: "computer", args: { action: "type", text: "a".repeat(39) + "😀b" }, want: `type «${"a".repeat(39)}…»` },
    { name: "wait", tool: "computer", args: { action: "wait", ms: 500 }, want: "wait 500 ms" },
    { name: "start coordinate alone", tool: "computer", args: { action: "left_click_drag", start_coordinate: [1, 2] }, want: "left_click_drag" },
    { name: "coordinate of three", tool: "computer", args: { action: "left_click", coordinate: [1, 2, 3] }, want: "left_click" },
    { name: "no action", tool: "computer", args: {}, want: "?" },
    { name: "computer with no object", tool: "computer", args: "x", want: "computer" },
    { name: "shell", tool: "shell_exec", args: { command: "ls -la" }, want: "$ ls -la" },
    { name: "shell without command", tool: "shell_exec", args: { cwd: "/" }, want: "shell_exec" },
    { name: "other tool", tool: "fs_read", args: { path: "a" }, want: "fs_read" },
  ];
  for (const c of cases) {
    it(c.name, () => expect(describeAction(c.tool, c.args)).toBe(c.want));
  }
});

describe("outcomeText", () => {
  const cases: { outcome: Parameters<typeof outcomeText>[0]; want: string | null }[] = [
    { outcome: { kind: "completed" }, want: null },
    { outcome: { kind: "completed", stopped: "SAFETY" }, want: "The provider stopped this answer: SAFETY." },
    { outcome: { kind: "max_steps" }, want: "Stopped: maximum number of steps reached." },
    { outcome: { kind: "cancelled" }, want: "Stopped." },
    { outcome: { kind: "e_stopped" }, want: "Emergency stop: nothing runs until you click Resume." },
    { outcome: { kind: "budget_reached", detail: "run $1.00" }, want: "Budget reached (run $1.00). Raise the budget or use a free/local model." },
    { outcome: { kind: "no_model", detail: "EmptyChain" }, want: "No usable model: EmptyChain. Check keys and the fallback chain in Settings." },
    { outcome: { kind: "paused", reason: "three failed steps" }, want: "Paused: three failed steps" },
    { outcome: { kind: "unheard_of" } as unknown as Parameters<typeof outcomeText>[0], want: null },
    { outcome: null, want: null },
  ];
  for (const c of cases) {
    it(String(c.outcome?.kind), () => expect(outcomeText(c.outcome)).toBe(c.want));
  }
});

describe("cutUtf16", () => {
  const cases: { text: string; max: number; want: string }[] = [
    { text: "short", max: 60, want: "short" },
    { text: "x".repeat(61), max: 60, want: "x".repeat(60) },
    { text: "x".repeat(59) + "😀", max: 60, want: "x".repeat(59) },
    { text: "x".repeat(58) + "😀y", max: 60, want: "x".repeat(58) + "😀" },
    { text: "  lead", max: 4, want: "  le" },
  ];
  for (const c of cases) {
    it(JSON.stringify(c.text).slice(0, 20), () => expect(cutUtf16(c.text, c.max)).toBe(c.want));
  }
});

describe("a run that ends while text streams", () => {
  it("ends the text as a marked message, stopped or broken off by the outcome", () => {
    const cases: { outcome: RunOutcome; cause: "stopped" | "failed"; reason: string }[] = [
      { outcome: { kind: "cancelled" }, cause: "stopped", reason: "Stopped." },
      { outcome: { kind: "e_stopped" }, cause: "stopped", reason: "Stopped." },
      { outcome: { kind: "paused", reason: "4 attempts failed: x" }, cause: "failed", reason: "Paused: 4 attempts failed: x" },
    ];
    for (const c of cases) {
      let s = reduceRunEvent(initialRunState(), { type: "run_started", run_id: "r1", session_id: "s1" });
      s = reduceRunEvent(s, { type: "text_delta", text: "Partly " });
      s = reduceRunEvent(s, { type: "run_finished", run_id: "r1", outcome: c.outcome });
      expect(s.streamingText.length).toBe(0);
      expect(s.messages).toHaveLength(1);
      expect(s.messages[0].parts).toEqual([{ type: "text", text: "Partly " }]);
      expect(s.messages[0].broken_off).toEqual({ cause: c.cause, reason: c.reason });
    }
  });

  it("adds nothing when the program ended the text itself", () => {
    let s = reduceRunEvent(initialRunState(), { type: "run_started", run_id: "r1", session_id: "s1" });
    s = reduceRunEvent(s, { type: "text_delta", text: "Partly " });
    s = reduceRunEvent(s, {
      type: "message_done",
      message: { id: "m1", role: "assistant", parts: [{ type: "text", text: "Partly " }], broken_off: { cause: "stopped", reason: "Stopped." } },
    });
    s = reduceRunEvent(s, { type: "run_finished", run_id: "r1", outcome: { kind: "cancelled" } });
    expect(s.messages.map((m) => m.id)).toEqual(["m1"]);
  });
});

