// What one streamed delta costs near the end of a long answer (19.7 KB), rendered whole as each
// delta arrives and rendered by blocks, and what streaming the whole answer by blocks costs.
// Run `npx vitest bench --run` in frontend/; the mean time is per delta or per answer. (Streaming
// the whole answer rendered whole on every delta takes minutes: its cost grows with the square of
// its length.)
import { render } from "@testing-library/react";
import { bench, describe } from "vitest";
import { MarkdownText, StreamingMarkdownText } from "../src/views/chat/MarkdownText";
import { deltasOf, TYPICAL_ANSWER } from "../src/views/chat/streamedAnswer.fixture";

const ANSWER_CHARS = 19_700;

// The typical answer again and again, each copy under a heading of its own, with text to spare
// beyond the measured length so that measured deltas keep extending it.
function longAnswer(chars: number): string {
  let text = "";
  for (let i = 1; text.length < chars; i++) {
    text += TYPICAL_ANSWER.replace("## Setting up the build", `## Setting up build ${i}`) + "\n";
  }
  return text;
}

type View = typeof MarkdownText | typeof StreamingMarkdownText;

// Mounts the view at ANSWER_CHARS received; each call then appends one more delta.
function deltaAtEnd(View: View) {
  const source = longAnswer(ANSWER_CHARS * 2);
  const deltas = deltasOf(source);
  let first = 0;
  for (let at = 0; at < ANSWER_CHARS; first++) at += deltas[first].length;
  let next = first;
  let text = "";
  let view: ReturnType<typeof render> | null = null;
  return () => {
    if (view === null || next === deltas.length) {
      view?.unmount();
      text = deltas.slice(0, first).join("");
      view = render(<View text={text} />);
      next = first;
    }
    text += deltas[next++];
    view.rerender(<View text={text} />);
  };
}

function wholeStream(View: View) {
  const deltas = deltasOf(longAnswer(ANSWER_CHARS).slice(0, ANSWER_CHARS));
  return () => {
    let text = "";
    const view = render(<View text={text} />);
    for (const delta of deltas) {
      text += delta;
      view.rerender(<View text={text} />);
    }
    view.unmount();
  };
}

describe("one delta at 19.7 KB received", () => {
  bench("whole text parsed on every delta", deltaAtEnd(MarkdownText), { time: 2000, iterations: 20 });
  bench("by blocks", deltaAtEnd(StreamingMarkdownText), { time: 2000, iterations: 20 });
});

describe("a 19.7 KB answer streamed from the start", () => {
  bench("by blocks", wholeStream(StreamingMarkdownText), { time: 0, iterations: 3, warmupIterations: 1 });
});
