import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../lib/api";
import { EstopButton } from "./EstopButton";
import { installBridge, removeBridge, type TestBridge } from "./testBridge";

let bridge: TestBridge;
beforeEach(() => {
  bridge = installBridge();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("EstopButton", () => {
  const cases = [
    {
      latched: false,
      className: "estop",
      text: "■ E-STOP",
      title: "Emergency stop: cancel everything now",
      command: "emergency_stop",
      next: true,
    },
    {
      latched: true,
      className: "estop latched",
      text: "■ STOPPED — Resume",
      title: "Emergency stop is active. Click to resume.",
      command: "resume_after_estop",
      next: false,
    },
  ];

  it("latches and unlatches through its command, reporting only a success", async () => {
    for (const c of cases) {
      const onChange = vi.fn();
      render(<EstopButton latched={c.latched} onChange={onChange} />);
      const button = screen.getByRole("button");
      expect(button.className, c.text).toBe(c.className);
      expect(button.textContent, c.text).toBe(c.text);
      expect(button.getAttribute("data-tip"), c.text).toBe(c.title);
      expect(button.hasAttribute("title"), c.text).toBe(false);

      bridge.answers.set(c.command, () => Promise.reject("refused"));
      await act(async () => {
        fireEvent.click(button);
      });
      expect(onChange, c.text).not.toHaveBeenCalled();

      bridge.answers.set(c.command, () => Promise.resolve(null));
      await act(async () => {
        fireEvent.click(button);
      });
      expect(onChange.mock.calls, c.text).toEqual([[c.next]]);
      expect(bridge.commands(), c.text).toEqual([c.command, c.command]);
      expect(button.hasAttribute("disabled"), c.text).toBe(false);
      bridge.calls = [];
      cleanup();
    }
  });

  it("names with a stop press the newest run the page took up", async () => {
    render(<EstopButton latched={false} onChange={() => {}} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button"));
    });
    bridge.answers.set("live_runs", () => Promise.resolve([{ run_id: "r2", session_id: "s", seq: 2 }]));
    bridge.answers.set("attach_run", () => Promise.resolve({ run_id: "r5", session_id: "s", seq: 5 }));
    await api.liveRuns();
    await api.attachRun("r5", () => {});
    await act(async () => {
      fireEvent.click(screen.getByRole("button"));
    });
    expect(bridge.calls.filter((c) => c.command === "emergency_stop")).toEqual([
      { command: "emergency_stop", args: { seenRun: 0 } },
      { command: "emergency_stop", args: { seenRun: 5 } },
    ]);
  });

  it("sends again on a click while the previous call is still open, each press as urgent", async () => {
    bridge.answers.set("emergency_stop", () => new Promise(() => {}));
    render(<EstopButton latched={false} onChange={() => {}} />);
    fireEvent.click(screen.getByRole("button"));
    fireEvent.click(screen.getByRole("button"));
    expect(bridge.commands()).toEqual(["emergency_stop", "emergency_stop"]);
    expect(bridge.urgent).toEqual(["emergency_stop", "emergency_stop"]);
  });
});
