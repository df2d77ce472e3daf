// Model text as Markdown. Model output is never trusted: raw HTML in it is dropped, the rendered
// tree goes through the sanitiser, links never navigate (a click offers to copy the address) and
// images are never fetched (they stand as text).
import {
  createContext,
  memo,
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
} from "react";
import type { Root } from "hast";
import type { Components } from "react-markdown";
import { onLeftoverFrame, onNextFrame } from "../../lib/frame";
import { askConfirm } from "../ConfirmDialog";
import { BlockSplitter, type FenceShape } from "./markdownBlocks";
import { withinParseBounds } from "./markdownGuard";
import { parseBlocks, parseMarkdown, renderTree } from "./markdownParse";
import { Marked } from "../../lib/visible";
import { grewFrom, type GrowingText } from "../../lib/textPieces";

async function copyLink(href: string) {
  if (!href) return;
  if (!(await askConfirm(`Copy this link to the clipboard?\n\n${href}`, "Copy"))) return;
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard) void clipboard.writeText(href).catch(() => {});
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const address = href ?? "";
  return (
    <span className="md-link" title={address} onClick={() => void copyLink(address)}>
      {children}
    </span>
  );
}

function Image({ alt }: { alt?: string | null }) {
  return (
    <span className="md-img">[image: {alt ?? "remote image not loaded"}]</span>
  );
}

const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ alt }) => <Image alt={alt} />,
};

// ---- What parsing costs -------------------------------------------------------------------

// Parsing is the dearest work the page does: in a slow engine a few kilobytes of Markdown take
// tens of milliseconds. What it costs is measured on every parse, so that a render can parse new
// blocks within a budget and leave the rest to the next frames.
const PARSE_BUDGET_MS = 5;
// The budget of a render that finds finished blocks not parsed yet. Behind a fast stream they come
// several a render; what a render leaves waits for the next draw, and each draw costs the engine
// milliseconds of its own, so fewer, somewhat longer renders cost the page less in all.
const BLOCKS_PARSE_BUDGET_MS = 12;
// A growing last block too dear for the budget is parsed again at most once in this many times
// its cost; meanwhile it shows as it was last parsed.
const TAIL_PARSE_SPACING = 4;
// A block that would take longer than this to parse is never parsed: it would hold the page that
// long. It shows as plain text (it is mostly a long table or a dump, which read well so).
const LONGEST_PARSE_MS = 20;
// Every text drawn in one pass of the page (a long session opened, its texts catching up) shares
// one budget, so that many messages together never make a long task either.
const PASS_BUDGET_MS = 16;
// What one render of a text draws of it not drawn before, in characters: the engine takes a few
// microseconds a character to lay text out, parsed or not. A burst of finished blocks (a fast stream
// the page fell behind, a long message opened) beyond it is drawn in the frames that follow. Many
// texts drawn at once (a session opened) are bounded by the rows drawn at once.
const DRAW_CHARS = 8192;

// A parse costs a part for setting out, whatever the text, and a part per character; texts are
// parsed several blocks at a time, so the first is paid once for them all. Both parts are learnt
// from the parses made, older ones counting less. The engine's clock may tell whole milliseconds
// only: each reading is then off by up to one, but over many parses that evens out. The first
// parse of all also sets the parser up in the engine and is not counted.
const SHORT_PARSE = 256;
const parseCost = {
  counted: false,
  // Short texts: what a parse costs in all (a first guess, soon replaced).
  short: { parses: 4, ms: 2 },
  // Longer texts: what their characters cost beyond that.
  long: { chars: 4000, ms: 20 },
};

function setOutMs(): number {
  return parseCost.short.ms / parseCost.short.parses;
}

function charMs(): number {
  return parseCost.long.ms / parseCost.long.chars;
}

// What one parse may count for at most. A stall in a parse (a collection of the engine's garbage,
// the machine busy elsewhere) would otherwise price every block above LONGEST_PARSE_MS: nothing
// would be parsed again, so nothing would teach the true cost back, and every answer after it
// would stay plain text. Within these, the shortest texts of either kind stay parsable.
const SET_OUT_CEILING_MS = LONGEST_PARSE_MS / 4;
const CHAR_CEILING_MS = LONGEST_PARSE_MS / (2 * SHORT_PARSE);

function noteParse(chars: number, ms: number) {
  if (!parseCost.counted) {
    parseCost.counted = true;
    return;
  }
  if (chars < SHORT_PARSE) {
    parseCost.short.parses = parseCost.short.parses * 0.9 + 1;
    parseCost.short.ms = parseCost.short.ms * 0.9 + Math.min(ms, SET_OUT_CEILING_MS);
  } else {
    parseCost.long.chars = parseCost.long.chars * 0.9 + chars;
    parseCost.long.ms =
      parseCost.long.ms * 0.9 + Math.min(Math.max(0, ms - setOutMs()), chars * CHAR_CEILING_MS);
  }
}

// What parsing a text of `chars` characters alone costs.
function parseMs(chars: number): number {
  return setOutMs() + chars * charMs();
}

// The budget left to the pass that `who` draws in. A pass is what the page draws in one go: it
// ends with the task (a microtask comes after it) or when a text it drew is drawn again.
let passStart = 0;
let passId = 0;
let passOpen = false;
const passDrawn = new Set<object>();

function passBudgetLeft(who: object): number {
  if (!passOpen || passDrawn.has(who)) {
    const id = ++passId;
    passOpen = true;
    passStart = performance.now();
    passDrawn.clear();
    queueMicrotask(() => {
      if (passId === id) passOpen = false;
    });
  }
  passDrawn.add(who);
  return PASS_BUDGET_MS - (performance.now() - passStart);
}

// Memoised on the text: an unchanged text is not parsed again. A text beyond the parser's bounds
// shows as it is.
const MarkdownBody = memo(function MarkdownBody({ text }: { text: string }) {
  if (!withinParseBounds(text)) return <RawBlock text={text} />;
  const start = performance.now();
  const tree = parseMarkdown(text);
  noteParse(text.length, performance.now() - start);
  return tree === null ? <RawBlock text={text} /> : renderTree(tree, components);
});

// A block parsed beside others.
const TreeBody = memo(function TreeBody({ tree }: { tree: Root }) {
  return renderTree(tree, components);
});

// Long text (code, or a block shown unparsed) is kept in pieces of whole lines of about this many
// characters, each a block of its own: a finished piece is never drawn again, so a growing text is
// laid out again only at its end. The pieces end in a line feed, so the lines fall as they would
// in one text.
const PIECE_CHARS = 4096;
const PIECE_STYLE = { display: "block" } as const;

// `anchor`: a piece of a long text drawn near the view, by which the list keeps the reader's place.
const LinePiece = memo(function LinePiece({ text, anchor = false }: { text: string; anchor?: boolean }) {
  return (
    <span className={anchor ? ANCHOR_CLASS : undefined} style={PIECE_STYLE}>
      <Marked text={text} multiline runs={false} />
    </span>
  );
});

// Of a long text only the pieces near the reader's view are drawn: the engine's line breaking
// costs about a microsecond a character, and it lays out text it skips as out of view as soon as
// anything asks where the text ends. The pieces before and after them stand as one empty box
// each, as tall as those pieces were when last drawn, or until then a guess from their lines: a
// few boxes in all, however long the text, so that neither a draw nor a layout of the page walks
// over thousands of them. The list keeps the reader's place by these boxes and pieces (class
// ANCHOR_CLASS) as they change their height.
const GUESS_LINE_CHARS = 80;
const LINE_EM = 1.45;
export const ANCHOR_CLASS = "md-part";

function guessedLines(text: string): number {
  let lines = 1;
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) lines++;
  return lines + Math.floor(text.length / GUESS_LINE_CHARS);
}

// A box as tall as pieces of `px` pixels measured and `lines` lines guessed.
function gapStyle(px: number, lines: number): CSSProperties {
  const em = Math.round(lines * LINE_EM * 100) / 100;
  return { display: "block", height: em === 0 ? `${px}px` : `calc(${px}px + ${em}em)` };
}

// Pieces [from, to) of a text, by their index in it.
interface Near {
  from: number;
  to: number;
}

// The box that scrolls the text: the nearest ancestor that scrolls, or the document.
function scrollerOf(el: Element): Element | null {
  for (let p = el.parentElement; p !== null; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

// The pieces (standing one under the other from `top` on, each `height(i)` tall) within half a
// view's height of the view.
function piecesNear(count: number, top: number, height: (i: number) => number, scroller: Element | null): Near {
  const view = scroller !== null ? scroller.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
  const reach = (view.bottom - view.top) / 2;
  const above = view.top - reach;
  const below = view.bottom + reach;
  let from = -1;
  let to = count;
  let y = top;
  for (let i = 0; i < count; i++) {
    if (y > below) {
      to = i;
      break;
    }
    y += height(i);
    if (from < 0 && y >= above) from = i;
  }
  return from >= 0 && to > from ? { from, to } : { from: 0, to: 0 };
}

// The pieces of a long text, those near the view drawn. `rest` is the text after the pieces cut,
// drawn as the last piece once all of the text is cut. Until it is known where the text lies, its
// end is drawn: that is where a reader following the conversation stands, and while the end is
// drawn, text added to it is drawn in its place.
function FarText({ cut, cutCount, rest }: { cut: Cut; cutCount: number; rest: string | null }) {
  const count = cutCount + (rest !== null ? 1 : 0);
  const box = useRef<HTMLDivElement>(null);
  // What was last found near the view, and whether that reached the end.
  const [drawn, setDrawn] = useState<Near & { end: boolean }>({ from: count - 1, to: count, end: true });
  const near = drawn.end
    ? { from: Math.max(0, count - (drawn.to - drawn.from)), to: count }
    : { from: Math.min(drawn.from, count), to: Math.min(drawn.to, count) };
  // Heights of the pieces cut as last drawn (the rest may still grow), for the pieces they were.
  const heights = useRef<{ of: readonly string[]; px: (number | undefined)[] }>({ of: cut.pieces, px: [] });
  if (heights.current.of !== cut.pieces) heights.current = { of: cut.pieces, px: [] };
  const px = heights.current.px;
  const lines = (i: number) => (i < cutCount ? cut.lines[i] : guessedLines(rest ?? ""));
  const gap = (from: number, to: number) => {
    let measured = 0;
    let guessed = 0;
    for (let i = from; i < to; i++) {
      const h = px[i];
      if (h !== undefined) measured += h;
      else guessed += lines(i);
    }
    return gapStyle(measured, guessed);
  };
  const update = useRef<() => void>(() => {});
  update.current = () => {
    const el = box.current;
    if (el === null) return;
    // A page without layout has no font size: every piece is then near.
    const em = parseFloat(getComputedStyle(el).fontSize) || 0;
    const height = (i: number) => px[i] ?? lines(i) * LINE_EM * em;
    const next = piecesNear(count, el.getBoundingClientRect().top, height, scrollerOf(el));
    if (next.from !== near.from || next.to !== near.to) setDrawn({ ...next, end: next.to >= count });
  };
  // What was drawn is measured as it is laid out, and what to draw is looked at again in the next
  // frame: by then the list has put the reader where they belong, and the pieces drawn have their
  // height (looked at at once, each height learnt would move the pieces and draw others again, a
  // layout each time, in the same task).
  const due = useRef<(() => void) | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (el === null) return;
    let node = el.firstElementChild;
    if (near.from > 0) node = node?.nextElementSibling ?? null;
    for (let i = near.from; i < Math.min(near.to, cutCount) && node !== null; i++) {
      px[i] = node.getBoundingClientRect().height;
      node = node.nextElementSibling;
    }
    if (due.current === null) {
      due.current = onNextFrame(() => {
        due.current = null;
        update.current();
      });
    }
  });
  useEffect(() => {
    const el = box.current;
    if (el === null) return;
    const target: EventTarget = scrollerOf(el) ?? window;
    // A move of the reader's own is answered before it is drawn.
    const moved = () => update.current();
    target.addEventListener("scroll", moved, { passive: true });
    window.addEventListener("resize", moved);
    return () => {
      target.removeEventListener("scroll", moved);
      window.removeEventListener("resize", moved);
      due.current?.();
      due.current = null;
    };
  }, []);
  const drawnPieces: ReactNode[] = [];
  for (let i = near.from; i < near.to; i++) {
    drawnPieces.push(<LinePiece key={i} text={i < cutCount ? cut.pieces[i] : (rest ?? "")} anchor />);
  }
  return (
    <div className="md-raw" ref={box}>
      {near.from > 0 && <span key="before" className={ANCHOR_CLASS} style={gap(0, near.from)} />}
      {drawnPieces}
      {near.to < count && <span key="after" className={ANCHOR_CLASS} style={gap(near.to, count)} />}
    </div>
  );
}

// A long text is cut into pieces as it comes, within this many milliseconds a render: what is
// left is cut in the frames that follow. Only what is near the view is drawn, so cutting is most
// of what the text costs.
const CUT_BUDGET_MS = 4;

// A long text drawn near the view is drawn in pieces of about this many characters: the finer
// they are, the less of the text beyond the view is laid out when the view or the text's end
// moves.
const FAR_PIECE_CHARS = 1024;

// How long the next piece of a text is, at most `size` characters, given `ahead`, the text from
// the piece's start on, at least a piece and a character of it where the text goes on: it ends
// after a line feed; a line longer than a piece is cut after a blank near the piece's end, or
// anywhere but inside a surrogate pair. Looks at one piece's characters only.
function pieceLength(ahead: string, size: number): number {
  const lastLineEnd = ahead.lastIndexOf("\n", size);
  // A line ends within the piece: the piece ends with the last line it holds whole.
  if (lastLineEnd >= 0 && (lastLineEnd < size || ahead.indexOf("\n") < size)) return lastLineEnd + 1;
  let cut = size;
  for (let k = cut; k > size / 2; k--) {
    if (ahead.charCodeAt(k - 1) === 0x20) {
      cut = k;
      break;
    }
  }
  const last = ahead.charCodeAt(cut - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut--;
  return cut;
}

// The pieces a text has been cut into so far, with the lines each is guessed to take, kept while
// the text grows by appending: each render cuts only text not cut before (the lists only grow).
// `at` is where the uncut rest starts; a rest shorter than a piece stays uncut, as more text may
// still join it.
interface Cut {
  text: GrowingText;
  pieces: string[];
  lines: number[];
  at: number;
}

function cutMore(prev: Cut | null, text: GrowingText, budgetMs: number): Cut {
  const grown = prev !== null && text.length >= prev.text.length && grewFrom(prev.text, text);
  const c: Cut = grown ? prev : { text, pieces: [], lines: [], at: 0 };
  c.text = text;
  const start = performance.now();
  // Each piece is read on its own: a text in pieces is then never joined beyond a piece.
  for (let n = 1; text.length - c.at > FAR_PIECE_CHARS; n++) {
    const ahead = text.slice(c.at, c.at + FAR_PIECE_CHARS + 1);
    const piece = ahead.slice(0, pieceLength(ahead, FAR_PIECE_CHARS));
    c.pieces.push(piece);
    c.lines.push(guessedLines(piece));
    c.at += piece.length;
    if (n % 4 === 0 && performance.now() - start > budgetMs) break;
  }
  return c;
}

// A block not parsed (yet), shown as the text it is: one longer than PIECE_CHARS in pieces of
// whole lines of about FAR_PIECE_CHARS characters, each a block of its own, so that a growing
// text is laid out again only at its end. The pieces end in a line feed, so the lines fall as in
// one text.
const RawBlock = memo(function RawBlock({ text }: { text: GrowingText }) {
  const [, setCutMore] = useState(0);
  const cutRef = useRef<Cut | null>(null);
  const short = text.length <= PIECE_CHARS;
  const cut = short ? null : cutMore(cutRef.current, text, CUT_BUDGET_MS);
  cutRef.current = cut;
  const more = cut !== null && text.length - cut.at > FAR_PIECE_CHARS;
  useEffect(() => {
    if (!more) return;
    return onLeftoverFrame(() => setCutMore((n) => n + 1));
  });
  if (cut === null) {
    return (
      <div className="md-raw">
        <span style={PIECE_STYLE}>
          <LinePiece text={typeof text === "string" ? text : text.slice()} />
        </span>
      </div>
    );
  }
  const rest = more ? null : text.slice(cut.at);
  return <FarText cut={cut} cutCount={cut.pieces.length} rest={rest} />;
});

// Memoised: every streamed delta re-renders the chat, and parsing each older message again would
// make a long conversation slower with every token.
export const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  return (
    <div className="md">
      <MarkdownBody text={text} />
    </div>
  );
});

// ---- Text drawn by its blocks ------------------------------------------------------------

// The code of a fenced block reaches the header's code element through this.
const FenceCodeContext = createContext<ReactNode>(null);

// The code element is a block here, holding the code's pieces.

function FenceCodeElement({ className }: { className?: string }) {
  return (
    <code className={className} style={PIECE_STYLE}>
      {useContext(FenceCodeContext)}
    </code>
  );
}

const fenceComponents: Components = { ...components, code: FenceCodeElement };

// The opening line alone, parsed as the whole block would be: it gives the block's elements and
// its language class, and the code is put in without being parsed. An answer opens many blocks
// the same way, so the elements of an opening line are kept for the next block that has it.
const fenceHeaders = new Map<string, ReactNode>();
const FENCE_HEADERS_KEPT = 64;

function FenceHeader({ header }: { header: string }) {
  let elements = fenceHeaders.get(header);
  if (elements === undefined) {
    if (fenceHeaders.size >= FENCE_HEADERS_KEPT) fenceHeaders.clear();
    const tree = parseMarkdown(header);
    elements =
      tree === null ? (
        <pre>
          <FenceCodeElement />
        </pre>
      ) : (
        renderTree(tree, fenceComponents)
      );
    fenceHeaders.set(header, elements);
  }
  return elements;
}


// A plain fenced code block, drawn from its lines: as it grows, only the newest lines change.
function FenceBlock({ text, fence, generation }: { text: GrowingText; fence: FenceShape; generation: number }) {
  const header = text.slice(0, fence.codeStart);
  const state = useRef<{ header: string; generation: number; pieces: string[]; consumed: number } | null>(
    null,
  );
  let s = state.current;
  const codeEnd = Math.max(fence.codeStart, fence.codeEnd);
  if (s === null || s.header !== header || s.generation !== generation || s.consumed > codeEnd) {
    s = { header, generation, pieces: [], consumed: fence.codeStart };
    state.current = s;
  }
  // Lines finished since the last piece was cut make a new piece once there are enough of them.
  let tail = text.slice(s.consumed, codeEnd);
  const lastLine = tail.lastIndexOf("\n");
  if (lastLine + 1 >= PIECE_CHARS) {
    s.pieces = [...s.pieces, tail.slice(0, lastLine + 1)];
    s.consumed += lastLine + 1;
    tail = tail.slice(lastLine + 1);
  }
  let end = "";
  if (tail !== "" && !tail.endsWith("\n")) end = "\n";
  const onlyLineFeed = s.pieces.length === 0 && tail === "\n";
  const code = onlyLineFeed ? null : (
    <>
      {s.pieces.map((p, i) => (
        <LinePiece key={i} text={p} />
      ))}
      {tail + end}
    </>
  );
  return (
    <FenceCodeContext.Provider value={code}>
      <FenceHeader header={header} />
    </FenceCodeContext.Provider>
  );
}

interface BlockView {
  // A long growing last block stays in the pieces it streamed in.
  text: GrowingText;
  fence: FenceShape | null;
  // Not parsed in this render: shown as plain text.
  raw: boolean;
  // The block as parsed beside others; without it, a block not raw parses itself.
  tree: Root | null;
}

// A finished block is parsed, or shown as plain text for good when parsing it would take too long;
// until then it waits (and shows as plain text). A plain fenced block needs no parse.
type BlockFate = Root | "plain" | "fence" | undefined;

// What parsing a block costs in characters: a plain fenced block parses only its opening line.
function parseChars(length: number, fence: FenceShape | null): number {
  return fence ? fence.codeStart : length;
}

const Block = memo(
  function Block({ view, first, generation }: { view: BlockView; first: boolean; generation: number }) {
    return (
      <>
        {!first && "\n"}
        {view.raw ? (
          <RawBlock text={view.text} />
        ) : view.fence ? (
          <FenceBlock text={view.text} fence={view.fence} generation={generation} />
        ) : view.tree ? (
          <TreeBody tree={view.tree} />
        ) : (
          <MarkdownBody text={String(view.text)} />
        )}
      </>
    );
  },
  (a, b) =>
    a.first === b.first &&
    a.generation === b.generation &&
    a.view.text === b.view.text &&
    a.view.raw === b.view.raw &&
    a.view.tree === b.view.tree &&
    a.view.fence?.codeStart === b.view.fence?.codeStart &&
    a.view.fence?.codeEnd === b.view.fence?.codeEnd,
);

// A block to parse in this render: where it starts in the text, its text, its place among the
// blocks (finished ones by index, then the pending block, then the rest) and what takes its tree.
interface ParseJob {
  place: number;
  start: number;
  text: string;
  // Null when the parser failed on it.
  take: (tree: Root | null) => void;
  // Not parsed in this render after all.
  skip: () => void;
}

// Parses the blocks of a render, each run of neighbours in one go, the newest run first, and
// learns what that cost. What it costs is known only afterwards (a collection of the engine's
// garbage may fall into a parse): once `until` has passed, the runs left are skipped.
function parseJobs(text: GrowingText, jobs: ParseJob[], definitions: string, until: number) {
  jobs.sort((a, b) => b.place - a.place);
  const skipped: ParseJob[] = [];
  for (let i = 0; i < jobs.length; ) {
    let j = i + 1;
    while (j < jobs.length && jobs[j].place === jobs[j - 1].place - 1) j++;
    const run = jobs.slice(i, j).reverse();
    if (i > 0 && performance.now() > until) {
      skipped.push(...run);
      i = j;
      continue;
    }
    const from = run[0].start;
    const last = run[run.length - 1];
    const slice = text.slice(from, last.start + last.text.length);
    const start = performance.now();
    const trees = parseBlocks(
      slice,
      run.map((job) => job.start - from),
      definitions,
    );
    noteParse(slice.length + definitions.length, performance.now() - start);
    run.forEach((job, k) => job.take(trees === null ? null : trees[k]));
    i = j;
  }
  skipped.sort((a, b) => a.place - b.place).forEach((job) => job.skip());
}

// Blocks go in groups of this many; a group of finished blocks keeps its props, so an update
// looks at the groups, not at every block.
const GROUP = 32;

const BlockGroup = memo(function BlockGroup({
  views,
  start,
  generation,
}: {
  views: readonly BlockView[];
  start: number;
  generation: number;
}) {
  // A box of its own per group (without border or padding, so margins fall as without it): the
  // engine then lays out again only the group that changed, not every block of a long answer.
  return (
    <div>
      {views.map((v, i) => (
        <Block key={i} view={v} first={start + i === 0} generation={generation} />
      ))}
    </div>
  );
});

// Markdown text drawn block by block, as the whole text renders. While it streams, `stream` names
// the stream it comes from: as long as the same name is given, each text is the one before with
// something appended, so only the text added is read and only the last block is drawn again. A
// text that changes otherwise (or the finished message that takes the streamed text's place) is
// compared once and split again where it differs.
//
// A render draws only so much text not drawn before (DRAW_CHARS), in the order it stands,
// and parses new blocks only within a time budget, the newest drawn first, as that is where the
// reader is; blocks not parsed yet show as plain text, and what waits is drawn and parsed in the
// frames that follow. A burst of text (a fast model, a long message opened) so never makes one
// long task of the page. A block too long to parse in one go, or beyond the parser's bounds,
// stays plain text.
export function MarkdownBlocks({ text, stream }: { text: GrowingText; stream?: number }) {
  const ref = useRef<{
    splitter: BlockSplitter;
    stream: number | undefined;
    generation: number;
    // The finished blocks drawn, and how far the text was drawn (to the end when the blocks after
    // them were drawn too).
    shown: number;
    drawnTo: number;
    // What became of each finished block drawn, and those still waiting to be parsed, oldest
    // first.
    blocks: BlockFate[];
    waiting: number[];
    // The views of each full group as last built, and the groups a block of which changed since.
    groups: (BlockView[] | undefined)[];
    changed: Set<number>;
    // The growing last block as it was last parsed, where it starts and when.
    tail: { start: number; text: string; tree: Root | null; at: number } | null;
    // The block the unfinished last line ended, as it was last parsed.
    pending: { start: number; text: string; tree: Root } | null;
    // The link reference definitions the blocks were parsed with, and what the blocks parsed
    // with the ones before showed (shown until they are parsed again).
    definitions: string;
    stale: BlockFate[];
  } | null>(null);
  if (ref.current === null) {
    ref.current = {
      splitter: new BlockSplitter(),
      stream: undefined,
      generation: -1,
      shown: 0,
      drawnTo: 0,
      blocks: [],
      waiting: [],
      groups: [],
      changed: new Set(),
      tail: null,
      pending: null,
      definitions: "",
      stale: [],
    };
  }
  const [, setCatchUp] = useState(0);
  const r = ref.current;
  const grows = stream !== undefined && stream === r.stream;
  r.stream = stream;
  const split = r.splitter.update(text, grows);
  const generation = r.splitter.generation;
  if (generation !== r.generation) {
    r.generation = generation;
    r.shown = 0;
    r.drawnTo = 0;
    r.blocks = [];
    r.waiting = [];
    r.groups = [];
    r.changed.clear();
    r.tail = null;
    r.pending = null;
    r.definitions = "";
    r.stale = [];
  }
  const { done, doneFences, doneStarts, definitions } = split;
  let behind = false;
  useEffect(() => {
    if (!behind) return;
    return onLeftoverFrame(() => setCatchUp((n) => n + 1));
  });
  const fate = (i: number, f: BlockFate) => {
    r.blocks[i] = f;
    r.changed.add(Math.floor(i / GROUP));
  };
  const parsable = (block: string) =>
    parseMs(block.length + definitions.length) <= LONGEST_PARSE_MS && withinParseBounds(block);
  // A block drawn: what needs no parse is settled at once, the rest waits to be parsed.
  const admit = (i: number) => {
    const was = r.pending;
    if (doneFences[i] !== null) fate(i, "fence");
    // The block that was pending until its line ended is parsed already.
    else if (was !== null && was.start === doneStarts[i] && was.text === done[i]) fate(i, was.tree);
    else if (!parsable(done[i])) fate(i, "plain");
    else r.waiting.push(i);
  };
  if (definitions !== r.definitions) {
    // A reference defined now may change any block: each is parsed again, and shows as it was
    // until then.
    r.stale = r.blocks.map((f, i) => (typeof f === "object" ? f : r.stale[i]));
    r.definitions = definitions;
    r.blocks = [];
    r.waiting = [];
    r.groups = [];
    r.changed.clear();
    r.tail = null;
    r.pending = null;
    for (let i = 0; i < r.shown; i++) admit(i);
  }

  // What this render draws: the finished blocks in order while the text not drawn before stays
  // within DRAW_CHARS (at least one block, so that a long backlog always moves), and the growing
  // end once every finished block is drawn. What was drawn stays drawn. The end is drawn whole: it
  // grows a little at a time, and a long one lays itself out a part a frame.
  const blockEnd = (i: number) => doneStarts[i] + done[i].length;
  const limit = r.drawnTo + DRAW_CHARS;
  const shownBefore = r.shown;
  let shown = Math.min(shownBefore, done.length);
  while (
    shown < done.length &&
    (shown === shownBefore || doneStarts[shown] < r.drawnTo || blockEnd(shown) <= limit)
  ) {
    shown++;
  }
  const tailStart = split.pending !== null ? split.pendingStart : split.restStart;
  const drawTail = shown === done.length && (shown === shownBefore || tailStart <= limit);
  for (let i = shownBefore; i < shown; i++) admit(i);
  r.shown = shown;
  r.drawnTo = Math.max(r.drawnTo, drawTail ? text.length : shown > 0 ? blockEnd(shown - 1) : 0);
  if (!drawTail) behind = true;

  const jobs: ParseJob[] = [];
  const budgetLeft = passBudgetLeft(r);
  let budget = Math.min(r.waiting.length > 0 ? BLOCKS_PARSE_BUDGET_MS : PARSE_BUDGET_MS, budgetLeft);
  // With nothing left of the pass, nothing is parsed in this render: it catches up in the next.
  const mayParse = budget > 0;
  const parseUntil = performance.now() + budget;
  // What parsing one more block costs: its characters (and the definitions parsed with them), and
  // the setting out unless it lies next to the block taken before it (they are then parsed
  // together).
  let lastPlace = -2;
  const charge = (place: number, chars: number) => {
    const together = place === lastPlace - 1;
    const ms = (chars + (together ? 0 : definitions.length)) * charMs() + (together ? 0 : setOutMs());
    lastPlace = place;
    return ms;
  };

  // The growing end first: it is what the reader looks at, and it is parsed again as it grows.
  // One too dear for the budget is parsed again only now and then, and shows as it was last
  // parsed in between.
  const tail: BlockView[] = [];
  // A rest of blank lines or definitions alone draws nothing, not even a line feed of its own.
  if (drawTail && (!split.restBlank || (done.length === 0 && split.pending === null))) {
    // The rest is made one string only when it may be parsed: a longer one, drawn from its lines
    // or as plain text, is read by its drawer where it grew.
    const restLength = text.length - split.restStart;
    const grown = typeof text === "string" ? text.slice(split.restStart) : text.from(split.restStart);
    const fence = split.restFence;
    const cost = parseMs(parseChars(restLength, fence) + definitions.length);
    const now = performance.now();
    const last = r.tail !== null && r.tail.start === split.restStart ? r.tail : null;
    const same = last !== null && last.text.length === restLength && last.text === String(grown);
    const long = parseMs(restLength + definitions.length) > LONGEST_PARSE_MS;
    const rest = fence !== null || (long && !same) ? "" : String(grown);
    if (fence !== null) {
      tail.push({ text: grown, fence, raw: cost > LONGEST_PARSE_MS, tree: null });
    } else if (same) {
      tail.push({ text: last.text, fence, raw: last.tree === null, tree: last.tree });
    } else if (long || !parsable(rest)) {
      tail.push({ text: grown, fence, raw: true, tree: null });
    } else if (last !== null && last.tree !== null && (!mayParse || (cost > budget && now - last.at < TAIL_PARSE_SPACING * cost))) {
      tail.push({ text: last.text, fence: null, raw: false, tree: last.tree });
      behind = true;
    } else if (!mayParse) {
      tail.push({ text: rest, fence, raw: true, tree: null });
      behind = true;
    } else {
      const view: BlockView = { text: rest, fence, raw: false, tree: null };
      tail.push(view);
      const start = split.restStart;
      jobs.push({
        place: done.length + 1,
        start,
        text: rest,
        take: (tree) => {
          view.tree = tree;
          view.raw = tree === null;
          r.tail = { start, text: rest, tree, at: now };
        },
        skip: () => {
          view.raw = true;
          behind = true;
        },
      });
      budget -= charge(done.length + 1, rest.length);
    }
  }
  if (drawTail && split.pending !== null) {
    const pending = split.pending;
    const start = split.pendingStart;
    const view: BlockView = { text: pending, fence: null, raw: false, tree: null };
    const last = r.pending;
    if (last !== null && last.start === start && last.text === pending) {
      view.tree = last.tree;
    } else if (!parsable(pending) || !mayParse) {
      view.raw = true;
      if (mayParse) behind = true;
    } else {
      jobs.push({
        place: done.length,
        start,
        text: pending,
        take: (tree) => {
          if (tree === null) {
            view.raw = true;
            return;
          }
          view.tree = tree;
          r.pending = { start, text: pending, tree };
        },
        skip: () => {
          view.raw = true;
          behind = true;
        },
      });
      budget -= charge(done.length, pending.length);
    }
    tail.unshift(view);
  }
  // Then the finished blocks drawn and not parsed yet, the newest first, at least one a render.
  // While blocks still wait to be drawn, drawing them comes first: until the end is drawn, a
  // parse would only hold the text back.
  let promoted = 0;
  while (r.waiting.length > 0 && mayParse && drawTail) {
    const i = r.waiting[r.waiting.length - 1];
    const cost = charge(i, done[i].length);
    if (cost > budget && promoted > 0) break;
    budget -= cost;
    r.waiting.pop();
    // Taken for now; the tree replaces it.
    fate(i, "plain");
    jobs.push({
      place: i,
      start: doneStarts[i],
      text: done[i],
      take: (tree) => fate(i, tree ?? "plain"),
      // Back to waiting: the blocks skipped are the oldest taken, and newer than those left.
      skip: () => {
        fate(i, undefined);
        r.waiting.push(i);
      },
    });
    promoted++;
  }
  parseJobs(text, jobs, definitions, parseUntil);
  if (r.waiting.length > 0) behind = true;

  const view = (i: number): BlockView => {
    const f = r.blocks[i] === undefined && typeof r.stale[i] === "object" ? r.stale[i] : r.blocks[i];
    return {
      text: done[i],
      fence: doneFences[i],
      raw: f === undefined || f === "plain",
      tree: typeof f === "object" ? f : null,
    };
  };
  // A full group is built again only when a block of it changed: an update passes over the others.
  const full = Math.floor(shown / GROUP);
  const groups: ReactNode[] = [];
  for (let g = 0; g < full; g++) {
    let views = r.groups[g];
    if (views === undefined || r.changed.has(g)) {
      views = [];
      for (let i = g * GROUP; i < (g + 1) * GROUP; i++) views.push(view(i));
      r.groups[g] = views;
    }
    groups.push(<BlockGroup key={g} views={views} start={g * GROUP} generation={generation} />);
  }
  r.changed.clear();
  const open: BlockView[] = [];
  for (let i = full * GROUP; i < shown; i++) open.push(view(i));
  open.push(...tail);
  // The open blocks fill the last group and spill into the next ones.
  for (let i = 0; i < open.length; i += GROUP) {
    const g = full + i / GROUP;
    groups.push(
      <BlockGroup key={g} views={open.slice(i, i + GROUP)} start={g * GROUP} generation={generation} />,
    );
  }
  return <div className="md">{groups}</div>;
}

// Text that grows while it streams, rendered as its Markdown blocks.
export function StreamingMarkdownText({ text, stream }: { text: GrowingText; stream?: number }) {
  return <MarkdownBlocks text={text} stream={stream} />;
}
