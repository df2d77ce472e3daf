// The chat header's Stop button for the current run.
import { api } from "../../lib/api";

export function StopRunButton({ runId, disabled }: { runId: string | null; disabled: boolean }) {
  return (
    <button
      className="stop"
      title="Stop this run"
      disabled={disabled || !runId}
      onClick={() => {
        if (runId) api.stopRun(runId).catch(() => {});
      }}
    >
      Stop
    </button>
  );
}
