// The Chat tab: sessions, the conversation with its banners and composer, and the approval dialog.
// Sends, runs, the selected session and its messages live in the page-wide chat store, which also
// binds each run to its send and its session; the view only draws what the store holds.
import {
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ChangeEvent,
  type KeyboardEvent,
  type RefObject,
} from "react";
import { api } from "../../lib/api";
import { fileToBase64, formatUsd, imageDataUrl } from "../../lib/format";
import { providerLabel } from "../../lib/providers";
import { Marked, Visible, visibleString } from "../../lib/visible";
import type {
  BudgetStatus,
  ChainEntry,
  ImageInput,
  Message,
  PriceListEntry,
  SessionSummary,
} from "../../lib/types";
import {
  canSend,
  chatStore,
  chooseModel,
  liveRun,
  newChat,
  pendingApproval,
  reopenSelected,
  respondApproval,
  selectSession,
  sendMessage,
  sessionDeleted,
  shownRun,
  showsRunMessages,
  useChatSnapshot,
  type SendRun,
} from "../../state/chatStore";
import { rowWindow } from "../../state/rowWindow";
import { readShown, SessionRows, withCreated, withoutSession } from "../../state/sessionRows";
import { outcomeText, type RunState, type ToolEntry } from "../../state/run";
import { TextPieces } from "../../lib/textPieces";
import { askConfirm } from "../ConfirmDialog";
import { ApprovalDialog } from "../approval/ApprovalDialog";
import { UsagePanel } from "../usage/UsagePanel";
import { ActionLog } from "./ActionLog";
import { MessageList } from "./MessageList";
import { ModelPicker } from "./ModelPicker";
import { StopRunButton } from "./StopRunButton";

export interface ChatViewProps {
  estopLatched: boolean;
  priceAsOf: string;
  // Shows the settings; the outcome banner's "Settings" leads there.
  onOpenSettings?: () => void;
}

const IMAGE_TYPES = "image/png,image/jpeg,image/webp,image/gif";

// A provider picked without a model id: said instead of sending, since the fallback chain would
// send the message to models the user did not pick.
export function missingModelText(model: ChainEntry): string {
  const label = providerLabel(model.provider);
  return `Type a model id for ${label}, or pick "Auto (fallback chain)" to let the fallback chain choose.`;
}

// A title is one line: its line breaks read as the blanks they stand for. What can deceive
// (bidi controls, invisible characters) stays marked.
export function titleLine(title: string): string {
  return title.replace(/\r\n|[\n\r]/g, " ");
}

// The panes a narrow window folds into the chat header.
type Pane = "sessions" | "usage";

function budgetText(statuses: BudgetStatus[]): string {
  const parts = statuses
    .filter((s) => s.level !== "ok")
    .map((s) => `${s.scope} ${formatUsd(s.spent_usd)} of ${formatUsd(s.hard_usd)}`);
  return "Budget warning: " + parts.join(", ");
}

// What the run could not store is gone once the session is read again: the user must know.
function notStoredText(lost: readonly { what: string; error: string }[]): string {
  const items = lost.map((l) => `${l.what} (${l.error})`).join("; ");
  return `Not saved: ${items}. It will be missing when this session is opened again.`;
}

function shownMessages(loaded: Message[], run: RunState, withRun: boolean): Message[] {
  if (!withRun) return loaded;
  const known = new Set(loaded.map((m) => m.id));
  return [...loaded, ...run.messages.filter((m) => !known.has(m.id))];
}

// Parts of the view that a streamed delta does not change are not drawn again for it.
const Usage = memo(UsagePanel);
const Picker = memo(ModelPicker);

// Only the sessions near the view are drawn (every row is one line high); the rest are stood in
// for by their height, so the list scrolls as if all were there.
const SessionList = memo(function SessionList({
  sessions,
  selectedSessionId,
  onDelete,
  onPicked,
  scroller,
}: {
  sessions: SessionSummary[];
  selectedSessionId: string | null;
  onDelete: (s: SessionSummary) => void;
  onPicked: () => void;
  scroller: RefObject<HTMLElement | null>;
}) {
  const list = useRef<HTMLUListElement>(null);
  const [geometry, setGeometry] = useState({ rowHeight: 0, viewTop: 0, viewHeight: 0 });
  const [probed, setProbed] = useState(false);
  useLayoutEffect(() => {
    const view = scroller.current;
    const ul = list.current;
    if (!view || !ul) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const row = ul.querySelector<HTMLElement>("li:not(.rows-left-out)");
      const rowHeight = row ? row.getBoundingClientRect().height : 0;
      const viewTop =
        view.getBoundingClientRect().top - ul.getBoundingClientRect().top - ul.clientTop;
      const viewHeight = view.clientHeight;
      if (row) setProbed(true);
      setGeometry((g) =>
        g.rowHeight === rowHeight && g.viewTop === viewTop && g.viewHeight === viewHeight
          ? g
          : { rowHeight, viewTop, viewHeight },
      );
    };
    const soon = () => {
      if (frame === 0) frame = requestAnimationFrame(measure);
    };
    measure();
    view.addEventListener("scroll", soon, { passive: true });
    const resized = typeof ResizeObserver === "function" ? new ResizeObserver(soon) : null;
    resized?.observe(view);
    return () => {
      view.removeEventListener("scroll", soon);
      resized?.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [scroller, sessions.length > 0]);
  // Before any row was measured, one row is drawn, measured before the frame is painted, and the
  // rows the view holds are drawn after it: the first screen is laid out once and holds only the
  // rows that fit, not a guessed screenful.
  const probing = !probed && !(geometry.rowHeight > 0);
  const { first, end } = probing
    ? { first: 0, end: Math.min(1, sessions.length) }
    : rowWindow({ count: sessions.length, ...geometry });
  const spacer = (rows: number, key: string) =>
    rows > 0 && geometry.rowHeight > 0 ? (
      <li
        key={key}
        className="rows-left-out"
        aria-hidden="true"
        style={{ height: `${rows * geometry.rowHeight}px` }}
      />
    ) : null;
  return (
    <ul ref={list}>
      {spacer(first, "before")}
      {sessions.slice(first, end).map((s) => (
        <li key={s.id} className={s.id === selectedSessionId ? "active" : undefined}>
          <button
            className="link"
            dir="auto"
            onClick={() => {
              onPicked();
              void selectSession(s.id);
            }}
          >
            {/* The button is the title's own block, of the title's direction: it isolates the
                title as a wrapper would, without a box more in every row to lay out. */}
            <Marked text={titleLine(String(s.title))} />
          </button>
          <button className="link small" aria-label="Delete session" onClick={() => onDelete(s)}>
            ✕
          </button>
        </li>
      ))}
      {spacer(sessions.length - end, "after")}
    </ul>
  );
});

const NO_TOOLS: ToolEntry[] = [];

// The message list of the session shown and those of sessions just left. Opening another session
// gives it a list of its own; the one left stays, hidden, while its rows go a slice a frame, so
// leaving a long session never holds the page while its rows are taken out at once.
function useSessionLists(sessionId: string | null, messages: Message[]) {
  const [lists, setLists] = useState({
    session: sessionId,
    key: 0,
    left: [] as { key: number; messages: Message[] }[],
  });
  // The messages of the last list drawn: when the session changes, the store has already let go
  // of them.
  const drawn = useRef(messages);
  useLayoutEffect(() => {
    drawn.current = messages;
  });
  if (lists.session !== sessionId) {
    const left = drawn.current.length > 0 ? [{ key: lists.key, messages: drawn.current }] : [];
    setLists({ session: sessionId, key: lists.key + 1, left: [...lists.left, ...left] });
  }
  const drop = (key: number) =>
    setLists((l) => ({ ...l, left: l.left.filter((list) => list.key !== key) }));
  return { key: lists.key, left: lists.left, drop };
}

// The outcome in words; a closing "in Settings." becomes a way there.
function OutcomeText({ text, onOpenSettings }: { text: string; onOpenSettings?: () => void }) {
  const tail = "Settings.";
  if (onOpenSettings === undefined || !text.endsWith(" in " + tail)) return <Visible text={text} />;
  return (
    <>
      <Visible text={text.slice(0, text.length - tail.length)} />
      <button type="button" className="link" onClick={onOpenSettings}>
        Settings
      </button>
      .
    </>
  );
}

// The pane opened over the chat in a narrow window, and the toggle that opened it. An opened pane
// takes the focus; Escape or a press beside it closes it and gives the focus back to its toggle.
function usePane(layoutRef: RefObject<HTMLDivElement | null>) {
  const [pane, setPane] = useState<Pane | null>(null);
  const paneOpener = useRef<HTMLElement | null>(null);
  const closePane = useMemo(() => () => setPane(null), []);
  useEffect(() => {
    if (pane === null) return;
    const root = layoutRef.current;
    const box = root?.querySelector<HTMLElement>(pane === "sessions" ? ":scope > .sessions" : ":scope > .usage-panel");
    (box?.querySelector<HTMLElement>("button") ?? box)?.focus();
    const back = () => {
      setPane(null);
      paneOpener.current?.focus();
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") back();
    };
    const onDown = (e: PointerEvent) => {
      const target = e.target as Node | null;
      if (box && target && !box.contains(target) && !paneOpener.current?.contains(target)) setPane(null);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onDown);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onDown);
    };
  }, [pane]);
  const togglePane = useMemo(
    () => (which: Pane) => (e: { currentTarget: HTMLElement }) => {
      paneOpener.current = e.currentTarget;
      setPane((p) => (p === which ? null : which));
    },
    [],
  );
  return { pane, closePane, togglePane };
}

// Once a request is answered (or the run ends), the focus the dialog held goes back to the
// composer, or while the stop is latched and the composer is off, to the stop's own button.
function useFocusAfterAnswer(
  pendingId: string | null,
  layoutRef: RefObject<HTMLDivElement | null>,
  composerRef: RefObject<HTMLTextAreaElement | null>,
) {
  const hadPending = useRef<string | null>(null);
  useEffect(() => {
    const had = hadPending.current;
    hadPending.current = pendingId;
    if (had === null || pendingId !== null) return;
    const active = document.activeElement;
    const lost = active === null || active === document.body || !active.isConnected;
    if (!lost && !layoutRef.current?.contains(active)) return;
    const target = composerRef.current;
    if (target && !target.disabled) target.focus();
    else document.querySelector<HTMLElement>(".topbar .estop")?.focus();
  }, [pendingId]);
}

// The sessions column's list, asked for again after a change, and the deletion of a session after
// the user confirmed it.
function useSessions() {
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const rows = useMemo(() => new SessionRows((update) => setSessions(update)), []);
  const refreshSessions = () => {
    const take = rows.read();
    return api.listSessions().then(take, () => {});
  };
  async function deleteSession(session: SessionSummary) {
    if (!(await askConfirm(`Delete "${visibleString(titleLine(String(session.title)))}"?`, "Delete"))) return;
    try {
      await api.deleteSession(session.id);
    } catch {
      return;
    }
    sessionDeleted(session.id);
    rows.edit((list) => withoutSession(list, session.id));
    await refreshSessions();
  }
  const deleteRef = useRef<(s: SessionSummary) => void>(() => {});
  deleteRef.current = (s) => void deleteSession(s);
  const onDelete = useMemo(() => (s: SessionSummary) => deleteRef.current(s), []);
  return { sessions, rows, refreshSessions, onDelete };
}

// The header, the banners and the composer show nothing of the streamed text: drawn only when
// what they show changes, a streamed frame draws the conversation alone (an input drawn again is
// also set again by the renderer, which the engine restyles).
const ChatHeader = memo(function ChatHeader({
  pane,
  togglePane,
  models,
  model,
  live,
}: {
  pane: Pane | null;
  togglePane: (which: Pane) => (e: { currentTarget: HTMLElement }) => void;
  models: PriceListEntry[];
  model: ChainEntry | null;
  live: RunState | null;
}) {
  return (
    <header className="chat-header">
      <button
        className="pane-toggle"
        aria-expanded={pane === "sessions"}
        aria-controls="chat-sessions"
        onClick={togglePane("sessions")}
      >
        ☰ Sessions
      </button>
      <Picker models={models} value={model} onChange={chooseModel} />
      {live?.running && (
        <span className="status">
          {`Step ${live.step} · ${live.model ?? "…"}`}
          {live.fallbackReason !== null && <span className="chip warn">fallback — {live.fallbackReason}</span>}
        </span>
      )}
      <StopRunButton runId={live?.runId ?? null} disabled={!live?.running} />
      <button
        className="pane-toggle"
        aria-label="Usage panel"
        aria-expanded={pane === "usage"}
        onClick={togglePane("usage")}
      >
        Usage
      </button>
    </header>
  );
}, (a, b) =>
  a.pane === b.pane &&
  a.togglePane === b.togglePane &&
  a.models === b.models &&
  a.model === b.model &&
  a.live?.running === b.live?.running &&
  a.live?.step === b.live?.step &&
  a.live?.model === b.live?.model &&
  a.live?.fallbackReason === b.live?.fallbackReason &&
  a.live?.runId === b.live?.runId);

const ChatBanners = memo(function ChatBanners({
  run,
  estopLatched,
  sendError,
  onOpenSettings,
}: {
  run: RunState;
  estopLatched: boolean;
  sendError: string | null;
  onOpenSettings?: () => void;
}) {
  const outcome = outcomeText(run.outcome, estopLatched);
  const lastError = run.errors.length > 0 ? run.errors[run.errors.length - 1] : null;
  return (
    <>
      {run.budgetWarning !== null && <div className="banner warn">{budgetText(run.budgetWarning)}</div>}
      {outcome !== null && (
        <div className={run.outcome?.kind === "e_stopped" ? "banner danger" : "banner info"}>
          <OutcomeText text={outcome} onOpenSettings={onOpenSettings} />
        </div>
      )}
      {sendError !== null && (
        <div className="banner danger">
          <Visible text={sendError} />
        </div>
      )}
      {run.notStored.length > 0 && (
        <div className="banner danger not-stored" role="alert">
          <Visible text={notStoredText(run.notStored)} />
        </div>
      )}
      {run.running && lastError !== null && (
        <div className="banner warn small">
          <Visible text={lastError} />
        </div>
      )}
    </>
  );
}, (a, b) =>
  a.estopLatched === b.estopLatched &&
  a.sendError === b.sendError &&
  a.onOpenSettings === b.onOpenSettings &&
  a.run.budgetWarning === b.run.budgetWarning &&
  a.run.outcome === b.run.outcome &&
  a.run.errors === b.run.errors &&
  a.run.notStored === b.run.notStored &&
  a.run.running === b.run.running);

// The images chosen for the next message: every chosen file is read, and those read are added in
// the order chosen; the chooser is reset so that the same file can be chosen again.
async function readAttachments(input: HTMLInputElement): Promise<ImageInput[]> {
  const files = Array.from(input.files ?? []);
  const read = await Promise.allSettled(files.map((f) => fileToBase64(f)));
  const added: ImageInput[] = [];
  read.forEach((r, i) => {
    if (r.status === "fulfilled") added.push({ mime: files[i].type, data_b64: r.value });
  });
  input.value = "";
  return added;
}

const Composer = memo(function Composer({
  text,
  setText,
  attachments,
  setAttachments,
  estopLatched,
  sendable,
  onSend,
  composerRef,
}: {
  text: string;
  setText: (text: string) => void;
  attachments: ImageInput[];
  setAttachments: (change: (list: ImageInput[]) => ImageInput[]) => void;
  estopLatched: boolean;
  sendable: boolean;
  onSend: () => void;
  composerRef: RefObject<HTMLTextAreaElement | null>;
}) {
  const fileInput = useRef<HTMLInputElement>(null);
  const attach = async (e: ChangeEvent<HTMLInputElement>) => {
    const added = await readAttachments(e.currentTarget);
    setAttachments((list) => [...list, ...added]);
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.ctrlKey && e.key === "Enter") {
      e.preventDefault();
      onSend();
    }
  };
  return (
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
        <button title="Attach image" aria-label="Attach image" onClick={() => fileInput.current?.click()}>
          📎
        </button>
        <input ref={fileInput} type="file" accept={IMAGE_TYPES} multiple hidden onChange={(e) => void attach(e)} />
        <textarea
          ref={composerRef}
          value={text}
          placeholder={estopLatched ? "Emergency stop is active — click Resume first." : "Ask Zov Zuvid… (Ctrl+Enter to send)"}
          disabled={estopLatched}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
        />
        <button className="primary" disabled={!sendable || estopLatched} onClick={onSend}>
          Send
        </button>
      </div>
    </footer>
  );
});

// The message list of the session shown and those of sessions just left, as one list of
// siblings: a list left keeps its place among them, and so its rows.
function ConversationLists({
  lists,
  messages,
  run,
  send,
}: {
  lists: ReturnType<typeof useSessionLists>;
  messages: Message[];
  run: RunState;
  send: SendRun | null;
}) {
  return (
    <>
      {[
        <MessageList
          key={lists.key}
          messages={messages}
          streamingText={run.streamingText}
          tools={run.tools}
          running={run.running}
          stream={send?.stream}
          streamedAs={send?.streamedAs}
        />,
        ...lists.left.map((l) => (
          <MessageList
            key={l.key}
            messages={l.messages}
            streamingText={TextPieces.empty}
            tools={NO_TOOLS}
            running={false}
            leaving
            onLeft={() => lists.drop(l.key)}
          />
        )),
      ]}
    </>
  );
}

// Sending (the button or Ctrl+Enter): nothing while a send or a run is under way, or for blank text
// without images; a provider picked without a model id is said instead of sent.
function useSend(composer: {
  text: string;
  setText: (text: string) => void;
  attachments: ImageInput[];
  setAttachments: (list: ImageInput[]) => void;
  model: ChainEntry | null;
  layoutRef: RefObject<HTMLDivElement | null>;
  rows: SessionRows;
  refreshSessions: () => Promise<void>;
}) {
  const [sendError, setSendError] = useState<string | null>(null);
  const send = () => {
    const { text, attachments, model } = composer;
    if (!canSend(chatStore.getSnapshot())) return;
    if (text.trim() === "" && attachments.length === 0) return;
    if (model !== null && model.model.trim() === "") {
      setSendError(missingModelText(model));
      composer.layoutRef.current?.querySelector<HTMLElement>(".model-picker input")?.focus();
      return;
    }
    // Set again to what it is, the error could still draw the view now, in the frame that holds
    // back a new chat's first call.
    if (sendError !== null) setSendError(null);
    void sendMessage(
      { text, images: attachments, model },
      {
        taken: () => {
          composer.setText("");
          composer.setAttachments([]);
        },
        created: (session) => composer.rows.edit((list) => withCreated(list, session)),
        sessionsChanged: composer.refreshSessions,
        failed: setSendError,
      },
    );
  };
  // One function for the view's life, calling the latest: the composer is drawn only when what
  // it shows changes.
  const latest = useRef(send);
  latest.current = send;
  const stableSend = useMemo(() => () => latest.current(), []);
  return { send: stableSend, sendError };
}

export function ChatView(props: ChatViewProps) {
  const { estopLatched, priceAsOf, onOpenSettings } = props;
  const snapshot = useChatSnapshot();
  const { selectedSessionId, loadedMessages, usage, chosenModel: model } = snapshot;
  const run = shownRun(snapshot);
  const pending = pendingApproval(snapshot);
  const [models, setModels] = useState<PriceListEntry[]>([]);
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<ImageInput[]>([]);
  const sessionsView = useRef<HTMLElement>(null);
  const composerRef = useRef<HTMLTextAreaElement>(null);
  const layoutRef = useRef<HTMLDivElement>(null);
  const { pane, closePane, togglePane } = usePane(layoutRef);
  const { sessions, rows, refreshSessions, onDelete } = useSessions();
  const { send, sendError } = useSend({ text, setText, attachments, setAttachments, model, layoutRef, rows, refreshSessions });
  // Asked for as the view is put in rather than after its first paint, so the first screen of
  // sessions comes a frame or two sooner.
  useLayoutEffect(() => {
    readShown(rows, api.listSessions).catch(() => {});
    api.listModels().then(setModels, () => {});
    void reopenSelected();
  }, []);
  const shownSend = snapshot.send !== null && snapshot.send.sessionId === selectedSessionId ? snapshot.send : null;
  const withRun = showsRunMessages(snapshot);
  const messages = useMemo(() => shownMessages(loadedMessages, run, withRun), [loadedMessages, withRun, run.messages]);
  const lists = useSessionLists(selectedSessionId, messages);
  useFocusAfterAnswer(pending?.id ?? null, layoutRef, composerRef);

  return (
    <div ref={layoutRef} className={pane === null ? "chat-layout" : `chat-layout show-${pane}`}>
      <nav className="sessions" id="chat-sessions" aria-label="Sessions" ref={sessionsView}>
        <button
          className="primary"
          onClick={() => {
            closePane();
            newChat();
          }}
        >
          + New chat
        </button>
        <SessionList sessions={sessions} selectedSessionId={selectedSessionId} onDelete={onDelete} onPicked={closePane} scroller={sessionsView} />
      </nav>
      <section className="chat">
        <ChatHeader pane={pane} togglePane={togglePane} models={models} model={model} live={liveRun(snapshot)} />
        <ChatBanners run={run} estopLatched={estopLatched} sendError={sendError} onOpenSettings={onOpenSettings} />
        <ConversationLists lists={lists} messages={messages} run={run} send={shownSend} />
        <ActionLog run={run} estopLatched={estopLatched} />
        <Composer
          text={text}
          setText={setText}
          attachments={attachments}
          setAttachments={setAttachments}
          estopLatched={estopLatched}
          sendable={canSend(snapshot)}
          onSend={send}
          composerRef={composerRef}
        />
      </section>
      <Usage summary={usage} priceAsOf={priceAsOf} />
      {pending && <ApprovalDialog key={pending.id} request={pending} onRespond={respondApproval} />}
    </div>
  );
}
