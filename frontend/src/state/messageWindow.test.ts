import { describe, expect, it } from "vitest";
import {
  KEEP_REACH_VIEWS,
  NO_ROWS,
  RowHeights,
  holdPlace,
  keptAnchor,
  nextDrawn,
  viewAtEnd,
  wantedRows,
  type Anchor,
  type PlaceLayout,
  type Span,
} from "./messageWindow";

const keys = (n: number, prefix = "m") => Array.from({ length: n }, (_, i) => `${prefix}${i}`);

function heights(n: number, estimate: (i: number) => number = () => 100): RowHeights {
  const h = new RowHeights();
  h.setRows(keys(n), Array.from({ length: n }, (_, i) => estimate(i)));
  return h;
}

// Rows whose true pitch the test knows, standing in for a page that lays them out.
const truePitch = (i: number) => 40 + ((i * 37) % 300);

describe("RowHeights", () => {
  it("places rows by the pitches measured and the scaled estimates of the rest", () => {
    const h = heights(5);
    const cases: { name: string; act: () => void; tops: number[]; scale: number }[] = [
      { name: "estimates alone", act: () => {}, tops: [0, 100, 200, 300, 400, 500], scale: 1 },
      { name: "one row measured at twice its estimate", act: () => h.measure(2, 200), tops: [0, 200, 400, 600, 800, 1000], scale: 2 },
      { name: "a second row measured at its estimate", act: () => h.measure(0, 100), tops: [0, 100, 250, 450, 600, 750], scale: 1.5 },
      { name: "the same measure again changes nothing", act: () => expect(h.measure(0, 100.2)).toBe(false), tops: [0, 100, 250, 450, 600, 750], scale: 1.5 },
      {
        name: "rows put in before keep what was measured of theirs",
        act: () => h.setRows(["new", ...keys(5)], [100, 100, 100, 100, 100, 100]),
        tops: [0, 150, 250, 400, 600, 750, 900],
        scale: 1.5,
      },
      {
        name: "rows gone take their measures with them",
        act: () => h.setRows(keys(1, "other"), [100]),
        tops: [0, 100],
        scale: 1,
      },
    ];
    for (const c of cases) {
      c.act();
      expect(Array.from({ length: h.count + 1 }, (_, i) => h.top(i)), c.name).toEqual(c.tops);
      expect(h.scale(), c.name).toBeCloseTo(c.scale);
    }
  });

  it("keeps the scale within bounds whatever the first rows measured are", () => {
    const h = heights(100);
    h.measure(0, 100_000);
    expect(h.scale()).toBe(5);
    const g = heights(100);
    g.measure(0, 1);
    expect(g.scale()).toBe(0.2);
  });

  it("finds the rows that reach into a stretch, at every place", () => {
    const h = heights(200, truePitch);
    for (let i = 0; i < 200; i += 3) h.measure(i, truePitch(i) + 5);
    const total = h.total();
    for (let from = -50; from < total + 50; from += 41) {
      const to = from + 333;
      const reaching: number[] = [];
      for (let i = 0; i < h.count; i++) if (h.top(i + 1) > from && h.top(i) < to) reaching.push(i);
      const want = reaching.length === 0 ? NO_ROWS : { first: reaching[0], end: reaching[reaching.length - 1] + 1 };
      expect(h.rowsIn(from, to), `[${from}, ${to})`).toEqual(want);
    }
    expect(h.rowsIn(0, 0)).toEqual(NO_ROWS);
    expect(new RowHeights().rowsIn(0, 100)).toEqual(NO_ROWS);
  });
});

describe("wantedRows", () => {
  it("wants the rows in view, near it and within the keeping reach", () => {
    const h = heights(10_000);
    const cases: { name: string; top: number; height: number; view: Span; draw: Span; keep: Span }[] = [
      { name: "at the top", top: 0, height: 500, view: { first: 0, end: 5 }, draw: { first: 0, end: 10 }, keep: { first: 0, end: 20 } },
      { name: "in the middle", top: 500_000, height: 500, view: { first: 5000, end: 5005 }, draw: { first: 4995, end: 5010 }, keep: { first: 4985, end: 5020 } },
      { name: "a row cut at either edge", top: 500_050, height: 500, view: { first: 5000, end: 5006 }, draw: { first: 4995, end: 5011 }, keep: { first: 4985, end: 5021 } },
      { name: "at the end", top: 999_500, height: 500, view: { first: 9995, end: 10_000 }, draw: { first: 9990, end: 10_000 }, keep: { first: 9980, end: 10_000 } },
      { name: "no layout: nothing in view, all near", top: 0, height: 0, view: NO_ROWS, draw: { first: 0, end: 10_000 }, keep: { first: 0, end: 10_000 } },
    ];
    for (const c of cases) {
      const w = wantedRows(h, { top: c.top, height: c.height });
      expect(w, c.name).toEqual({ view: c.view, draw: c.draw, keep: c.keep });
    }
    expect(viewAtEnd(h, 500)).toEqual({ top: 999_500, height: 500 });
    expect(viewAtEnd(heights(2), 500)).toEqual({ top: 0, height: 500 });
  });
});

describe("nextDrawn", () => {
  const h = heights(10_000);
  const at = (top: number) => wantedRows(h, { top, height: 500 });
  it("steps toward the rows wanted, the view first", () => {
    const cases: { name: string; drawn: Span; top: number; slice: number; fromEnd: boolean; want: Span; viewDrawn: boolean; done: boolean }[] = [
      { name: "opened at the end: from the newest up", drawn: NO_ROWS, top: 999_500, slice: 3, fromEnd: true, want: { first: 9997, end: 10_000 }, viewDrawn: false, done: false },
      { name: "then the rest of the view", drawn: { first: 9997, end: 10_000 }, top: 999_500, slice: 2, fromEnd: true, want: { first: 9995, end: 10_000 }, viewDrawn: true, done: false },
      { name: "then the rows above it", drawn: { first: 9995, end: 10_000 }, top: 999_500, slice: 32, fromEnd: true, want: { first: 9990, end: 10_000 }, viewDrawn: true, done: true },
      { name: "a jump far away starts over at the view", drawn: { first: 9990, end: 10_000 }, top: 0, slice: 4, fromEnd: false, want: { first: 0, end: 4 }, viewDrawn: false, done: false },
      { name: "scrolled a little: rows let go far behind, new ones drawn ahead", drawn: { first: 4980, end: 5010 }, top: 497_000, slice: 32, fromEnd: false, want: { first: 4965, end: 4990 }, viewDrawn: true, done: true },
      { name: "scrolled less than the keeping reach: nothing changes", drawn: { first: 4980, end: 5010 }, top: 499_000, slice: 32, fromEnd: false, want: { first: 4980, end: 5010 }, viewDrawn: true, done: true },
      { name: "rows in the middle grow both ways in turn", drawn: { first: 5002, end: 5003 }, top: 500_000, slice: 4, fromEnd: false, want: { first: 5000, end: 5005 }, viewDrawn: true, done: false },
      { name: "nothing more wanted", drawn: { first: 4995, end: 5010 }, top: 500_000, slice: 32, fromEnd: false, want: { first: 4995, end: 5010 }, viewDrawn: true, done: true },
    ];
    for (const c of cases) {
      const s = nextDrawn(c.drawn, at(c.top), c.slice, c.fromEnd);
      expect(s, c.name).toEqual({ drawn: c.want, viewDrawn: c.viewDrawn, done: c.done });
    }
  });

  it("in a page without layout draws every row, from the newest up, a slice at a time", () => {
    const g = heights(300);
    let drawn = NO_ROWS;
    const seen: Span[] = [];
    for (let guard = 0; guard < 1000; guard++) {
      const s = nextDrawn(drawn, wantedRows(g, { top: 0, height: 0 }), 32, true);
      drawn = s.drawn;
      seen.push(drawn);
      if (s.done) break;
    }
    expect(seen[0]).toEqual({ first: 268, end: 300 });
    expect(drawn).toEqual({ first: 0, end: 300 });
    expect(seen.length).toBe(Math.ceil(300 / 32));
  });

  // A reader scrolls over ten thousand rows of differing heights, up from the end, and then jumps
  // about: at every place, after the steps of a few frames, the rows in view are drawn, the rows
  // drawn are few, and the estimates of the rows never drawn stand between the drawn ones.
  it("draws few rows wherever the reader is, and covers the view once it has caught up", () => {
    const n = 10_000;
    const r = new RowHeights();
    r.setRows(keys(n), Array.from({ length: n }, () => 150));
    const viewHeight = 800;
    let drawn = NO_ROWS;
    let top = r.total() - viewHeight;
    const settle = (fromEnd: boolean) => {
      for (let frame = 0; frame < 200; frame++) {
        const s = nextDrawn(drawn, wantedRows(r, { top, height: viewHeight }), 8, fromEnd);
        drawn = s.drawn;
        let changed = false;
        for (let i = drawn.first; i < drawn.end; i++) changed = r.measure(i, truePitch(i)) || changed;
        if (s.done && !changed) return;
      }
      throw new Error("never caught up");
    };
    const check = (where: string) => {
      const w = wantedRows(r, { top, height: viewHeight });
      expect(drawn.first, where).toBeLessThanOrEqual(w.view.first);
      expect(drawn.end, where).toBeGreaterThanOrEqual(w.view.end);
      // Never more than the keeping reach holds, on rows at least 40 px apart.
      expect(drawn.end - drawn.first, where).toBeLessThanOrEqual(((2 * KEEP_REACH_VIEWS + 1) * viewHeight) / 40 + 2);
    };
    settle(true);
    check("at the end");
    // Up a view and a half at a time, to the first row.
    while (top > 0) {
      top = Math.max(0, top - 1.5 * viewHeight);
      settle(false);
      check(`scrolled up to ${top}`);
    }
    expect(drawn.first).toBe(0);
    // Jumps, as a scroll bar dragged makes them.
    for (const fraction of [0.5, 0.1, 0.9, 0.333, 1]) {
      top = Math.max(0, fraction * r.total() - viewHeight);
      settle(false);
      check(`jumped to ${fraction}`);
    }
  });
});

// A list as the engine lays it out: rows [first, count) drawn at their true pitch under a box
// standing in for the rows above at their estimates, a view of 600 px, and a scroll position the
// engine keeps in whole pixels within the list. Rows are known by their ids, so that rows can be
// put in above.
interface FixtureRow {
  id: number;
  pitch: number;
  estimate: number;
}
class ListFixture implements PlaceLayout<number> {
  scroll = 0;
  private index = new Map<number, number>();
  private tops: number[] = [];
  constructor(
    private rows: FixtureRow[],
    private shownFrom: number,
  ) {
    this.build();
  }
  static of(count: number, first: number, pitch: (i: number) => number, estimate: (i: number) => number) {
    return new ListFixture(Array.from({ length: count }, (_, i) => ({ id: i, pitch: pitch(i), estimate: estimate(i) })), first);
  }
  get first() {
    return this.shownFrom;
  }
  // Draws `k` more rows above those drawn.
  drawAbove(k: number) {
    this.shownFrom = Math.max(0, this.shownFrom - k);
    this.build();
  }
  // Puts rows in above all the others, not drawn.
  putAbove(rows: FixtureRow[]) {
    this.rows = [...rows, ...this.rows];
    this.shownFrom += rows.length;
    this.build();
  }
  private build() {
    this.index = new Map(this.rows.map((r, i) => [r.id, i]));
    this.tops = [0];
    this.rows.forEach((r, i) => this.tops.push(this.tops[i] + (i < this.shownFrom ? r.estimate : r.pitch)));
  }
  private y(id: number): number {
    return this.tops[this.index.get(id) ?? 0];
  }
  at(id: number) {
    return this.y(id) - this.scroll;
  }
  drawn(id: number) {
    const i = this.index.get(id);
    return i !== undefined && i >= this.shownFrom;
  }
  scrollBy(px: number) {
    this.scroll = Math.max(0, Math.min(this.tops[this.rows.length] - 600, Math.round(this.scroll + px)));
  }
  // The first drawn row that starts in the view, where it stands.
  rowInView(): Anchor<number> | null {
    for (let i = this.shownFrom; i < this.rows.length; i++) {
      const id = this.rows[i].id;
      if (this.at(id) >= 0) return { row: id, at: this.at(id) };
    }
    return null;
  }
}

describe("the reader's place", () => {
  // Rows drawn in above the reader's a slice at a time, each off its estimate by a fraction of a
  // pixel: a slow machine draws smaller slices, so more of them. After each slice the list puts
  // the reader back and keeps its anchor, as the list does after each commit.
  const drift = [
    { name: "a third of a pixel taller", off: () => 0.37 },
    { name: "just under half a pixel", off: () => 0.49 },
    { name: "just over half a pixel", off: () => 0.51 },
    { name: "three quarters taller", off: () => 0.74 },
    { name: "a third shorter", off: () => -0.3 },
    { name: "a pixel and a third taller", off: () => 1.33 },
    { name: "mixed", off: (i: number) => (((i * 7919) % 101) - 50) / 61 },
  ];
  const pitch = (i: number) => (i % 2 === 0 ? 52.4 : 131.7);
  for (const d of drift) {
    for (const slice of [1, 2, 7]) {
      it(`keeps the reader's row within half a pixel over 250 slices of ${slice}, rows ${d.name}`, () => {
        const list = ListFixture.of(3000, 2000, pitch, (i) => pitch(i) - d.off(i));
        list.scrollBy(list.at(2100) - 20);
        let anchor = list.rowInView();
        const row = anchor!.row;
        const stands = list.at(row);
        for (let n = 0; n < 250; n++) {
          list.drawAbove(slice);
          holdPlace(list, anchor);
          anchor = keptAnchor(list, anchor, list.rowInView());
          expect(Math.abs(list.at(row) - stands), `after slice ${n + 1}`).toBeLessThanOrEqual(0.5);
        }
      });
    }
  }

  it("the same fixture shows the creep of an anchor taken again where it stands after each move", () => {
    const list = ListFixture.of(3000, 2000, pitch, (i) => pitch(i) - 0.37);
    list.scrollBy(list.at(2100) - 20);
    const stands = list.at(2100);
    for (let n = 0; n < 250; n++) {
      list.drawAbove(2);
      holdPlace(list, list.rowInView());
    }
    expect(list.at(2100) - stands).toBeGreaterThan(50);
  });

  it("keeps a row drawn in at the top of the view where it came in", () => {
    // The reader is in the box standing in for rows: the first row drawn is below the view's top;
    // rows drawn in above it come into the view, and the one at the top is the reader's from then.
    const list = ListFixture.of(3000, 2000, pitch, (i) => pitch(i) - 0.37);
    list.scrollBy(list.at(2000) - 300);
    let anchor = list.rowInView();
    const seen = new Map<number, number>();
    for (let n = 0; n < 200; n++) {
      list.drawAbove(1);
      holdPlace(list, anchor);
      anchor = keptAnchor(list, anchor, list.rowInView());
      const top = list.rowInView()!.row;
      if (!seen.has(top)) seen.set(top, list.at(top));
      expect(Math.abs(list.at(top) - seen.get(top)!), `after slice ${n + 1}`).toBeLessThanOrEqual(1);
    }
    expect(seen.size).toBeGreaterThan(1);
  });

  it("leaves the row where the reader sees it when the list could not move that far, and owes nothing", () => {
    // Near the top, the rows drawn above come out far shorter than their estimates: the view
    // cannot go above the list's top, and the reader's row moves up. Earlier rows put in above
    // later keep it where it is seen then, not where it stood before.
    const list = ListFixture.of(100, 3, pitch, (i) => pitch(i) + 2000);
    list.scrollBy(list.at(3) - 500);
    let anchor = list.rowInView();
    const row = anchor!.row;
    expect(row).toBe(3);
    for (let n = 0; n < 3; n++) {
      list.drawAbove(1);
      holdPlace(list, anchor);
      anchor = keptAnchor(list, anchor, list.rowInView());
    }
    expect(list.scroll).toBe(0);
    expect(list.at(row)).toBeLessThan(499);
    const seen = list.at(row);
    list.putAbove(Array.from({ length: 30 }, (_, i) => ({ id: -1 - i, pitch: 80, estimate: 80 })));
    holdPlace(list, anchor);
    expect(Math.abs(list.at(row) - seen)).toBeLessThanOrEqual(0.5);
  });
});
