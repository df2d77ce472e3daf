import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ApprovalRequest, ZuvidEvent } from "../lib/types";
import { installBridge, removeBridge, type TestBridge } from "../views/testBridge";
import { canSend, chatStore, pendingApproval } from "./chatStore";
import { restoreLiveRuns } from "./liveRuns";
import type { LiveRunSnapshot } from "../lib/types";

const request = {
  id: "req-1",
  run_id: "run-1",
  step: 2,
  call_id: "call_1",
  tool: "fs_read",
  risk: "read_only",
  model: "ollama:llama",
  summary: "Read notes.txt",
  reason: "asks",
  detail: { kind: "generic", args: {} },
  session_grant_allowed: true,
  always_allow_allowed: false,
  run_grant_allowed: false,
} as unknown as ApprovalRequest;

const snapshot: LiveRunSnapshot = {
  run_id: "run-1",
  session_id: "s-1",
  step: 2,
  model: "ollama:llama",
  fallback_reason: null,
  paused: null,
  streaming_text: "So far",
  pending_approval: request,
};

let bridge: TestBridge;
beforeEach(() => {
  chatStore.reset();
  bridge = installBridge();
});
afterEach(() => {
  removeBridge();
  chatStore.reset();
});

// The events the run sends on the channel the page attached.
function sendOnChannel(event: ZuvidEvent) {
  const channel = bridge.channels[bridge.channels.length - 1];
  channel.onmessage(event);
}

describe("restoreLiveRuns", () => {
  it("takes up the run going with its pending approval, its session and its later events", async () => {
    bridge.answers.set("live_runs", () =>
      Promise.resolve([{ run_id: "run-1", session_id: "s-1" }]),
    );
    bridge.answers.set("attach_run", () => {
      // An event that the run sent between the attach and its answer.
      sendOnChannel({ type: "text_delta", text: " and more" } as ZuvidEvent);
      return Promise.resolve(snapshot);
    });
    bridge.answers.set("load_session", () => Promise.resolve([]));
    await restoreLiveRuns();

    const s = chatStore.getSnapshot();
    expect(s.selectedSessionId).toBe("s-1");
    expect(s.send?.run.runId).toBe("run-1");
    expect(s.send?.run.running).toBe(true);
    expect(s.send?.run.step).toBe(2);
    expect(String(s.send?.run.streamingText)).toBe("So far and more");
    expect(pendingApproval(s)).toEqual(request);
    expect(canSend(s)).toBe(false);
    expect(bridge.calls.find((c) => c.command === "attach_run")?.args.runId).toBe("run-1");

    sendOnChannel({
      type: "tool_decision",
      call_id: "call_1",
      tool: "fs_read",
      decision: "allow",
    } as ZuvidEvent);
    expect(pendingApproval(chatStore.getSnapshot())).toBeNull();
    sendOnChannel({
      type: "run_finished",
      run_id: "run-1",
      outcome: { kind: "completed" },
    } as ZuvidEvent);
    expect(chatStore.getSnapshot().send?.live).toBe(false);
    expect(canSend(chatStore.getSnapshot())).toBe(true);
  });

  const nothingToTakeUp = [
    { name: "no run going", runs: [], attach: snapshot },
    { name: "the run ended before the attach", runs: [{ run_id: "run-1", session_id: "s-1" }], attach: null },
    { name: "a shell that knows no live runs", runs: null, attach: null },
  ];
  for (const c of nothingToTakeUp) {
    it(`leaves the page as it is with ${c.name}`, async () => {
      bridge.answers.set("live_runs", () => Promise.resolve(c.runs));
      bridge.answers.set("attach_run", () => Promise.resolve(c.attach));
      await restoreLiveRuns();
      const s = chatStore.getSnapshot();
      expect(s.send).toBeNull();
      expect(s.selectedSessionId).toBeNull();
      expect(canSend(s)).toBe(true);
    });
  }
});
