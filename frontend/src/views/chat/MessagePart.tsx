// One part of a message: Markdown text, an image thumbnail, or a collapsed tool card.
import { memo, useMemo } from "react";
import { imageDataUrl } from "../../lib/format";
import type { MessagePart as Part } from "../../lib/types";
import { MarkdownBlocks } from "./MarkdownText";
import type { GrowingText } from "../../lib/textPieces";
import { CutText } from "./CutText";
import { Visible } from "../../lib/visible";

// `stream` is given while a text part shows the streamed text (see MarkdownBlocks), and `streamed`
// is that text, kept in its pieces.
export const MessagePart = memo(function MessagePart({
  part,
  stream,
  streamed,
}: {
  part: Part;
  stream?: number;
  streamed?: GrowingText;
}) {
  switch (part.type) {
    case "text":
      return <MarkdownBlocks text={streamed ?? part.text} stream={stream} />;
    case "image":
      return <img className="thumb" alt="attached" src={imageDataUrl(part)} />;
    case "tool_call":
      return <ToolCallCard name={part.name} args={part.args} />;
    case "tool_result":
      return (
        <details className={part.is_error ? "tool-card result error" : "tool-card result"}>
          <summary>
            {part.is_error ? "⚠" : "✓"} result of{" "}
            <code>
              <Visible text={String(part.name)} code />
            </code>
          </summary>
          {(part.parts ?? []).map((inner, i) =>
            inner.type === "text" ? (
              <pre key={i}>
                <CutText text={inner.text} />
              </pre>
            ) : (
              <MessagePart key={i} part={inner} />
            ),
          )}
        </details>
      );
    default:
      return null;
  }
});

// The arguments are written out once per call, not on every render of the conversation.
function ToolCallCard({ name, args }: { name: string; args: unknown }) {
  const json = useMemo(() => JSON.stringify(args, null, 2), [args]);
  return (
    <details className="tool-card">
      <summary>
        🔧{" "}
        <code>
          <Visible text={String(name)} code />
        </code>
      </summary>
      <pre>
        <CutText text={json ?? ""} code />
      </pre>
    </details>
  );
}
