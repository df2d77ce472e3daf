import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarkdownText, StreamingMarkdownText } from "./MarkdownText";
import { deltasOf, TYPICAL_ANSWER, withoutGroupBoxes } from "./streamedAnswer.fixture";

// Every text that the Markdown renderer is asked to parse, in order.
const parsed = vi.hoisted(() => [] as string[]);
vi.mock("react-markdown", async (importOriginal) => {
  const actual = await importOriginal<typeof import("react-markdown")>();
  const Recording = (props: Parameters<typeof actual.default>[0]) => {
    parsed.push(String(props.children));
    return actual.default(props);
  };
  return { ...actual, default: Recording };
});

beforeEach(() => {
  parsed.length = 0;
});
afterEach(cleanup);

function whole(text: string): string {
  const { container, unmount } = render(<MarkdownText text={text} />);
  const html = container.innerHTML;
  unmount();
  return html;
}

describe("StreamingMarkdownText", () => {
  // Renders the whole text once per delta to compare: slow on a loaded machine.
  it("renders every stage of a streamed answer as the text received so far renders whole", { timeout: 120_000 }, () => {
    const streamed = render(<StreamingMarkdownText text="" />);
    let text = "";
    for (const delta of deltasOf(TYPICAL_ANSWER)) {
      text += delta;
      streamed.rerender(<StreamingMarkdownText text={text} />);
      expect(withoutGroupBoxes(streamed.container), JSON.stringify(text.slice(-30))).toBe(whole(text));
    }
    expect(streamed.container.querySelectorAll(".md pre").length).toBe(3);
  });

  it("parses only the growing block when a delta arrives", () => {
    const { rerender } = render(<StreamingMarkdownText text={"# Title\n\nFirst part.\n\nSec"} />);
    expect(parsed).toEqual(["# Title\n", "First part.\n", "Sec"]);

    const steps: { delta: string; parsed: string[] }[] = [
      { delta: "ond part", parsed: ["Second part"] },
      { delta: " grows.\n\n", parsed: ["Second part grows.\n\n"] },
      // The finished block's text loses its blank lines once the next block begins: parsed once more.
      { delta: "- a", parsed: ["Second part grows.\n", "- a"] },
      { delta: "\n\n- b", parsed: ["- a\n\n- b"] },
    ];
    let text = "# Title\n\nFirst part.\n\nSec";
    for (const s of steps) {
      parsed.length = 0;
      text += s.delta;
      rerender(<StreamingMarkdownText text={text} />);
      expect(parsed, JSON.stringify(s.delta)).toEqual(s.parsed);
    }
  });

  it("renders a text with link reference definitions whole, so every reference resolves", () => {
    const text = "See [the docs][d].\n\nMore.\n\n[d]: https://example.com/docs";
    const { container } = render(<StreamingMarkdownText text={text} />);
    expect(parsed).toEqual([text]);
    expect(container.querySelector(".md-link")?.getAttribute("title")).toBe("https://example.com/docs");
  });

  it("starts over when the streamed text is replaced", () => {
    const { container, rerender } = render(<StreamingMarkdownText text={"old\n\n# gone\n\nrest"} />);
    rerender(<StreamingMarkdownText text={"new\n\nrest"} />);
    expect(withoutGroupBoxes(container)).toBe(whole("new\n\nrest"));
  });
});
