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
  type RefObject,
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
import {
  BlockSchedule,
  CUT_BUDGET_MS,
  GROUP,
  pageClock,
  pagePass,
  parseCost,
  type BlockView,
  type ScheduleDeps,
} from "../../state/renderSchedule";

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

// What parsing and drawing cost, the budgets of a render and which blocks it parses live in the
// render schedule; the page's clock and this parser drive it.
const schedule: ScheduleDeps = {
  clock: pageClock,
  cost: parseCost,
  pass: pagePass,
  parser: { blocks: (text, starts, definitions) => parseBlocks(text, starts, definitions), parsable: withinParseBounds },
};

// Memoised on the text: an unchanged text is not parsed again. A text beyond the parser's bounds
// shows as it is.
const MarkdownBody = memo(function MarkdownBody({ text }: { text: string }) {
  if (!withinParseBounds(text)) return <RawBlock text={text} />;
  const start = pageClock.now();
  const tree = parseMarkdown(text);
  parseCost.note(text.length, pageClock.now() - start);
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
// over thousands of them. The list keeps the reader's place by the pieces drawn (class
// ANCHOR_CLASS) as the boxes change their height. A box (GAP_CLASS) never marks the place: it
// stands for other pieces as the view moves, so its top says nothing of where the text in view
// is (held by the box after the view, each piece drawn into it moved the reader on by its height,
// the pieces after it came near, and the reader ran on to the text's end).
const GUESS_LINE_CHARS = 80;
const LINE_EM = 1.45;
export const ANCHOR_CLASS = "md-part";
const GAP_CLASS = "md-gap";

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

// What was drawn is measured as it is laid out, and what to draw is looked at again in the next
// frame: by then the list has put the reader where they belong, and the pieces drawn have their
// height (looked at at once, each height learnt would move the pieces and draw others again, a
// layout each time, in the same task). A move of the reader's own is answered before it is drawn.
function useNearPieces(
  box: RefObject<HTMLDivElement | null>,
  near: Near,
  cutCount: number,
  px: (number | undefined)[],
  update: { current: () => void },
) {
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
  useNearPieces(box, near, cutCount, px, update);
  const drawnPieces: ReactNode[] = [];
  for (let i = near.from; i < near.to; i++) {
    drawnPieces.push(<LinePiece key={i} text={i < cutCount ? cut.pieces[i] : (rest ?? "")} anchor />);
  }
  return (
    <div className="md-raw" ref={box}>
      {near.from > 0 && <span key="before" className={GAP_CLASS} style={gap(0, near.from)} />}
      {drawnPieces}
      {near.to < count && <span key="after" className={GAP_CLASS} style={gap(near.to, count)} />}
    </div>
  );
}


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
  const start = pageClock.now();
  // Each piece is read on its own: a text in pieces is then never joined beyond a piece.
  for (let n = 1; text.length - c.at > FAR_PIECE_CHARS; n++) {
    const ahead = text.slice(c.at, c.at + FAR_PIECE_CHARS + 1);
    const piece = ahead.slice(0, pieceLength(ahead, FAR_PIECE_CHARS));
    c.pieces.push(piece);
    c.lines.push(guessedLines(piece));
    c.at += piece.length;
    if (n % 4 === 0 && pageClock.now() - start > budgetMs) break;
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
// compared once and split again where it differs. What a render draws and parses is the block
// schedule's to say; what it leaves is drawn in the frames that follow.
export function MarkdownBlocks({ text, stream }: { text: GrowingText; stream?: number }) {
  const ref = useRef<{ splitter: BlockSplitter; stream: number | undefined; schedule: BlockSchedule } | null>(null);
  if (ref.current === null) {
    ref.current = { splitter: new BlockSplitter(), stream: undefined, schedule: new BlockSchedule(schedule) };
  }
  const [, setCatchUp] = useState(0);
  const r = ref.current;
  const grows = stream !== undefined && stream === r.stream;
  r.stream = stream;
  const split = r.splitter.update(text, grows);
  const generation = r.splitter.generation;
  const plan = r.schedule.plan(text, split, generation);
  useEffect(() => {
    if (!plan.behind) return;
    return onLeftoverFrame(() => setCatchUp((n) => n + 1));
  });
  return (
    <div className="md">
      {plan.groups.map((g) => (
        <BlockGroup key={g.start / GROUP} views={g.views} start={g.start} generation={generation} />
      ))}
    </div>
  );
}

// Text that grows while it streams, rendered as its Markdown blocks.
export function StreamingMarkdownText({ text, stream }: { text: GrowingText; stream?: number }) {
  return <MarkdownBlocks text={text} stream={stream} />;
}
