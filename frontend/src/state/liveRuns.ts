// A page loaded while a run goes (a reload, or the engine loading the page again after its web
// process ended) takes that run up again: its session shown, its record restored from what the
// native side keeps of it (step, pause, streamed text, pending approval), and its further events,
// so that it can be answered or stopped and no second run starts beside it.
import { api } from "../lib/api";
import type { ZuvidEvent } from "../lib/types";
import { chatStore, reopenSelected, selectSession } from "./chatStore";
import { reduceRunEvent, restoredRunState } from "./run";

// Ids of restored runs and of their streams count down from -1, apart from those of the page's
// own sends (1 up).
let nextRestoredId = -1;
let nextStream = -1;

export async function restoreLiveRuns(): Promise<void> {
  let runs: { run_id: string; session_id: string }[];
  try {
    runs = await api.liveRuns();
  } catch {
    return;
  }
  // A page starts one run at a time; the first one going is the one it had.
  const first = Array.isArray(runs) ? runs[0] : undefined;
  if (first === undefined) return;
  const id = nextRestoredId--;
  // Events can arrive before the attach's answer, which carries the record they follow.
  let early: ZuvidEvent[] | null = [];
  const apply = (event: ZuvidEvent) => {
    if (early !== null) {
      early.push(event);
      return;
    }
    const s = chatStore.getSnapshot().send;
    if (s === null || s.id !== id) return;
    const run = reduceRunEvent(s.run, event);
    if (run === s.run) return;
    const live = event.type === "run_finished" ? false : s.live;
    let { stream, streamedAs } = s;
    // As for the page's own sends: only deltas extend the streamed text, anything else that
    // changes it starts a new stream, and a finished answer keeps the stream it was drawn from.
    if (run.streamingText !== s.run.streamingText && event.type !== "text_delta") {
      if (event.type === "message_done" && event.message.role === "assistant") {
        streamedAs = { ...streamedAs, [event.message.id]: stream };
      }
      stream = nextStream--;
    }
    chatStore.update({ send: { ...s, run, live, stream, streamedAs } });
    if (event.type === "run_finished" && chatStore.getSnapshot().selectedSessionId === s.sessionId) {
      void reopenSelected().then(() => {
        const now = chatStore.getSnapshot().send;
        if (now !== null && now.id === id) chatStore.update({ send: { ...now, reloaded: true } });
      });
    }
  };
  let snapshot;
  try {
    snapshot = await api.attachRun(first.run_id, apply);
  } catch {
    early = null;
    return;
  }
  // Ended meanwhile, or the page began a send of its own first: nothing to take up, and later
  // events of the run find no record of theirs.
  if (!snapshot || (chatStore.getSnapshot().send?.live ?? false)) {
    early = null;
    return;
  }
  chatStore.update({
    send: {
      id,
      sessionId: snapshot.session_id,
      run: restoredRunState(snapshot),
      live: true,
      answering: null,
      answered: null,
      stream: nextStream--,
      streamedAs: {},
      reloaded: false,
    },
  });
  const waiting = early;
  early = null;
  for (const event of waiting) apply(event);
  await selectSession(snapshot.session_id);
}
