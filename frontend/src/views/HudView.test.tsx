import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { HudView } from "./HudView";
import { deferred, installBridge, removeBridge, type TestBridge } from "./testBridge";

let bridge: TestBridge;
beforeEach(() => {
  bridge = installBridge();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

async function mount() {
  const utils = render(<HudView />);
  // Let the listen registrations resolve.
  await act(async () => {});
  return utils;
}

const statusText = () => document.querySelector(".hud-status")!.textContent;
const buttons = () => Array.from(document.querySelectorAll(".hud button")).map((b) => b.textContent);

describe("HudView", () => {
  it("follows the run-status and estop events", async () => {
    await mount();
    const cases: { name: string; event: string; payload: unknown; text: string; buttons: string[] }[] = [
      { name: "start", event: "run-status", payload: { run_id: "r1", running: true, step: 0, paused: null }, text: "Step 0", buttons: ["❚❚", "■ STOP"] },
      { name: "step 3", event: "run-status", payload: { run_id: "r1", running: true, step: 3, paused: null }, text: "Step 3", buttons: ["❚❚", "■ STOP"] },
      { name: "paused", event: "run-status", payload: { run_id: "r1", running: true, step: 3, paused: "user" }, text: "Step 3 · paused", buttons: ["▶", "■ STOP"] },
      { name: "empty reason is no pause", event: "run-status", payload: { run_id: "r1", running: true, step: 4, paused: "" }, text: "Step 4", buttons: ["❚❚", "■ STOP"] },
      { name: "estop", event: "estop", payload: { latched: true }, text: "STOPPED", buttons: ["■ STOP"] },
      { name: "run goes on while latched", event: "run-status", payload: { run_id: "r1", running: true, step: 5, paused: "user" }, text: "STOPPED", buttons: ["■ STOP"] },
      { name: "resume after estop", event: "estop", payload: { latched: false }, text: "Step 5 · paused", buttons: ["▶", "■ STOP"] },
      { name: "run ended", event: "run-status", payload: { run_id: "r1", running: false, step: 5, paused: null }, text: "Idle", buttons: ["■ STOP"] },
    ];
    expect(statusText()).toBe("Idle");
    expect(buttons()).toEqual(["■ STOP"]);
    for (const c of cases) {
      act(() => bridge.emit(c.event, c.payload));
      expect(statusText(), c.name).toBe(c.text);
      expect(buttons(), c.name).toEqual(c.buttons);
    }
  });

  it("pauses and resumes the active run and calls no other command", async () => {
    await mount();
    act(() => bridge.emit("run-status", { run_id: "r7", running: true, step: 2, paused: null }));
    const pause = screen.getByRole("button", { name: "❚❚" });
    expect(pause.getAttribute("title")).toBe("Pause");
    fireEvent.click(pause);
    act(() => bridge.emit("run-status", { run_id: "r7", running: true, step: 2, paused: "user" }));
    const resume = screen.getByRole("button", { name: "▶" });
    expect(resume.hasAttribute("title")).toBe(false);
    bridge.answers.set("resume_run", () => Promise.reject("Emergency stop is active. Click Resume in the main window first."));
    await act(async () => {
      fireEvent.click(resume);
    });
    expect(bridge.calls.filter((c) => !c.command.startsWith("plugin:"))).toEqual([
      { command: "pause_run", args: { runId: "r7" } },
      { command: "resume_run", args: { runId: "r7" } },
    ]);
    // A refused resume changes nothing on the bar.
    expect(statusText()).toBe("Step 2 · paused");
  });

  it("latches on a successful STOP only", async () => {
    await mount();
    const stop = screen.getByRole("button", { name: "■ STOP" });
    expect(stop.className).toBe("estop");
    expect(stop.getAttribute("title")).toBe("Emergency stop");

    const failing = deferred();
    bridge.answers.set("emergency_stop", () => failing.promise);
    fireEvent.click(stop);
    await act(async () => failing.reject("no"));
    expect(statusText()).toBe("Idle");

    bridge.answers.set("emergency_stop", () => Promise.resolve(null));
    await act(async () => {
      fireEvent.click(stop);
    });
    expect(statusText()).toBe("STOPPED");
    expect(bridge.commands()).toEqual(["emergency_stop", "emergency_stop"]);
  });

  it("names with its STOP the newest run it was told of", async () => {
    await mount();
    for (const seq of [3, 7, 5]) {
      act(() => bridge.emit("run-status", { run_id: `r${seq}`, running: true, step: 1, paused: null, seq }));
    }
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "■ STOP" }));
    });
    expect(bridge.calls.filter((c) => c.command === "emergency_stop")).toEqual([
      { command: "emergency_stop", args: { seenRun: 7 } },
    ]);
  });

  it("marks the bar and the status as drag regions, the buttons not", async () => {
    await mount();
    expect(document.querySelector(".hud")!.hasAttribute("data-zz-drag-region")).toBe(true);
    expect(document.querySelector(".hud-status")!.hasAttribute("data-zz-drag-region")).toBe(true);
    for (const b of document.querySelectorAll(".hud button")) expect(b.hasAttribute("data-zz-drag-region")).toBe(false);
  });

  it("stops listening when removed, also before the registration is confirmed", async () => {
    const { unmount } = await mount();
    expect(bridge.listenerCount("run-status")).toBe(1);
    expect(bridge.listenerCount("estop")).toBe(1);
    unmount();
    expect(bridge.listenerCount("run-status")).toBe(0);
    expect(bridge.listenerCount("estop")).toBe(0);

    // Registration still open when the view goes: it is undone as soon as it completes.
    const held = deferred<void>();
    const listen = bridge.listen.bind(bridge);
    bridge.listen = (async (event: string, handler: never) => {
      await held.promise;
      return listen(event, handler);
    }) as typeof bridge.listen;
    const second = render(<HudView />);
    second.unmount();
    await act(async () => held.resolve());
    expect(bridge.listenerCount("run-status")).toBe(0);
    expect(bridge.listenerCount("estop")).toBe(0);
  });
});
