// The global events the native side sends to every window (beside the run events of each
// send_message channel): their names and what each carries.
import { useEffect, useRef } from "react";
import { listen } from "./bridge";

// A run's state for the HUD bar and the frame, sent at each step, pause and end.
export interface RunStatus {
  run_id: string;
  running: boolean;
  step: number;
  paused: string | null;
  // The run's number, where the native side gives it (see sawRun in api.ts).
  seq?: number;
}

// The emergency-stop latch, set (with what set it) or cleared.
export interface EstopPayload {
  latched: boolean;
  source?: string;
}

export interface ShellEvents {
  "run-status": RunStatus;
  estop: EstopPayload;
}

export type ShellEventName = keyof ShellEvents;

// Registers a handler of a global event for as long as the calling view lives, also when the
// view goes before the registration has been confirmed.
export function useShellEvent<K extends ShellEventName>(name: K, handler: (payload: ShellEvents[K]) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen<ShellEvents[K]>(name, (e) => {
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
