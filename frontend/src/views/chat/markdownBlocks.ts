// Cuts streamed Markdown into blocks that render apart exactly as they render together, so that
// while an answer streams only its last, still growing block has to be parsed again. A cut is made
// only where nothing before it can be changed by what follows: at blank lines, but never inside a
// fenced code block or a raw HTML block that runs across blank lines, never before an indented
// line (a list item's continuation or indented code), never between the items of a list (one
// blank line between items makes the whole list loose); right after a fenced code block that
// began a block; and before a fence that stands at the start of its line, which ends whatever
// came before it. Link reference definitions, which any block may use wherever they stand, are
// gathered apart, so that each block can be parsed with them; one that stands where a block would
// start makes no block.
//
// The splitter reads a growing text incrementally: each finished line is looked at once, so the
// work per update is that of the text added, not of the text so far. A text kept in pieces is
// read by ranges, so that no update makes one string of it all.
import { grewFrom, piecesFrom, type GrowingText } from "../../lib/textPieces";

export interface BlockSplit {
  // The finished blocks; no text appended later changes how they render.
  done: string[];
  // Where the last, still growing block starts.
  restStart: number;
}

// A block that is one fenced code block opened on its first line, at the left margin, with
// nothing in it that the renderer would rewrite: it can be drawn from its lines without parsing
// them. Offsets are within the block's text.
export interface FenceShape {
  // Where the code starts: just after the opening line's line feed.
  codeStart: number;
  // Where the code ends: the start of the closing line, or the block's end while it is open.
  codeEnd: number;
}

// Line ends (LF, CRLF or a lone CR) in `text` from `from` on, in order, each as where it starts and
// how long it is. Each line end is searched for by its character, which the engine does faster
// than a pattern of alternatives; the next CR and the next LF are each looked for once.
function* lineEnds(text: string, from: number): Generator<{ at: number; length: number }> {
  let lf = -2;
  let cr = -2;
  for (let at = from; ; ) {
    if (lf !== -1 && lf < at) lf = text.indexOf("\n", at);
    if (cr !== -1 && cr < at) cr = text.indexOf("\r", at);
    if (lf < 0 && cr < 0) return;
    if (cr < 0 || (lf >= 0 && lf < cr)) {
      yield { at: lf, length: 1 };
      at = lf + 1;
    } else {
      const length = text.charCodeAt(cr + 1) === 0x0a ? 2 : 1;
      yield { at: cr, length };
      at = cr + length;
    }
  }
}
const BLANK = /^[ \t]*$/;
const INDENTED = /^[ \t]/;
const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
// An unfinished last line that may still become a list item once its marker is complete.
const LIST_ITEM_PREFIX = /^(?:[-+*]|\d{1,9}[.)]?)$/;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const DEFINITION = /^ {0,3}\[(?:[^\\\]]|\\.)+\]:/;
// A line the renderer may take as the start of a raw HTML block, inside which a fence is no fence.
const HTML_START = /^ {0,3}</;
// What the renderer would change inside code: NUL becomes U+FFFD.
const REWRITTEN = /\0/;
// Of an unfinished last line longer than this, only the start is read while it grows: what makes
// a line start a block, a fence or a definition stands in its first characters (a reference's
// label is at most 999 long), and the line is read whole once it is finished.
const OPEN_LINE_READ = 4096;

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

interface Fence {
  char: string;
  length: number;
  // The fence opened the block at the left margin and its code can be drawn as it stands.
  plain: boolean;
  codeStart: number;
}

// Where the reader stands between two lines.
interface ScanState {
  blockStart: number;
  blockHasContent: boolean;
  blockHasList: boolean;
  blockHasHtml: boolean;
  // The end of the block's last content line while blank lines follow it, else -1.
  blankAfter: number;
  fence: Fence | null;
  htmlClose: RegExp | null;
  // The last line read was a link reference definition (another may follow it).
  lastDefinition: boolean;
}

function initialState(from: number): ScanState {
  return {
    blockStart: from,
    blockHasContent: false,
    blockHasList: false,
    blockHasHtml: false,
    blankAfter: -1,
    fence: null,
    htmlClose: null,
    lastDefinition: false,
  };
}

// Where finished blocks go, each with its shape when it is a plain fenced block.
interface BlockSink {
  push(block: string, fence: FenceShape | null, start: number): void;
  define(line: string): void;
}

// What a line's reader takes the text of finished blocks from.
interface Slicer {
  slice(from: number, to: number): string;
}

// Reads one line that starts at `at` and whose line break (if `finished`) ends at `next`; pushes
// the blocks it finishes onto `done`.
function readLine(
  s: ScanState,
  text: Slicer,
  line: string,
  at: number,
  next: number,
  finished: boolean,
  crlf: boolean,
  done: BlockSink,
): void {
  if (s.fence) {
    const fence = s.fence;
    const close = FENCE_CLOSE.exec(line);
    if (close && close[1][0] === fence.char && close[1].length >= fence.length) {
      s.fence = null;
      // A fenced block that began the block ends it: nothing after it can change it.
      if (fence.plain && finished) {
        done.push(
          text.slice(s.blockStart, next),
          { codeStart: fence.codeStart, codeEnd: at - s.blockStart },
          s.blockStart,
        );
        s.blockStart = next;
        s.blockHasContent = false;
        s.blockHasList = false;
        s.blockHasHtml = false;
      }
    } else if (fence.plain && (crlf || REWRITTEN.test(line))) {
      fence.plain = false;
    }
    return;
  }
  if (s.htmlClose) {
    if (s.htmlClose.test(line)) s.htmlClose = null;
    return;
  }
  if (BLANK.test(line)) {
    if (s.blockHasContent && s.blankAfter < 0) s.blankAfter = at;
    s.lastDefinition = false;
    return;
  }
  // A definition cannot interrupt a paragraph.
  const mayDefine = !s.blockHasContent || s.blankAfter >= 0 || s.lastDefinition;
  s.lastDefinition = false;

  const open = FENCE_OPEN.exec(line);
  const opensFence = open !== null && !(open[1][0] === "`" && open[2].includes("`"));

  // The line starts a block of its own.
  let starts = false;
  if (s.blankAfter >= 0) {
    const joins =
      INDENTED.test(line) ||
      (s.blockHasList && (LIST_ITEM.test(line) || (!finished && LIST_ITEM_PREFIX.test(line))));
    if (!joins) {
      done.push(text.slice(s.blockStart, s.blankAfter), null, s.blockStart);
      s.blockStart = at;
      s.blockHasList = false;
      s.blockHasHtml = false;
      starts = true;
    }
    s.blankAfter = -1;
  } else if (!s.blockHasContent) {
    s.blockStart = at;
    starts = true;
  } else if (opensFence && line[0] !== " " && !s.blockHasHtml) {
    // A fence at the left margin ends every paragraph, list and quote above it.
    done.push(text.slice(s.blockStart, at), null, s.blockStart);
    s.blockStart = at;
    s.blockHasList = false;
    starts = true;
  }

  if (mayDefine && DEFINITION.test(line)) {
    done.define(line);
    s.lastDefinition = true;
    // A definition draws nothing: where it would start a block, it is no block (a block of
    // nothing would still stand apart from its neighbours by a line feed of its own).
    s.blockHasContent = !starts;
    return;
  }
  s.blockHasContent = true;
  if (LIST_ITEM.test(line)) s.blockHasList = true;
  if (HTML_START.test(line)) s.blockHasHtml = true;
  if (opensFence) {
    s.fence = {
      char: open[1][0],
      length: open[1].length,
      plain: finished && s.blockStart === at && line[0] !== " " && !crlf,
      codeStart: next - s.blockStart,
    };
    return;
  }
  for (const html of HTML_BLOCKS) {
    if (html.open.test(line)) {
      if (!html.close.test(line)) s.htmlClose = html.close;
      break;
    }
  }
}

// The split of a text read so far: the finished blocks that no later text can change, and how
// the rest stands.
export interface StreamSplit {
  // The committed finished blocks: this array only ever grows.
  done: readonly string[];
  // The shape of each of them that is a plain fenced block.
  doneFences: readonly (FenceShape | null)[];
  // Where each of them starts in the text.
  doneStarts: readonly number[];
  // The text's link reference definitions, one after another with blank lines between them.
  definitions: string;
  // A block finished by the text's unfinished last line; it may still join the rest again.
  pending: string | null;
  pendingStart: number;
  restStart: number;
  // The rest holds nothing but blank lines (after a fenced block that ended its block).
  restBlank: boolean;
  // The rest's shape when it is a plain fenced code block.
  restFence: FenceShape | null;
}

// Splits a text that grows by appending. `update` takes the whole text each time and reads only
// what was added; a text that is not an extension of the previous one starts it over (the caller
// says which, so no update compares the whole text).
export class BlockSplitter {
  private text: GrowingText = "";
  private done: string[] = [];
  private doneFences: (FenceShape | null)[] = [];
  private doneStarts: number[] = [];
  private definitions = "";
  private sink: BlockSink = {
    push: (block, fence, start) => {
      this.done.push(block);
      this.doneFences.push(fence);
      this.doneStarts.push(start);
    },
    define: (line) => {
      this.definitions = this.definitions === "" ? line : `${this.definitions}\n\n${line}`;
    },
  };
  private state: ScanState = initialState(0);
  // The start of the first line not yet read to its end.
  private lineStart = 0;
  // Where the search for the end of that line goes on: the text before it holds none.
  private scanFrom = 0;
  // The block the unfinished last line last finished: while that line grows, the same block is
  // finished again at each update, and is not cut out of the text again.
  private pendingCut: { from: number; to: number; text: string } | null = null;
  // Whether the unfinished last line (the one starting at `nulLine`) holds a NUL, learnt from
  // the text each update adds; of a long line only its start is read.
  private nulLine = -1;
  private lineHasNul = false;
  // Counts the times the split started over.
  generation = 0;

  reset(): void {
    this.text = "";
    this.done = [];
    this.doneFences = [];
    this.doneStarts = [];
    this.definitions = "";
    this.state = initialState(0);
    this.lineStart = 0;
    this.scanFrom = 0;
    this.pendingCut = null;
    this.nulLine = -1;
    this.generation++;
  }

  // `extends` promises that `text` is the previous text with something appended; otherwise the
  // split starts over unless the text equals or extends the previous one.
  update(text: GrowingText, extendsPrevious = false): StreamSplit {
    if (!extendsPrevious && text !== this.text && !grewFrom(this.text, text)) this.reset();
    this.text = text;
    const s = this.state;
    // Only the text not searched yet is read for line ends, piece by piece as the text is kept: a
    // long line streamed in many deltas is searched for its end only in what each adds.
    let pos = Math.max(this.lineStart, this.scanFrom);
    this.scanFrom = text.length;
    if (this.nulLine !== this.lineStart) {
      this.nulLine = this.lineStart;
      this.lineHasNul = false;
    }
    let waiting = false;
    for (const piece of piecesFrom(text, pos)) {
      for (const m of lineEnds(piece.text, Math.max(0, pos - piece.start))) {
        const at = this.lineStart;
        const end = piece.start + m.at;
        const crlf = piece.text.charCodeAt(m.at) === 0x0d;
        let length = m.length;
        if (crlf && length === 1 && m.at + 1 === piece.text.length) {
          // A lone CR at the end may yet be the first half of a CRLF; one at the end of a piece
          // may be that of a CRLF across two pieces.
          if (end + 1 === text.length) {
            this.scanFrom = end;
            waiting = true;
            break;
          }
          if (text.slice(end + 1, end + 2) === "\n") length = 2;
        }
        const next = end + length;
        const line = at >= piece.start ? piece.text.slice(at - piece.start, m.at) : text.slice(at, end);
        readLine(s, text, line, at, next, true, crlf, this.sink);
        this.lineStart = next;
        this.nulLine = next;
        this.lineHasNul = false;
        pos = next;
        if (next > piece.start + piece.text.length) break;
      }
      if (!this.lineHasNul && piece.text.indexOf("\0", Math.max(0, this.lineStart - piece.start)) >= 0) {
        this.lineHasNul = true;
      }
      if (waiting) break;
    }

    // The unfinished last line, read on a copy of the state.
    const t: ScanState = { ...s, fence: s.fence && { ...s.fence } };
    const extra: string[] = [];
    let pendingStart = 0;
    let definitions = this.definitions;
    const lineLength = text.length - this.lineStart;
    const long = lineLength > OPEN_LINE_READ;
    const scratch: BlockSink = {
      push: (block, _fence, start) => {
        if (extra.length === 0) pendingStart = start;
        extra.push(block);
      },
      define: (line) => {
        // A definition is taken whole, however long.
        if (long) line = text.slice(this.lineStart, text.length).replace(/\r$/, "");
        definitions = definitions === "" ? line : `${definitions}\n\n${line}`;
      },
    };
    const cuts: Slicer = {
      slice: (from, to) => {
        const c = this.pendingCut;
        if (c !== null && c.from === from && c.to === to) return c.text;
        this.pendingCut = { from, to, text: text.slice(from, to) };
        return this.pendingCut.text;
      },
    };
    const line = text.slice(this.lineStart, this.lineStart + Math.min(lineLength, OPEN_LINE_READ));
    // The line holds no line end, so a CR in it can only be a lone one at its end.
    const crlf = !long && line.endsWith("\r");
    readLine(t, cuts, crlf ? line.replace(/\r$/, "") : line, this.lineStart, text.length, false, crlf, scratch);
    // What the start of a long line could not tell: whether the code it adds to a fence is drawn
    // as it stands.
    if (long && t.fence?.plain && (this.lineHasNul || text.slice(text.length - 1, text.length) === "\r")) {
      t.fence.plain = false;
    }
    let restFence: FenceShape | null = null;
    if (t.fence?.plain && t.blockStart === s.blockStart && s.fence) {
      restFence = { codeStart: t.fence.codeStart, codeEnd: text.length - t.blockStart };
    } else if (s.fence?.plain && t.fence === null) {
      // The last line closes the fence.
      restFence = { codeStart: s.fence.codeStart, codeEnd: this.lineStart - s.blockStart };
    }
    return {
      done: this.done,
      doneFences: this.doneFences,
      doneStarts: this.doneStarts,
      definitions,
      pending: extra.length > 0 ? extra[0] : null,
      pendingStart,
      restStart: t.blockStart,
      restBlank: !t.blockHasContent,
      restFence,
    };
  }
}

// Splits `text` from `from` on, where `from` is the start of a block.
export function splitMarkdownBlocks(text: string, from = 0): BlockSplit {
  const splitter = new BlockSplitter();
  const split = splitter.update(from === 0 ? text : text.slice(from), true);
  const done = split.pending === null ? [...split.done] : [...split.done, split.pending];
  return { done, restStart: split.restStart + from };
}

// Splits a text that grows by appending, reusing the split of the text before it.
export function extendSplit(previous: { text: string; split: BlockSplit } | null, text: string): BlockSplit {
  if (previous && text.startsWith(previous.text)) {
    const { done, restStart } = previous.split;
    const rest = splitMarkdownBlocks(text, restStart);
    return { done: done.concat(rest.done), restStart: rest.restStart };
  }
  return splitMarkdownBlocks(text);
}
