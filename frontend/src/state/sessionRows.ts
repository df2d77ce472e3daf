// The sessions column's list as the page keeps it between reads of the store. A view just shown
// reads one screen's worth first, so a long list shows at once, and the whole list after it when
// that screen came full. What the page itself has just done (a session created, one deleted)
// shows at once, before the next read; a read asked for before such a change answers without
// it, so the change is made again on that answer, and a read asked for after it holds it already.
import type { SessionSummary } from "../lib/types";

// Rows of the first read: more than a tall window shows.
export const FIRST_SESSIONS = 100;

type Edit = (list: SessionSummary[]) => SessionSummary[];

// A new session heads the list: nothing was updated after it.
export function withCreated(list: SessionSummary[], session: SessionSummary): SessionSummary[] {
  return [session, ...list.filter((s) => s.id !== session.id)];
}

export function withoutSession(list: SessionSummary[], id: string): SessionSummary[] {
  return list.filter((s) => s.id !== id);
}

export class SessionRows {
  private edits: { at: number; edit: Edit }[] = [];
  private clock = 0;

  // `show` is handed each change of the list, as a function of the list shown.
  constructor(private readonly show: (update: Edit) => void) {}

  // A read of the store is asked for now; the function returned takes its answer.
  read(): (answer: SessionSummary[]) => void {
    const at = this.clock;
    return (answer) => {
      // Changes made before the read was asked for are in its answer, and in every later one.
      const later = this.edits.filter((e) => e.at >= at);
      this.edits = later;
      this.show(() => later.reduce((list, e) => e.edit(list), answer));
    };
  }

  // A change the page made, shown now.
  edit(edit: Edit): void {
    this.edits.push({ at: this.clock++, edit });
    this.show(edit);
  }
}

// Reads the list for a view just shown: the first screen, then, when it came full, the whole
// list. `list` is the store's listing, of at most `limit` rows when one is given.
export async function readShown(
  rows: SessionRows,
  list: (limit?: number) => Promise<SessionSummary[]>,
): Promise<void> {
  const takeFirst = rows.read();
  const first = await list(FIRST_SESSIONS);
  takeFirst(first);
  if (first.length < FIRST_SESSIONS) return;
  const takeAll = rows.read();
  takeAll(await list());
}
