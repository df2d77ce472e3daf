// The conversation: stored and finished messages, the running run's calls still without a result,
// and the assistant text while it streams.
//
// A row is drawn again only when its message changes, so a streamed delta costs the same under
// two hundred messages as under none. The streamed text's row and the row of the message it
// becomes share their key: when the message is done its row keeps what the streamed rendering
// built, and only the blocks that differ are parsed.
import { Component, memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { onNextFrame } from "../../lib/frame";
import type { Message } from "../../lib/types";
import type { ToolEntry } from "../../state/run";
import { CutText } from "./CutText";
import { MessageFooter } from "./MessageFooter";
import { MessagePart } from "./MessagePart";
import { Visible } from "../../lib/visible";

export interface MessageListProps {
  messages: Message[];
  streamingText: string;
  tools: ToolEntry[];
  running: boolean;
  // The stream the streamed text belongs to (see the chat store), and the stream each finished
  // message was drawn from.
  stream?: number;
  streamedAs?: Readonly<Record<string, number>>;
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
      <div className={`msg ${String(this.props.message.role)} failed`}>
        <div className="md">
          <div className="md-raw">
            <CutText text={plainText(this.props.message)} />
          </div>
        </div>
      </div>
    );
  }
}

export const MessageRow = memo(function MessageRow({
  message,
  stream,
}: {
  message: Message;
  // Set while the row shows the text as it streams.
  stream?: number;
}) {
  const streaming = stream !== undefined;
  return (
    <RowBoundary message={message}>
      <div className={`msg ${message.role}${streaming ? " streaming" : ""}`}>
        {(message.parts ?? []).map((part, i) => (
          <MessagePart key={i} part={part} stream={i === 0 ? stream : undefined} />
        ))}
        {!streaming && <MessageFooter message={message} />}
      </div>
    </RowBoundary>
  );
});

const OpenCalls = memo(function OpenCalls({ tools }: { tools: ToolEntry[] }) {
  const open = tools.filter((t) => !t.result);
  if (open.length === 0) return null;
  return (
    <div className="msg tool">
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

// A long session is drawn from its newest message back: these many rows at once, then these many
// more a frame, so that opening it never makes one long task.
const FIRST_ROWS = 24;
const ROWS_PER_FRAME = 32;
// Within this distance of the end the list counts as at the newest message, and follows it.
const BOTTOM_SLACK_PX = 32;

export function MessageList({
  messages,
  streamingText,
  tools,
  running,
  stream = 0,
  streamedAs = NO_STREAMS,
}: MessageListProps) {
  const hasOpen = running && tools.some((t) => !t.result);
  const shown = useMemo(() => messages.filter((m) => m.role !== "system"), [messages]);
  // Rows not drawn yet at the top. A batch of messages that arrives at once (a session opened) is
  // drawn from its end; single messages added are drawn at once.
  const [hidden, setHidden] = useState({ rows: 0, seen: 0 });
  let top = hidden.rows;
  if (shown.length !== hidden.seen) {
    const added = shown.length - hidden.seen;
    top = added > FIRST_ROWS ? Math.max(top, shown.length - FIRST_ROWS) : Math.min(top, shown.length);
    setHidden({ rows: top, seen: shown.length });
  }
  useEffect(() => {
    if (top === 0) return;
    return onNextFrame(() =>
      setHidden((h) => ({ ...h, rows: Math.max(0, h.rows - ROWS_PER_FRAME) })),
    );
  }, [top]);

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
  const children = rows.slice();
  if (hasOpen) children.push(<OpenCalls key="open-calls" tools={tools} />);
  if (streamingText !== "") {
    children.push(
      <MessageRow
        key={streamKey(stream)}
        message={{ id: "", role: "assistant", parts: [{ type: "text", text: streamingText }] }}
        stream={stream}
      />,
    );
  }

  // Following the conversation: while the user is at the newest message, the list stays there as
  // messages come and text streams in; a user who scrolled up is left where they are, and older
  // rows drawn in above them do not move what they read. Their own message sent brings them down.
  const box = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const [atEnd, setAtEnd] = useState(true);
  const drawn = useRef({ top, height: 0 });
  const last = shown.length > 0 ? shown[shown.length - 1] : null;
  const lastId = useRef<string | null>(last?.id ?? null);
  if (last !== null && last.id !== lastId.current) {
    lastId.current = last.id;
    if (last.role === "user") follow.current = true;
  }
  const toEnd = () => {
    const el = box.current;
    if (el !== null) el.scrollTop = el.scrollHeight;
  };
  useLayoutEffect(() => {
    const el = box.current;
    if (el === null) return;
    if (follow.current) {
      toEnd();
    } else if (top < drawn.current.top) {
      el.scrollTop += el.scrollHeight - drawn.current.height;
    }
    drawn.current = { top, height: el.scrollHeight };
    setAtEnd(follow.current);
  });
  useEffect(() => {
    const el = box.current;
    if (el === null) return;
    // Text laid out after the list was drawn (Markdown catching up, long text a part a frame).
    const grown = () => {
      if (follow.current) toEnd();
      drawn.current.height = el.scrollHeight;
    };
    const mutations = typeof MutationObserver === "function" ? new MutationObserver(grown) : null;
    mutations?.observe(el, { childList: true, subtree: true, characterData: true });
    const resizes = typeof ResizeObserver === "function" ? new ResizeObserver(grown) : null;
    resizes?.observe(el);
    return () => {
      mutations?.disconnect();
      resizes?.disconnect();
    };
  }, []);
  const onScroll = () => {
    const el = box.current;
    if (el === null) return;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK_PX;
    setAtEnd(follow.current);
  };

  return (
    <>
      <div className="messages" aria-live="polite" ref={box} onScroll={onScroll}>
        {children}
      </div>
      {!atEnd && (
        <button
          className="to-newest"
          aria-label="Scroll to the newest message"
          onClick={() => {
            follow.current = true;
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

const NO_STREAMS: Readonly<Record<string, number>> = {};
