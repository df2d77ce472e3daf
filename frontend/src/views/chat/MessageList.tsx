// The conversation: stored and finished messages, the running run's calls still without a result,
// and the assistant text while it streams.
import type { Message } from "../../lib/types";
import type { ToolEntry } from "../../state/run";
import { StreamingMarkdownText } from "./MarkdownText";
import { MessageFooter } from "./MessageFooter";
import { MessagePart } from "./MessagePart";

export interface MessageListProps {
  messages: Message[];
  streamingText: string;
  tools: ToolEntry[];
  running: boolean;
}

export function MessageList({ messages, streamingText, tools, running }: MessageListProps) {
  const open = running ? tools.filter((t) => !t.result) : [];
  return (
    <div className="messages" aria-live="polite">
      {messages
        .filter((m) => m.role !== "system")
        .map((m) => (
          <div key={m.id} className={`msg ${m.role}`}>
            {(m.parts ?? []).map((part, i) => (
              <MessagePart key={i} part={part} />
            ))}
            <MessageFooter message={m} />
          </div>
        ))}
      {open.length > 0 && (
        <div className="msg tool">
          {open.map((t) => (
            <div key={t.callId} className="tool-card pending">
              {"⏳ "}
              <code>{t.tool}</code> {t.decision ? `(${t.decision})` : "(waiting for approval)"}
            </div>
          ))}
        </div>
      )}
      {streamingText !== "" && (
        <div className="msg assistant streaming">
          <StreamingMarkdownText text={streamingText} />
        </div>
      )}
    </div>
  );
}
