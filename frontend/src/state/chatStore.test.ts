import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellChannel } from "../lib/bridge";
import type { ZuvidEvent } from "../lib/types";
import { installBridge, removeBridge, type TestBridge } from "../views/testBridge";
import { chatStore, sendMessage } from "./chatStore";
import { usageEvent } from "./runEvents.fixture";

const FRAME_MS = 16;

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
  });
});

afterEach(() => {
  chatStore.reset();
  vi.useRealTimers();
});

type Step =
  | { kind: "forFrame"; frames?: number; mark: number }
  | { kind: "now"; mark: number }
  | { kind: "frame"; told: number; mark: string | null };

// Every change sets the chosen model's id to a number (any field would do); a frame step checks
// how often the listener was told by then and what it saw last.
const forFrame = (mark: number, frames?: number): Step => ({ kind: "forFrame", mark, frames });
const now = (mark: number): Step => ({ kind: "now", mark });
const frame = (told: number, mark: string | null): Step => ({ kind: "frame", told, mark });
const marked = (mark: number) => ({ chosenModel: { provider: "openai" as const, model: String(mark) } });
const markNow = () => chatStore.getSnapshot().chosenModel?.model ?? null;

describe("the chat store's changes drawn with a frame", () => {
  const cases: { name: string; steps: Step[] }[] = [
    { name: "the next frame", steps: [forFrame(1), frame(1, "1"), frame(1, "1")] },
    { name: "the frame after next", steps: [forFrame(1, 2), frame(0, null), frame(1, "1"), frame(1, "1")] },
    { name: "no frame at all is the next frame", steps: [forFrame(1, 0), frame(1, "1")] },
    {
      name: "a change due sooner brings the waiting one forward",
      steps: [forFrame(1, 2), forFrame(2), frame(1, "2"), frame(1, "2")],
    },
    {
      name: "a change due later does not hold back the waiting one",
      steps: [forFrame(1), forFrame(2, 3), frame(1, "2"), frame(1, "2"), frame(1, "2")],
    },
    {
      name: "a change asked for at the waiting one's last frame comes with it",
      steps: [forFrame(1, 2), frame(0, null), forFrame(2), frame(1, "2"), frame(1, "2")],
    },
    {
      name: "an update tells at once and the frame adds nothing",
      steps: [forFrame(1, 2), now(2), frame(1, "2"), frame(1, "2"), forFrame(3), frame(2, "3")],
    },
  ];

  it.each(cases)("tells the listeners with $name", ({ steps }) => {
    const seen: (string | null)[] = [];
    const stop = chatStore.subscribe(() => seen.push(markNow()));
    try {
      for (const [i, step] of steps.entries()) {
        if (step.kind === "frame") {
          vi.advanceTimersByTime(FRAME_MS);
          expect(seen.length, `step ${i}`).toBe(step.told);
          expect(seen.at(-1) ?? null, `step ${i}`).toBe(step.mark);
          continue;
        }
        if (step.kind === "forFrame") chatStore.updateForFrame(marked(step.mark), step.frames);
        else chatStore.update(marked(step.mark));
        // The snapshot itself changes at once, whenever the listeners are told.
        expect(markNow(), `step ${i}`).toBe(String(step.mark));
      }
    } finally {
      stop();
    }
  });
});

describe("a new chat's cost and sessions column", () => {
  const started: ZuvidEvent = { type: "run_started", run_id: "run-1", session_id: "s1" };
  const step1: ZuvidEvent = { type: "step_started", step: 1, provider: "openai", model: "gpt", fallback_reason: null };
  const delta = (text: string): ZuvidEvent => ({ type: "text_delta", text });
  const usage = usageEvent("m2", 0, "free");
  const done: ZuvidEvent = { type: "message_done", message: { id: "m2", role: "assistant", parts: [{ type: "text", text: "hi" }] } };
  const finished: ZuvidEvent = { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } };
  const call: ZuvidEvent = { type: "tool_call_requested", step: 1, call: { id: "c1", name: "shell_exec", args: {} } };

  let bridge: TestBridge;
  beforeEach(() => {
    bridge = installBridge();
    bridge.answers.set("create_session", () =>
      Promise.resolve({ id: "s1", title: "t", created_at: "2026-12-14T09:30:00Z", updated_at: "2026-12-14T09:30:00Z" }),
    );
    bridge.answers.set("send_message", () => Promise.resolve("run-1"));
    bridge.answers.set("usage_summary", () => Promise.resolve({}));
  });
  afterEach(() => removeBridge());

  // `events[i]` come before the i-th frame after the send's answer.
  const cases: {
    name: string;
    events: ZuvidEvent[][];
    sendFails?: boolean;
    // The frame in which they are asked for ("text": in one of the two after the one that drew
    // the first text; streamed text is drawn at its own pace); whether the session's own figures
    // are asked for (a cost the run asked for holds them too).
    askedAt: number | "text";
    ownFigures: boolean;
  }[] = [
    { name: "nothing after the answer", events: [], askedAt: 1, ownFigures: true },
    { name: "a model that is slow to answer", events: [[started, step1]], askedAt: 1, ownFigures: true },
    { name: "the first text at once", events: [[started, step1, delta("hi")]], askedAt: "text", ownFigures: true },
    {
      name: "a steady stream, not waited out",
      events: [[started, step1], ...Array.from({ length: 11 }, (_, i) => [delta(`d${i} `)])],
      askedAt: "text",
      ownFigures: true,
    },
    { name: "a call first", events: [[started, step1], [call], [call], [call]], askedAt: 2, ownFigures: true },
    {
      name: "the whole run at once",
      events: [[started, step1, delta("hi"), usage, done, finished]],
      askedAt: 0,
      ownFigures: false,
    },
    { name: "a failed send, at once", events: [], sendFails: true, askedAt: -1, ownFigures: true },
  ];

  it.each(cases)("are asked for after the first answer is drawn: $name", async (c) => {
    if (c.sendFails) bridge.answers.set("send_message", () => Promise.reject("no usable model"));
    // Frames since the send's answer; -1 before it.
    let frame = -1;
    const asked: number[] = [];
    const failed: string[] = [];
    // The first frame whose draw held the answer's text.
    let textDrawn: number | null = null;
    const stop = chatStore.subscribe(() => {
      if (textDrawn === null && (chatStore.getSnapshot().send?.run.streamingText.length ?? 0) > 0) textDrawn = frame;
    });
    try {
      const sending = sendMessage(
        { text: "hello", images: [], model: null },
        {
          taken: () => {},
          sessionsChanged: () => {
            asked.push(frame);
            return Promise.resolve();
          },
          failed: (e) => failed.push(e),
        },
      );
      await vi.advanceTimersByTimeAsync(0);
      expect(bridge.commands().slice(0, 2), c.name).toEqual(["create_session", "send_message"]);
      const channel = bridge.calls[1].args.onEvent as ShellChannel<ZuvidEvent>;
      frame = 0;
      for (let i = 0; i < 12; i++) {
        for (const e of c.events[i] ?? []) channel.onmessage(e);
        await vi.advanceTimersByTimeAsync(FRAME_MS);
        frame++;
      }
      await sending;
      expect(asked.length, c.name).toBe(1);
      if (c.askedAt === "text") {
        expect(textDrawn, c.name).not.toBeNull();
        expect(asked[0], c.name).toBeGreaterThan(textDrawn!);
        expect(asked[0], c.name).toBeLessThanOrEqual(textDrawn! + 2);
      } else {
        expect(asked[0], c.name).toBe(c.askedAt);
        if (textDrawn !== null) expect(asked[0], c.name).toBeGreaterThanOrEqual(textDrawn);
      }
      const ownAsks = bridge.calls.filter((x) => x.command === "usage_summary" && x.args.runId === null);
      expect(ownAsks.length, c.name).toBe(c.ownFigures ? 1 : 0);
      expect(failed, c.name).toEqual(c.sendFails ? ["no usable model"] : []);
    } finally {
      stop();
    }
  });
});
