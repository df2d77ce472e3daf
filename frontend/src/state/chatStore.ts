// What the chat view shows that must outlive the view itself, and the one rule for runs on the
// page: a run belongs to the send that started it and to that send's session. Its events change
// only its own record; the record is drawn only with its own session, while its pending approval
// and its Stop stay reachable from anywhere on the page until the run ends. The Chat tab's view
// is rebuilt on every visit, while a run lives on; both meet here.
import { useSyncExternalStore } from "react";
import { api } from "../lib/api";
import { onNextFrame, onStreamFrame } from "../lib/frame";
import type {
  ApprovalRequest,
  ApprovalResponse,
  ChainEntry,
  ImageInput,
  Message,
  SessionSummary,
  UsageSummary,
  ZuvidEvent,
} from "../lib/types";
import { cutUtf16, initialRunState, reduceRunEvent, type RunState } from "./run";

// The newest send of the page and its run.
export interface SendRun {
  id: number;
  sessionId: string;
  run: RunState;
  // From the start of the send until run_finished, or until send_message failed.
  live: boolean;
  // The approval whose answer is on its way, and the one whose answer has arrived: each request
  // takes one answer.
  answering: string | null;
  answered: string | null;
  // Names the text streaming now: it changes whenever the streamed text is emptied or replaced,
  // so while it stays, each streamed text extends the one before.
  stream: number;
  // The stream each finished assistant message was drawn from, by message id: its row takes the
  // streamed rendering over instead of parsing the message again.
  streamedAs: Readonly<Record<string, number>>;
  // The session was read again after run_finished: its stored messages now stand for the run's.
  reloaded: boolean;
}

export interface ChatSnapshot {
  selectedSessionId: string | null;
  loadedMessages: Message[];
  usage: UsageSummary | null;
  send: SendRun | null;
  // A Send under way before its run record exists (the session is being created).
  sending: boolean;
  // The model picker's choice for the next send (null: the fallback chain). It is the user's until
  // they change it, whatever views they visit in between.
  chosenModel: ChainEntry | null;
}

export interface ChatStore {
  subscribe(listener: () => void): () => void;
  getSnapshot(): ChatSnapshot;
  update(change: Partial<ChatSnapshot>): void;
  // Changes the snapshot at once but tells the listeners only with the next frame (or the
  // `frames`-th from now, or the next update), so a burst of changes is drawn once.
  updateForFrame(change: Partial<ChatSnapshot>, frames?: number): void;
  reset(): void;
}

function initialSnapshot(): ChatSnapshot {
  return {
    selectedSessionId: null,
    loadedMessages: [],
    usage: null,
    send: null,
    sending: false,
    chosenModel: null,
  };
}

// Bumped by a reset: what waited on the store it replaced is dropped.
let storeEpoch = 0;

function createChatStore(): ChatStore {
  let snapshot = initialSnapshot();
  const listeners = new Set<() => void>();
  // Frames still to come before the listeners are told of the changes made meanwhile (0: none).
  let framesLeft = 0;
  const emit = () => {
    framesLeft = 0;
    listeners.forEach((l) => l());
  };
  const tick = () => {
    if (framesLeft === 0) return;
    if (--framesLeft === 0) emit();
    else onNextFrame(tick);
  };
  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    getSnapshot: () => snapshot,
    update(change) {
      snapshot = { ...snapshot, ...change };
      emit();
    },
    updateForFrame(change, frames = 1) {
      snapshot = { ...snapshot, ...change };
      const due = Math.max(1, frames);
      // A change asked for sooner than the one waiting brings the draw forward.
      if (framesLeft !== 0) {
        framesLeft = Math.min(framesLeft, due);
        return;
      }
      framesLeft = due;
      onNextFrame(tick);
    },
    reset() {
      storeEpoch++;
      snapshot = initialSnapshot();
      emit();
    },
  };
}

// The one store of the page, alive as long as the page.
export const chatStore = createChatStore();

export function useChatSnapshot(store: ChatStore = chatStore): ChatSnapshot {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

// ---- What the view reads -------------------------------------------------------------------

const NO_RUN: RunState = initialRunState();

// The run record drawn in the conversation: that of the newest send when it belongs to the shown
// session, else an empty one.
export function shownRun(s: ChatSnapshot): RunState {
  return s.send !== null && s.send.sessionId === s.selectedSessionId ? s.send.run : NO_RUN;
}

// The record of the run that is going, whatever session is shown.
export function liveRun(s: ChatSnapshot): RunState | null {
  return s.send !== null && s.send.live ? s.send.run : null;
}

// The request the dialog shows: the live run's, until its answer has arrived.
export function pendingApproval(s: ChatSnapshot): ApprovalRequest | null {
  const pending = s.send?.run.pendingApproval ?? null;
  return pending !== null && s.send?.answered !== pending.id ? pending : null;
}

// The run's finished messages are shown after the loaded ones while the run goes on, and after it
// until the stored copies have been read, so a finished answer never leaves the screen (and its
// drawing is kept) between the run's end and the reload.
export function showsRunMessages(s: ChatSnapshot): boolean {
  const send = s.send;
  if (send === null || send.sessionId !== s.selectedSessionId) return false;
  return send.run.running || !send.reloaded;
}

// One run at a time: a second run would start while the first one's record is still needed.
export function canSend(s: ChatSnapshot): boolean {
  return !s.sending && !(s.send?.live ?? false);
}

// ---- Sessions --------------------------------------------------------------------------------

const snap = () => chatStore.getSnapshot();
const isSelected = (sessionId: string) => snap().selectedSessionId === sessionId;

// A question asked again while an earlier one may still be on its way can be answered out of
// order: each asking takes a ticket, and a reply is shown only if no newer one was shown before.
function newestReplies(): () => () => boolean {
  let asked = 0;
  let shown = 0;
  return () => {
    const ticket = ++asked;
    return () => {
      if (ticket < shown) return false;
      shown = ticket;
      return true;
    };
  };
}

// Replies that arrive after the user moved to another session are dropped: they belong to a
// session that is no longer shown. Reads may be answered out of order (one on a return to the tab
// during a run, the run's reread at its end): one older than the read shown is dropped too.
const loadTicket = newestReplies();

// A session opened is read from its end: its newest messages first, drawn at once, then the
// messages before them a piece at a time, each put in above those read, so opening a long session
// shows its end as soon as opening a short one does, and no piece holds the page for long.
export const FIRST_MESSAGES = 60;
export const MESSAGE_PIECE = 1000;

function loadMessages(sessionId: string, newestFirst = false): Promise<boolean> {
  const newest = loadTicket();
  const sendsBefore = nextSendId;
  const limit = newestFirst ? FIRST_MESSAGES : undefined;
  return api.loadSession(sessionId, limit).then(
    (messages) => {
      if (!isSelected(sessionId) || !newest()) return false;
      chatStore.update({ loadedMessages: keepingLocal(sessionId, messages, sendsBefore) });
      if (limit !== undefined && messages.length >= limit) return loadEarlier(sessionId, newest);
      return true;
    },
    () => false,
  );
}

// The messages before the first one shown, a piece at a time, while the read is the newest and
// nothing else changed the start of the list.
async function loadEarlier(sessionId: string, newest: () => boolean): Promise<boolean> {
  for (;;) {
    const first = snap().loadedMessages[0]?.id;
    if (first === undefined) return true;
    let piece: Message[];
    try {
      piece = await api.loadSession(sessionId, MESSAGE_PIECE, first);
    } catch {
      return false;
    }
    const shown = snap().loadedMessages;
    if (!isSelected(sessionId) || !newest() || shown[0]?.id !== first) return false;
    // A piece that holds the message it was to come before is no piece of what came before.
    if (piece.some((m) => m.id === first)) return false;
    if (piece.length > 0) chatStore.update({ loadedMessages: [...piece, ...shown] });
    if (piece.length < MESSAGE_PIECE) return true;
  }
}

// A session read before a send into it began cannot hold the send's message: the message shown
// for it stays, after the ones read.
function keepingLocal(sessionId: string, messages: Message[], sendsBefore: number): Message[] {
  const s = snap().send;
  if (s === null || s.id < sendsBefore || s.sessionId !== sessionId) return messages;
  const local = snap().loadedMessages.find((m) => m.id === localId(s.id));
  return local === undefined ? messages : [...messages, local];
}

const localId = (sendId: number) => `local-${sendId}`;

// The cost is asked for again while an earlier question may still be on its way (a new chat's
// first figures beside its run's usage): a reply older than the one shown is dropped.
const usageTicket = newestReplies();

// How many times the cost has been asked for.
let usageAsked = 0;

function refreshUsage(sessionId: string, run: RunState) {
  usageAsked++;
  const newest = usageTicket();
  api.usageSummary(sessionId, run.runId, run.lastMessageId).then(
    (usage) => {
      if (!isSelected(sessionId) || !newest()) return;
      chatStore.update({ usage });
    },
    () => {},
  );
}

function openSession(sessionId: string, run: RunState = initialRunState()): Promise<void> {
  const loading = loadMessages(sessionId, true);
  refreshUsage(sessionId, run);
  return loading.then(() => {});
}

// The view was shown again: the selected session is read afresh, its cost with that of the run
// it shows.
export function reopenSelected(): Promise<void> {
  const selected = snap().selectedSessionId;
  return selected === null ? Promise.resolve() : openSession(selected, shownRun(snap()));
}

// Keys or settings changed: a finished run's "no usable model" spoke of the old ones.
export function settingsChanged() {
  const send = snap().send;
  if (send === null || send.live || send.run.outcome?.kind !== "no_model") return;
  chatStore.update({ send: { ...send, run: { ...send.run, outcome: null } } });
}

export function selectSession(sessionId: string): Promise<void> {
  if (isSelected(sessionId)) return Promise.resolve();
  // The messages and cost of the session left are never shown under the one chosen, not even
  // until its own have been read.
  chatStore.update({ selectedSessionId: sessionId, loadedMessages: [], usage: null });
  return openSession(sessionId);
}

export function sessionDeleted(sessionId: string) {
  if (isSelected(sessionId)) chatStore.update({ selectedSessionId: null });
}

// "+ New chat" empties the view; a run that is still going keeps its record, so its approval
// and its Stop stay within reach.
export function newChat() {
  const send = snap().send;
  chatStore.update({
    selectedSessionId: null,
    loadedMessages: [],
    usage: null,
    send: send !== null && send.live ? send : null,
  });
}

export function chooseModel(model: ChainEntry | null) {
  chatStore.update({ chosenModel: model });
}

// ---- Runs --------------------------------------------------------------------------------------

let nextSendId = 1;

function patchSend(id: number, change: (s: SendRun) => SendRun) {
  const s = snap().send;
  if (s !== null && s.id === id) chatStore.update({ send: change(s) });
}

let nextStream = 1;

// Deltas come by the thousand and are drawn once a frame: their text is gathered here and goes
// into the run's record as one delta, before the next other event of the run or with the frame.
let pendingText = "";
let pendingFor = -1;
let pendingFrame = false;

// Text drawn in one go past which the next is drawn in the next frame: behind a burst, each draw
// takes in less when they come often. A steadier stream is drawn at most every STREAM_DRAW_MS.
// A few kilobytes, not one: a draw costs the engine milliseconds whatever it takes in, and a fast
// model's stream that hurried every frame kept the page's thread busy with draws alone.
const HURRY_CHARS = 4096;
let lastFlushChars = 0;
let pendingHurries = false;
let cancelPendingFrame = () => {};

// In the stream's own frame the text is drawn in that frame; before another event of the run, it
// is drawn with that event's change.
function flushDeltas(inFrame: boolean) {
  if (pendingText === "") return;
  const text = pendingText;
  lastFlushChars = text.length;
  pendingText = "";
  const s = snap().send;
  if (s === null || s.id !== pendingFor) return;
  const run = reduceRunEvent(s.run, { type: "text_delta", text });
  if (inFrame) chatStore.update({ send: { ...s, run } });
  else chatStore.updateForFrame({ send: { ...s, run } });
}

function applyEvent(id: number, event: ZuvidEvent) {
  if (event.type === "text_delta") {
    if (pendingFor !== id) flushDeltas(false);
    pendingFor = id;
    pendingText += event.text;
    const hurry = lastFlushChars >= HURRY_CHARS || pendingText.length >= HURRY_CHARS;
    // A draw waiting out the pace is brought forward once enough text waits for it.
    if (pendingFrame && hurry && !pendingHurries) {
      cancelPendingFrame();
      pendingFrame = false;
    }
    if (!pendingFrame) {
      pendingFrame = true;
      pendingHurries = hurry;
      cancelPendingFrame = onStreamFrame(() => {
        pendingFrame = false;
        flushDeltas(true);
      }, hurry);
    }
    return;
  }
  flushDeltas(false);
  const s = snap().send;
  if (s === null || s.id !== id) return;
  const run = reduceRunEvent(s.run, event);
  if (run === s.run) return;
  const live = event.type === "run_finished" ? false : s.live;
  let { stream, streamedAs } = s;
  // Only deltas append to the streamed text; anything else that changes it starts a new stream.
  if (run.streamingText !== s.run.streamingText) {
    if (event.type === "message_done" && event.message.role === "assistant" && s.run.streamingText.length > 0) {
      streamedAs = { ...streamedAs, [event.message.id]: stream };
    }
    stream = nextStream++;
  }
  chatStore.update({ send: { ...s, run, live, stream, streamedAs } });
  if (event.type === "usage" || event.type === "run_finished") refreshUsage(s.sessionId, run);
  if (event.type === "run_finished") {
    void loadMessages(s.sessionId).then((ok) => {
      if (ok) patchSend(id, (x) => ({ ...x, reloaded: true }));
    });
  }
}

// Whether the run holds any of the model's answer: text, a finished message or a call.
const hasAnswer = (run: RunState) =>
  run.streamingText.length > 0 || run.messages.length > 0 || run.tools.length > 0;

// Calls `then` with the frame after the one that drew the first of the send's answer, or with the
// first frame after one in which nothing changed and no text waited to be drawn, or once the send
// is no longer the live one. It starts as the send is answered, and that frame counts as a change.
function afterFirstAnswerDrawn(id: number, then: () => void) {
  const epoch = storeEpoch;
  let changed = true;
  let answerDrawn = false;
  const stop = chatStore.subscribe(() => {
    changed = true;
  });
  const look = () => {
    if (epoch !== storeEpoch) {
      stop();
      return;
    }
    const s = snap().send;
    const waiting = pendingText !== "" && pendingFor === id;
    if (s === null || s.id !== id || !s.live || answerDrawn || (!changed && !waiting)) {
      stop();
      then();
      return;
    }
    // What the store holds now is drawn with this frame.
    answerDrawn = hasAnswer(s.run);
    changed = false;
    onNextFrame(look);
  };
  onNextFrame(look);
}

export interface SendInput {
  text: string;
  images: ImageInput[];
  model: ChainEntry | null;
}

// What the view does at the send's turning points: the composer is emptied once the message is
// taken, a new session is shown in the sessions column and the column refreshed afterwards, a
// failure shown.
export interface SendHooks {
  taken(): void;
  // As the session is created, so the view draws its entry with the session chosen.
  created?(session: SessionSummary): void;
  sessionsChanged(): Promise<void>;
  failed(error: string): void;
}

const TITLE_MAX = 60;

// A send taken: its record, and its message shown with the session.
function startSend(sessionId: string, text: string, created: boolean): SendRun {
  const id = nextSendId++;
  const local: Message = {
    id: localId(id),
    role: "user",
    parts: [{ type: "text", text }],
  };
  const send: SendRun = {
    id,
    sessionId,
    run: initialRunState(),
    live: true,
    answering: null,
    answered: null,
    stream: nextStream++,
    streamedAs: {},
    reloaded: false,
  };
  // A session created just now holds nothing to read: it is shown at once with the message
  // alone, as the session chosen (whatever was chosen while it was being created), and is first
  // read at the run's end, so no read of it can race the run's drawing. It is drawn with the
  // next frame: the bridge posts the send once the session's call is through, and a draw made
  // at once would hold that back.
  if (created) {
    chatStore.updateForFrame({
      selectedSessionId: sessionId,
      loadedMessages: [local],
      usage: null,
      sending: false,
      send,
    });
  } else {
    const loaded = snap().loadedMessages;
    const loadedMessages = isSelected(sessionId) ? [...loaded, local] : loaded;
    chatStore.update({ loadedMessages, sending: false, send });
  }
  return send;
}

export async function sendMessage(input: SendInput, hooks: SendHooks): Promise<void> {
  if (!canSend(snap())) return;
  // Drawn only if the send is still under way by the frame after next: a new chat's session is
  // created first, and a frame drawn while that call is out holds its answer back by about a
  // frame (the engine draws before it answers). The guards read the snapshot, changed at once.
  chatStore.updateForFrame({ sending: true }, 2);
  try {
    let sessionId = snap().selectedSessionId;
    const created = sessionId === null;
    if (sessionId === null) {
      try {
        const session = await api.createSession(cutUtf16(input.text, TITLE_MAX));
        sessionId = session.id;
        // In this task, so the entry joins the render that empties the composer and shows the
        // session as the one chosen: put off to the next frame, it took a render of its own a
        // task after that frame, and the column showed the new session a frame or two late.
        hooks.created?.(session);
      } catch (e) {
        hooks.failed(String(e));
        return;
      }
    }
    hooks.taken();
    const send = startSend(sessionId, input.text, created);
    const id = send.id;
    // A model id of blanks leaves the choice to the fallback chain; a real one goes as chosen.
    const model = input.model && input.model.model.trim() !== "" ? input.model : null;
    const usageAsks = usageAsked;
    let sent = false;
    try {
      await api.sendMessage(sessionId, input.text, input.images, model, (e) => applyEvent(id, e));
      sent = true;
    } catch (e) {
      patchSend(id, (s) => ({ ...s, live: false }));
      hooks.failed(String(e));
    }
    // The new session's cost and the sessions column are asked for once the native side has
    // started the run (or refused it), and then only once the run's first answer is drawn or the
    // page has nothing new to draw: the native side answers them on the thread that writes the
    // run's events, and their replies are drawn, while the first delta is on its way. A cost the
    // run has asked for meanwhile holds the session's figures too.
    if (created) {
      const createdId = sessionId;
      const refresh = () => {
        if (usageAsked === usageAsks) refreshUsage(createdId, send.run);
        void hooks.sessionsChanged().catch(() => {});
      };
      if (sent) afterFirstAnswerDrawn(id, refresh);
      else refresh();
    }
  } finally {
    if (snap().sending) chatStore.update({ sending: false });
  }
}

// Sends the user's answer to the pending request. A request takes one answer: further answers
// (a held key's repeats, a second click) are dropped while one is on its way or after it
// arrived; only a failed answer lets the user answer again.
export function respondApproval(answer: ApprovalResponse) {
  const s = snap().send;
  const request = s?.run.pendingApproval ?? null;
  if (s === null || request === null) return;
  if (s.answering === request.id || s.answered === request.id) return;
  patchSend(s.id, (x) => ({ ...x, answering: request.id }));
  api.respondApproval(request.id, answer).then(
    () => patchSend(s.id, (x) => ({ ...x, answering: null, answered: request.id })),
    () => patchSend(s.id, (x) => ({ ...x, answering: x.answering === request.id ? null : x.answering })),
  );
}
