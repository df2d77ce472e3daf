// What the Markdown parser can be trusted with. Its cost is not linear in every text: each nested
// quote or list opened on a line is checked again for the lines after it, nested brackets and
// runs of unmatched emphasis marks are looked back over for every one that follows, and the
// trees it builds are walked by recursion, so that a few kilobytes of `>` or `- ` hold the page
// for seconds and then overflow the stack. A block beyond these bounds is shown as the text it
// is; a block within them parses in time that grows with its length, which the caller bounds.

// Deeper than any answer nests its quotes, lists, brackets or emphasis.
const NESTING_MAX = 32;
// Emphasis marks and brackets within one paragraph: each may be looked back over by every later
// one, so their number counts squared.
const MARKS_MAX = 400;

const SPACE = 0x20;
const TAB = 0x09;
const LF = 0x0a;
const CR = 0x0d;

function isBlank(c: number): boolean {
  return c === SPACE || c === TAB || c === LF || c === CR || Number.isNaN(c);
}

// Reads the container markers at the start of the line that begins at `at`: quote markers and
// list markers, with the columns of indentation before and between them. Returns the nesting they
// open (0 for a line without markers) and where the line's content starts.
function linePrefix(text: string, at: number): { depth: number; content: number } {
  let i = at;
  let columns = 0;
  let markers = 0;
  for (;;) {
    let c = text.charCodeAt(i);
    while (c === SPACE || c === TAB) {
      columns += c === TAB ? 4 : 1;
      c = text.charCodeAt(++i);
    }
    if (c === 0x3e /* > */) {
      markers++;
      i++;
      continue;
    }
    if ((c === 0x2d || c === 0x2b || c === 0x2a) /* - + * */ && isBlank(text.charCodeAt(i + 1))) {
      markers++;
      i++;
      continue;
    }
    let d = i;
    while (d - i < 9 && text.charCodeAt(d) >= 0x30 && text.charCodeAt(d) <= 0x39) d++;
    const close = text.charCodeAt(d);
    if (d > i && (close === 0x2e || close === 0x29) /* . ) */ && isBlank(text.charCodeAt(d + 1))) {
      markers++;
      i = d + 1;
      continue;
    }
    break;
  }
  return { depth: markers === 0 ? 0 : markers + Math.floor(columns / 2), content: i };
}

// Whether a block of Markdown lies within the bounds above.
export function withinParseBounds(text: string): boolean {
  let brackets = 0;
  let emphasis = 0;
  let marks = 0;
  let i = 0;
  const n = text.length;
  while (i < n) {
    // A line: its container markers, then its inline marks.
    const prefix = linePrefix(text, i);
    if (prefix.depth > NESTING_MAX) return false;
    i = prefix.content;
    let c = text.charCodeAt(i);
    // A blank line or a new list item or quote ends the paragraph before it.
    if (c === LF || c === CR || i >= n || prefix.depth > 0) {
      brackets = 0;
      emphasis = 0;
      marks = 0;
    }
    while (i < n && c !== LF) {
      if (c === 0x5c /* \ */) {
        i += 2;
      } else if (c === 0x5b /* [ */) {
        if (++brackets > NESTING_MAX || ++marks > MARKS_MAX) return false;
        i++;
      } else if (c === 0x5d /* ] */) {
        if (brackets > 0) brackets--;
        if (++marks > MARKS_MAX) return false;
        i++;
      } else if (c === 0x2a || c === 0x5f /* * _ */) {
        const before = text.charCodeAt(i - 1);
        let end = i;
        while (text.charCodeAt(end) === c) end++;
        const opens = !isBlank(text.charCodeAt(end));
        const closes = i > 0 && !isBlank(before);
        if (closes && emphasis > 0) emphasis--;
        else if (opens && ++emphasis > NESTING_MAX) return false;
        if (++marks > MARKS_MAX) return false;
        i = end;
      } else {
        i++;
      }
      c = text.charCodeAt(i);
    }
    i++;
  }
  return true;
}
