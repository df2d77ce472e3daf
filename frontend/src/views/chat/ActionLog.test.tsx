import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ImagePart, ZuvidEvent } from "../../lib/types";
import { initialRunState, reduceRunEvent, type RunState } from "../../state/run";
import { deferred, installBridge, removeBridge, type TestBridge } from "../testBridge";
import { ActionLog, PAUSE_ASKED, PAUSE_TOO_LATE } from "./ActionLog";

let bridge: TestBridge;
beforeEach(() => {
  bridge = installBridge();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

const shotPart = (n: number): ImagePart => ({ type: "image", mime: "image/jpeg", data_b64: `SHOT${n}`, width: 4, height: 3 });

function runOf(events: ZuvidEvent[]): RunState {
  return events.reduce(reduceRunEvent, initialRunState());
}

const started: ZuvidEvent = { type: "run_started", run_id: "run-1", session_id: "s1" };
const call = (id: string, step: number, name: string, args: unknown): ZuvidEvent => ({
  type: "tool_call_requested",
  step,
  call: { id, name, args },
});

// A computer-use run as the native side reports it: calls, decisions, results and screenshots.
const computerRun: ZuvidEvent[] = [
  started,
  { type: "step_started", step: 1, provider: "openai", model: "gpt", fallback_reason: null },
  call("c1", 1, "computer", { action: "screenshot" }),
  { type: "tool_decision", call_id: "c1", tool: "computer", decision: "allow", by: "policy" },
  { type: "tool_result", call_id: "c1", tool: "computer", is_error: false, summary: "1280x800", duration_ms: 41 },
  { type: "tool_images", step: 1, call_id: "c1", tool: "computer", images: [shotPart(1)] },
  { type: "step_started", step: 2, provider: "openai", model: "gpt", fallback_reason: null },
  call("c2", 2, "computer", { action: "left_click", coordinate: [640.4, 360.6] }),
  { type: "tool_decision", call_id: "c2", tool: "computer", decision: "allow", by: "user" },
  { type: "tool_result", call_id: "c2", tool: "computer", is_error: false, summary: "clicked", duration_ms: 130 },
  { type: "tool_images", step: 2, call_id: "c2", tool: "computer", images: [shotPart(2), shotPart(3)] },
  call("c3", 2, "shell_exec", { command: "rm -rf build" }),
  { type: "tool_decision", call_id: "c3", tool: "shell_exec", decision: "deny", by: "user" },
  { type: "tool_result", call_id: "c3", tool: "shell_exec", is_error: false, summary: "denied", duration_ms: 0 },
  call("c4", 2, "fs_read", { path: "gone.txt" }),
  { type: "tool_decision", call_id: "c4", tool: "fs_read", decision: "allow", by: "policy" },
  { type: "tool_result", call_id: "c4", tool: "fs_read", is_error: true, summary: "not found", duration_ms: 3 },
  call("c5", 2, "web_fetch", { url: "https://example.org" }),
];

async function show(run: RunState, estopLatched = false) {
  await act(async () => {
    render(<ActionLog run={run} estopLatched={estopLatched} />);
  });
}

const items = () =>
  Array.from(document.querySelectorAll(".action-log ol.log li")).map((li) => `${li.className}|${li.textContent}`);
const buttons = () => Array.from(document.querySelectorAll(".action-log header button")).map((b) => b.textContent);

describe("ActionLog", () => {
  it("lists every call with its decision, result and duration, and shows the newest screenshot", async () => {
    await show(runOf(computerRun));
    const log = screen.getByRole("complementary", { name: "Action log" });
    expect(log.querySelector("header")?.textContent).toBe("Actionsstep 2❚❚ Pause■ Stop");
    expect(items()).toEqual([
      "|#1 screenshotallow · 1280x800 · 41 ms",
      "|#2 left_click (640, 361)allow · clicked · 130 ms",
      "denied|#2 $ rm -rf builddeny · denied · 0 ms",
      "error|#2 fs_readallow · not found · 3 ms",
      "|#2 web_fetch · …",
    ]);
    const img = log.querySelector("figure.watch img") as HTMLImageElement;
    expect([img.alt, img.getAttribute("src")]).toEqual(["Latest step screenshot", "data:image/jpeg;base64,SHOT3"]);
    expect(log.querySelector("figure.watch figcaption")?.textContent).toBe("After: left_click (640, 361)");
  });

  it("shows nothing before a run and keeps the list and the shot without buttons after it", async () => {
    await show(initialRunState());
    expect(document.querySelector(".action-log")).toBeNull();
    cleanup();
    await show(runOf([started]));
    expect(items()).toEqual([]);
    expect(buttons()).toEqual(["❚❚ Pause", "■ Stop"]);
    cleanup();
    await show(runOf([...computerRun, { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } }]));
    expect(buttons()).toEqual([]);
    expect(document.querySelector(".action-log header")?.textContent).toBe("Actions");
    expect(items()).toHaveLength(5);
    expect(document.querySelector("figure.watch img")?.getAttribute("src")).toBe("data:image/jpeg;base64,SHOT3");
  });

  it("shows the newest of many screenshots after the oldest were let go", async () => {
    const events: ZuvidEvent[] = [started];
    for (let i = 1; i <= 14; i++) {
      events.push(call(`c${i}`, i, "computer", { action: "screenshot" }));
      events.push({ type: "tool_images", step: i, call_id: `c${i}`, tool: "computer", images: [shotPart(i)] });
    }
    const run = runOf(events);
    expect(run.tools.filter((t) => t.images).length).toBe(12);
    await show(run);
    expect(document.querySelector("figure.watch img")?.getAttribute("src")).toBe("data:image/jpeg;base64,SHOT14");
  });

  it("pauses, resumes and stops the run by its id, and shows a refusal until the next press", async () => {
    const cases = [
      { name: "pause", events: [started], button: "❚❚ Pause", command: "pause_run" },
      { name: "resume", events: [started, { type: "paused", reason: "user" } as ZuvidEvent], button: "▶ Resume", command: "resume_run" },
      { name: "stop", events: [started], button: "■ Stop", command: "stop_run" },
    ];
    for (const c of cases) {
      const reply = deferred<boolean>();
      bridge.answers.set(c.command, () => reply.promise);
      await show(runOf(c.events));
      const button = screen.getByRole("button", { name: c.button });
      await act(async () => fireEvent.click(button));
      expect(bridge.calls.at(-1), c.name).toEqual({ command: c.command, args: { runId: "run-1" } });
      // Busy while the command is under way: every button waits.
      expect(Array.from(document.querySelectorAll(".action-log header button")).every((b) => (b as HTMLButtonElement).disabled), c.name).toBe(true);
      await act(async () => reply.reject("Emergency stop is active. Click Resume in the main window first."));
      expect(document.querySelector(".action-log .banner.danger")?.textContent, c.name).toBe(
        "Emergency stop is active. Click Resume in the main window first.",
      );
      expect((button as HTMLButtonElement).disabled, c.name).toBe(false);
      bridge.answers.set(c.command, () => Promise.resolve(true));
      await act(async () => fireEvent.click(button));
      expect(document.querySelector(".action-log .banner.danger"), c.name).toBeNull();
      cleanup();
    }
  });

  it("says a pause asked for came too late when the run ends first", async () => {
    // A text-only answer ends the run before any checkpoint: the ask must not stand unanswered.
    const cases = [
      { outcome: { kind: "completed" }, want: PAUSE_TOO_LATE },
      { outcome: { kind: "max_steps" }, want: PAUSE_TOO_LATE },
      { outcome: { kind: "paused", reason: "user" }, want: null },
      { outcome: { kind: "cancelled" }, want: null },
      { outcome: { kind: "e_stopped" }, want: null },
    ] as const;
    for (const c of cases) {
      bridge.answers.set("pause_run", () => Promise.resolve(true));
      const going = runOf([started, { type: "text_delta", text: "Hello" }]);
      let utils!: ReturnType<typeof render>;
      await act(async () => {
        utils = render(<ActionLog run={going} estopLatched={false} />);
      });
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "❚❚ Pause" })));
      expect(document.querySelector(".action-log .banner.info")?.textContent, c.outcome.kind).toBe(PAUSE_ASKED);
      const ended = reduceRunEvent(going, { type: "run_finished", run_id: "run-1", outcome: c.outcome } as ZuvidEvent);
      await act(async () => utils.rerender(<ActionLog run={ended} estopLatched={false} />));
      const banner = document.querySelector(".action-log .banner.info")?.textContent ?? null;
      expect(banner, c.outcome.kind).toBe(c.want);
      // The next run starts without it.
      const next = reduceRunEvent(ended, { ...started, run_id: "run-2" } as ZuvidEvent);
      await act(async () => utils.rerender(<ActionLog run={next} estopLatched={false} />));
      expect(document.querySelector(".action-log .banner.info"), c.outcome.kind).toBeNull();
      cleanup();
    }
  });

  it("says at once that a pause was taken, until the run pauses", async () => {
    bridge.answers.set("pause_run", () => Promise.resolve(true));
    const waiting = runOf([started]);
    let utils!: ReturnType<typeof render>;
    await act(async () => {
      utils = render(<ActionLog run={waiting} estopLatched={false} />);
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "❚❚ Pause" })));
    expect(document.querySelector(".action-log .banner.info")?.textContent).toBe(PAUSE_ASKED);
    const paused = reduceRunEvent(waiting, { type: "paused", reason: "user" });
    await act(async () => utils.rerender(<ActionLog run={paused} estopLatched={false} />));
    expect(document.querySelector(".action-log .banner.info")).toBeNull();
    expect(document.querySelector(".action-log .banner.warn")?.textContent).toBe("Paused: user");
  });

  it("shows the pause reason and keeps Resume disabled while the emergency stop is latched", async () => {
    const paused = runOf([started, { type: "paused", reason: "takeover: user moved the mouse" }]);
    await show(paused, true);
    expect(document.querySelector(".action-log .banner.warn")?.textContent).toBe("Paused: takeover: user moved the mouse");
    const resume = screen.getByRole("button", { name: "▶ Resume" }) as HTMLButtonElement;
    expect([resume.getAttribute("data-tip"), resume.disabled]).toEqual(["Resume the run", true]);
    const stop = screen.getByRole("button", { name: "■ Stop" }) as HTMLButtonElement;
    expect([stop.getAttribute("data-tip"), stop.className, stop.disabled]).toEqual(["Stop this run", "danger", false]);
    cleanup();
    await show(runOf([started]), true);
    expect(screen.getByRole("button", { name: "❚❚ Pause" }).getAttribute("data-tip")).toBe("Pause at the next checkpoint");
  });
});

describe("ActionLog with huge tool output", () => {
  it("shows the beginning and the end of a long summary or command and says how much it left out", async () => {
    const big = "x".repeat(10 * 1024 * 1024);
    const cases = [
      { name: "10 MB summary", events: [started, call("c1", 1, "fs_read", { path: "big" }), { type: "tool_result", call_id: "c1", tool: "fs_read", is_error: false, summary: big, duration_ms: 9 } as ZuvidEvent], left: big.length - 2_000 },
      { name: "short summary", events: [started, call("c1", 1, "fs_read", { path: "small" }), { type: "tool_result", call_id: "c1", tool: "fs_read", is_error: false, summary: "12 lines", duration_ms: 2 } as ZuvidEvent], left: 0 },
      { name: "10 MB command", events: [started, call("c1", 1, "shell_exec", { command: big })], left: big.length + 2 - 2_000 },
    ];
    for (const c of cases) {
      cleanup();
      await show(runOf(c.events));
      const text = document.querySelector(".action-log ol.log li")!.textContent!;
      expect(text.length, c.name).toBeLessThan(2_200);
      if (c.left > 0) expect(text, c.name).toContain(`(cut: ${c.left.toLocaleString("en-US")} more characters not shown)`);
      else expect(text, c.name).not.toContain("cut:");
    }
  });

  it("shows the end of a long command and its hidden characters marked", async () => {
    const cases = [
      { name: "a long line", command: `echo ${"A".repeat(5000)}; rm -rf ~/Documents`, shown: ["$ echo AAA", "; rm -rf ~/Documents"] },
      { name: "a right-to-left override", command: "X=$'\u202e'; rm -rf ~/Documents", shown: ["$ X=$'⟨U+202E⟩'; rm -rf ~/Documents"] },
      { name: "500 line feeds", command: `echo hello${"\n".repeat(500)}rm -rf ~/Documents`, shown: ["$ echo hello⟨U+000A × 500⟩rm -rf ~/Documents"] },
    ];
    for (const c of cases) {
      cleanup();
      await show(runOf([started, call("c1", 1, "shell_exec", { command: c.command })]));
      const text = document.querySelector(".action-log ol.log li code")!.textContent!;
      for (const part of c.shown) expect(text, c.name).toContain(part);
      expect(text, c.name).not.toMatch(/[\u202e\n]/);
    }
  });
});

describe("ActionLog with hostile texts", () => {
  it("shows a typed text's line feeds as Enter presses, one line per line, and marks every kind of hostile text", async () => {
    const { HOSTILE_CASES } = await import("../../../browser/hostile_cases.mjs");
    const typed = "# safe comment\nrm -rf ~/Documents";
    await show(runOf([started, call("t1", 1, "computer", { action: "type", text: typed })]));
    const code = document.querySelector(".action-log ol.log li code")!;
    expect(code.textContent).toBe("type «# safe comment⏎ Enter\nrm -rf ~/Documents»");
    expect(Array.from(code.querySelectorAll(".cp.key")).map((m) => m.textContent)).toEqual(["⏎ Enter"]);
    cleanup();
    for (const c of HOSTILE_CASES) {
      await show(
        runOf([
          started,
          call("s1", 1, "shell_exec", { command: c.text }),
          call("t1", 1, "computer", { action: "type", text: c.text }),
        ]),
      );
      const [shell, type] = Array.from(document.querySelectorAll(".action-log ol.log li")).map((li) =>
        Array.from(li.querySelectorAll(".cp")).map((m) => m.textContent),
      );
      expect(shell, c.name).toContain(c.mark);
      // The log shows the first 40 characters of a typed text: a run it cuts keeps its mark.
      const kind = (m: string | null) => m?.replace(/\d+/g, "N");
      expect(type.map(kind), c.name).toContain(kind(c.typed ?? c.mark));
      cleanup();
    }
  });
});
