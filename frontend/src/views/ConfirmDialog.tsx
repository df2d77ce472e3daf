// A yes/no question in the page's own dialog. The web view's window.confirm is titled with the
// page's address ("JavaScript - zov://…"), which tells the user nothing.
import { useEffect, useRef } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";

function Confirm({
  question,
  confirmLabel,
  onAnswer,
}: {
  question: string;
  confirmLabel: string;
  onAnswer: (yes: boolean) => void;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  // Cancel takes the focus, so Enter or Escape pressed by reflex changes nothing.
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div
      className="modal-backdrop confirm-backdrop"
      onKeyDown={(e) => {
        if (e.key === "Escape") onAnswer(false);
      }}
    >
      <div className="modal confirm" role="alertdialog" aria-modal="true" aria-label={question}>
        <p>{question}</p>
        <div className="row buttons">
          <button ref={cancel} onClick={() => onAnswer(false)}>
            Cancel
          </button>
          <button className="primary" onClick={() => onAnswer(true)}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

// Shows `question` over the page until it is answered; true for the confirming button.
export function askConfirm(question: string, confirmLabel = "OK"): Promise<boolean> {
  return new Promise((resolve) => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    const answer = (yes: boolean) => {
      resolve(yes);
      // Not from inside the root's own click handler.
      setTimeout(() => {
        root.unmount();
        host.remove();
      }, 0);
    };
    flushSync(() => root.render(<Confirm question={question} confirmLabel={confirmLabel} onAnswer={answer} />));
  });
}
