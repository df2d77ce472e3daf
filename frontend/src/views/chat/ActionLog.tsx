// Under the conversation: every tool call of the run with its decision, result and duration, the
// newest screenshot a tool returned, and the run's Pause, Resume and Stop. Their hints are drawn
// by the page (data-tip): the web view's own tooltip stayed on over the composer's Send after the
// buttons had gone with the run.
import { memo, useState } from "react";
import { api } from "../../lib/api";
import { imageDataUrl } from "../../lib/format";
import { cutUtf16, describeAction, type RunState, type ToolEntry } from "../../state/run";
import { cutNote } from "./CutText";
import { Visible } from "../../lib/visible";

// What one entry shows of a tool's summary: a line in a list, not the tool's whole output.
const SUMMARY_CHARS_MAX = 2_000;

// A longer text keeps its beginning and its end, where a command's last part often is.
const TAIL_CHARS = 500;

// A cut that does not split a surrogate pair.
function pairSafe(text: string, at: number): number {
  const c = text.charCodeAt(at - 1);
  return c >= 0xd800 && c <= 0xdbff ? at - 1 : at;
}

function shown(summary: string): string {
  if (summary.length <= SUMMARY_CHARS_MAX) return summary;
  const end = pairSafe(summary, SUMMARY_CHARS_MAX - TAIL_CHARS);
  const start = pairSafe(summary, summary.length - TAIL_CHARS);
  return `${summary.slice(0, end)} ${cutNote(start - end)} ${summary.slice(start)}`;
}

// One text of the log, cut to its size and with its hidden characters marked.
const Shown = ({ text }: { text: string }) => <Visible text={shown(text)} code />;

// How much of a typed text one entry shows.
const TYPED_CHARS_MAX = 40;

// An entry's action. Text to type shows every line feed as the Enter press it is, one line per
// line, and every other key it presses or skips, as the approval showed it.
function ActionText({ tool, args }: { tool: string; args: unknown }) {
  const a = typeof args === "object" && args !== null && !Array.isArray(args) ? (args as Record<string, unknown>) : null;
  if (tool !== "computer" || a === null || typeof a.text !== "string") return <Shown text={describeAction(tool, args)} />;
  const text = a.text;
  const cut = cutUtf16(text, TYPED_CHARS_MAX);
  return (
    <>
      <Shown text={`${describeAction(tool, { ...a, text: undefined })} «`} />
      <Visible text={cut} typed code />
      {`${cut.length < text.length ? "…" : ""}»`}
    </>
  );
}

export interface ActionLogProps {
  run: RunState;
  estopLatched: boolean;
}

// The last image of the newest entry that holds one.
function latestShot(tools: readonly ToolEntry[]) {
  for (let i = tools.length - 1; i >= 0; i--) {
    const images = tools[i].images;
    if (images && images.length > 0) return { entry: tools[i], image: images[images.length - 1] };
  }
  return null;
}

function entryClass(t: ToolEntry): string | undefined {
  if (t.result?.isError) return "error";
  if (t.decision === "deny") return "denied";
  return undefined;
}

// One entry, drawn again only when its call changes.
const LogEntry = memo(function LogEntry({ entry: t }: { entry: ToolEntry }) {
  return (
    <li className={entryClass(t)}>
      {typeof t.step === "number" ? `#${t.step}` : ""}{" "}
      <code>
        <ActionText tool={t.tool} args={t.args} />
      </code>
      {t.decision !== undefined && <span className="chip">{t.decision}</span>}
      {t.result ? (
        <>
          {" · "}
          <Shown text={t.result.summary} />
          {` · ${t.result.durationMs} ms`}
        </>
      ) : (
        " · …"
      )}
    </li>
  );
});

// The log reads only these fields of the record; a streamed delta changes none of them.
const sameLog = (a: ActionLogProps, b: ActionLogProps) =>
  a.estopLatched === b.estopLatched &&
  a.run.tools === b.run.tools &&
  a.run.running === b.run.running &&
  a.run.step === b.run.step &&
  a.run.runId === b.run.runId &&
  a.run.paused === b.run.paused &&
  a.run.outcome === b.run.outcome;

export const PAUSE_ASKED = "Pausing: the run stops at its next checkpoint.";
// A run that ends before its next checkpoint (an answer without tool calls ends at once) never
// pauses: the ask must not stand unanswered.
export const PAUSE_TOO_LATE = "Not paused: the run ended before it reached a checkpoint.";

// Pause or resume, and stop, for the run that goes; `command` is true when the command was taken.
function RunControls({
  run,
  busy,
  estopLatched,
  command,
  onPauseAsked,
}: {
  run: RunState;
  busy: boolean;
  estopLatched: boolean;
  command: (call: (runId: string) => Promise<unknown>) => Promise<boolean>;
  onPauseAsked: (runId: string | null) => void;
}) {
  return (
    <>
      {run.paused !== null ? (
        <button
          data-tip="Resume the run"
          disabled={busy || estopLatched}
          onClick={() => {
            onPauseAsked(null);
            void command(api.resumeRun);
          }}
        >
          ▶ Resume
        </button>
      ) : (
        <button
          data-tip="Pause at the next checkpoint"
          disabled={busy}
          onClick={() => {
            const runId = run.runId;
            void command(api.pauseRun).then((taken) => taken && onPauseAsked(runId));
          }}
        >
          ❚❚ Pause
        </button>
      )}
      <button
        className="danger"
        data-tip="Stop this run"
        disabled={busy}
        onClick={() => void command(api.stopRun)}
      >
        ■ Stop
      </button>
    </>
  );
}

// The newest screenshot of the run, with the action it followed.
function LatestShot({ shot }: { shot: NonNullable<ReturnType<typeof latestShot>> }) {
  return (
    <figure className="watch">
      <img alt="Latest step screenshot" src={imageDataUrl(shot.image)} />
      <figcaption>
        {"After: "}
        <ActionText tool={shot.entry.tool} args={shot.entry.args} />
      </figcaption>
    </figure>
  );
}

export const ActionLog = memo(function ActionLog({ run, estopLatched }: ActionLogProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The run whose pause was asked for: it takes effect at the run's next checkpoint, which an
  // approval being waited for can hold off, so the ask is acknowledged at once.
  const [pauseAsked, setPauseAsked] = useState<string | null>(null);

  const pauseMissed =
    pauseAsked !== null &&
    pauseAsked === run.runId &&
    !run.running &&
    run.outcome !== null &&
    !["paused", "cancelled", "e_stopped"].includes(run.outcome.kind);
  if (run.tools.length === 0 && !run.running && !pauseMissed) return null;

  // True when the command was taken.
  const command = async (call: (runId: string) => Promise<unknown>): Promise<boolean> => {
    const runId = run.runId;
    if (runId === null) return false;
    setBusy(true);
    setError(null);
    try {
      await call(runId);
      return true;
    } catch (e) {
      setError(String(e));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const shot = latestShot(run.tools);
  return (
    <aside className="action-log" aria-label="Action log">
      <header>
        <b>Actions</b>
        {run.running && <span className="muted small">{`step ${run.step}`}</span>}
        <span className="spacer" />
        {run.running && run.runId !== null && (
          <RunControls run={run} busy={busy} estopLatched={estopLatched} command={command} onPauseAsked={setPauseAsked} />
        )}
      </header>
      {run.paused !== null && (
        <div className="banner warn small">
          {"Paused: "}
          <Visible text={run.paused} />
        </div>
      )}
      {run.paused === null && run.running && pauseAsked !== null && pauseAsked === run.runId && (
        <div className="banner info small">{PAUSE_ASKED}</div>
      )}
      {pauseMissed && <div className="banner info small">{PAUSE_TOO_LATE}</div>}
      {error !== null && (
        <div className="banner danger small">
          <Visible text={error} />
        </div>
      )}
      {shot !== null && <LatestShot shot={shot} />}
      <ol className="log">
        {run.tools.map((t) => (
          <LogEntry key={t.callId} entry={t} />
        ))}
      </ol>
    </aside>
  );
}, sameLog);
