// Reads the last answer of the conversation as its reader would: from its top to its bottom, a
// view at a time, each time once the page has drawn what came into view. A long plain text draws
// only its pieces near the view (within half a view of it), so its whole text is never in the page
// at once; each view's text starts inside the text read so far, and is joined on where it does. A
// view that does not (a piece never drawn as it came into view) is an error, as is a reader the
// page moves from where they scrolled to, and a page that never settles. An answer with nothing standing for text not drawn is read as it stands.
//
// Runs in the page: `page.evaluate(readAnswer, guardMs)`; `nth` picks the answer among those drawn
// when the reading starts, from the first (0) or from the last (-1). Only the answer's text, not
// its footer.
// Whitespace between blocks depends on how they were drawn, so callers compare what is left
// without it.
export async function readAnswer(guardMs, nth = -1) {
  const until = performance.now() + guardMs;
  const frames = (n) =>
    new Promise((done) => {
      const step = (left) => (left === 0 ? done() : requestAnimationFrame(() => step(left - 1)));
      step(n);
    });
  const scroller = document.querySelector(".messages");
  // The answer's row as the reading starts: the list draws only the rows near the view, so which
  // rows are drawn changes as the reader moves.
  const pick = () => [...document.querySelectorAll(".messages > .msg.assistant")].at(nth) ?? null;
  let row = pick();
  const answer = () => (row?.isConnected ? row : (row = pick()));
  const shown = () => {
    const md = answer()?.querySelector(".md");
    return md ? md.textContent : null;
  };
  // The boxes that stand for pieces of a long text not drawn.
  const standIns = () => answer()?.querySelector(".md-raw > .md-gap") != null;
  // The text in view once three looks in a row, two frames apart, found it the same.
  const settled = async () => {
    let last = null;
    for (let same = 0; same < 3; ) {
      if (performance.now() > until) throw new Error("the answer never settled");
      await frames(2);
      await new Promise((r) => setTimeout(r, 10));
      const now = shown();
      same = now !== null && now === last ? same + 1 : 0;
      last = now;
    }
    return last;
  };
  if (scroller === null || answer() === null) throw new Error("no answer in the conversation");
  const top = () => answer().getBoundingClientRect().top - scroller.getBoundingClientRect().top;
  scroller.scrollTop += top();
  let read = await settled();
  if (!standIns()) return read;
  for (let views = 0; ; views++) {
    if (performance.now() > until) throw new Error(`read ${read.length} characters, then the time ran out`);
    const view = scroller.getBoundingClientRect();
    if (answer().getBoundingClientRect().bottom <= view.bottom + 1) break;
    const before = scroller.scrollTop;
    scroller.scrollTop = before + view.height;
    const asked = scroller.scrollTop;
    if (asked === before) break;
    const text = await settled();
    // The reader stays where they scrolled to, whatever the page draws there: the list moves
    // them only by what the text above their view changed in height.
    if (Math.abs(scroller.scrollTop - asked) > view.height / 2) {
      throw new Error(`view ${views + 1}: the reader was put at ${scroller.scrollTop}, having scrolled to ${asked}`);
    }
    if (read.endsWith(text)) continue;
    const key = text.slice(0, 256);
    const at = read.lastIndexOf(key);
    if (at < 0 || !text.startsWith(read.slice(at))) {
      throw new Error(`view ${views + 1} does not go on from the text read (${read.length} characters): ` + `…${read.slice(-80)} | ${text.slice(0, 80)}…`);
    }
    read = read.slice(0, at) + text;
  }
  return read;
}

export const visibleOnly = (text) => text.replace(/\s+/g, "");
