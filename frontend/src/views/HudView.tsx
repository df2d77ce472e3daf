// The HUD window's one-line bar: the current run's step, pause or resume, and the emergency stop.
// It learns everything from the "run-status" and "estop" events and calls only the four commands
// the HUD window is allowed.
import { useState } from "react";
import { api, sawRun } from "../lib/api";
import { useShellEvent, type RunStatus } from "../lib/events";
import { latchEventSeen, latchMark } from "../lib/latch";

export function HudView() {
  const [status, setStatus] = useState<RunStatus | null>(null);
  const [latched, setLatched] = useState(false);

  useShellEvent("run-status", (payload) => {
    sawRun(payload?.seq);
    setStatus(payload);
  });
  useShellEvent("estop", (payload) => {
    latchEventSeen();
    setLatched(payload?.latched === true);
  });

  const running = status?.running === true;
  const runId = running ? status.run_id : null;
  const paused = running && typeof status.paused === "string" && status.paused !== "";

  let text = "Idle";
  if (latched) text = "STOPPED";
  else if (running) text = `Step ${status.step}${paused ? " · paused" : ""}`;

  return (
    <div className="hud" data-zz-drag-region="">
      <span className="hud-status" data-zz-drag-region="">
        {text}
      </span>
      {runId !== null && !latched ? (
        paused ? (
          <button onClick={() => void api.resumeRun(runId).catch(() => {})}>▶</button>
        ) : (
          <button title="Pause" onClick={() => void api.pauseRun(runId).catch(() => {})}>
            ❚❚
          </button>
        )
      ) : null}
      <button
        className="estop"
        title="Emergency stop"
        onClick={() => {
          const current = latchMark();
          api.emergencyStop().then(
            () => current() && setLatched(true),
            () => {},
          );
        }}
      >
        ■ STOP
      </button>
    </div>
  );
}
