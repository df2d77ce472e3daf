// The conversation: stored and finished messages, the running run's calls still without a result,
// and the assistant text while it streams.
//
// A row is drawn again only when its message changes, so a streamed delta costs the same under
// two hundred messages as under none. The streamed text's row and the row of the message it
// becomes share their key: when the message is done its row keeps what the streamed rendering
// built, and only the blocks that differ are parsed.
import { memo, useMemo } from "react";
import type { Message } from "../../lib/types";
import type { ToolEntry } from "../../state/run";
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
    <div className={`msg ${message.role}${streaming ? " streaming" : ""}`}>
      {(message.parts ?? []).map((part, i) => (
        <MessagePart key={i} part={part} stream={i === 0 ? stream : undefined} />
      ))}
      {!streaming && <MessageFooter message={message} />}
    </div>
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

export function MessageList({
  messages,
  streamingText,
  tools,
  running,
  stream = 0,
  streamedAs = NO_STREAMS,
}: MessageListProps) {
  const hasOpen = running && tools.some((t) => !t.result);
  // The same elements while the messages stay, so an update passes over the rows.
  const rows = useMemo(
    () =>
      messages
        .filter((m) => m.role !== "system")
        .map((m) => {
          const from = streamedAs[m.id];
          return <MessageRow key={from !== undefined ? streamKey(from) : `id-${m.id}`} message={m} />;
        }),
    [messages, streamedAs],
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
  return (
    <div className="messages" aria-live="polite">
      {children}
    </div>
  );
}

const NO_STREAMS: Readonly<Record<string, number>> = {};
