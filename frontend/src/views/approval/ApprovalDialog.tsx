// The modal that asks the user about one tool call: what the agent wants to do, shown by the kind
// of action, and the answers approve once, approve for the session, deny, deny with feedback.
// Every text of the request is shown as plain text; nothing from the model becomes markup, and
// its invisible and control characters are shown marked (lib/visible).
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ActionClass, ActionDetail, ApprovalRequest, ApprovalResponse } from "../../lib/types";
import { ComputerPreview } from "./ComputerPreview";
import { DiffView, splitDiffNotes } from "./DiffView";
import { ScrollBox } from "./ScrollBox";
import { extentText, fileLines, markCounts, marksNote, Visible, type VisibleOptions } from "../../lib/visible";
import { useFocusTrap } from "../../lib/focusTrap";
import { GrantReach } from "./GrantReach";
import { PathLine } from "./PathLine";

const riskLabels: Readonly<Record<ActionClass, string>> = {
  read_only: "read-only",
  write: "write",
  execute: "execute",
  network: "network",
  control: "computer control",
};

export interface ApprovalDialogProps {
  request: ApprovalRequest;
  onRespond: (answer: ApprovalResponse) => void;
}

function isCtrlEnter(e: KeyboardEvent): boolean {
  return e.ctrlKey && (e.key === "Enter" || e.key === "NumpadEnter");
}

// The detail's own texts as the tool will take them, each with the name the dialog gives it and
// the way its box shows it.
function measured(
  detail: ActionDetail | null | undefined,
): { what: string; text: string; opts: VisibleOptions } | null {
  const box = { multiline: true, code: true };
  switch (detail?.kind) {
    case "command":
      return { what: "Command", text: detail.command, opts: box };
    case "url":
      return { what: "Address", text: detail.url, opts: { code: true } };
    case "generic":
      return { what: "Arguments", text: argsText(detail.args), opts: box };
    case "computer":
      return detail.action === "type" && typeof detail.text === "string"
        ? { what: "Text to type", text: detail.text, opts: { typed: true, code: true } }
        : null;
    default:
      return null;
  }
}

// How many Enter presses a typed text makes: one per line feed.
function enterPresses(text: string): string {
  const n = text.split("\n").length - 1;
  return n === 0 ? "" : ` · presses Enter ${n.toLocaleString("en-US")} ${n === 1 ? "time" : "times"}`;
}

function argsText(args: unknown): string {
  return JSON.stringify(args, null, 2) ?? "null";
}

// Ahead of everything else the dialog says how much the action holds, what it shows marked or
// collapsed, and what a diff leaves out, so that nothing out of view passes for the whole.
function Extent({ detail }: { detail: ActionDetail | null | undefined }) {
  if (detail?.kind === "diff") {
    const { notes } = splitDiffNotes(detail.diff);
    if (notes.length > 0) {
      return (
        <div className="extent warn" role="note">
          {notes.map((n, i) => (
            <div key={i}>
              <Visible text={n.replace(/^\\ /, "")} />
            </div>
          ))}
        </div>
      );
    }
    const note = marksNote(diffMarks(detail.diff, detail.path));
    return (
      <div className={note !== null ? "extent warn" : "extent"} role="note">
        {`Diff: ${diffCounts(detail.diff)}, ${extentText(detail.diff, true)}`}
        {note !== null ? ` · ${note}` : ""}
      </div>
    );
  }
  const m = measured(detail);
  if (m === null) return null;
  const counts = markCounts(m.text, m.opts);
  // Enter presses are told by their number ahead of the marks; the marks count what hides.
  const note = marksNote(counts, ["script", "lookalike", "char", "combining", "blanks", "lines"]);
  return (
    <div className={note !== null ? "extent warn" : "extent"} role="note">
      {`${m.what}: ${extentText(m.text)}`}
      {m.opts.typed ? enterPresses(m.text) : ""}
      {note !== null ? ` · ${note}` : ""}
    </div>
  );
}

// The marks of a diff as its box and the path line above it show them.
function diffMarks(diff: string, path: string) {
  const counts = markCounts(diff, { multiline: true, code: true });
  for (const [k, n] of markCounts(path, { code: true })) counts.set(k, (counts.get(k) ?? 0) + n);
  return counts;
}

function diffCounts(diff: string): string {
  let added = 0;
  let removed = 0;
  for (const line of fileLines(diff)) {
    if (line.startsWith("+") && !line.startsWith("+++ ")) added++;
    else if (line.startsWith("-") && !line.startsWith("--- ")) removed++;
  }
  return `${added.toLocaleString("en-US")} added and ${removed.toLocaleString("en-US")} removed`;
}

// A write that leaves the file as it is has no diff lines: an empty box would say nothing.
export function noChangeText(newFile: boolean): string {
  return newFile
    ? "The new file is empty: there are no lines to show."
    : "No change: the file already holds exactly this text.";
}

function Detail({ detail }: { detail: ActionDetail }) {
  switch (detail.kind) {
    case "command": {
      const timeout = detail.timeout_s ?? "default";
      return (
        <>
          <ScrollBox className="command">
            <Visible text={detail.command} multiline code />
          </ScrollBox>
          <div className="meta">
            {detail.shell != null ? (
              <>
                <Visible text={detail.shell} code />
                {" · "}
              </>
            ) : (
              ""
            )}
            {"cwd "}
            {detail.cwd != null ? <Visible text={detail.cwd} code /> : "(workspace)"}
            {` · timeout ${timeout} s`}
            {detail.runs_as != null ? (
              <>
                {" · runs as "}
                <Visible text={detail.runs_as} code />
              </>
            ) : (
              ""
            )}
          </div>
        </>
      );
    }
    case "diff":
      return (
        <>
          <PathLine what={detail.new_file ? "New file" : "Modify"} path={detail.path} />
          {detail.diff.trim() === "" ? (
            <p className="no-change">{noChangeText(detail.new_file)}</p>
          ) : (
            <DiffView diff={splitDiffNotes(detail.diff).diff} />
          )}
        </>
      );
    case "url":
      return (
        <>
          <ScrollBox className="command">
            <Visible text={detail.url} code />
          </ScrollBox>
          <div className="meta">
            {"resolves to "}
            {detail.resolved_ip != null ? <Visible text={detail.resolved_ip} code /> : "unknown"}
            {" · "}
            {detail.allowlisted ? "allowlisted" : "not allowlisted"}
          </div>
        </>
      );
    case "generic":
      return (
        <ScrollBox className="command">
          <Visible text={argsText(detail.args)} multiline code />
        </ScrollBox>
      );
    case "computer":
      return <ComputerPreview detail={detail} />;
    default:
      // Any other kind has no detail.
      return null;
  }
}

function Dialog({ request, onRespond }: ApprovalDialogProps) {
  const [feedbackMode, setFeedbackMode] = useState(false);
  const [feedback, setFeedback] = useState("");
  const boxRef = useRef<HTMLDivElement>(null);
  const feedbackRef = useRef<HTMLTextAreaElement>(null);

  // The dialog takes the focus when it opens, so its Ctrl+Enter works at once; it is handled on
  // the dialog itself, so the same keys typed anywhere else (the composer) never approve.
  useEffect(() => {
    boxRef.current?.focus();
  }, []);
  useFocusTrap(boxRef);
  useEffect(() => {
    if (feedbackMode) feedbackRef.current?.focus();
  }, [feedbackMode]);

  // Sent exactly as typed, the empty text too: the native side reads a blank text as no feedback.
  const denyWithFeedback = () => onRespond({ response: "deny", feedback });

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!isCtrlEnter(e)) return;
    // A held key repeats; its repeats would answer the next request before the user has seen it.
    if (e.repeat) {
      e.preventDefault();
      return;
    }
    if (!feedbackMode) {
      e.preventDefault();
      onRespond({ response: "approve_once" });
    } else if (e.target === feedbackRef.current) {
      e.preventDefault();
      denyWithFeedback();
    }
  };

  const wide = request.detail?.kind === "computer";
  return (
    <div className="modal-backdrop" role="dialog" aria-modal="true" aria-labelledby="approval-title">
      <div
        ref={boxRef}
        className={wide ? "modal approval wide" : "modal approval"}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <header>
          <h2 id="approval-title">
            Approve{" "}
            <code>
              <Visible text={String(request.tool)} code />
            </code>
            ?
          </h2>
          <span className={`risk risk-${request.risk}`}>
            {riskLabels[request.risk] ?? String(request.risk)}
          </span>
        </header>
        {/* The header and the answers keep their height; the request between them takes what
            room is left, its screenshot scaled down and a long diff scrolling in its own box, so
            the answers stay in view at any window size. */}
        <div className="approval-body">
          <Extent detail={request.detail} />
          <div className="meta">
            {`Step ${request.step} · requested by `}
            <b>
              <Visible text={String(request.model)} />
            </b>
            {" · "}
            <Visible text={String(request.reason)} />
          </div>
          <p className="summary">
            <Visible text={String(request.summary)} code />
          </p>
          {request.detail ? <Detail detail={request.detail} /> : null}
        </div>
        {feedbackMode ? (
          <>
            <div className="feedback">
              <textarea
                ref={feedbackRef}
                placeholder="Tell the agent what to do instead…"
                value={feedback}
                onChange={(e) => setFeedback(e.target.value)}
              />
            </div>
            <div className="row buttons">
              <button onClick={() => setFeedbackMode(false)}>Back</button>
              <button className="danger" onClick={denyWithFeedback}>
                Deny and send
              </button>
            </div>
          </>
        ) : (
          <>
          {request.session_grant_allowed === true ? <GrantReach request={request} /> : null}
          <div className="row buttons">
            <button className="primary" data-tip="Ctrl+Enter" aria-keyshortcuts="Control+Enter" onClick={() => onRespond({ response: "approve_once" })}>
              Approve once
            </button>
            {request.session_grant_allowed === true ? (
              <button aria-describedby="grant-reach" onClick={() => onRespond({ response: "approve_session" })}>
                Approve for session
              </button>
            ) : null}
            <button className="danger" onClick={() => onRespond({ response: "deny", feedback: null })}>
              Deny
            </button>
            <button onClick={() => setFeedbackMode(true)}>Deny and tell the agent…</button>
          </div>
          </>
        )}
      </div>
    </div>
  );
}

// Feedback mode and text start afresh for every request, even when one request follows another
// without the dialog closing in between.
export function ApprovalDialog({ request, onRespond }: ApprovalDialogProps) {
  return <Dialog key={request.id} request={request} onRespond={onRespond} />;
}
