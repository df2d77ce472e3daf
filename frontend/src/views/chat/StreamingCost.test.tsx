import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Message, ZuvidEvent } from "../../lib/types";
import { chatStore } from "../../state/chatStore";
import { installBridge, removeBridge, type TestBridge } from "../testBridge";
import { MarkdownText, StreamingMarkdownText } from "./MarkdownText";
import { MessageList } from "./MessageList";
import { deltasOf, withoutGroupBoxes } from "./streamedAnswer.fixture";

// The Markdown parse work, counted in characters handed to the renderer; and the rows drawn, by
// the footer each row draws.
const parsed = vi.hoisted(() => ({ chars: 0, calls: 0 }));
const footers = vi.hoisted(() => new Map<string, number>());
vi.mock("./markdownParse", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./markdownParse")>();
  const count = (text: string) => {
    parsed.chars += text.length;
    parsed.calls += 1;
  };
  return {
    ...actual,
    parseMarkdown: (text: string) => (count(text), actual.parseMarkdown(text)),
    parseBlocks: (text: string, starts: readonly number[]) => (count(text), actual.parseBlocks(text, starts)),
  };
});
vi.mock("./MessageFooter", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./MessageFooter")>();
  return {
    MessageFooter: (props: Parameters<typeof actual.MessageFooter>[0]) => {
      footers.set(props.message.id, (footers.get(props.message.id) ?? 0) + 1);
      return actual.MessageFooter(props);
    },
  };
});

beforeEach(() => {
  parsed.chars = 0;
  parsed.calls = 0;
  footers.clear();
  // The page parses only what fits a frame's time budget and leaves the rest to later frames; on
  // a clock that hardly moves every block fits, so what is counted here is the same on a busy
  // machine as on an idle one.
  let t = 0;
  vi.spyOn(performance, "now").mockImplementation(() => (t += 0.001));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function codeLines(n: number): string {
  let out = "";
  for (let i = 1; i <= n; i++) out += `  const value${i} = compute(${i}, "line ${i}"); // step ${i}\n`;
  return out;
}

function whole(text: string): string {
  const { container, unmount } = render(<MarkdownText text={text} />);
  const html = container.innerHTML;
  unmount();
  return html;
}

// Streams `text` delta by delta (a line a delta unless `sizes` are given) into the view under one
// stream, and returns the characters parsed for each delta.
// Long loops give the test runner's worker a turn now and then, so it can report.
const breather = () => new Promise((r) => setTimeout(r, 0));

async function stream(text: string, sizes?: number[]) {
  const deltas = sizes ? deltasOf(text, sizes) : text.split(/(?<=\n)/);
  const view = render(<StreamingMarkdownText text="" stream={1} />);
  const perDelta: number[] = [];
  let shown = "";
  for (const [i, d] of deltas.entries()) {
    if (i % 200 === 199) await breather();
    shown += d;
    const before = parsed.chars;
    view.rerender(<StreamingMarkdownText text={shown} stream={1} />);
    perDelta.push(parsed.chars - before);
  }
  return { view, perDelta };
}

const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);

describe("the Markdown work per streamed delta", () => {
  const CODE = codeLines(2_000);
  const cases: { name: string; text: string; maxPerDelta: number; sizes?: number[] }[] = [
    { name: "a 2,000-line code block after a blank line", text: "Here it is:\n\n```ts\n" + CODE + "```\n\nDone.\n", maxPerDelta: 200 },
    { name: "a 2,000-line code block right under its paragraph", text: "Here it is:\n```ts\n" + CODE + "```\nDone.\n", maxPerDelta: 200 },
    { name: "a 2,000-line code block that never closes", text: "~~~\n" + CODE, maxPerDelta: 200 },
    {
      name: "300 paragraphs of ten words",
      text: Array.from({ length: 300 }, (_, i) => `Paragraph ${i} has these ten words in it, more or less.\n\n`).join(""),
      maxPerDelta: 200,
      sizes: [13, 4, 21, 9],
    },
  ];
  for (const c of cases) {
    it(`stays bounded and draws what the whole text draws: ${c.name}`, { timeout: 300_000 }, async () => {
      const { view, perDelta } = await stream(c.text, c.sizes);
      expect(Math.max(...perDelta)).toBeLessThanOrEqual(c.maxPerDelta);
      const tenth = Math.floor(perDelta.length / 10);
      // The last tenth costs no more than the first (give or take a header line).
      expect(mean(perDelta.slice(-tenth))).toBeLessThanOrEqual(mean(perDelta.slice(0, tenth)) + 20);
      expect(withoutGroupBoxes(view.container)).toBe(whole(c.text));
    });
  }

  it("draws an open code block at every stage as the whole text draws it", { timeout: 120_000 }, async () => {
    const text = "Intro\n```js\n" + codeLines(12) + "\n\n  tail\n```\nafter\n";
    const deltas = deltasOf(text, [3, 8, 1, 13]);
    const view = render(<StreamingMarkdownText text="" stream={2} />);
    let shown = "";
    for (const [i, d] of deltas.entries()) {
      if (i % 50 === 49) await breather();
      shown += d;
      view.rerender(<StreamingMarkdownText text={shown} stream={2} />);
      expect(withoutGroupBoxes(view.container), JSON.stringify(shown.slice(-20))).toBe(whole(shown));
    }
  });
});

const assistant = (id: string, body: string): Message => ({
  id,
  role: "assistant",
  parts: [{ type: "text", text: body }],
  usage: {
    input_tokens: 1,
    cached_input_tokens: 0,
    cache_write_5m_tokens: 0,
    cache_write_1h_tokens: 0,
    output_tokens: 1,
    reasoning_tokens: 0,
    cost_usd: 0,
    cost_source: "free",
  },
});

describe("rows of the conversation", () => {
  it("are not drawn again while the answer under them streams", async () => {
    const cases = [0, 1, 200];
    for (const n of cases) {
      cleanup();
      footers.clear();
      const messages = Array.from({ length: n }, (_, i) => assistant(`m${i}`, `Answer **${i}**.`));
      const props = { messages, tools: [], running: true, stream: 5 };
      const view = render(<MessageList {...props} streamingText="" />);
      // A long list is drawn from its end, a part a frame.
      await waitFor(() => expect(view.container.querySelectorAll(".msg").length).toBe(n), { timeout: 10_000 });
      let shown = "";
      for (const d of deltasOf("Streaming text that grows.\n\nAnd more of it, ".repeat(3), [11, 7, 19])) {
        shown += d;
        view.rerender(<MessageList {...props} streamingText={shown} />);
      }
      for (let i = 0; i < n; i++) expect(footers.get(`m${i}`), `${n} rows, row ${i}`).toBe(1);
      expect(view.container.querySelectorAll(".msg").length, `${n} rows`).toBe(n + 1);
    }
  });
});

describe("the answer once it is done", () => {
  let bridge: TestBridge;
  beforeEach(() => {
    bridge = installBridge();
    chatStore.reset();
  });
  afterEach(() => {
    removeBridge();
    chatStore.reset();
  });

  it("keeps what the streamed rendering built: nothing is parsed again, the same elements stay", async () => {
    const { ChatView } = await import("./ChatView");
    const answer = Array.from({ length: 80 }, (_, i) => `Part ${i} of the answer, with *emphasis*.\n\n`).join("") +
      "```py\n" + codeLines(200) + "```\n";
    bridge.answers.set("create_session", () =>
      Promise.resolve({ id: "s1", title: "t", created_at: "", updated_at: "" }),
    );
    bridge.answers.set("list_sessions", () => Promise.resolve([]));
    bridge.answers.set("list_models", () => Promise.resolve([]));
    bridge.answers.set("usage_summary", () => Promise.resolve({}));
    const stored: Message[] = [];
    bridge.answers.set("load_session", () => Promise.resolve(stored));
    bridge.answers.set("send_message", () => Promise.resolve("run-1"));
    const view = render(<ChatView estopLatched={false} priceAsOf="" />);
    const composer = view.container.querySelector("textarea")!;
    const { fireEvent, waitFor } = await import("@testing-library/react");
    await act(async () => {
      fireEvent.change(composer, { target: { value: "go" } });
    });
    await act(async () => {
      fireEvent.click(view.getByRole("button", { name: "Send" }));
    });
    await waitFor(() => expect(bridge.commands()).toContain("send_message"));
    const channel = bridge.calls.find((c) => c.command === "send_message")!.args.onEvent as {
      onmessage: (e: ZuvidEvent) => void;
    };
    // Every event but a delta is drawn at once; deltas are drawn with the stream's next frame,
    // which the test waits for: until the streamed bubble ends with the text sent.
    let sent = "";
    const emit = async (...events: ZuvidEvent[]) => {
      await act(async () => {
        for (const e of events) channel.onmessage(e);
      });
      for (const e of events) if (e.type === "text_delta") sent += e.text;
      if (!events.some((e) => e.type === "text_delta")) return;
      await waitFor(() =>
        expect(chatStore.getSnapshot().send?.run.streamingText.length).toBe(sent.length),
      );
      await act(async () => {});
    };
    await emit(
      { type: "run_started", run_id: "run-1", session_id: "s1" },
      { type: "step_started", step: 1, provider: "openai", model: "gpt", fallback_reason: null },
    );
    for (const d of deltasOf(answer, [900, 1300, 700])) await emit({ type: "text_delta", text: d });
    const streamed = view.container.querySelector(".msg.assistant.streaming")!;
    expect(streamed).not.toBeNull();
    const firstBlock = streamed.querySelector(".md p")!;
    const code = streamed.querySelector(".md pre code")!;

    const done = assistant("m-answer", answer);
    parsed.chars = 0;
    await emit({ type: "message_done", message: done });
    const row = view.container.querySelector(".msg.assistant")!;
    expect(row.classList.contains("streaming")).toBe(false);
    expect(row).toBe(streamed);
    expect(parsed.chars).toBe(0);
    expect(row.querySelector(".md p")).toBe(firstBlock);
    expect(row.querySelector(".md pre code")).toBe(code);
    expect(withoutGroupBoxes(row.querySelector(".md")!)).toBe(whole(answer).replace(/^<div class="md">|<\/div>$/g, ""));

    // The stored copy takes the run's copy's place at the end of the run, also without a parse.
    stored.push({ id: "u1", role: "user", parts: [{ type: "text", text: "go" }] }, { ...done });
    parsed.chars = 0;
    const loads = () => bridge.commands().filter((c) => c === "load_session").length;
    const loadsBefore = loads();
    await emit({ type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
    await waitFor(() => expect(loads()).toBeGreaterThan(loadsBefore));
    // The reread's reply is in the list once the store says the stored messages stand for the
    // run's.
    await waitFor(() => expect(chatStore.getSnapshot().send?.reloaded).toBe(true));
    await act(async () => {});
    const after = view.container.querySelector(".msg.assistant .md p")!;
    expect(after).toBe(firstBlock);
    // Only the user's message is drawn anew: its stored copy has an id of its own.
    expect(parsed.chars).toBe("go".length);
  });
});
