// The conversation: stored and finished messages, the running run's calls still without a result,
// and the assistant text while it streams.
//
// A row is drawn again only when its message changes, so a streamed delta costs the same under
// two hundred messages as under none. The streamed text's row and the row of the message it
// becomes share their key: when the message is done its row keeps what the streamed rendering
// built, and only the blocks that differ are parsed.
import {
  Component,
  memo,
  startTransition,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";
import { onNextFrame } from "../../lib/frame";
import { pageClock, rowSlices, type SliceKind } from "../../state/renderSchedule";
import {
  NO_ROWS,
  PLACE_SLACK_PX,
  RowHeights,
  holdPlace,
  keptAnchor,
  nextDrawn,
  viewAtEnd,
  wantedRows,
  type Anchor,
  type PlaceLayout,
  type Span,
  type View,
  type Wanted,
} from "../../state/messageWindow";
import type { Message } from "../../lib/types";
import type { ToolEntry } from "../../state/run";
import type { GrowingText } from "../../lib/textPieces";
import { CutText } from "./CutText";
import { MessageFooter } from "./MessageFooter";
import { ANCHOR_CLASS } from "./MarkdownText";
import { MessagePart } from "./MessagePart";
import { Visible } from "../../lib/visible";

export interface MessageListProps {
  messages: Message[];
  streamingText: GrowingText;
  tools: ToolEntry[];
  running: boolean;
  // The stream the streamed text belongs to (see the chat store), and the stream each finished
  // message was drawn from.
  stream?: number;
  streamedAs?: Readonly<Record<string, number>>;
  // Set once another session is shown: the list is hidden and its rows go a slice a frame, then
  // `onLeft` is called.
  leaving?: boolean;
  onLeft?: () => void;
}

const streamKey = (stream: number) => `stream-${stream}`;

// The text of a message that could not be drawn, as it stands.
function plainText(message: Message): string {
  const parts = Array.isArray(message.parts) ? message.parts : [];
  return parts
    .map((p) => (p !== null && typeof p === "object" && "text" in p ? String((p as { text: unknown }).text) : ""))
    .filter((t) => t !== "")
    .join("\n\n");
}

// A message whose drawing fails shows as plain text; the rest of the page stays. A changed message
// is drawn again.
interface RowBoundaryState {
  failed: boolean;
  of: Message | null;
}

// Who speaks in a bubble, said to assistive technology (the bubble's colour and side say it to
// the eye).
export function speakerLabel(role: unknown, streaming = false): string {
  switch (role) {
    case "user":
      return "You";
    case "assistant":
      return streaming ? "Assistant, answering" : "Assistant";
    case "tool":
      return "Tool results";
    default:
      return String(role);
  }
}

class RowBoundary extends Component<{ message: Message; children: ReactNode }, RowBoundaryState> {
  state: RowBoundaryState = { failed: false, of: null };

  static getDerivedStateFromError(): Partial<RowBoundaryState> {
    return { failed: true };
  }

  static getDerivedStateFromProps(
    props: { message: Message },
    state: RowBoundaryState,
  ): Partial<RowBoundaryState> | null {
    return state.failed && state.of !== null && state.of !== props.message ? { failed: false, of: null } : null;
  }

  componentDidCatch() {
    this.setState({ of: this.props.message });
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div
        className={`msg ${String(this.props.message.role)} failed`}
        role="article"
        aria-label={speakerLabel(this.props.message.role)}
      >
        <div className="md">
          <div className="md-raw">
            <CutText text={plainText(this.props.message)} />
          </div>
        </div>
      </div>
    );
  }
}

const MessageRow = memo(function MessageRow({
  message,
  stream,
  streamed,
}: {
  message: Message;
  // Set while the row shows the text as it streams.
  stream?: number;
  // The streamed text, drawn in place of the first part's.
  streamed?: GrowingText;
}) {
  const streaming = stream !== undefined;
  return (
    <RowBoundary message={message}>
      <div
        className={`msg ${message.role}${streaming ? " streaming" : ""}`}
        role="article"
        aria-label={speakerLabel(message.role, streaming)}
      >
        {(message.parts ?? []).map((part, i) => (
          <MessagePart
            key={i}
            part={part}
            stream={i === 0 ? stream : undefined}
            streamed={i === 0 ? streamed : undefined}
          />
        ))}
        {!streaming && <MessageFooter message={message} />}
      </div>
    </RowBoundary>
  );
});

// Calls `see` before each change of the list reaches the page.
class BeforeRows extends Component<{ see: () => void }> {
  getSnapshotBeforeUpdate() {
    this.props.see();
    return null;
  }

  componentDidUpdate() {}

  render() {
    return null;
  }
}

const OpenCalls = memo(function OpenCalls({ tools }: { tools: ToolEntry[] }) {
  const open = tools.filter((t) => !t.result);
  if (open.length === 0) return null;
  return (
    <div className="msg tool" role="article" aria-label="Tool calls">
      {open.map((t) => (
        <div key={t.callId} className="tool-card pending">
          {"⏳ "}
          <code>
            <Visible text={String(t.tool)} code />
          </code>{" "}
          {t.decision ? `(${t.decision})` : "(waiting for approval)"}
        </div>
      ))}
    </div>
  );
});

// ---- Which rows are drawn ------------------------------------------------------------------

// Only the rows near the view are drawn (the message window says which); the others stand as two
// boxes of their height, so the list scrolls as if all were there and rows far away hold no page
// elements. Rows come a slice a frame (the render schedule sizes the slices): on opening a
// session the newest first, at once, then the rest of the view, then the rows near it, so that
// opening any session costs what opening a short one costs.
// A batch of at most this many messages (a short session opened) is drawn in one go.
const WHOLE_BATCH = 8;

// What a row is guessed to take before it is drawn, by its content: the estimates only need to be
// right relative to each other, as the window scales them by what the rows drawn measured.
const ROW_BASE_PX = 30;
const LINE_PX = 21;
const LINE_CHARS = 90;
const IMAGE_PX = 110;
const CARD_PX = 34;
const estimates = new WeakMap<Message, number>();

function textLines(text: string): number {
  let lines = 1 + Math.floor(text.length / LINE_CHARS);
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) lines++;
  return lines;
}

export function estimateRow(message: Message): number {
  const known = estimates.get(message);
  if (known !== undefined) return known;
  let px = ROW_BASE_PX + (message.role === "assistant" && message.usage ? LINE_PX : 0);
  for (const part of Array.isArray(message.parts) ? message.parts : []) {
    if (part?.type === "text") px += textLines(String(part.text)) * LINE_PX;
    else if (part?.type === "image") px += IMAGE_PX;
    else px += CARD_PX;
  }
  estimates.set(message, px);
  return px;
}

interface Drawn {
  rows: Span;
  // The rows of the list when they were last looked at, and the kind of the last slice drawn.
  seen: number;
  kind: SliceKind;
}

// The rows drawn once the list's messages changed in number: rows put in above the others (the
// rest of a session whose newest rows came first) move the rows drawn down with them; a batch (a
// session opened) is drawn from its end, a slice at once; a message added below rows drawn to the
// end is drawn at once.
function drawnFor(d: Drawn, count: number, above = 0): Drawn {
  if (above > 0 && above <= count - d.seen) {
    return { rows: { first: d.rows.first + above, end: d.rows.end + above }, seen: count, kind: d.kind };
  }
  const added = count - d.seen;
  if (added > WHOLE_BATCH) {
    const first = Math.max(0, count - rowSlices.rows("first"));
    return { rows: { first: d.rows.end >= first ? Math.min(d.rows.first, first) : first, end: count }, seen: count, kind: "first" };
  }
  const end = d.rows.end >= d.seen ? count : Math.min(d.rows.end, count);
  return { rows: { first: Math.min(d.rows.first, end), end }, seen: count, kind: "first" };
}

// The list's box, its rows as drawn and its gap between rows, read from the page.
interface ListBox {
  el: HTMLDivElement;
  gap: number;
}

function listBox(el: HTMLDivElement | null): ListBox | null {
  if (el === null) return null;
  return { el, gap: parseFloat(getComputedStyle(el).rowGap) || 0 };
}

// The drawn rows' elements, in order: they follow the box standing in for the rows above them.
function rowElements(el: HTMLDivElement, rows: Span): Element[] {
  const out: Element[] = [];
  let node = el.firstElementChild;
  if (node?.classList.contains(LEFT_OUT_CLASS) && rows.first > 0) node = node.nextElementSibling;
  for (let i = rows.first; i < rows.end && node !== null; i++, node = node.nextElementSibling) out.push(node);
  return out;
}

// Where the reader's view stands against the rows: how far it has scrolled past the first row.
// It is read against the first row drawn, where that row stands by the heights known now: when
// heights above it change (a row measured, the estimates scaled), the boxes standing in for rows
// change with the next render, and the reader's row with them, so the view goes by the rows drawn.
function viewOf(box: ListBox, heights: RowHeights, rows: Span, following: boolean): View {
  const { el } = box;
  const height = el.clientHeight;
  if (following) return viewAtEnd(heights, height);
  const drawn = rows.end > rows.first ? rowElements(el, rows)[0] : undefined;
  const ref = drawn ?? el.firstElementChild;
  if (ref === null || ref === undefined) return { top: el.scrollTop, height };
  const refTop = ref.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
  return { top: el.scrollTop - refTop + (drawn !== undefined ? heights.top(rows.first) : 0), height };
}

// Learns the drawn rows' pitches; true when any changed.
function measureRows(box: ListBox, heights: RowHeights, rows: Span): boolean {
  let changed = false;
  rowElements(box.el, rows).forEach((row, k) => {
    changed = heights.measure(rows.first + k, row.getBoundingClientRect().height + box.gap) || changed;
  });
  return changed;
}

const LEFT_OUT_CLASS = "rows-left-out";

// A box as tall as rows [first, end) with their gaps, less the gap the list puts after the box.
function leftOut(heights: RowHeights, first: number, end: number, gap: number, key: string): ReactNode {
  if (end <= first) return null;
  const px = Math.max(0, heights.top(end) - heights.top(first) - gap);
  return <div key={key} className={LEFT_OUT_CLASS} aria-hidden="true" style={{ height: `${px}px`, flex: "none" }} />;
}

// The rows of the list, kept as messages come and the reader moves: `advance` takes one step
// toward the rows near the view, `release` lets a list left go a slice a frame.
function useDrawnRows(count: number, leaving: boolean, above: number) {
  const [drawn, setDrawn] = useState<Drawn>(() =>
    drawnFor({ rows: NO_ROWS, seen: 0, kind: "first" }, count),
  );
  // How many rows the last commit put on the page.
  const onPage = useRef(0);
  let d = drawn;
  if (leaving && d.kind !== "leave") {
    // A list left takes out its first slice with the render that hides it: a short session is gone
    // at once, as if unmounted. From the rows on the page: rows asked for before may have come in
    // with this render.
    const first = Math.max(d.rows.first, d.rows.end - onPage.current) + rowSlices.rows("leave");
    d = { rows: { first: Math.min(d.rows.end, first), end: d.rows.end }, seen: d.seen, kind: "leave" };
    setDrawn(d);
  } else if (!leaving && count !== d.seen) {
    d = drawnFor(d, count, above);
    setDrawn(d);
  }
  const advance = (wanted: Wanted, kind: SliceKind, fromEnd: boolean) => {
    const step = nextDrawn(drawnNow.current.rows, wanted, rowSlices.rows(kind), fromEnd);
    const was = drawnNow.current.rows;
    if (step.drawn.first !== was.first || step.drawn.end !== was.end) {
      // A list left meanwhile draws no more.
      setDrawn((x) => (x.kind === "leave" ? x : { ...x, rows: step.drawn, kind }));
    }
    return step;
  };
  const release = () =>
    setDrawn((x) => ({ ...x, rows: { first: Math.min(x.rows.end, x.rows.first + rowSlices.rows("leave")), end: x.rows.end } }));
  const drawnNow = useRef(d);
  drawnNow.current = d;
  return { drawn: d, advance, release, drawnNow, onPage };
}

// Rendered after every row: when the rows' render ended, which is where the task that commits
// them begins.
function RenderEnd({ at }: { at: { current: number } }) {
  at.current = pageClock.now();
  return null;
}
// Within this distance of the end the list counts as at the newest message, and follows it.
const BOTTOM_SLACK_PX = 32;

// ---- The reader's place ------------------------------------------------------------------

// Following the conversation: while the user is at the newest message, the list stays there as
// messages come and text streams in; a user who scrolled up is left where they are: the row at
// the top of their view stays where it is while rows are drawn in above it, rows above it are let
// go, or the text above it is laid out again. Their own message sent brings them down.
function useReaderPlace(box: RefObject<HTMLDivElement | null>, shown: Message[], leaving: boolean) {
  const left = useRef(leaving);
  left.current = leaving;
  const follow = useRef(true);
  const [atEnd, setAtEnd] = useState(true);
  // The row (or part of a long row) at the top of the reader's view, and where it is to stand
  // below the view's top.
  const anchor = useRef<Anchor<Element> | null>(null);
  const last = shown.length > 0 ? shown[shown.length - 1] : null;
  const lastId = useRef<string | null>(last?.id ?? null);
  if (last !== null && last.id !== lastId.current) {
    lastId.current = last.id;
    if (last.role === "user") follow.current = true;
  }
  // Where the list stood after the last scroll seen or made.
  const lastTop = useRef(0);
  const toEnd = () => {
    const el = box.current;
    if (el === null) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  };
  // The reader's row where it stands now, when the list is to keep one.
  const rowInView = () => {
    const el = box.current;
    if (el === null || left.current || follow.current) return null;
    // A reader at the very top of rows not drawn yet stays at the top, where the first row is
    // drawn. At the top of the rows drawn they keep their row: earlier messages read after the
    // first ones come in above it.
    if (el.scrollTop <= 0 && el.firstElementChild?.classList.contains(LEFT_OUT_CLASS)) return null;
    return readerAnchor(el);
  };
  const noteAnchor = () => {
    anchor.current = rowInView();
  };
  const layout: PlaceLayout<Element> = {
    at: (row) => row.getBoundingClientRect().top - (box.current?.getBoundingClientRect().top ?? 0),
    drawn: (row) => row.isConnected,
    scrollBy: (px) => {
      if (box.current !== null) box.current.scrollTop += px;
    },
  };
  // After the list's own move: the reader keeps the row at the top of their view.
  const keepAnchor = () => {
    anchor.current = keptAnchor(layout, anchor.current, rowInView());
  };
  // Puts the reader back where they were, or at the end while following.
  const hold = () => {
    const el = box.current;
    if (el === null || left.current) return;
    if (follow.current) return toEnd();
    holdPlace(layout, anchor.current);
    lastTop.current = el.scrollTop;
  };
  // Takes in where the reader has moved since the list last looked: true when they have.
  const seeScroll = () => {
    const el = box.current;
    if (el === null || left.current) return false;
    // The list's own moves (to the end, or keeping the reader's row in place) change nothing.
    if (Math.abs(el.scrollTop - lastTop.current) < PLACE_SLACK_PX) return false;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK_PX;
    // Text above the reader laid out shorter moves them up to the end without their doing: only
    // a move down to the end follows the conversation again.
    if (!atBottom) follow.current = false;
    else if (!follow.current && el.scrollTop > lastTop.current) follow.current = true;
    lastTop.current = el.scrollTop;
    noteAnchor();
    return true;
  };
  const toNewest = () => {
    follow.current = true;
    anchor.current = null;
    toEnd();
    setAtEnd(true);
  };
  // The way down is offered while the reader is not following.
  const shownAtEnd = useRef(atEnd);
  shownAtEnd.current = atEnd;
  const showAtEnd = () => {
    if (shownAtEnd.current !== follow.current) setAtEnd(follow.current);
  };
  return { follow, atEnd, showAtEnd, hold, keepAnchor, seeScroll, toNewest };
}

// The first drawn row that starts in the view (a row above it may change its height without
// moving it), or the one that covers the whole view; a row that covers the top of the view and
// holds parts of its own (a long text drawn only near the view) keeps the reader's place by the
// first of them that starts in the view: the row's parts above and below the view change their
// height as they are drawn. The boxes standing in for rows left out never hold the place.
function readerAnchor(el: HTMLDivElement): Anchor<Element> | null {
  const edge = el.getBoundingClientRect().top;
  const rows = Array.from(el.children).filter((c) => !c.classList.contains(LEFT_OUT_CLASS));
  const row = firstFrom(rows, edge) ?? rows[rows.length - 1] ?? null;
  if (row === null) return null;
  const before = rows[rows.indexOf(row) - 1] ?? null;
  const cover = row.getBoundingClientRect().top < edge ? row : before;
  let mark: Element = row;
  if (cover !== null && cover.getBoundingClientRect().bottom > edge) {
    const part = firstFrom(cover.getElementsByClassName(ANCHOR_CLASS), edge);
    if (part !== null) mark = part;
  }
  return { row: mark, at: mark.getBoundingClientRect().top - edge };
}

// ---- The list -----------------------------------------------------------------------------

function rowKeyOf(m: Message, streamedAs: Readonly<Record<string, number>>): string {
  const from = streamedAs[m.id];
  return from !== undefined ? streamKey(from) : `id-${m.id}`;
}

// The streamed text's row: the text is made one string only if the row cannot be drawn and shows
// it plain.
function streamingRow(text: GrowingText, stream: number): ReactNode {
  return (
    <MessageRow
      key={streamKey(stream)}
      message={{
        id: "",
        role: "assistant",
        parts: [
          {
            type: "text",
            get text() {
              return String(text);
            },
          },
        ],
      }}
      stream={stream}
      streamed={text}
    />
  );
}

// Watches the rows for changes of height after they were drawn (Markdown catching up, long text a
// part a frame, a card opened, a font come in late), rows come and gone, and the list's own box
// resized.
function useRowChanges(box: RefObject<HTMLDivElement | null>, changed: () => void) {
  const latest = useRef(changed);
  latest.current = changed;
  useEffect(() => {
    const el = box.current;
    if (el === null) return;
    const moved = () => latest.current();
    const resizes = typeof ResizeObserver === "function" ? new ResizeObserver(moved) : null;
    resizes?.observe(el);
    for (const row of el.children) resizes?.observe(row);
    const rows =
      typeof MutationObserver === "function"
        ? new MutationObserver((changes) => {
            for (const change of changes) {
              change.addedNodes.forEach((n) => n instanceof Element && resizes?.observe(n));
              change.removedNodes.forEach((n) => n instanceof Element && resizes?.unobserve(n));
            }
            moved();
          })
        : null;
    rows?.observe(el, { childList: true });
    return () => {
      rows?.disconnect();
      resizes?.disconnect();
    };
  }, []);
}

// Calls `fn` in the next frame, once however often it is asked for until then.
function useFrameOnce(fn: () => void) {
  const latest = useRef(fn);
  latest.current = fn;
  const due = useRef<(() => void) | null>(null);
  useEffect(
    () => () => {
      due.current?.();
      due.current = null;
    },
    [],
  );
  return () => {
    if (due.current !== null) return;
    due.current = onNextFrame(() => {
      due.current = null;
      latest.current();
    });
  };
}

// One step toward the rows near the view: the rows in view at once, the rest in the frames that
// follow, in the background.
function useStepper(
  box: RefObject<HTMLDivElement | null>,
  heights: RowHeights,
  place: ReturnType<typeof useReaderPlace>,
  advance: ReturnType<typeof useDrawnRows>["advance"],
  drawnNow: { current: Drawn },
  leaving: boolean,
) {
  const step = (kind: SliceKind) => {
    const b = listBox(box.current);
    if (b === null || leaving) return;
    const view = viewOf(b, heights, drawnNow.current.rows, place.follow.current);
    const s = advance(wantedRows(heights, view), kind, place.follow.current);
    if (!s.done) nextStep();
  };
  const nextStep = useFrameOnce(() => {
    const b = listBox(box.current);
    if (b === null) return;
    const wanted = wantedRows(heights, viewOf(b, heights, drawnNow.current.rows, place.follow.current));
    const s = nextDrawn(drawnNow.current.rows, wanted, 1, place.follow.current);
    if (s.viewDrawn) startTransition(() => step("older"));
    else step("first");
  });
  return { step, nextStep };
}

// The steps that bring the rows drawn to those near the view, taken after each commit that changed
// them, after the reader moved and after rows changed their height: one step toward the rows near
// the view, the rows in view at once, the rest in the frames that follow, in the background. A
// list left lets its rows go a slice a frame, and then itself.
function useRowSteps({
  box,
  heights,
  keys,
  place,
  rows: { drawn, advance, release, drawnNow, onPage },
  leaving,
  onLeft,
  renderStart,
  renderEnd,
}: {
  box: RefObject<HTMLDivElement | null>;
  heights: RowHeights;
  keys: readonly string[];
  place: ReturnType<typeof useReaderPlace>;
  rows: ReturnType<typeof useDrawnRows>;
  leaving: boolean;
  onLeft?: () => void;
  renderStart: number;
  renderEnd: { current: number };
}) {
  const rows = drawn.rows;
  const onLeftNow = useRef(onLeft);
  onLeftNow.current = onLeft;
  // One step toward the rows near the view: the rows in view at once, the rest in the frames that
  // follow, in the background.
  const { step, nextStep } = useStepper(box, heights, place, advance, drawnNow, leaving);
  const leaveStep = useFrameOnce(release);
  // The list's gap between rows, as last read, and the rows the last commit measured.
  const gap = useRef(0);
  const lastRows = useRef<{ rows: Span | null; keys: readonly string[] | null }>({ rows: null, keys: null });
  useLayoutEffect(() => {
    const drawing = rows.end - rows.first;
    const added = drawing - onPage.current;
    onPage.current = drawing;
    if (leaving) {
      rowSlices.note("leave", -added, pageClock.now() - renderStart);
      if (drawing === 0) onLeftNow.current?.();
      else leaveStep();
      return;
    }
    // A render that changed no row (the streamed text drawn) measures nothing and asks for no
    // frame: rows that change their height are seen by the observer below.
    const rowsChanged = rows !== lastRows.current.rows || keys !== lastRows.current.keys;
    lastRows.current = { rows, keys };
    const b = listBox(box.current);
    if (b !== null && rowsChanged) {
      gap.current = b.gap;
      measureRows(b, heights, rows);
    }
    place.hold();
    place.keepAnchor();
    // Putting the reader back asked for the layout: the slice's cost is known now.
    if (added > 0) rowSlices.note(drawn.kind, added, pageClock.now() - (drawn.kind === "first" ? renderStart : renderEnd.current));
    place.showAtEnd();
    if (rowsChanged) nextStep();
  });
  useRowChanges(box, () => {
    if (leaving) return;
    const b = listBox(box.current);
    const remeasured = b !== null && measureRows(b, heights, drawnNow.current.rows);
    place.hold();
    place.keepAnchor();
    if (remeasured) nextStep();
  });

  return { step, gap };
}

// How many rows came in above the rows the list had, all of which stay in order below them (the
// rest of a session read after its newest messages); 0 for any other change.
function useRowsAbove(keys: readonly string[]): number {
  // The keys of the last commit: a render done again answers the same.
  const was = useRef<readonly string[]>(keys);
  useLayoutEffect(() => {
    was.current = keys;
  });
  const before = was.current;
  const above = keys.length - before.length;
  if (above <= 0 || before.length === 0) return 0;
  for (let i = 0; i < before.length; i++) if (keys[above + i] !== before[i]) return 0;
  return above;
}

export function MessageList({
  messages,
  streamingText,
  tools,
  running,
  stream = 0,
  streamedAs = NO_STREAMS,
  leaving = false,
  onLeft,
}: MessageListProps) {
  const hasOpen = running && tools.some((t) => !t.result);
  const shown = useMemo(() => messages.filter((m) => m.role !== "system"), [messages]);
  const keys = useMemo(() => shown.map((m) => rowKeyOf(m, streamedAs)), [shown, streamedAs]);
  const heights = useRef(new RowHeights()).current;
  useMemo(() => heights.setRows(keys, shown.map(estimateRow)), [keys]);
  const box = useRef<HTMLDivElement>(null);
  const place = useReaderPlace(box, shown, leaving);
  const drawnRows = useDrawnRows(shown.length, leaving, useRowsAbove(keys));
  const rows = drawnRows.drawn.rows;
  // When this render began and when its rows' render ended: what the rows it put in cost.
  const renderStart = pageClock.now();
  const renderEnd = useRef(0);

  const { step, gap } = useRowSteps({ box, heights, keys, place, rows: drawnRows, leaving, onLeft, renderStart, renderEnd });

  // One list of siblings: the streamed row and its message's row must meet under one parent.
  const children: ReactNode[] = [<BeforeRows key="before-rows" see={place.seeScroll} />];
  children.push(leftOut(heights, 0, rows.first, gap.current, "left-out-above"));
  for (let i = rows.first; i < rows.end; i++) children.push(<MessageRow key={keys[i]} message={shown[i]} />);
  children.push(leftOut(heights, rows.end, shown.length, gap.current, "left-out-below"));
  if (hasOpen) children.push(<OpenCalls key="open-calls" tools={tools} />);
  if (streamingText.length > 0) children.push(streamingRow(streamingText, stream));
  children.push(<RenderEnd key="render-end" at={renderEnd} />);

  const onScroll = () => {
    if (!place.seeScroll()) return;
    place.showAtEnd();
    step("first");
  };

  // A list left keeps its elements, so that its rows are not drawn again, and goes out of sight by
  // its own box alone: what would restyle or lay out its rows (another class, display: none) costs
  // a slow engine more than taking them out. They go a slice a frame.
  return (
    <>
      <div
        className="messages"
        style={leaving ? LEFT_STYLE : undefined}
        aria-live={leaving ? undefined : "polite"}
        aria-hidden={leaving ? true : undefined}
        ref={box}
        onScroll={onScroll}
      >
        {children}
      </div>
      {!place.atEnd && !leaving && (
        <button className="to-newest" aria-label="Scroll to the newest message" onClick={place.toNewest}>
          ↓ Newest
        </button>
      )}
    </>
  );
}


// The first of `items` (standing one under the other) whose top lies at or below `edge`.
function firstFrom(items: ArrayLike<Element>, edge: number): Element | null {
  let lo = 0;
  let hi = items.length - 1;
  let found: Element | null = null;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (items[mid].getBoundingClientRect().top >= edge) {
      found = items[mid];
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return found;
}

const NO_STREAMS: Readonly<Record<string, number>> = {};
// No height and nothing painted; the width its rows were laid out for stays.
const LEFT_STYLE = { flex: "0 0 0px", minHeight: 0, paddingTop: 0, paddingBottom: 0, opacity: 0 } as const;
