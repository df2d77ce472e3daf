// The modal that asks the user about one tool call: what the agent wants to do, shown by the kind
// of action, and the answers approve once, approve for the session, deny, deny with feedback.
// Every text of the request is shown as plain text; nothing from the model becomes markup.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ActionClass, ActionDetail, ApprovalRequest, ApprovalResponse } from "../../lib/types";
import { ComputerPreview } from "./ComputerPreview";
import { DiffView } from "./DiffView";

export const riskLabels: Readonly<Record<ActionClass, string>> = {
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

function Detail({ detail }: { detail: ActionDetail }) {
  switch (detail.kind) {
    case "command": {
      const cwd = detail.cwd ?? "(workspace)";
      const timeout = detail.timeout_s ?? "default";
      return (
        <>
          <pre className="command">{detail.command}</pre>
          <div className="meta">
            {detail.shell != null ? `${detail.shell} · ` : ""}
            {`cwd ${cwd} · timeout ${timeout} s`}
            {detail.runs_as != null ? ` · runs as ${detail.runs_as}` : ""}
          </div>
        </>
      );
    }
    case "diff":
      return (
        <>
          <div className="meta">
            {detail.new_file ? "New file" : "Modify"} <code>{detail.path}</code>
          </div>
          <DiffView diff={detail.diff} />
        </>
      );
    case "url":
      return (
        <>
          <pre className="command">{detail.url}</pre>
          <div className="meta">
            {`resolves to ${detail.resolved_ip ?? "unknown"} · `}
            {detail.allowlisted ? "allowlisted" : "not allowlisted"}
          </div>
        </>
      );
    case "generic":
      return <pre className="command">{JSON.stringify(detail.args, null, 2) ?? "null"}</pre>;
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
            Approve <code>{request.tool}</code>?
          </h2>
          <span className={`risk risk-${request.risk}`}>
            {riskLabels[request.risk] ?? String(request.risk)}
          </span>
        </header>
        {/* The header and the answers keep their height; the request between them takes what
            room is left, its screenshot scaled down and a long diff scrolling in its own box, so
            the answers stay in view at any window size. */}
        <div className="approval-body">
          <div className="meta">
            {`Step ${request.step} · requested by `}
            <b>{request.model}</b>
            {` · ${request.reason}`}
          </div>
          <p className="summary">{request.summary}</p>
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
          <div className="row buttons">
            <button className="primary" data-tip="Ctrl+Enter" aria-keyshortcuts="Control+Enter" onClick={() => onRespond({ response: "approve_once" })}>
              Approve once
            </button>
            {request.session_grant_allowed === true ? (
              <button onClick={() => onRespond({ response: "approve_session" })}>Approve for session</button>
            ) : null}
            <button className="danger" onClick={() => onRespond({ response: "deny", feedback: null })}>
              Deny
            </button>
            <button onClick={() => setFeedbackMode(true)}>Deny and tell the agent…</button>
          </div>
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
