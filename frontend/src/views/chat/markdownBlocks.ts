// Cuts streamed Markdown into blocks that render apart exactly as they render together, so that
// while an answer streams only its last, still growing block has to be parsed again. A cut is made
// only at blank lines where nothing before it can be changed by what follows: never inside a
// fenced code block or a raw HTML block that runs across blank lines, never before an indented
// line (a list item's continuation or indented code), never between the items of a list (one
// blank line between items makes the whole list loose). Where the text defines link references,
// which any block may use, it is not cut at all.

export interface BlockSplit {
  // The finished blocks; no text appended later changes how they render.
  done: string[];
  // Where the last, still growing block starts.
  restStart: number;
}

const LINE = /\r\n|\n|\r/g;
const BLANK = /^[ \t]*$/;
const INDENTED = /^[ \t]/;
const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
// An unfinished last line that may still become a list item once its marker is complete.
const LIST_ITEM_PREFIX = /^(?:[-+*]|\d{1,9}[.)]?)$/;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const DEFINITION = /^ {0,3}\[(?:[^\\\]]|\\.)+\]:/;

// The raw HTML blocks that blank lines do not end, with the text that does end each.
const HTML_BLOCKS: { open: RegExp; close: RegExp }[] = [
  {
    open: /^ {0,3}<(?:script|pre|style|textarea)(?:[ \t>]|$)/i,
    close: /<\/(?:script|pre|style|textarea)>/i,
  },
  { open: /^ {0,3}<!--/, close: /-->/ },
  { open: /^ {0,3}<\?/, close: /\?>/ },
  { open: /^ {0,3}<!\[CDATA\[/, close: /\]\]>/ },
  { open: /^ {0,3}<![A-Za-z]/, close: />/ },
];

// Splits `text` from `from` on, where `from` is the start of a block (0, or the `restStart` of a
// split of a text that `text` extends). Returns null when the text must be rendered whole.
export function splitMarkdownBlocks(text: string, from = 0): BlockSplit | null {
  const done: string[] = [];
  let blockStart = from;
  let blockHasContent = false;
  let blockHasList = false;
  // The end of the block's last content line while blank lines follow it, else -1.
  let blankAfter = -1;
  let fence: { char: string; length: number } | null = null;
  let htmlClose: RegExp | null = null;

  let lineStart = from;
  while (lineStart <= text.length) {
    LINE.lastIndex = lineStart;
    const m = LINE.exec(text);
    const lineEnd = m ? m.index : text.length;
    const next = m ? m.index + m[0].length : text.length + 1;
    const line = text.slice(lineStart, lineEnd);
    const finished = m !== null;
    const at = lineStart;
    lineStart = next;

    if (fence) {
      const close = FENCE_CLOSE.exec(line);
      if (close && close[1][0] === fence.char && close[1].length >= fence.length) fence = null;
      continue;
    }
    if (htmlClose) {
      if (htmlClose.test(line)) htmlClose = null;
      continue;
    }
    if (BLANK.test(line)) {
      if (blockHasContent && blankAfter < 0) blankAfter = at;
      continue;
    }

    if (blankAfter >= 0) {
      const joins =
        INDENTED.test(line) ||
        (blockHasList && (LIST_ITEM.test(line) || (!finished && LIST_ITEM_PREFIX.test(line))));
      if (!joins) {
        done.push(text.slice(blockStart, blankAfter));
        blockStart = at;
        blockHasList = false;
      }
      blankAfter = -1;
    } else if (!blockHasContent) {
      blockStart = at;
    }
    blockHasContent = true;

    if (DEFINITION.test(line)) return null;
    if (LIST_ITEM.test(line)) blockHasList = true;
    const open = FENCE_OPEN.exec(line);
    if (open && !(open[1][0] === "`" && open[2].includes("`"))) {
      fence = { char: open[1][0], length: open[1].length };
      continue;
    }
    for (const html of HTML_BLOCKS) {
      if (html.open.test(line)) {
        if (!html.close.test(line)) htmlClose = html.close;
        break;
      }
    }
  }
  return { done, restStart: blockStart };
}

// Splits a text that grows by appending, reusing the split of the text before it: only the last
// block is looked at again. Any other change splits from the start.
export function extendSplit(
  previous: { text: string; split: BlockSplit } | null,
  text: string,
): BlockSplit | null {
  if (previous && text.startsWith(previous.text)) {
    const { done, restStart } = previous.split;
    const rest = splitMarkdownBlocks(text, restStart);
    return rest && { done: done.concat(rest.done), restStart: rest.restStart };
  }
  return splitMarkdownBlocks(text);
}
