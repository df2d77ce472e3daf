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
} from "react";
import { onNextFrame } from "../../lib/frame";
import { pageClock, rowSlices, type SliceKind } from "../../state/renderSchedule";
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

// A long session is drawn from its newest message back, a slice of rows a frame (the render
// schedule sizes the slices): the first slice at once, then more while the reader is near the top
// of what is drawn (or it does not fill the list), so that opening it never makes one long task
// and rows nobody scrolls to are never drawn.
// A batch of at most this many messages (a short session opened) is drawn in one go.
const WHOLE_BATCH = 8;
const sliceRows = (kind: SliceKind) => rowSlices.rows(kind);
const noteSlice = (kind: SliceKind, rows: number, ms: number) => rowSlices.note(kind, rows, ms);

// Rendered after every row: when the rows' render ended, which is where the task that commits
// them begins.
function RenderEnd({ at }: { at: { current: number } }) {
  at.current = pageClock.now();
  return null;
}
// Within this distance of the end the list counts as at the newest message, and follows it.
const BOTTOM_SLACK_PX = 32;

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
  // Rows not drawn yet at the top. A batch of messages that arrives at once (a session opened) is
  // drawn from its end; single messages added are drawn at once.
  const [hidden, setHidden] = useState<{ rows: number; seen: number; kind: SliceKind }>({
    rows: 0,
    seen: 0,
    kind: "first",
  });
  // How many rows the last commit put on the page.
  const drawnRows = useRef(0);
  let top = hidden.rows;
  let kind = hidden.kind;
  if (leaving) {
    // A list left takes out its first slice with the render that hides it: a short session is
    // gone at once, as if unmounted.
    if (kind !== "leave") {
      // From the rows on the page: older ones asked for before may have come in with this render.
      top = Math.min(shown.length, Math.max(top, shown.length - drawnRows.current) + sliceRows("leave"));
      kind = "leave";
      setHidden({ rows: top, seen: shown.length, kind });
    }
  } else if (shown.length !== hidden.seen) {
    const added = shown.length - hidden.seen;
    top = added > WHOLE_BATCH ? Math.max(top, shown.length - sliceRows("first")) : Math.min(top, shown.length);
    kind = "first";
    setHidden({ rows: top, seen: shown.length, kind });
  }
  // When this render began and when its rows' render ended: the layout effect learns what the rows
  // it put in cost.
  const renderStart = pageClock.now();
  const renderEnd = useRef(0);
  const drawing = shown.length - top;

  // The same elements while the messages stay, so an update passes over the rows.
  const rows = useMemo(
    () =>
      shown.slice(top).map((m) => {
        const from = streamedAs[m.id];
        return <MessageRow key={from !== undefined ? streamKey(from) : `id-${m.id}`} message={m} />;
      }),
    [shown, top, streamedAs],
  );
  // One list of siblings: the streamed row and its message's row must meet under one parent.
  const children: ReactNode[] = rows.slice();
  if (hasOpen) children.push(<OpenCalls key="open-calls" tools={tools} />);
  if (streamingText.length > 0) {
    // The text is made one string only if the row cannot be drawn and shows it plain.
    const text = streamingText;
    children.push(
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
        streamed={streamingText}
      />,
    );
  }
  children.push(<RenderEnd key="render-end" at={renderEnd} />);

  // Following the conversation: while the user is at the newest message, the list stays there as
  // messages come and text streams in; a user who scrolled up is left where they are: the row at
  // the top of their view stays where it is while rows are drawn in above it or the text above it
  // is laid out again. Their own message sent brings them down.
  const box = useRef<HTMLDivElement>(null);
  const left = useRef(leaving);
  left.current = leaving;
  const follow = useRef(true);
  const [atEnd, setAtEnd] = useState(true);
  // The row at the top of the reader's view and how far below the list's top it stood.
  const anchor = useRef<{ row: Element; at: number } | null>(null);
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
  const noteAnchor = () => {
    const el = box.current;
    anchor.current = null;
    if (el === null || left.current || follow.current) return;
    // The first row that starts in the view (a row above it may change its height without moving
    // it), or the one that covers the whole view; the rows stand one under the other.
    const edge = el.getBoundingClientRect().top;
    const rows = el.children;
    const row = firstFrom(rows, edge) ?? el.lastElementChild;
    if (row === null) return;
    // A row that covers the top of the view and holds parts of its own (a long text drawn only
    // near the view) keeps the reader's place by the first of them that starts in the view: the
    // row's parts above and below the view change their height as they are drawn.
    const cover = row.getBoundingClientRect().top < edge ? row : row.previousElementSibling;
    let mark: Element = row;
    if (cover !== null && cover.getBoundingClientRect().bottom > edge) {
      const part = firstFrom(cover.getElementsByClassName(ANCHOR_CLASS), edge);
      if (part !== null) mark = part;
    }
    anchor.current = { row: mark, at: mark.getBoundingClientRect().top - edge };
  };
  // Puts the reader back where they were, or at the end while following.
  const hold = () => {
    const el = box.current;
    if (el === null || left.current) return;
    if (follow.current) {
      toEnd();
      return;
    }
    const a = anchor.current;
    if (a === null || !a.row.isConnected) return;
    const moved = a.row.getBoundingClientRect().top - el.getBoundingClientRect().top - a.at;
    if (Math.abs(moved) >= 1) el.scrollTop += moved;
    lastTop.current = el.scrollTop;
  };
  // Older rows are drawn while the reader is within a view's height of the top of what is drawn:
  // a part in the next frame, and the next part in the frame after if they still are.
  const olderDue = useRef<(() => void) | null>(null);
  const topNow = useRef(top);
  topNow.current = top;
  const askOlder = () => {
    const el = box.current;
    if (el === null || left.current || topNow.current === 0 || olderDue.current !== null) return;
    if (el.scrollTop > el.clientHeight) return;
    olderDue.current = onNextFrame(() => {
      olderDue.current = null;
      // A list left meanwhile draws no more.
      startTransition(() =>
        setHidden((h) =>
          h.kind === "leave" ? h : { ...h, rows: Math.max(0, h.rows - sliceRows("older")), kind: "older" },
        ),
      );
    });
  };
  useEffect(
    () => () => {
      olderDue.current?.();
      olderDue.current = null;
    },
    [],
  );
  // A list left: the next slice of its rows goes in the next frame, and once none is left, so
  // does the list.
  const leaveDue = useRef<(() => void) | null>(null);
  useEffect(
    () => () => {
      leaveDue.current?.();
      leaveDue.current = null;
    },
    [],
  );
  useLayoutEffect(() => {
    if (!leaving) return;
    olderDue.current?.();
    olderDue.current = null;
    const taken = drawnRows.current - drawing;
    drawnRows.current = drawing;
    noteSlice("leave", taken, pageClock.now() - renderStart);
    if (drawing === 0) {
      onLeft?.();
      return;
    }
    if (leaveDue.current !== null) return;
    leaveDue.current = onNextFrame(() => {
      leaveDue.current = null;
      setHidden((h) => ({ ...h, rows: Math.min(h.seen, h.rows + sliceRows("leave")) }));
    });
  });
  useLayoutEffect(() => {
    if (leaving) return;
    const added = drawing - drawnRows.current;
    drawnRows.current = drawing;
    hold();
    noteAnchor();
    // Putting the reader back asked for the layout: the slice's cost is known now.
    if (added > 0) noteSlice(kind, added, pageClock.now() - (kind === "first" ? renderStart : renderEnd.current));
    setAtEnd(follow.current);
    askOlder();
  });
  useEffect(() => {
    const el = box.current;
    if (el === null) return;
    // Rows that change their height after they were drawn (Markdown catching up, long text a part
    // a frame, a font come in late), rows come and gone, and the list's own box resized.
    const moved = () => {
      hold();
      noteAnchor();
    };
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
  // Takes in where the reader has moved since the list last looked: true when they have.
  const seeScroll = () => {
    const el = box.current;
    if (el === null || left.current) return false;
    // The list's own moves (to the end, or keeping the reader's row in place) change nothing.
    if (Math.abs(el.scrollTop - lastTop.current) < 1) return false;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK_PX;
    // Text above the reader laid out shorter moves them up to the end without their doing: only
    // a move down to the end follows the conversation again.
    if (!atBottom) follow.current = false;
    else if (!follow.current && el.scrollTop > lastTop.current) follow.current = true;
    lastTop.current = el.scrollTop;
    noteAnchor();
    return true;
  };
  // Rows put in before the scroll event of a move comes would be held to the place the reader
  // left: the move is taken in first, against the rows as they stood.
  children.unshift(<BeforeRows key="before-rows" see={seeScroll} />);
  const onScroll = () => {
    if (!seeScroll()) return;
    setAtEnd(follow.current);
    askOlder();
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
      {!atEnd && !leaving && (
        <button
          className="to-newest"
          aria-label="Scroll to the newest message"
          onClick={() => {
            follow.current = true;
            anchor.current = null;
            toEnd();
            setAtEnd(true);
          }}
        >
          ↓ Newest
        </button>
      )}
    </>
  );
}

// The first of `items` (standing one under the other) whose top lies at or below `edge`.
function firstFrom(items: HTMLCollectionOf<Element>, edge: number): Element | null {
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
