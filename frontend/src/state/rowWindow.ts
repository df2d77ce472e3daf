// Which rows of a long list of rows of one height the page draws: those in view and a margin of
// rows either side, so a list of ten thousand costs what a screen of it costs. The rows left out
// are stood in for by their height, so the list scrolls as if every row were there and a reader
// keeps their place. Before the rows' height or the view's is known (nothing laid out yet), the
// first screenful is drawn.

export interface RowWindow {
  // Rows [first, end) are drawn.
  first: number;
  end: number;
}

// Rows drawn beyond the view on either side, so a scroll of a few rows shows drawn rows at once.
export const MARGIN_ROWS = 20;
// Rows drawn while no height is known.
export const FIRST_SCREEN_ROWS = 60;

export interface RowGeometry {
  count: number;
  rowHeight: number; // of one row; 0 when not known yet
  viewTop: number; // how far the view has scrolled past the list's first row
  viewHeight: number; // 0 when not known yet
}

export function rowWindow(g: RowGeometry, margin = MARGIN_ROWS): RowWindow {
  const count = Math.max(0, Math.floor(g.count));
  if (!(g.rowHeight > 0) || !(g.viewHeight > 0)) {
    return { first: 0, end: Math.min(count, FIRST_SCREEN_ROWS + margin) };
  }
  const top = Math.max(0, g.viewTop);
  const first = Math.min(count, Math.max(0, Math.floor(top / g.rowHeight) - margin));
  const end = Math.min(count, Math.ceil((top + g.viewHeight) / g.rowHeight) + margin);
  return { first, end: Math.max(first, end) };
}
