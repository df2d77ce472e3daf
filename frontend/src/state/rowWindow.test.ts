import { describe, expect, it } from "vitest";
import { FIRST_SCREEN_ROWS, MARGIN_ROWS, rowWindow } from "./rowWindow";

describe("rowWindow", () => {
  it("draws the rows in view and a margin either side, within the list", () => {
    const m = MARGIN_ROWS;
    const cases = [
      { name: "at the top", g: { count: 10_000, rowHeight: 20, viewTop: 0, viewHeight: 400 }, want: { first: 0, end: 20 + m } },
      { name: "in the middle", g: { count: 10_000, rowHeight: 20, viewTop: 2000, viewHeight: 400 }, want: { first: 100 - m, end: 120 + m } },
      { name: "a row cut at the view's top and bottom", g: { count: 10_000, rowHeight: 20, viewTop: 2010, viewHeight: 400 }, want: { first: 100 - m, end: 121 + m } },
      { name: "at the end", g: { count: 10_000, rowHeight: 20, viewTop: 199_600, viewHeight: 400 }, want: { first: 9980 - m, end: 10_000 } },
      { name: "scrolled past the end (a list that shrank)", g: { count: 50, rowHeight: 20, viewTop: 5000, viewHeight: 400 }, want: { first: 50, end: 50 } },
      { name: "a short list", g: { count: 5, rowHeight: 20, viewTop: 0, viewHeight: 400 }, want: { first: 0, end: 5 } },
      { name: "an empty list", g: { count: 0, rowHeight: 20, viewTop: 0, viewHeight: 400 }, want: { first: 0, end: 0 } },
      { name: "scrolled above the list (it starts below a button)", g: { count: 1000, rowHeight: 20, viewTop: -40, viewHeight: 400 }, want: { first: 0, end: 20 + m } },
      { name: "no row height yet", g: { count: 10_000, rowHeight: 0, viewTop: 0, viewHeight: 400 }, want: { first: 0, end: FIRST_SCREEN_ROWS + m } },
      { name: "no view height yet", g: { count: 10_000, rowHeight: 20, viewTop: 0, viewHeight: 0 }, want: { first: 0, end: FIRST_SCREEN_ROWS + m } },
      { name: "fewer rows than a first screen, no height", g: { count: 3, rowHeight: 0, viewTop: 0, viewHeight: 0 }, want: { first: 0, end: 3 } },
    ];
    for (const c of cases) expect(rowWindow(c.g), c.name).toEqual(c.want);
  });

  it("covers the view at every scroll position, and never draws more than a view and its margins", () => {
    for (const rowHeight of [17, 20, 23.5]) {
      for (const viewHeight of [100, 333, 800]) {
        const count = 2000;
        for (let viewTop = 0; viewTop <= count * rowHeight; viewTop += 37) {
          const w = rowWindow({ count, rowHeight, viewTop, viewHeight });
          const firstSeen = Math.floor(viewTop / rowHeight);
          const lastSeen = Math.min(count - 1, Math.ceil((viewTop + viewHeight) / rowHeight) - 1);
          if (firstSeen < count) {
            expect(w.first).toBeLessThanOrEqual(firstSeen);
            expect(w.end).toBeGreaterThan(lastSeen);
          }
          expect(w.end - w.first).toBeLessThanOrEqual(Math.ceil(viewHeight / rowHeight) + 1 + 2 * MARGIN_ROWS);
        }
      }
    }
  });
});
