// The Chat tab: sessions, the conversation with its banners and composer, and the approval dialog.
// A send starts a run whose events are reduced into that send's own record; the record, the
// selected session and its messages live in the page-wide chat store, so a run that outlives a
// visit to another tab is shown again on return, pending approval included.
import { useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from "react";
import { api } from "../../lib/api";
import { fileToBase64, formatUsd, imageDataUrl } from "../../lib/format";
import type {
  ApprovalResponse,
  BudgetStatus,
  ChainEntry,
  ImageInput,
  Message,
  PriceListEntry,
  SessionSummary,
  ZuvidEvent,
} from "../../lib/types";
import { chatStore, useChatSnapshot } from "../../state/chatStore";
import { cutUtf16, initialRunState, outcomeText, reduceRunEvent, type RunState } from "../../state/run";
import { ApprovalDialog } from "../approval/ApprovalDialog";
import { MessageList } from "./MessageList";
import { ModelPicker } from "./ModelPicker";
import { StopRunButton } from "./StopRunButton";

export interface ChatViewProps {
  estopLatched: boolean;
  priceAsOf: string;
}

const TITLE_MAX = 60;
const IMAGE_TYPES = "image/png,image/jpeg,image/webp,image/gif";

const isSelected = (sessionId: string) => chatStore.getSnapshot().selectedSessionId === sessionId;

// Replies that arrive after the user moved to another session are dropped: they belong to a
// session that is no longer shown.
function loadMessages(sessionId: string): Promise<void> {
  return api.loadSession(sessionId).then(
    (messages) => {
      if (isSelected(sessionId)) chatStore.update({ loadedMessages: messages });
    },
    () => {},
  );
}

function refreshUsage(sessionId: string, run: RunState) {
  api.usageSummary(sessionId, run.runId, run.lastMessageId).then(
    (usage) => {
      if (isSelected(sessionId)) chatStore.update({ usage });
    },
    () => {},
  );
}

function openSession(sessionId: string): Promise<void> {
  const loading = loadMessages(sessionId);
  refreshUsage(sessionId, initialRunState());
  return loading;
}

function selectSession(sessionId: string): Promise<void> {
  if (isSelected(sessionId)) return Promise.resolve();
  chatStore.update({ selectedSessionId: sessionId });
  return openSession(sessionId);
}

function budgetText(statuses: BudgetStatus[]): string {
  const parts = statuses
    .filter((s) => s.level !== "ok")
    .map((s) => `${s.scope} ${formatUsd(s.spent_usd)} of ${formatUsd(s.hard_usd)}`);
  return "Budget warning: " + parts.join(", ");
}

function shownMessages(loaded: Message[], run: RunState): Message[] {
  if (!run.running) return loaded;
  const known = new Set(loaded.map((m) => m.id));
  return [...loaded, ...run.messages.filter((m) => !known.has(m.id))];
}

export function ChatView(props: ChatViewProps) {
  const { estopLatched } = props;
  const { run, selectedSessionId, loadedMessages } = useChatSnapshot();
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [models, setModels] = useState<PriceListEntry[]>([]);
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<ImageInput[]>([]);
  const [model, setModel] = useState<ChainEntry | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  // A send in progress, from its first await to the reply of send_message: a second Send in that
  // window would create a second session or start the same message twice.
  const sending = useRef(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const refreshSessions = () => api.listSessions().then(setSessions, () => {});

  useEffect(() => {
    void refreshSessions();
    api.listModels().then(setModels, () => {});
    const selected = chatStore.getSnapshot().selectedSessionId;
    if (selected !== null) void openSession(selected);
  }, []);

  function newChat() {
    chatStore.update({
      selectedSessionId: null,
      loadedMessages: [],
      run: initialRunState(),
      usage: null,
    });
  }

  async function deleteSession(session: SessionSummary) {
    if (!window.confirm(`Delete "${session.title}"?`)) return;
    try {
      await api.deleteSession(session.id);
    } catch {
      return;
    }
    if (isSelected(session.id)) chatStore.update({ selectedSessionId: null });
    await refreshSessions();
  }

  async function send() {
    if (sending.current || chatStore.getSnapshot().run.running) return;
    if (text.trim() === "" && attachments.length === 0) return;
    sending.current = true;
    try {
      setSendError(null);
      let sessionId = chatStore.getSnapshot().selectedSessionId;
      if (sessionId === null) {
        try {
          const created = await api.createSession(cutUtf16(text, TITLE_MAX));
          sessionId = created.id;
        } catch (e) {
          setSendError(String(e));
          return;
        }
        const loading = selectSession(sessionId);
        await refreshSessions();
        await loading;
      }
      const body = text;
      const images = attachments;
      setText("");
      setAttachments([]);
      const local: Message = {
        id: `local-${Date.now()}`,
        role: "user",
        parts: [{ type: "text", text: body }],
      };
      chatStore.update({ loadedMessages: [...chatStore.getSnapshot().loadedMessages, local] });

      const runSession = sessionId;
      let record = initialRunState();
      const onEvent = (event: ZuvidEvent) => {
        record = reduceRunEvent(record, event);
        chatStore.update({ run: record });
        if (event.type === "usage" || event.type === "run_finished") {
          refreshUsage(runSession, record);
        }
        if (event.type === "run_finished") void loadMessages(runSession);
      };
      const chosen = model && model.model.trim() !== "" ? model : null;
      try {
        await api.sendMessage(runSession, body, images, chosen, onEvent);
      } catch (e) {
        setSendError(String(e));
      }
    } finally {
      sending.current = false;
    }
  }

  function respond(answer: ApprovalResponse) {
    const pending = chatStore.getSnapshot().run.pendingApproval;
    if (!pending) return;
    api.respondApproval(pending.id, answer).then(
      () => {
        const current = chatStore.getSnapshot().run;
        if (current.pendingApproval?.id === pending.id) {
          chatStore.update({ run: { ...current, pendingApproval: null } });
        }
      },
      () => {},
    );
  }

  async function attach(e: ChangeEvent<HTMLInputElement>) {
    const input = e.currentTarget;
    const files = Array.from(input.files ?? []);
    const read = await Promise.allSettled(files.map((f) => fileToBase64(f)));
    const added: ImageInput[] = [];
    read.forEach((r, i) => {
      if (r.status === "fulfilled") added.push({ mime: files[i].type, data_b64: r.value });
    });
    setAttachments((list) => [...list, ...added]);
    input.value = "";
  }

  function onComposerKey(e: KeyboardEvent<HTMLTextAreaElement>) {
    if (e.ctrlKey && e.key === "Enter") {
      e.preventDefault();
      void send();
    }
  }

  const outcome = outcomeText(run.outcome);
  const lastError = run.errors.length > 0 ? run.errors[run.errors.length - 1] : null;

  return (
    <div className="chat-layout">
      <nav className="sessions" aria-label="Sessions">
        <button className="primary" onClick={newChat}>
          + New chat
        </button>
        <ul>
          {sessions.map((s) => (
            <li key={s.id} className={s.id === selectedSessionId ? "active" : undefined}>
              <button className="link" onClick={() => void selectSession(s.id)}>
                {s.title}
              </button>
              <button
                className="link small"
                aria-label="Delete session"
                onClick={() => void deleteSession(s)}
              >
                ✕
              </button>
            </li>
          ))}
        </ul>
      </nav>

      <section className="chat">
        <header className="chat-header">
          <ModelPicker models={models} value={model} onChange={setModel} />
          {run.running && (
            <span className="status">
              {`Step ${run.step} · ${run.model ?? "…"}`}
              {run.fallbackReason !== null && (
                <span className="chip warn">fallback — {run.fallbackReason}</span>
              )}
            </span>
          )}
          <StopRunButton runId={run.runId} disabled={!run.running} />
        </header>

        {run.budgetWarning !== null && (
          <div className="banner warn">{budgetText(run.budgetWarning)}</div>
        )}
        {outcome !== null && (
          <div className={run.outcome?.kind === "e_stopped" ? "banner danger" : "banner info"}>
            {outcome}
          </div>
        )}
        {sendError !== null && <div className="banner danger">{sendError}</div>}
        {run.running && lastError !== null && <div className="banner warn small">{lastError}</div>}

        <MessageList
          messages={shownMessages(loadedMessages, run)}
          streamingText={run.streamingText}
          tools={run.tools}
          running={run.running}
        />

        <footer className="composer">
          {attachments.length > 0 && (
            <div className="row attachments">
              {attachments.map((a, i) => (
                <img
                  key={i}
                  className="thumb"
                  alt="attachment"
                  src={imageDataUrl({ type: "image", mime: a.mime, data_b64: a.data_b64 })}
                  onClick={() => setAttachments((list) => list.filter((_, j) => j !== i))}
                />
              ))}
            </div>
          )}
          <div className="row">
            <button
              title="Attach image"
              aria-label="Attach image"
              onClick={() => fileInput.current?.click()}
            >
              📎
            </button>
            <input
              ref={fileInput}
              type="file"
              accept={IMAGE_TYPES}
              multiple
              hidden
              onChange={(e) => void attach(e)}
            />
            <textarea
              value={text}
              placeholder={
                estopLatched
                  ? "Emergency stop is active — click Resume first."
                  : "Ask Zov Zuvid… (Ctrl+Enter to send)"
              }
              disabled={estopLatched}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={onComposerKey}
            />
            <button
              className="primary"
              disabled={run.running || estopLatched}
              onClick={() => void send()}
            >
              Send
            </button>
          </div>
        </footer>
      </section>

      {run.pendingApproval && (
        <ApprovalDialog
          key={run.pendingApproval.id}
          request={run.pendingApproval}
          onRespond={respond}
        />
      )}
    </div>
  );
}
