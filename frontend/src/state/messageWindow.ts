// Which rows of a long list of rows of differing heights the page draws: the rows near the view,
// so that a session of ten thousand messages costs what a screen of it costs. Rows drawn are
// measured; the others stand as an estimate from their content, scaled by what the rows measured
// so far turned out to be against their estimates. The rows left out are stood in for by their
// height, so the list scrolls as if every row were there.
//
// Heights here are pitches: a row's height and the gap after it, so that rows stand one under the
// other at the sums of the pitches before them.

export interface Span {
  // Rows [first, end).
  first: number;
  end: number;
}

export const NO_ROWS: Span = { first: 0, end: 0 };

// Rows within this many views' heights of the view are drawn, so that a scroll of less than a view
// shows drawn rows at once...
export const DRAW_REACH_VIEWS = 1;
// ...and rows farther than this are let go (farther than the drawing reach, so that a reader
// scrolling back and forth a little does not draw the same rows again and again).
export const KEEP_REACH_VIEWS = 3;

// The scale of the estimates stays within these: a few odd rows measured first must not make every
// row left out many times too tall or too short.
const MIN_SCALE = 0.2;
const MAX_SCALE = 5;

export class RowHeights {
  private keys: readonly string[] = [];
  private estimates: readonly number[] = [];
  private readonly measured = new Map<string, number>();
  // Sums over the rows measured that are in the list: their pitch and their estimate.
  private measuredPx = 0;
  private measuredEstimate = 0;
  // Where each row starts, and where the last ends (rebuilt when a height changed).
  private tops = new Float64Array(1);
  private dirty = true;

  get count(): number {
    return this.keys.length;
  }

  // The rows in order by their keys, with an estimate of each one's pitch. A row measured before
  // keeps its measure while its key stays, wherever it stands now.
  setRows(keys: readonly string[], estimates: readonly number[]) {
    this.keys = keys;
    this.estimates = estimates;
    this.measuredPx = 0;
    this.measuredEstimate = 0;
    const present = new Set<string>();
    keys.forEach((k, i) => {
      present.add(k);
      const px = this.measured.get(k);
      if (px === undefined) return;
      this.measuredPx += px;
      this.measuredEstimate += estimates[i];
    });
    // Measures of rows no longer in the list go with them.
    for (const k of this.measured.keys()) if (!present.has(k)) this.measured.delete(k);
    this.dirty = true;
  }

  // A drawn row's pitch as measured; true when it changed.
  measure(i: number, px: number): boolean {
    const key = this.keys[i];
    if (key === undefined || !(px >= 0)) return false;
    const was = this.measured.get(key);
    if (was !== undefined && Math.abs(was - px) < 0.5) return false;
    if (was === undefined) this.measuredEstimate += this.estimates[i];
    this.measuredPx += px - (was ?? 0);
    this.measured.set(key, px);
    this.dirty = true;
    return true;
  }

  isMeasured(i: number): boolean {
    const key = this.keys[i];
    return key !== undefined && this.measured.has(key);
  }

  // What the estimates are multiplied by.
  scale(): number {
    if (this.measuredEstimate <= 0) return 1;
    return Math.min(MAX_SCALE, Math.max(MIN_SCALE, this.measuredPx / this.measuredEstimate));
  }

  pitch(i: number): number {
    return this.measured.get(this.keys[i]) ?? this.estimates[i] * this.scale();
  }

  private build() {
    if (!this.dirty) return;
    const n = this.keys.length;
    if (this.tops.length < n + 1) this.tops = new Float64Array(Math.max(n + 1, this.tops.length * 2));
    const scale = this.scale();
    let y = 0;
    for (let i = 0; i < n; i++) {
      this.tops[i] = y;
      y += this.measured.get(this.keys[i]) ?? this.estimates[i] * scale;
    }
    this.tops[n] = y;
    this.dirty = false;
  }

  // Where row `i` starts (`count` for where the last ends).
  top(i: number): number {
    this.build();
    return this.tops[Math.max(0, Math.min(this.keys.length, i))];
  }

  total(): number {
    return this.top(this.keys.length);
  }

  // The row that holds `y` (the first or the last beyond the ends); 0 for no rows.
  indexAt(y: number): number {
    this.build();
    const n = this.keys.length;
    if (n === 0) return 0;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.tops[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // The rows that reach into [from, to).
  rowsIn(from: number, to: number): Span {
    const n = this.keys.length;
    if (n === 0 || to <= from || to <= 0 || from >= this.total()) return NO_ROWS;
    const first = this.indexAt(from);
    let end = this.indexAt(to) + 1;
    if (end > first + 1 && this.top(end - 1) >= to) end--;
    return { first, end: Math.min(n, end) };
  }
}

export interface View {
  // How far the view has scrolled past the first row's top, and how tall it is (0: no layout).
  top: number;
  height: number;
}

export interface Wanted {
  // The rows in view, those to draw, and those that may stay drawn.
  view: Span;
  draw: Span;
  keep: Span;
}

// A page without layout has a view of no height: no row is in view, and every row is near it.
export function wantedRows(h: RowHeights, view: View): Wanted {
  const all = { first: 0, end: h.count };
  if (!(view.height > 0)) return { view: NO_ROWS, draw: all, keep: all };
  const reach = (views: number) => h.rowsIn(view.top - views * view.height, view.top + (views + 1) * view.height);
  return { view: reach(0), draw: reach(DRAW_REACH_VIEWS), keep: reach(KEEP_REACH_VIEWS) };
}

// The view of a reader at the end of the list.
export function viewAtEnd(h: RowHeights, height: number): View {
  return { top: Math.max(0, h.total() - height), height };
}

const isEmpty = (s: Span) => s.end <= s.first;
const covers = (s: Span, t: Span) => isEmpty(t) || (s.first <= t.first && s.end >= t.end);

function clip(s: Span, to: Span): Span {
  const first = Math.max(s.first, to.first);
  const end = Math.min(s.end, to.end);
  return end > first ? { first, end } : NO_ROWS;
}

export interface Step {
  drawn: Span;
  // The rows in view are all drawn.
  viewDrawn: boolean;
  // Nothing more to draw.
  done: boolean;
}

// The rows drawn after one more step: those drawn beyond the keeping reach are let go at once, and
// at most `slice` rows are added, the rows in view first, nearest the view first, below and above
// in turn. Drawn rows stay one run: when those drawn are nowhere near the view (the reader jumped),
// drawing starts over from the view, from its end while the reader follows the newest message.
export function nextDrawn(drawn: Span, wanted: Wanted, slice: number, fromEnd: boolean): Step {
  let d = clip(drawn, wanted.keep);
  let left = Math.max(1, Math.floor(slice));
  const goals = [wanted.view, wanted.draw].filter((g) => !isEmpty(g));
  if (goals.length > 0 && (isEmpty(d) || d.end < goals[goals.length - 1].first || d.first > goals[goals.length - 1].end)) {
    const seedFrom = isEmpty(wanted.view) ? wanted.draw : wanted.view;
    const at = fromEnd ? seedFrom.end - 1 : seedFrom.first;
    d = { first: at, end: at + 1 };
    left--;
  }
  for (const goal of goals) {
    while (left > 0 && !covers(d, goal)) {
      if (d.end < goal.end) {
        d = { first: d.first, end: d.end + 1 };
        left--;
      }
      if (left > 0 && d.first > goal.first) {
        d = { first: d.first - 1, end: d.end };
        left--;
      }
    }
  }
  return { drawn: d, viewDrawn: covers(d, wanted.view), done: goals.every((g) => covers(d, g)) };
}

// ---- The reader's place --------------------------------------------------------------------

// The row at the top of the reader's view (or a part of a long row) and where it is to stand:
// how far below the view's top.
export interface Anchor<R> {
  row: R;
  at: number;
}

// What keeping the place reads and moves: where a row stands below the view's top now, whether
// it is still drawn, and the scroll position (which the engine rounds, to whole pixels here).
export interface PlaceLayout<R> {
  at(row: R): number;
  drawn(row: R): boolean;
  scrollBy(px: number): void;
}

// The reader's row is put back when it moved this far, half the pixel the scroll position moves
// by: it stays within half a pixel of where it is to stand.
export const PLACE_SLACK_PX = 0.5;

// Puts the reader's row back where it is to stand.
export function holdPlace<R>(layout: PlaceLayout<R>, anchor: Anchor<R> | null) {
  if (anchor === null || !layout.drawn(anchor.row)) return;
  const moved = layout.at(anchor.row) - anchor.at;
  if (Math.abs(moved) >= PLACE_SLACK_PX) layout.scrollBy(moved);
}

// The anchor after the list's own move, given the row now at the top of the view (`now`, where it
// stands): that row (rows drawn in above the one the reader was at may be in view), to stand
// where the row they were at stands, so that what the move could not put back is owed to the
// next move. Taken where it stands, that remainder would add up, a fraction of a pixel a slice,
// and the row would creep down the view while rows come in above it. A move the list could not
// make (the view at the top or the end of the list) leaves the row where the reader sees it now.
export function keptAnchor<R>(layout: PlaceLayout<R>, was: Anchor<R> | null, now: Anchor<R> | null): Anchor<R> | null {
  if (was === null || now === null || !layout.drawn(was.row)) return now;
  const off = layout.at(was.row) - was.at;
  if (Math.abs(off) >= 1) return now;
  return now.row === was.row ? was : { row: now.row, at: now.at - off };
}
