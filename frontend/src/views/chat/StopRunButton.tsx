// The chat header's Stop button for the current run. Its hint is drawn by the page (data-tip): the
// web view's own tooltip outlived the run and stayed on.
import { api } from "../../lib/api";

export function StopRunButton({ runId, disabled }: { runId: string | null; disabled: boolean }) {
  return (
    <button
      className="stop"
      data-tip="Stop this run"
      disabled={disabled || !runId}
      onClick={() => {
        if (runId) api.stopRun(runId).catch(() => {});
      }}
    >
      Stop
    </button>
  );
}
