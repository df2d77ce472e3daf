// The HUD window's one-line bar: the current run's step, pause or resume, and the emergency stop.
// It learns everything from the "run-status" and "estop" events and calls only the four commands
// the HUD window is allowed.
import { useEffect, useRef, useState } from "react";
import { api, listen, sawRun } from "../lib/api";

export interface RunStatus {
  run_id: string;
  running: boolean;
  step: number;
  paused: string | null;
  seq?: number;
}

interface EstopPayload {
  latched: boolean;
}

// Registers a global event handler for as long as the calling view lives, also when the view goes
// before the registration has been confirmed.
export function useShellEvent<T>(name: string, handler: (payload: T) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen<T>(name, (e) => {
      if (!gone) latest.current(e.payload);
    }).then(
      (fn) => {
        if (gone) fn();
        else unlisten = fn;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [name]);
}

export function HudView() {
  const [status, setStatus] = useState<RunStatus | null>(null);
  const [latched, setLatched] = useState(false);

  useShellEvent<RunStatus>("run-status", (payload) => {
    sawRun(payload?.seq);
    setStatus(payload);
  });
  useShellEvent<EstopPayload>("estop", (payload) => setLatched(payload?.latched === true));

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
        onClick={() =>
          api.emergencyStop().then(
            () => setLatched(true),
            () => {},
          )
        }
      >
        ■ STOP
      </button>
    </div>
  );
}
