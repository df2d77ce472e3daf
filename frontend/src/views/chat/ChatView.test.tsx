import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellChannel } from "../../lib/bridge";
import type { ApprovalRequest, Message, SessionSummary, ZuvidEvent } from "../../lib/types";
import { chatStore, FIRST_MESSAGES, MESSAGE_PIECE, settingsChanged } from "../../state/chatStore";
import { deferred, installBridge, removeBridge, type TestBridge } from "../testBridge";
import { usageEvent } from "../../state/runEvents.fixture";
import { ChatView, missingModelText, titleLine } from "./ChatView";
import { MARGIN_ROWS } from "../../state/rowWindow";
import { E_STOP_LIFTED_TEXT } from "../../state/run";
import { answerConfirm } from "../confirmTesting";

let bridge: TestBridge;

const session = (id: string, title = id): SessionSummary => ({
  id,
  title,
  created_at: "2026-12-14T09:30:00Z",
  updated_at: "2026-12-14T09:30:00Z",
});

const text = (id: string, role: Message["role"], body: string): Message => ({
  id,
  role,
  parts: [{ type: "text", text: body }],
});

function approval(callId: string): ApprovalRequest {
  return {
    id: `req-${callId}`,
    run_id: "run-1",
    step: 1,
    call_id: callId,
    tool: "shell_exec",
    risk: "execute",
    model: "openai:gpt",
    summary: "Run ls",
    reason: "shell commands need approval",
    detail: { kind: "command", command: "ls", cwd: null, timeout_s: null, runs_as: null, shell: null },
    session_grant_allowed: true,
    always_allow_allowed: false,
    run_grant_allowed: false,
  };
}

// What load_session answers from a session's stored messages: the newest `limit` of them, of
// those before the message `before` when it is given (none when the session has no such message).
function storedRead(all: Message[], a: Record<string, unknown>): Message[] {
  let end = all.length;
  if (a.before !== undefined && a.before !== null) end = Math.max(0, all.findIndex((m) => m.id === a.before));
  const limit = typeof a.limit === "number" ? a.limit : end;
  return all.slice(Math.max(0, end - limit), end);
}

// Stored messages per session, as the fake native side answers load_session.
let stored: Record<string, Message[]>;
let sessions: SessionSummary[];

beforeEach(() => {
  bridge = installBridge();
  stored = {};
  sessions = [];
  bridge.answers.set("list_sessions", () => Promise.resolve(sessions));
  bridge.answers.set("list_models", () => Promise.resolve([]));
  bridge.answers.set("load_session", (a) => Promise.resolve(storedRead(stored[String(a.sessionId)] ?? [], a)));
  bridge.answers.set("usage_summary", () => Promise.resolve({}));
  bridge.answers.set("create_session", (a) => {
    const s = session(`s${sessions.length + 1}`, String(a.title));
    sessions = [...sessions, s];
    return Promise.resolve(s);
  });
  bridge.answers.set("send_message", () => Promise.resolve("run-1"));
  bridge.answers.set("respond_approval", () => Promise.resolve(true));
});

afterEach(() => {
  cleanup();
  removeBridge();
  chatStore.reset();
  vi.restoreAllMocks();
});

async function show(props: { estopLatched?: boolean; onOpenSettings?: () => void } = {}) {
  let utils!: ReturnType<typeof render>;
  await act(async () => {
    utils = render(
      <ChatView
        estopLatched={props.estopLatched ?? false}
        priceAsOf="2026-12-08"
        onOpenSettings={props.onOpenSettings}
      />,
    );
  });
  return utils;
}

const composer = () => screen.getByRole("textbox") as HTMLTextAreaElement;
const sendButton = () => screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
const bubbles = () =>
  Array.from(document.querySelectorAll(".messages > .msg")).map((b) => `${b.className}: ${b.textContent}`);
const banners = () => Array.from(document.querySelectorAll(".chat > .banner")).map((b) => `${b.className}: ${b.textContent}`);
const count = (command: string) => bridge.commands().filter((c) => c === command).length;
const lastArgs = (command: string) => bridge.calls.filter((c) => c.command === command).at(-1)?.args;

async function type(value: string) {
  await user(() => fireEvent.change(composer(), { target: { value } }));
}

// Runs a user action and lets the replies it waits for arrive inside act.
async function user(action: () => void) {
  await act(async () => {
    action();
  });
}

async function sendText(value: string) {
  await type(value);
  await user(() => fireEvent.click(sendButton()));
  await waitFor(() => expect(count("send_message")).toBeGreaterThan(0));
}

function channel(): ShellChannel<ZuvidEvent> {
  return lastArgs("send_message")!.onEvent as ShellChannel<ZuvidEvent>;
}

async function emit(...events: ZuvidEvent[]) {
  const ch = channel();
  await act(async () => {
    for (const e of events) ch.onmessage(e);
  });
}

const call = (id: string, args: unknown): ZuvidEvent => ({
  type: "tool_call_requested",
  step: 1,
  call: { id, name: "shell_exec", args },
});
const started: ZuvidEvent = { type: "run_started", run_id: "run-1", session_id: "s1" };
const step1: ZuvidEvent = { type: "step_started", step: 1, provider: "openai", model: "gpt", fallback_reason: null };

describe("ChatView sending", () => {
  it("draws streamed text into the conversation alone: the header, banners and composer stay as they are", async () => {
    await show();
    await sendText("hello there");
    await emit(started, step1, { type: "text_delta", text: "One" });
    await waitFor(() => expect(bubbles()).toEqual(["msg user: hello there", "msg assistant streaming: One"]));
    // Every change the page makes outside the conversation while the answer streams: an element
    // drawn again is set again (an input's name and type among them), which the engine restyles
    // and paints, and a stream draws many times a second.
    const outside: string[] = [];
    const chat = document.querySelector("section.chat")!;
    const watch = new MutationObserver((changes) => {
      for (const c of changes) {
        const at = c.target instanceof Element ? c.target : c.target.parentElement;
        if (at?.closest(".messages") === null) outside.push(`${c.type} ${c.attributeName ?? ""} ${at.tagName}`);
      }
    });
    watch.observe(chat, { subtree: true, childList: true, attributes: true, characterData: true });
    let shown = "One";
    for (const word of [" two", " three", " four", " five"]) {
      shown += word;
      await emit({ type: "text_delta", text: word });
      await waitFor(() => expect(bubbles()).toEqual(["msg user: hello there", `msg assistant streaming: ${shown}`]));
    }
    watch.disconnect();
    expect(outside).toEqual([]);
  });

  it("creates the session, sends, shows the run as it goes and reloads the session at the end", async () => {
    await show();
    await waitFor(() => expect(count("list_models")).toBe(1));
    await sendText("hello there");

    // The send goes as soon as the session exists; the rest is asked for once it was answered, so
    // the native side starts the run first.
    await waitFor(() => expect(count("list_sessions")).toBe(2));
    expect(bridge.commands()).toEqual([
      "list_sessions",
      "list_models",
      "create_session",
      "send_message",
      "usage_summary",
      "list_sessions",
    ]);
    expect(lastArgs("create_session")).toEqual({ title: "hello there" });
    const sent = lastArgs("send_message")!;
    expect([sent.sessionId, sent.text, sent.images, sent.model]).toEqual(["s1", "hello there", [], null]);
    expect(composer().value).toBe("");
    expect(bubbles()).toEqual(["msg user: hello there"]);
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("hello there");

    await emit(started, step1, { type: "text_delta", text: "Hi " }, { type: "text_delta", text: "**you**" });
    expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 1 · openai:gpt");
    expect(sendButton().disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Stop" })).toHaveProperty("disabled", false);
    // Deltas are drawn with the next frame.
    await waitFor(() => expect(bubbles()).toEqual(["msg user: hello there", "msg assistant streaming: Hi you"]));

    const answer = { ...text("m2", "assistant", "Hi you"), usage: undefined };
    await emit({ type: "message_done", message: answer });
    expect(bubbles()).toEqual(["msg user: hello there", "msg assistant: Hi you"]);

    await emit(usageEvent("m2", 0, "free"));
    expect(lastArgs("usage_summary")).toEqual({ sessionId: "s1", runId: "run-1", lastMessageId: "m2" });

    stored.s1 = [text("m1", "user", "hello there"), answer];
    const loadsBefore = count("load_session");
    await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
    await waitFor(() => expect(count("load_session")).toBe(loadsBefore + 1));
    expect(lastArgs("usage_summary")).toEqual({ sessionId: "s1", runId: "run-1", lastMessageId: "m2" });
    // The stored copies replace the local user message; the answer shows once.
    await waitFor(() => expect(bubbles()).toEqual(["msg user: hello there", "msg assistant: Hi you"]));
    expect(document.querySelector(".messages .msg.user")).not.toBeNull();
    expect(banners()).toEqual([]);
    expect(document.querySelector(".chat-header .status")).toBeNull();
    expect(sendButton().disabled).toBe(false);
  });

  it("cuts the new session's title at 60 units, never inside a surrogate pair", async () => {
    const cases = [
      { name: "61 characters", input: " " + "x".repeat(60), title: " " + "x".repeat(59) },
      { name: "emoji across the cut", input: "y".repeat(59) + "😀 tail", title: "y".repeat(59) },
      { name: "short", input: "  hi  ", title: "  hi  " },
    ];
    for (const c of cases) {
      await show();
      await sendText(c.input);
      expect(lastArgs("create_session"), c.name).toEqual({ title: c.title });
      expect(lastArgs("send_message")!.text, c.name).toBe(c.input);
      cleanup();
      chatStore.reset();
      bridge.calls = [];
    }
  });

  it("sends nothing for blank text, while running, or twice while the first send is under way", async () => {
    const creating = deferred<SessionSummary>();
    bridge.answers.set("create_session", () => creating.promise);
    await show();
    await type("   \n ");
    await user(() => fireEvent.click(sendButton()));
    await user(() => fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true }));
    expect(count("create_session")).toBe(0);

    await type("once");
    await user(() => fireEvent.click(sendButton()));
    // The send under way shows, even before its session exists.
    await waitFor(() => expect(sendButton().disabled).toBe(true));
    expect(composer().value).toBe("once");
    await user(() => fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true }));
    await user(() => fireEvent.click(sendButton()));
    await act(async () => creating.resolve(session("s1", "once")));
    await waitFor(() => expect(count("send_message")).toBe(1));
    expect(count("create_session")).toBe(1);

    await emit(started);
    await type("again");
    await user(() => fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true }));
    await act(async () => {});
    expect(count("send_message")).toBe(1);
    expect(composer().value).toBe("again");
  });

  it("sends Ctrl+Enter into the selected session with the chosen model", async () => {
    sessions = [session("s7", "old chat")];
    stored.s7 = [text("a", "user", "before")];
    await show();
    const oldChat = await screen.findByRole("button", { name: "old chat" });
    await user(() => fireEvent.click(oldChat));
    await waitFor(() => expect(bubbles()).toEqual(["msg user: before"]));
    expect(lastArgs("usage_summary")).toEqual({ sessionId: "s7", runId: null, lastMessageId: null });

    // A provider picked without a model id sends nothing: the fallback chain would answer with
    // models the user did not pick. The composer keeps the text and the model field the focus.
    for (const blank of ["", "  "]) {
      await user(() => fireEvent.change(screen.getByLabelText("Provider"), { target: { value: "openai" } }));
      await user(() => fireEvent.change(screen.getByLabelText("Model"), { target: { value: blank } }));
      const sends = count("send_message");
      await type("which model?");
      await user(() => fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true }));
      await user(() => fireEvent.click(sendButton()));
      expect(count("send_message"), JSON.stringify(blank)).toBe(sends);
      expect(banners()).toEqual([`banner danger: ${missingModelText({ provider: "openai", model: blank })}`]);
      expect(banners()[0]).toContain("OpenAI");
      expect(composer().value).toBe("which model?");
      expect(document.activeElement).toBe(screen.getByLabelText("Model"));
    }

    const cases = [
      { name: "a model id is sent untrimmed", provider: "anthropic", model: " claude ", want: { provider: "anthropic", model: " claude " } },
      { name: "auto sends no model", provider: "auto", model: null, want: null },
    ];
    for (const c of cases) {
      await user(() => fireEvent.change(screen.getByLabelText("Provider"), { target: { value: c.provider } }));
      if (c.model !== null) {
        await user(() => fireEvent.change(screen.getByLabelText("Model"), { target: { value: c.model } }));
      }
      const sends = count("send_message");
      await type(`msg ${c.name}`);
      await user(() => fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true }));
      await waitFor(() => expect(count("send_message")).toBe(sends + 1));
      expect(lastArgs("send_message")!.sessionId, c.name).toBe("s7");
      expect(lastArgs("send_message")!.model, c.name).toEqual(c.want);
      await emit(started, { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
    }
    expect(count("create_session")).toBe(0);
  });

  it("shows the failure of a send; the local message stays and the composer was emptied", async () => {
    bridge.answers.set("send_message", () => Promise.reject("Emergency stop is active. Click Resume first."));
    await show();
    await sendText("try");
    await waitFor(() =>
      expect(banners()).toEqual(["banner danger: Emergency stop is active. Click Resume first."]),
    );
    expect(bubbles()).toEqual(["msg user: try"]);
    expect(composer().value).toBe("");
  });

  it("keeps the composer when the session cannot be created", async () => {
    bridge.answers.set("create_session", () => Promise.reject("database is locked"));
    await show();
    await type("keep me");
    await user(() => fireEvent.click(sendButton()));
    await waitFor(() => expect(banners()).toEqual(["banner danger: database is locked"]));
    expect(composer().value).toBe("keep me");
    expect(count("send_message")).toBe(0);
    // Nothing was created: nothing is selected, asked for or listed again, and Send is offered.
    expect(chatStore.getSnapshot().selectedSessionId).toBeNull();
    expect(bridge.commands()).toEqual(["list_sessions", "list_models", "create_session"]);
    expect(bubbles()).toEqual([]);
    expect(sendButton().disabled).toBe(false);
  });

  it("a send that fails after its session was created leaves that session chosen and listed", async () => {
    bridge.answers.set("send_message", () => Promise.reject("no usable model"));
    await show();
    await sendText("lost");
    await waitFor(() => expect(banners()).toEqual(["banner danger: no usable model"]));
    expect(bubbles()).toEqual(["msg user: lost"]);
    await waitFor(() => expect(document.querySelector(".sessions li.active")?.textContent).toContain("lost"));
    expect(sendButton().disabled).toBe(false);
    expect(document.querySelector(".chat-header .status")).toBeNull();
  });

  it("a new chat's run is drawn whatever order its cost, its list entry and the send's reply come in", async () => {
    // The replies let through before the first delta, in order; the rest come after it.
    const orders = [
      { name: "events before every reply", replies: [] as string[] },
      { name: "the list after the first delta", replies: ["send_message", "usage_summary"] },
      { name: "every reply before it", replies: ["send_message", "usage_summary", "list_sessions"] },
    ];
    const release = async (held: Map<string, ReturnType<typeof deferred>>, command: string) => {
      await waitFor(() => expect(held.has(command), command).toBe(true));
      await act(async () => held.get(command)!.resolve(null));
    };
    for (const c of orders) {
      const held = new Map<string, ReturnType<typeof deferred>>();
      for (const command of ["send_message", "usage_summary", "list_sessions"]) {
        const answer = bridge.answers.get(command)!;
        bridge.answers.set(command, (a) => {
          // The first list, of the view being shown, and the asks at the run's end go at once.
          if (held.has(command) || (command === "list_sessions" && count("create_session") === 0)) return answer(a);
          const d = deferred();
          held.set(command, d);
          return d.promise.then(() => answer(a));
        });
      }
      await show();
      await sendText("fast");
      expect(bubbles(), c.name).toEqual(["msg user: fast"]);
      expect(composer().value, c.name).toBe("");
      // Nothing else is asked for before the send was answered.
      expect(bridge.commands().slice(2), c.name).toEqual(["create_session", "send_message"]);
      for (const command of c.replies) await release(held, command);

      await emit(started, step1, { type: "text_delta", text: "first" });
      await waitFor(() => expect(bubbles(), c.name).toEqual(["msg user: fast", "msg assistant streaming: first"]));
      for (const command of ["send_message", "usage_summary", "list_sessions"]) await release(held, command);
      await waitFor(() => expect(document.querySelector(".sessions li.active")?.textContent, c.name).toContain("fast"));
      await emit({ type: "text_delta", text: " second" });
      await waitFor(() =>
        expect(bubbles(), c.name).toEqual(["msg user: fast", "msg assistant streaming: first second"]),
      );
      // The new session is not read while its first run goes: the reread at its end is its first.
      expect(count("load_session"), c.name).toBe(0);
      const answer = text("m2", "assistant", "first second");
      stored.s1 = [text("m1", "user", "fast"), answer];
      await emit({ type: "message_done", message: answer });
      await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
      await waitFor(() => expect(count("load_session"), c.name).toBe(1));
      await waitFor(() => expect(bubbles(), c.name).toEqual(["msg user: fast", "msg assistant: first second"]));
      cleanup();
      chatStore.reset();
      bridge.calls = [];
      sessions = [];
      stored = {};
      bridge.answers.set("list_sessions", () => Promise.resolve(sessions));
      bridge.answers.set("usage_summary", () => Promise.resolve({}));
      bridge.answers.set("send_message", () => Promise.resolve("run-1"));
    }
  });

  it("a read on a return to the tab during a run, answered after the reread at the run's end, does not cover it", async () => {
    await show();
    await sendText("quick");
    await emit(started);
    cleanup();
    const first = deferred<Message[]>();
    bridge.answers.set("load_session", () => (count("load_session") === 1 ? first.promise : Promise.resolve(stored.s1)));
    await show();
    await waitFor(() => expect(count("load_session")).toBe(1));
    const answer = text("m2", "assistant", "done");
    stored.s1 = [text("m1", "user", "quick"), answer];
    await emit({ type: "message_done", message: answer });
    await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
    await waitFor(() => expect(count("load_session")).toBe(2));
    await waitFor(() => expect(bubbles()).toEqual(["msg user: quick", "msg assistant: done"]));
    await act(async () => first.resolve([]));
    expect(bubbles()).toEqual(["msg user: quick", "msg assistant: done"]);
  });

  it("keeps the user's message when the chosen session's history arrives after the send", async () => {
    sessions = [session("s7", "old chat")];
    const history = deferred<Message[]>();
    bridge.answers.set("load_session", () => history.promise);
    await show();
    await user(() => fireEvent.click(screen.getByRole("button", { name: "old chat" })));
    await sendText("quick");
    await emit(started, step1, { type: "text_delta", text: "answer" });
    await act(async () => history.resolve([text("a", "user", "before")]));
    await waitFor(() =>
      expect(bubbles()).toEqual(["msg user: before", "msg user: quick", "msg assistant streaming: answer"]),
    );
  });

  it("blocks the composer while the emergency stop is latched", async () => {
    await show({ estopLatched: true });
    expect(composer().disabled).toBe(true);
    expect(composer().placeholder).toBe("Emergency stop is active — click Resume first.");
    expect(sendButton().disabled).toBe(true);
    cleanup();
    await show();
    expect(composer().placeholder).toBe("Ask Zov Zuvid… (Ctrl+Enter to send)");
  });
});

describe("ChatView attachments", () => {
  it("attaches chosen images, removes one on click and sends an image without text", async () => {
    await show();
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    expect(input.accept).toBe("image/png,image/jpeg,image/webp,image/gif");
    expect(input.multiple).toBe(true);
    const files = [
      new File(["AB"], "a.png", { type: "image/png" }),
      new File(["CD"], "b.jpg", { type: "image/jpeg" }),
    ];
    await act(async () => {
      await user(() => fireEvent.change(input, { target: { files } }));
    });
    await waitFor(() => expect(document.querySelectorAll(".attachments img.thumb")).toHaveLength(2));
    const thumbs = Array.from(document.querySelectorAll(".attachments img")) as HTMLImageElement[];
    expect(thumbs.map((t) => [t.alt, t.getAttribute("src")])).toEqual([
      ["attachment", "data:image/png;base64,QUI="],
      ["attachment", "data:image/jpeg;base64,Q0Q="],
    ]);
    await user(() => fireEvent.click(thumbs[0]));
    expect(document.querySelectorAll(".attachments img")).toHaveLength(1);

    await user(() => fireEvent.click(sendButton()));
    await waitFor(() => expect(count("send_message")).toBe(1));
    expect(lastArgs("create_session")).toEqual({ title: "" });
    expect(lastArgs("send_message")!.text).toBe("");
    expect(lastArgs("send_message")!.images).toEqual([{ mime: "image/jpeg", data_b64: "Q0Q=" }]);
    expect(document.querySelector(".attachments")).toBeNull();
  });
});

describe("ChatView run display", () => {
  it("shows the banners that apply", async () => {
    const cases: { name: string; events: ZuvidEvent[]; latched?: boolean; want: string[] }[] = [
      {
        name: "budget warning lists the statuses that are not ok",
        events: [started, {
          type: "budget_warning",
          statuses: [
            { scope: "run", provider: null, spent_usd: 0.9, projected_usd: 1, soft_usd: 0.8, hard_usd: 1, level: "soft", action_on_soft: "warn" },
            { scope: "day", provider: null, spent_usd: 1, projected_usd: 1, soft_usd: 4, hard_usd: 5, level: "ok", action_on_soft: "warn" },
            { scope: "month", provider: null, spent_usd: 50, projected_usd: 51, soft_usd: 40, hard_usd: 50, level: "hard", action_on_soft: "warn" },
          ],
        }],
        want: ["banner warn: Budget warning: run $0.900 of $1.00, month $50.00 of $50.00"],
      },
      {
        name: "all ok",
        events: [started, { type: "budget_warning", statuses: [{ scope: "day", provider: null, spent_usd: 1, projected_usd: 1, soft_usd: 4, hard_usd: 5, level: "ok", action_on_soft: "warn" }] }],
        want: ["banner warn: Budget warning: "],
      },
      {
        name: "emergency stop uses the danger style",
        events: [started, { type: "run_finished", run_id: "run-1", outcome: { kind: "e_stopped" } }],
        latched: true,
        want: ["banner danger: Emergency stop: nothing runs until you click Resume."],
      },
      {
        name: "an emergency stop since lifted no longer asks for Resume",
        events: [started, { type: "run_finished", run_id: "run-1", outcome: { kind: "e_stopped" } }],
        latched: false,
        want: [`banner danger: ${E_STOP_LIFTED_TEXT}`],
      },
      {
        name: "other outcomes use the info style",
        events: [started, { type: "run_finished", run_id: "run-1", outcome: { kind: "cancelled" } }],
        want: ["banner info: Stopped."],
      },
      {
        name: "only the newest provider error, while running",
        events: [started,
          { type: "provider_error", provider: "openai", model: "gpt", error: { kind: "server", message: "first", status: 500, retry_after_ms: null, generation_id: null }, action: "retry in 1000 ms" },
          { type: "provider_error", provider: "openai", model: "gpt", error: { kind: "overloaded", message: "second", status: 529, retry_after_ms: null, generation_id: null }, action: "next model (anthropic:claude)" },
        ],
        want: ["banner warn small: openai:gpt — overloaded: second → next model (anthropic:claude)"],
      },
      {
        name: "what could not be stored, also after the run ended",
        events: [started,
          { type: "not_stored", what: "message m-1", error: "sqlite: database or disk is full" },
          { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } },
        ],
        want: ["banner danger not-stored: Not saved: message m-1 (sqlite: database or disk is full). It will be missing when this session is opened again."],
      },
      {
        name: "provider errors are gone once the run ended",
        events: [started,
          { type: "provider_error", provider: "openai", model: "gpt", error: { kind: "server", message: "x", status: 500, retry_after_ms: null, generation_id: null }, action: "stop: x" },
          { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } },
        ],
        want: [],
      },
    ];
    for (const c of cases) {
      const { rerender } = await show();
      await sendText(c.name);
      await emit(...c.events);
      if (c.latched) {
        await act(async () => {
          rerender(<ChatView estopLatched priceAsOf="2026-12-08" />);
        });
      }
      expect(banners(), c.name).toEqual(c.want);
      cleanup();
      chatStore.reset();
      bridge.calls = [];
    }
  });

  it("shows the fallback chip and the model placeholder in the status", async () => {
    await show();
    await sendText("go");
    await emit(started);
    expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 0 · …");
    await emit({ type: "step_started", step: 2, provider: "anthropic", model: "claude", fallback_reason: "rate limited" });
    expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 2 · anthropic:claudefallback — rate limited");
    expect(document.querySelector(".chat-header .status .chip.warn")?.textContent).toBe("fallback — rate limited");
  });

  it("stops the run with its id", async () => {
    bridge.answers.set("stop_run", () => Promise.reject("gone"));
    await show();
    expect(screen.getByRole("button", { name: "Stop" })).toHaveProperty("disabled", true);
    await sendText("go");
    await emit(started);
    const stop = screen.getByRole("button", { name: "Stop" });
    expect(stop.className).toBe("stop");
    expect(stop.getAttribute("data-tip")).toBe("Stop this run");
    await user(() => fireEvent.click(stop));
    expect(lastArgs("stop_run")).toEqual({ runId: "run-1" });
  });

  it("answers an approval once, hides the dialog on the reply and keeps it hidden", async () => {
    const reply = deferred<boolean>();
    bridge.answers.set("respond_approval", () => reply.promise);
    await show();
    await sendText("list files");
    await emit(
      started,
      { type: "tool_call_requested", step: 1, call: { id: "c1", name: "shell_exec", args: { command: "ls" } } },
      { type: "approval_pending", request: approval("c1") },
    );
    expect(document.querySelector(".tool-card.pending")?.textContent).toBe("⏳ shell_exec (waiting for approval)");
    await user(() => fireEvent.click(screen.getByRole("button", { name: "Approve once" })));
    expect(lastArgs("respond_approval")).toEqual({ id: "req-c1", response: { response: "approve_once" } });
    // Still open until the command returns, but it took its answer: a second one is dropped.
    expect(screen.queryByRole("button", { name: "Approve once" })).not.toBeNull();
    await user(() => fireEvent.click(screen.getByRole("button", { name: "Deny" })));
    expect(count("respond_approval")).toBe(1);
    await act(async () => reply.resolve(true));
    expect(screen.queryByRole("button", { name: "Approve once" })).toBeNull();

    // The run's record still holds the answered request until its decision arrives; the dialog
    // does not come back for it.
    await emit({ type: "text_delta", text: "…" });
    expect(screen.queryByRole("button", { name: "Approve once" })).toBeNull();
    await emit({ type: "tool_decision", call_id: "c1", tool: "shell_exec", decision: "allow", by: "user" });
    expect(screen.queryByRole("button", { name: "Approve once" })).toBeNull();
    expect(document.querySelector(".tool-card.pending")?.textContent).toBe("⏳ shell_exec (allow)");
    expect(count("respond_approval")).toBe(1);
  });

  it("ignores a held Ctrl+Enter's repeats, so the next request of the turn waits for the user", async () => {
    await show();
    await sendText("two calls");
    await emit(
      started,
      { type: "tool_call_requested", step: 1, call: { id: "c1", name: "shell_exec", args: { command: "ls" } } },
      { type: "tool_call_requested", step: 1, call: { id: "c2", name: "shell_exec", args: { command: "pwd" } } },
      { type: "approval_pending", request: approval("c1") },
    );
    const reply = deferred<boolean>();
    bridge.answers.set("respond_approval", () => reply.promise);
    const dialogBox = () => document.querySelector(".modal.approval")!;
    await user(() => fireEvent.keyDown(dialogBox(), { key: "Enter", ctrlKey: true }));
    await user(() => fireEvent.keyDown(dialogBox(), { key: "Enter", ctrlKey: true, repeat: true }));
    await act(async () => reply.resolve(true));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.calls.filter((c) => c.command === "respond_approval").map((c) => c.args.id)).toEqual(["req-c1"]);

    await emit(
      { type: "tool_decision", call_id: "c1", tool: "shell_exec", decision: "allow", by: "user" },
      { type: "approval_pending", request: approval("c2") },
    );
    expect(document.activeElement).toBe(dialogBox());
    for (let i = 0; i < 3; i++) {
      await user(() => fireEvent.keyDown(dialogBox(), { key: "Enter", ctrlKey: true, repeat: true }));
    }
    expect(count("respond_approval")).toBe(1);
    expect(screen.getByRole("dialog")).not.toBeNull();
    // A fresh press answers.
    await user(() => fireEvent.keyDown(dialogBox(), { key: "Enter", ctrlKey: true }));
    expect(lastArgs("respond_approval")).toEqual({ id: "req-c2", response: { response: "approve_once" } });
  });

  it("gives the focus back to the composer once a request is answered, or to the stop while it holds", async () => {
    const cases = [
      { name: "answered", latched: false, want: "composer" },
      { name: "answered while the stop holds", latched: true, want: "estop" },
    ];
    for (const c of cases) {
      const { rerender } = await show();
      // The stop's own button stands in the frame's top bar.
      const bar = document.createElement("header");
      bar.className = "topbar";
      bar.innerHTML = '<button class="estop">■ STOPPED — Resume</button>';
      document.body.appendChild(bar);
      await sendText(c.name);
      await emit(started, { type: "approval_pending", request: approval("c1") });
      const box = document.querySelector(".modal.approval")!;
      expect(document.activeElement, c.name).toBe(box);
      if (c.latched) {
        await act(async () => {
          rerender(<ChatView estopLatched priceAsOf="2026-12-08" />);
        });
      }
      await user(() => fireEvent.click(screen.getByRole("button", { name: "Approve once" })));
      await emit({ type: "tool_decision", call_id: "c1", tool: "shell_exec", decision: "allow", by: "user" });
      expect(screen.queryByRole("dialog"), c.name).toBeNull();
      const want = c.want === "composer" ? composer() : bar.querySelector("button");
      expect(document.activeElement, c.name).toBe(want);
      bar.remove();
      cleanup();
      chatStore.reset();
      bridge.calls = [];
    }
  });

  it("keeps the dialog when answering fails", async () => {
    bridge.answers.set("respond_approval", () => Promise.reject("no"));
    await show();
    await sendText("x");
    await emit(started, { type: "approval_pending", request: approval("c1") });
    await user(() => fireEvent.click(screen.getByRole("button", { name: "Approve once" })));
    await act(async () => {});
    expect(screen.queryByRole("button", { name: "Approve once" })).not.toBeNull();
  });
});

describe("ChatView usage panel and action log", () => {
  const scope = (name: string, cost: number) => ({
    scope: name,
    totals: { calls: 1, input_tokens: 10, cached_input_tokens: 0, cache_write_tokens: 0, output_tokens: 5, reasoning_tokens: 0, cost_usd: cost, has_estimates: false, unknown_cost_calls: 0 },
    hard_usd: null,
    soft_usd: null,
  });
  const panelRows = () =>
    Array.from(document.querySelectorAll(".usage-panel .usage-row")).map(
      (r) => `${r.querySelector(".usage-label")?.textContent} ${r.querySelector(".usage-cost")?.textContent}`,
    );

  it("shows the native side's figures, asks again only on the run's usage and end, and empties on + New chat", async () => {
    let cost = 0.01;
    bridge.answers.set("usage_summary", (a) =>
      Promise.resolve({
        message: a.lastMessageId === null ? null : scope("message", cost),
        run: a.runId === null ? null : scope("run", cost),
        session: scope("session", cost),
        day: scope("day", cost),
        month: scope("month", cost),
      }),
    );
    sessions = [session("s1", "one")];
    await show();
    expect(document.querySelector(".usage-panel")?.textContent).toBe("No usage yet.");
    await user(() => fireEvent.click(screen.getByRole("button", { name: "one" })));
    await waitFor(() => expect(panelRows()).toEqual(["Session $0.010", "Today $0.010", "Month $0.010"]));
    expect(document.querySelector(".usage-panel p.small")?.textContent).toBe("Estimated prices as of 2026-12-08 (dotted = estimated).");

    await sendText("go");
    const asked = count("usage_summary");
    await emit(started, step1, { type: "text_delta", text: "x" }, call("c1", { command: "ls" }));
    expect(count("usage_summary")).toBe(asked);
    cost = 0.02;
    await emit(usageEvent("m1", 0.01, "provider_reported"));
    await waitFor(() =>
      expect(panelRows()).toEqual(["Message $0.020", "Run $0.020", "Session $0.020", "Today $0.020", "Month $0.020"]),
    );
    expect(count("usage_summary")).toBe(asked + 1);
    // The run's calls are listed under the conversation.
    expect(document.querySelector(".action-log ol.log")?.textContent).toBe("#1 $ ls · …");
    await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
    await waitFor(() => expect(count("usage_summary")).toBe(asked + 2));

    await user(() => fireEvent.click(screen.getByRole("button", { name: "+ New chat" })));
    expect(document.querySelector(".usage-panel")?.textContent).toBe("No usage yet.");
    expect(document.querySelector(".action-log")).toBeNull();
  });
  it("a new chat's first figures, answered after the run's own, do not cover them", async () => {
    const first = deferred<unknown>();
    bridge.answers.set("usage_summary", (a) =>
      a.runId === null
        ? first.promise
        : Promise.resolve({ message: null, run: scope("run", 0.02), session: scope("session", 0.02), day: null, month: null }),
    );
    await show();
    await sendText("go");
    await emit(started, step1, usageEvent("m1", 0.02, "provider_reported"));
    await waitFor(() => expect(panelRows()).toEqual(["Run $0.020", "Session $0.020"]));
    await act(async () =>
      first.resolve({ message: null, run: null, session: scope("session", 0), day: null, month: null }),
    );
    expect(panelRows()).toEqual(["Run $0.020", "Session $0.020"]);
  });
});

describe("ChatView across sessions and tab visits", () => {
  it("shows the run and its pending approval again after the tab was left and the run goes on", async () => {
    await show();
    await sendText("first");
    await emit(
      started,
      step1,
      { type: "message_done", message: text("a0", "assistant", "checking") },
      { type: "approval_pending", request: approval("c1") },
    );
    cleanup(); // the Chat tab is left

    // The finished message is stored by now and also in the run record: it shows once.
    stored.s1 = [text("u1", "user", "first"), text("a0", "assistant", "checking")];
    await show();
    await waitFor(() => expect(bubbles()).toEqual(["msg user: first", "msg assistant: checking"]));
    expect(document.querySelector(".sessions li.active")).not.toBeNull();
    expect(screen.queryByRole("button", { name: "Approve once" })).not.toBeNull();
    expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 1 · openai:gpt");

    // The run started by the first visit still reaches the view of the second.
    await emit({ type: "tool_decision", call_id: "c1", tool: "shell_exec", decision: "deny", by: "user" });
    expect(screen.queryByRole("button", { name: "Approve once" })).toBeNull();
    stored.s1 = [...stored.s1, text("a1", "assistant", "done")];
    await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
    await waitFor(() =>
      expect(bubbles()).toEqual(["msg user: first", "msg assistant: checking", "msg assistant: done"]),
    );
  });

  it("does not put a finished run's messages into another session", async () => {
    sessions = [session("s1", "one"), session("s2", "two")];
    stored.s1 = [text("u1", "user", "in one")];
    stored.s2 = [text("u2", "user", "in two")];
    await show();
    const one = await screen.findByRole("button", { name: "one" });
    await user(() => fireEvent.click(one));
    await waitFor(() => expect(bubbles()).toEqual(["msg user: in one"]));
    await sendText("more");
    await emit(started);
    await user(() => fireEvent.click(screen.getByRole("button", { name: "two" })));
    await waitFor(() => expect(bubbles()).toEqual(["msg user: in two"]));
    await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "cancelled" } });
    await act(async () => {});
    expect(bubbles()).toEqual(["msg user: in two"]);
    expect(banners()).toEqual([]);
    // The run's record comes back with its own session.
    await user(() => fireEvent.click(screen.getByRole("button", { name: "one" })));
    await waitFor(() => expect(banners()).toEqual(["banner info: Stopped."]));
  });

  it("draws a run's streamed text and messages only with its own session", async () => {
    sessions = [session("s1", "one"), session("s2", "two")];
    stored.s1 = [text("u1", "user", "in one")];
    stored.s2 = [text("u2", "user", "in two")];
    await show();
    await user(() => fireEvent.click(screen.getByRole("button", { name: "one" })));
    await waitFor(() => expect(bubbles()).toEqual(["msg user: in one"]));
    await sendText("more");
    await emit(started, step1, { type: "text_delta", text: "half " });
    await user(() => fireEvent.click(screen.getByRole("button", { name: "two" })));
    await waitFor(() => expect(bubbles()).toEqual(["msg user: in two"]));

    await emit(
      { type: "text_delta", text: "way" },
      { type: "message_done", message: text("a1", "assistant", "half way") },
      { type: "tool_call_requested", step: 1, call: { id: "c1", name: "fs_read", args: { path: "x" } } },
      { type: "step_started", step: 2, provider: "openai", model: "gpt", fallback_reason: null },
      { type: "text_delta", text: "streaming on" },
    );
    expect(bubbles()).toEqual(["msg user: in two"]);
    // The run is still going: its status and Stop stay in the header, and no second run starts.
    expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 2 · openai:gpt");
    expect(screen.getByRole("button", { name: "Stop" })).toHaveProperty("disabled", false);
    expect(sendButton().disabled).toBe(true);

    stored.s1 = [text("u1", "user", "in one"), text("u3", "user", "more")];
    await user(() => fireEvent.click(screen.getByRole("button", { name: "one" })));
    await waitFor(() =>
      expect(bubbles()).toEqual([
        "msg user: in one",
        "msg user: more",
        "msg assistant: half way",
        "msg tool: ⏳ fs_read (waiting for approval)",
        "msg assistant streaming: streaming on",
      ]),
    );
  });

  it("drops a late reply for a session the user already left", async () => {
    sessions = [session("s1", "one"), session("s2", "two")];
    const slow = deferred<Message[]>();
    bridge.answers.set("load_session", (a) =>
      a.sessionId === "s1" ? slow.promise : Promise.resolve([text("u2", "user", "in two")]),
    );
    await show();
    const one = await screen.findByRole("button", { name: "one" });
    await user(() => fireEvent.click(one));
    await user(() => fireEvent.click(screen.getByRole("button", { name: "two" })));
    await waitFor(() => expect(bubbles()).toEqual(["msg user: in two"]));
    await act(async () => slow.resolve([text("u1", "user", "in one")]));
    expect(bubbles()).toEqual(["msg user: in two"]);
  });

  it("+ New chat empties the view but keeps the composer and the running run's approval and Stop", async () => {
    await show();
    await sendText("first");
    await emit(started, step1, { type: "approval_pending", request: approval("c1") });
    await type("draft");
    await user(() => fireEvent.click(screen.getByRole("button", { name: "+ New chat" })));
    expect(bubbles()).toEqual([]);
    expect(document.querySelector(".sessions li.active")).toBeNull();
    expect(composer().value).toBe("draft");
    // The run still waits for its answer: the dialog, the status and Stop stay, Send does not.
    expect(screen.getByRole("dialog")).not.toBeNull();
    expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 1 · openai:gpt");
    expect(screen.getByRole("button", { name: "Stop" })).toHaveProperty("disabled", false);
    expect(sendButton().disabled).toBe(true);
    await user(() => fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true }));
    await user(() => fireEvent.click(screen.getByRole("button", { name: "Stop" })));
    expect(lastArgs("stop_run")).toEqual({ runId: "run-1" });
    expect(count("send_message")).toBe(1);
    expect(count("create_session")).toBe(1);

    await emit({ type: "text_delta", text: "not here" });
    expect(bubbles()).toEqual([]);
    await user(() => fireEvent.click(screen.getByRole("button", { name: "Deny" })));
    expect(lastArgs("respond_approval")).toEqual({ id: "req-c1", response: { response: "deny", feedback: null } });
    await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "cancelled" } });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector(".chat-header .status")).toBeNull();
    expect(sendButton().disabled).toBe(false);
    // The run's end reloads nothing into the new chat, and the next send starts a session of its own.
    expect(bubbles()).toEqual([]);
    await user(() => fireEvent.keyDown(composer(), { key: "Enter", ctrlKey: true }));
    await waitFor(() => expect(count("send_message")).toBe(2));
    expect(lastArgs("create_session")).toEqual({ title: "draft" });
    expect(count("create_session")).toBe(2);
  });

  it("+ New chat after a run ended drops its record", async () => {
    await show();
    await sendText("first");
    await emit(started, { type: "run_finished", run_id: "run-1", outcome: { kind: "cancelled" } });
    expect(banners()).toEqual(["banner info: Stopped."]);
    await user(() => fireEvent.click(screen.getByRole("button", { name: "+ New chat" })));
    // The list is read again after the send made the session: it may come a little later.
    const first = await screen.findByRole("button", { name: "first" });
    await user(() => fireEvent.click(first));
    await waitFor(() => expect(document.querySelector(".sessions li.active")).not.toBeNull());
    expect(banners()).toEqual([]);
  });

  it("drops a finished run's no-model banner once settings change, and keeps its cost after a tab switch", async () => {
    const utils = await show();
    await sendText("hello");
    await emit(started, {
      type: "run_finished",
      run_id: "run-1",
      outcome: { kind: "no_model", detail: "the fallback chain has no entries" },
    });
    await waitFor(() =>
      expect(banners()).toEqual([
        "banner info: No usable model: the fallback chain has no entries. Check keys and the fallback chain in Settings.",
      ]),
    );
    // The Chat tab left and opened again: the session's cost is read with its run's.
    utils.unmount();
    await show();
    await waitFor(() =>
      expect(lastArgs("usage_summary")).toEqual({ sessionId: "s1", runId: "run-1", lastMessageId: null }),
    );
    expect(banners()).toHaveLength(1);
    await act(async () => settingsChanged());
    expect(banners()).toEqual([]);
  });

  it("leads from the no-model banner's Settings to the settings", async () => {
    const opened = vi.fn();
    await show({ onOpenSettings: opened });
    await sendText("hello");
    await emit(started, {
      type: "run_finished",
      run_id: "run-1",
      outcome: { kind: "no_model", detail: "errors: ollama:llama: Server boom; passed over: llama on ollama (cooling down for 2 min)" },
    });
    await waitFor(() =>
      expect(banners()).toEqual([
        "banner info: No usable model: errors: ollama:llama: Server boom; passed over: llama on ollama (cooling down for 2 min). Check keys and the fallback chain in Settings.",
      ]),
    );
    const banner = document.querySelector(".chat > .banner")!;
    await user(() => fireEvent.click(within(banner as HTMLElement).getByRole("button", { name: "Settings" })));
    expect(opened).toHaveBeenCalledTimes(1);
  });

  // Whatever ends the run, no answer stays streaming: the text shown becomes the answer, marked
  // with why it ends there, as the program sends it and as the store gives it back.
  it("ends a broken-off or stopped answer as a marked message, never a streaming bubble", async () => {
    const cases = [
      {
        mark: { cause: "failed" as const, reason: "server: HTTP 502 Bad gateway" },
        outcome: { kind: "no_model" as const, detail: "x" },
        shown: "Broke off: server: HTTP 502 Bad gateway",
      },
      { mark: { cause: "stopped" as const, reason: "Stopped." }, outcome: { kind: "cancelled" as const }, shown: "Stopped." },
    ];
    for (const c of cases) {
      cleanup();
      chatStore.reset();
      stored = {};
      sessions = [];
      await show();
      await sendText("tell me");
      await emit(started, step1, { type: "text_delta", text: "Partly said." });
      await waitFor(() => expect(document.querySelector(".msg.streaming")).not.toBeNull());
      const kept = { ...text("m2", "assistant", "Partly said."), broken_off: c.mark };
      stored.s1 = [text("m1", "user", "tell me"), kept];
      await emit({ type: "message_done", message: kept }, { type: "run_finished", run_id: "run-1", outcome: c.outcome });
      await waitFor(() => expect(bubbles()).toEqual(["msg user: tell me", `msg assistant: Partly said.${c.shown}`]));
      expect(document.querySelector(".msg.streaming")).toBeNull();
      expect(document.querySelector(".msg-broken-off")?.textContent).toBe(c.shown);
    }
  });

  it("never leaves text streaming when the run ends without ending it", async () => {
    await show();
    await sendText("tell me");
    await emit(started, step1, { type: "text_delta", text: "Partly said." });
    await waitFor(() => expect(document.querySelector(".msg.streaming")).not.toBeNull());
    await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "paused", reason: "boom" } });
    expect(document.querySelector(".msg.streaming")).toBeNull();
  });

  it("shows a title's line breaks as blanks and marks only what can deceive", async () => {
    const cases = [
      { name: "line feed", title: "Plan the\nweekend", shown: "Plan the weekend" },
      { name: "carriage return and line feed", title: "a\r\nb", shown: "a b" },
      { name: "lone carriage return", title: "a\rb", shown: "a b" },
      { name: "several lines", title: "one\ntwo\nthree", shown: "one two three" },
      { name: "a bidi override stays marked", title: "abc\u202Edef", shown: "abc⟨U+202E⟩def" },
    ];
    for (const c of cases) expect(titleLine(c.title), c.name).toBe(c.title.replace(/\r\n|[\n\r]/g, " "));
    sessions = cases.map((c, i) => session(`s${i}`, c.title));
    await show();
    const rows = await waitFor(() => {
      const r = Array.from(document.querySelectorAll(".sessions li"));
      expect(r).toHaveLength(cases.length);
      return r;
    });
    cases.forEach((c, i) => {
      const button = rows[i].querySelector("button")!;
      expect(button.textContent, c.name).toBe(c.shown);
      expect(rows[i].querySelectorAll(".cp").length, c.name).toBe(c.name.includes("bidi") ? 1 : 0);
    });
  });

  it("deletes a session after confirming, and deselects it when it was selected", async () => {
    sessions = [session("s1", "one"), session("s2", "two")];
    stored.s1 = [text("u1", "user", "in one")];
    bridge.answers.set("delete_session", (a) => {
      sessions = sessions.filter((s) => s.id !== a.sessionId);
      return Promise.resolve(null);
    });
    await show();
    const one = await screen.findByRole("button", { name: "one" });
    await user(() => fireEvent.click(one));
    await waitFor(() => expect(bubbles()).toEqual(["msg user: in one"]));

    await user(() => fireEvent.click(screen.getAllByRole("button", { name: "Delete session" })[0]));
    expect(await answerConfirm("Cancel")).toBe('Delete "one"?');
    expect(count("delete_session")).toBe(0);

    await user(() => fireEvent.click(screen.getAllByRole("button", { name: "Delete session" })[0]));
    await answerConfirm("Delete");
    await waitFor(() => expect(screen.queryByRole("button", { name: "one" })).toBeNull());
    expect(lastArgs("delete_session")).toEqual({ sessionId: "s1" });
    expect(chatStore.getSnapshot().selectedSessionId).toBeNull();
    // Its messages stay until another session is chosen.
    expect(bubbles()).toEqual(["msg user: in one"]);
  });
});

describe("ChatView session lists", () => {
  // The lists draw and take out a slice a frame; the test's clock gives them their frames, one at
  // a time, so that a busy machine sees what an idle one does.
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    // What a slice of rows holds is learnt from what rows cost; on a clock that hardly moves they
    // cost what they cost on an idle machine.
    let t = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (t += 0.001));
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  // Frames until `done` holds; the guard fails a list that never gets there.
  async function framesUntil(done: () => boolean) {
    for (let frame = 0; !done(); frame++) {
      expect(frame, "frames drawn").toBeLessThan(1000);
      await act(async () => {
        vi.advanceTimersByTime(100);
      });
    }
  }

  it("opens a long session at its newest messages and reads those before them in pieces, in order", { timeout: 120_000 }, async () => {
    const n = FIRST_MESSAGES + 2 * MESSAGE_PIECE + 7;
    sessions = [session("s1", "long")];
    stored.s1 = Array.from({ length: n }, (_, i) => text(`m${i}`, i % 2 === 0 ? "user" : "assistant", `row ${i}`));
    const pieces: ReturnType<typeof deferred<Message[]>>[] = [];
    bridge.answers.set("load_session", (a) => {
      const d = deferred<Message[]>();
      pieces.push(d);
      return d.promise.then(() => storedRead(stored.s1, a));
    });
    await show();
    await user(() => fireEvent.click(screen.getByRole("button", { name: "long" })));
    await act(async () => pieces[0].resolve([]));
    // The newest are drawn before anything older has come.
    await framesUntil(() => bubbles().at(-1)?.endsWith(`: row ${n - 1}`) === true);
    expect(chatStore.getSnapshot().loadedMessages.map((m) => m.id)).toEqual(stored.s1.slice(-FIRST_MESSAGES).map((m) => m.id));
    const reads = () => bridge.calls.filter((c) => c.command === "load_session").map((c) => c.args);
    expect(reads()).toEqual([
      { sessionId: "s1", limit: FIRST_MESSAGES, before: null },
      { sessionId: "s1", limit: MESSAGE_PIECE, before: `m${n - FIRST_MESSAGES}` },
    ]);
    for (let k = 1; k <= 3; k++) {
      await framesUntil(() => pieces.length > k);
      await act(async () => pieces[k].resolve([]));
    }
    await framesUntil(() => chatStore.getSnapshot().loadedMessages.length === n);
    expect(chatStore.getSnapshot().loadedMessages.map((m) => m.id)).toEqual(stored.s1.map((m) => m.id));
    // The last piece came short: nothing more is read. The reader, at the end, stays there.
    expect(reads()).toHaveLength(4);
    await framesUntil(() => bubbles().at(-1)?.endsWith(`: row ${n - 1}`) === true);
  });

  it("stops reading earlier pieces once another session is opened", async () => {
    sessions = [session("s1", "long"), session("s2", "short")];
    stored.s1 = Array.from({ length: FIRST_MESSAGES + 5 }, (_, i) => text(`m${i}`, "user", `row ${i}`));
    stored.s2 = [text("o1", "user", "other")];
    const held = deferred<void>();
    bridge.answers.set("load_session", (a) =>
      a.before ? held.promise.then(() => storedRead(stored.s1, a)) : Promise.resolve(storedRead(stored[String(a.sessionId)] ?? [], a)),
    );
    await show();
    await user(() => fireEvent.click(screen.getByRole("button", { name: "long" })));
    await framesUntil(() => count("load_session") === 2);
    await user(() => fireEvent.click(screen.getByRole("button", { name: "short" })));
    await act(async () => held.resolve());
    await framesUntil(() => bubbles().join() === "msg user: other");
    expect(chatStore.getSnapshot().loadedMessages.map((m) => m.id)).toEqual(["o1"]);
    expect(count("load_session")).toBe(3);
  });

  // Six hundred rows drawn over jsdom: slow on a loaded machine, whatever the frames.
  it("takes a long session's rows out a slice a frame once another is opened, hidden meanwhile", { timeout: 120_000 }, async () => {
    sessions = [session("s1", "long"), session("s2", "short")];
    stored.s1 = Array.from({ length: 600 }, (_, i) => text(`m${i}`, i % 2 === 0 ? "user" : "assistant", `row ${i}`));
    stored.s2 = [text("o1", "user", "other")];
    await show();
    await user(() => fireEvent.click(screen.getByRole("button", { name: "long" })));
    // Older rows come a slice a frame while the list's top is in view; more than a slice of
    // leaving takes.
    await framesUntil(() => document.querySelectorAll(".messages > .msg").length > 450);
    let drawn = 0;
    let oldest: Element | null = null;
    await user(() => {
      drawn = document.querySelectorAll(".messages > .msg").length;
      oldest = document.querySelector(".messages > .msg");
      fireEvent.click(screen.getByRole("button", { name: "short" }));
    });
    await framesUntil(() => document.querySelector(".messages > .msg")?.textContent === "other");
    // The rows left are the same elements, out of sight, and fewer than there were: the oldest
    // went first.
    const lists = document.querySelectorAll<HTMLElement>(".messages");
    expect(lists).toHaveLength(2);
    const left = lists[1];
    expect(left.getAttribute("aria-hidden")).toBe("true");
    expect(left.style.opacity).toBe("0");
    expect(left.style.flex).toBe("0 0 0px");
    const still = left.querySelectorAll(".msg").length;
    expect(still).toBeLessThan(drawn);
    expect(still).toBeGreaterThan(0);
    expect(left.lastElementChild?.textContent).toContain("row 599");
    expect((oldest as Element | null)?.isConnected).toBe(false);
    await framesUntil(() => document.querySelectorAll(".messages").length === 1);
    expect(bubbles()).toEqual(["msg user: other"]);

    // A short session left goes at once, with the render that opens the next.
    await user(() => fireEvent.click(screen.getByRole("button", { name: "+ New chat" })));
    expect(document.querySelectorAll(".messages")).toHaveLength(1);
    expect(bubbles()).toEqual([]);
  });
});

describe("ChatView sessions column", () => {
  const titles = () =>
    Array.from(document.querySelectorAll("nav.sessions li:not(.rows-left-out) > button.link:not(.small)")).map(
      (b) => b.textContent,
    );
  // The store's listing: the most recently updated first (the test keeps `sessions` in that
  // order), at most `limit` of them.
  const listing = () =>
    bridge.answers.set("list_sessions", (a) =>
      Promise.resolve(typeof a.limit === "number" ? sessions.slice(0, a.limit) : sessions),
    );
  const newestFirst = (a: Record<string, unknown>) => {
    const s = session(`s${sessions.length + 1}`, String(a.title));
    sessions = [s, ...sessions];
    return Promise.resolve(s);
  };

  it("shows a long list's first screen, then the whole list; a short one is read once", async () => {
    for (const total of [3, 250]) {
      sessions = Array.from({ length: total }, (_, i) => session(`s${i}`, `chat ${i}`));
      listing();
      const whole = deferred();
      const answer = bridge.answers.get("list_sessions")!;
      bridge.answers.set("list_sessions", (a) => (a.limit === undefined ? whole.promise.then(() => answer(a)) : answer(a)));
      await show();
      await waitFor(() => expect(titles()[0], `${total}`).toBe("chat 0"));
      const reads = bridge.calls.filter((c) => c.command === "list_sessions").map((c) => c.args);
      expect(reads, `${total}`).toEqual(total < 100 ? [{ limit: 100 }] : [{ limit: 100 }, {}]);
      await act(async () => whole.resolve(null));
      cleanup();
      chatStore.reset();
      bridge.calls = [];
    }
  });

  it("a new chat heads the list as soon as its session exists, before the list is read again", async () => {
    sessions = Array.from({ length: 150 }, (_, i) => session(`old${i}`, `chat ${i}`));
    listing();
    bridge.answers.set("create_session", newestFirst);
    await show();
    await waitFor(() => expect(count("list_sessions")).toBe(2));
    await waitFor(() => expect(titles()[0]).toBe("chat 0"));
    // Every later read waits.
    const later = deferred();
    const answer = bridge.answers.get("list_sessions")!;
    bridge.answers.set("list_sessions", (a) => later.promise.then(() => answer(a)));
    await sendText("brand new");
    await waitFor(() => expect(titles()[0]).toBe("brand new"));
    expect(document.querySelector("nav.sessions li.active")?.textContent).toContain("brand new");
    expect(titles().slice(1, 3)).toEqual(["chat 0", "chat 1"]);
    await act(async () => later.resolve(null));
    await waitFor(() => expect(count("list_sessions")).toBe(3));
    expect(titles().slice(0, 2)).toEqual(["brand new", "chat 0"]);
  });

  it("draws a new chat's entry with the session chosen: its message never shows without it", async () => {
    sessions = Array.from({ length: 150 }, (_, i) => session(`old${i}`, `chat ${i}`));
    listing();
    bridge.answers.set("create_session", newestFirst);
    await show();
    await waitFor(() => expect(titles()[0]).toBe("chat 0"));
    // Every state the page is drawn in: the message shown, and what heads the list then.
    const seen: { message: boolean; heads: string | null }[] = [];
    const look = () =>
      seen.push({ message: bubbles().some((b) => b.includes("first words")), heads: titles()[0] ?? null });
    const watch = new MutationObserver(look);
    watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    await sendText("first words");
    await waitFor(() => expect(titles()[0]).toBe("first words"));
    watch.disconnect();
    look();
    expect(seen.filter((s) => s.message && s.heads !== "first words")).toEqual([]);
    expect(seen.some((s) => s.message)).toBe(true);
  });

  it("lays out a long list's first screen once, with only the rows that fit", async () => {
    // A column 400 px tall of rows 20 px high: 20 rows fit.
    const ROW = 20;
    const VIEW = 400;
    // The most rows the list held when the page was laid out (a box measured).
    let most = 0;
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      most = Math.max(most, document.querySelectorAll("nav.sessions li:not(.rows-left-out)").length);
      const li = this.closest("nav.sessions li");
      const top = li ? Array.from(li.parentElement!.children).indexOf(li) * ROW : 0;
      return { top, bottom: top + (li ? ROW : VIEW), height: li ? ROW : VIEW, left: 0, right: 200, width: 200, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.matches("nav.sessions") ? VIEW : 0;
    });
    try {
      sessions = Array.from({ length: 250 }, (_, i) => session(`s${i}`, `chat ${i}`));
      listing();
      await show();
      await waitFor(() => expect(count("list_sessions")).toBe(2));
      await waitFor(() => expect(titles()[0]).toBe("chat 0"));
      const fit = VIEW / ROW;
      expect(titles().length).toBeGreaterThanOrEqual(fit);
      expect(most).toBeLessThanOrEqual(fit + MARGIN_ROWS);
    } finally {
      rect.mockRestore();
      height.mockRestore();
    }
  });

  it("keeps a new chat's entry when a read asked for before its session existed answers", async () => {
    sessions = Array.from({ length: 150 }, (_, i) => session(`old${i}`, `chat ${i}`));
    listing();
    bridge.answers.set("create_session", newestFirst);
    // The whole list, asked for as the view is shown, answers only after the send: with the
    // sessions as they were when it was read.
    const whole = deferred();
    const answer = bridge.answers.get("list_sessions")!;
    bridge.answers.set("list_sessions", (a) => {
      if (a.limit !== undefined) return answer(a);
      const before = sessions;
      return whole.promise.then(() => before);
    });
    await show();
    await waitFor(() => expect(count("list_sessions")).toBe(2));
    await sendText("made meanwhile");
    await waitFor(() => expect(titles()[0]).toBe("made meanwhile"));
    await act(async () => whole.resolve(null));
    expect(titles()[0]).toBe("made meanwhile");
    expect(titles()[1]).toBe("chat 0");
  });

  it("a deleted session leaves the list at once, before the list is read again", async () => {
    sessions = [session("s1", "keep"), session("s2", "drop")];
    listing();
    await show();
    await screen.findByRole("button", { name: "drop" });
    const again = deferred();
    const answer = bridge.answers.get("list_sessions")!;
    bridge.answers.set("list_sessions", (a) => again.promise.then(() => answer(a)));
    bridge.answers.set("delete_session", (a) => {
      sessions = sessions.filter((s) => s.id !== a.sessionId);
      return Promise.resolve(null);
    });
    await user(() => fireEvent.click(screen.getAllByRole("button", { name: "Delete session" })[1]));
    await answerConfirm("Delete");
    await waitFor(() => expect(titles()).toEqual(["keep"]));
    expect(count("list_sessions")).toBe(2);
    await act(async () => again.resolve(null));
    expect(titles()).toEqual(["keep"]);
  });
});
