// One part of a message: Markdown text, an image thumbnail, or a collapsed tool card.
import { imageDataUrl } from "../../lib/format";
import type { MessagePart as Part } from "../../lib/types";
import { MarkdownText } from "./MarkdownText";

export function MessagePart({ part }: { part: Part }) {
  switch (part.type) {
    case "text":
      return <MarkdownText text={part.text} />;
    case "image":
      return <img className="thumb" alt="attached" src={imageDataUrl(part)} />;
    case "tool_call":
      return (
        <details className="tool-card">
          <summary>
            🔧 <code>{part.name}</code>
          </summary>
          <pre>{JSON.stringify(part.args, null, 2)}</pre>
        </details>
      );
    case "tool_result":
      return (
        <details className={part.is_error ? "tool-card result error" : "tool-card result"}>
          <summary>
            {part.is_error ? "⚠" : "✓"} result of <code>{part.name}</code>
          </summary>
          {(part.parts ?? []).map((inner, i) =>
            inner.type === "text" ? (
              <pre key={i}>{inner.text}</pre>
            ) : (
              <MessagePart key={i} part={inner} />
            ),
          )}
        </details>
      );
    default:
      return null;
  }
}
