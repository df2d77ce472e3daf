import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Message, NormalizedUsage } from "../../lib/types";
import type { ToolEntry } from "../../state/run";
import { MessageFooter } from "./MessageFooter";
import { MessageList } from "./MessageList";

beforeEach(() => {
  // Markdown is parsed within a frame's time budget, the rest left as plain text for later frames;
  // on a clock that hardly moves every block fits, so a busy machine draws what an idle one does.
  let t = 0;
  vi.spyOn(performance, "now").mockImplementation(() => (t += 0.001));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const usage = (over: Partial<NormalizedUsage> = {}): NormalizedUsage => ({
  input_tokens: 1200,
  cached_input_tokens: 800,
  cache_write_5m_tokens: 0,
  cache_write_1h_tokens: 0,
  output_tokens: 350,
  reasoning_tokens: 0,
  cost_usd: 0.0123,
  cost_source: "computed",
  ...over,
});

function list(messages: Message[], extra: { streamingText?: string; tools?: ToolEntry[]; running?: boolean } = {}) {
  return render(
    <MessageList
      messages={messages}
      streamingText={extra.streamingText ?? ""}
      tools={extra.tools ?? []}
      running={extra.running ?? false}
    />,
  ).container;
}

describe("MessageList", () => {
  it("shows every message but the system ones, as bubbles classed by role", async () => {
    const root = list([
      { id: "s", role: "system", parts: [{ type: "text", text: "secret prompt" }] },
      { id: "u", role: "user", parts: [{ type: "text", text: "hello" }] },
      { id: "a", role: "assistant", parts: [{ type: "text", text: "**hi**" }] },
      { id: "t", role: "tool", parts: [{ type: "tool_result", call_id: "c", name: "fs_read", parts: [{ type: "text", text: "x" }], is_error: false }] },
    ]);
    const box = root.querySelector(".messages")!;
    expect(box.getAttribute("aria-live")).toBe("polite");
    expect(Array.from(box.children).map((c) => c.className)).toEqual(["msg user", "msg assistant", "msg tool"]);
    expect(box.textContent).not.toContain("secret prompt");
    // Markdown left over from a busy first draw is parsed in the frames that follow.
    await waitFor(() => expect(box.querySelector(".msg.assistant strong")?.textContent).toBe("hi"), { timeout: 10_000 });
  });

  it("names each bubble's speaker for assistive technology, the streamed one and open calls too", () => {
    const root = list(
      [
        { id: "u", role: "user", parts: [{ type: "text", text: "hello" }] },
        { id: "a", role: "assistant", parts: [{ type: "text", text: "hi" }] },
        { id: "t", role: "tool", parts: [{ type: "tool_result", call_id: "c", name: "fs_read", parts: [{ type: "text", text: "x" }], is_error: false }] },
      ],
      { streamingText: "more", running: true, tools: [{ callId: "c2", tool: "fs_list", args: {}, step: 1 }] },
    );
    const bubbles = Array.from(root.querySelectorAll(".messages > .msg"));
    expect(bubbles.map((b) => [b.getAttribute("role"), b.getAttribute("aria-label")])).toEqual([
      ["article", "You"],
      ["article", "Assistant"],
      ["article", "Tool results"],
      ["article", "Tool calls"],
      ["article", "Assistant, answering"],
    ]);
    // What is shown stays as it was: the speaker is not part of the text.
    expect(bubbles[0].textContent).toBe("hello");
  });

  it("keeps a message that cannot be drawn in its own row, as plain text", () => {
    // React reports the failure it caught.
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bad = { id: "b", role: "assistant", parts: [{ type: "text", text: { not: "text" } }] } as unknown as Message;
    const root = list([
      { id: "u", role: "user", parts: [{ type: "text", text: "before" }] },
      bad,
      { id: "a", role: "assistant", parts: [{ type: "text", text: "after" }] },
    ]);
    const rows = Array.from(root.querySelector(".messages")!.children);
    expect(rows.map((r) => r.className)).toEqual(["msg user", "msg assistant failed", "msg assistant"]);
    expect(rows[1].textContent).toBe("[object Object]");
    expect(rows[2].textContent).toBe("after");
    vi.restoreAllMocks();
  });

  it("shows each kind of part", () => {
    const root = list([
      {
        id: "a",
        role: "assistant",
        parts: [
          { type: "image", mime: "image/png", data_b64: "QUJD" },
          { type: "tool_call", id: "c1", name: "fs_read", args: { path: "a.txt" } },
        ],
      },
      {
        id: "t",
        role: "tool",
        parts: [
          {
            type: "tool_result",
            call_id: "c1",
            name: "computer",
            is_error: false,
            parts: [
              { type: "text", text: "*not markdown*" },
              { type: "image", mime: "image/jpeg", data_b64: "Wk" },
            ],
          },
          { type: "tool_result", call_id: "c2", name: "shell_exec", is_error: true, parts: [{ type: "text", text: "boom" }] },
        ],
      },
    ]);
    const thumb = root.querySelector(".msg.assistant img.thumb")!;
    expect(thumb.getAttribute("alt")).toBe("attached");
    expect(thumb.getAttribute("src")).toBe("data:image/png;base64,QUJD");

    const call = root.querySelector("details.tool-card:not(.result)")!;
    expect(call.hasAttribute("open")).toBe(false);
    expect(call.querySelector("summary")?.textContent).toBe("🔧 fs_read");
    expect(call.querySelector("summary code")?.textContent).toBe("fs_read");
    expect(call.querySelector("pre")?.textContent).toBe('{\n  "path": "a.txt"\n}');

    const [ok, failed] = Array.from(root.querySelectorAll("details.tool-card.result"));
    expect(ok.className).toBe("tool-card result");
    expect(ok.querySelector("summary")?.textContent).toBe("✓ result of computer");
    expect(ok.querySelector("pre")?.textContent).toBe("*not markdown*");
    expect(ok.querySelector("em")).toBeNull();
    expect(ok.querySelector("img.thumb")?.getAttribute("src")).toBe("data:image/jpeg;base64,Wk");
    expect(failed.className).toBe("tool-card result error");
    expect(failed.querySelector("summary")?.textContent).toBe("⚠ result of shell_exec");
  });

  it("shows calls without a result only while running, with their decision", () => {
    const tools: ToolEntry[] = [
      { callId: "c1", tool: "fs_read", args: {}, step: 1, decision: "allow", result: { isError: false, summary: "", durationMs: 1 } },
      { callId: "c2", tool: "shell_exec", args: {}, step: 1 },
      { callId: "c3", tool: "web_fetch", args: {}, step: 1, decision: "allow" },
    ];
    const cases = [
      { running: true, cards: ["⏳ shell_exec (waiting for approval)", "⏳ web_fetch (allow)"] },
      { running: false, cards: [] },
    ];
    for (const c of cases) {
      const root = list([], { tools, running: c.running });
      const cards = Array.from(root.querySelectorAll(".msg.tool .tool-card.pending")).map((e) => e.textContent);
      expect(cards, `running=${c.running}`).toEqual(c.cards);
      cleanup();
    }
  });

  it("shows the streamed text last, as Markdown, only when there is some", async () => {
    let root = list([{ id: "u", role: "user", parts: [{ type: "text", text: "q" }] }], { streamingText: "par*tial*", running: true });
    const last = root.querySelector(".messages")!.lastElementChild!;
    expect(last.className).toBe("msg assistant streaming");
    await waitFor(() => expect(last.querySelector(".md em")?.textContent).toBe("tial"), { timeout: 10_000 });
    cleanup();
    root = list([], { streamingText: "", running: true });
    expect(root.querySelector(".streaming")).toBeNull();
  });
});

describe("MessageList with a long session", () => {
  // The list draws a slice a frame; the test's clock gives it its frames, one at a time, so that
  // a busy machine sees what an idle one does.
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  // Frames until `done` holds; the guard fails a list that never gets there.
  async function framesUntil(done: () => boolean) {
    for (let frame = 0; !done(); frame++) {
      expect(frame, "frames drawn").toBeLessThan(1000);
      await act(async () => {
        vi.advanceTimersByTime(100);
      });
    }
  }
  const conversation = (n: number): Message[] =>
    Array.from({ length: n }, (_, i) => ({
      id: `m${i}`,
      role: i % 2 === 0 ? "user" : "assistant",
      parts: [{ type: "text", text: `row ${i}` }],
    }));
  const texts = (root: HTMLElement) =>
    Array.from(root.querySelectorAll(".messages > .msg")).map((r) => r.textContent);

  it("draws the newest rows first, then the older ones above them, each once and in order", async () => {
    const n = 300;
    const root = list(conversation(n));
    const first = texts(root);
    expect(first.length).toBeLessThan(n);
    expect(first.at(-1)).toBe(`row ${n - 1}`);
    // A list with no height of its own (no layout here) has every row near its view.
    await framesUntil(() => texts(root).length === n);
    expect(texts(root)).toEqual(conversation(n).map((m) => (m.parts[0] as { text: string }).text));
  });

  it("draws a message added to a session partly drawn at once, below the rows drawn", async () => {
    const messages = conversation(300);
    const { container, rerender } = render(
      <MessageList messages={messages} streamingText="" tools={[]} running={false} />,
    );
    const added: Message = { id: "new", role: "user", parts: [{ type: "text", text: "just sent" }] };
    rerender(<MessageList messages={[...messages, added]} streamingText="" tools={[]} running={false} />);
    expect(texts(container).at(-1)).toBe("just sent");
    await framesUntil(() => texts(container).length === 301);
    expect(texts(container).slice(0, 2)).toEqual(["row 0", "row 1"]);
  });
});

describe("MessageFooter", () => {
  const base: Message = {
    id: "a",
    role: "assistant",
    parts: [],
    model_requested: "gpt-x",
    provider: "openai",
    usage: usage(),
  };
  const cases: { name: string; message: Message; text: string | null; estimated?: boolean; chip?: string }[] = [
    { name: "no usage, no footer", message: { ...base, usage: undefined }, text: null },
    { name: "not an assistant", message: { ...base, role: "user" }, text: null },
    {
      name: "answered as requested",
      message: { ...base, model_actual: "gpt-x" },
      text: "in 2.0k (800 cached) · out 350 · $0.012 · gpt-x via openai",
      estimated: true,
    },
    {
      name: "answered by another model",
      message: { ...base, model_actual: "gpt-x-2025", usage: usage({ cost_source: "provider_reported" }) },
      text: "in 2.0k (800 cached) · out 350 · $0.012 · gpt-x via openai → answered by gpt-x-2025",
      estimated: false,
    },
    {
      name: "free with a fallback reason",
      message: { ...base, fallback_reason: "rate limited", usage: usage({ cost_source: "free", cost_usd: 0 }) },
      text: "in 2.0k (800 cached) · out 350 · free · gpt-x via openaifallback — rate limited",
      estimated: false,
      chip: "fallback — rate limited",
    },
    {
      name: "absent fields show as nothing",
      message: { id: "a", role: "assistant", parts: [], usage: usage({ cached_input_tokens: 0, cost_source: "unknown", cost_usd: null }) },
      text: "in 1.2k · out 350 · $– ·  via ",
      estimated: false,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { container } = render(<MessageFooter message={c.message} />);
      const footer = container.querySelector(".msg-footer");
      if (c.text === null) {
        expect(container.innerHTML).toBe("");
        return;
      }
      expect(footer?.textContent).toBe(c.text);
      expect(footer?.querySelector(".estimated") !== null).toBe(c.estimated);
      expect(footer?.querySelector(".chip.warn")?.textContent).toBe(c.chip);
    });
  }
});

describe("MessageList with huge tool output", () => {
  it("shows the beginning of a long result or argument list and says how much it left out", () => {
    const big = "y".repeat(10 * 1024 * 1024);
    const root = list([
      { id: "a", role: "assistant", parts: [{ type: "tool_call", id: "c1", name: "fs_write", args: { content: big } }] },
      { id: "t", role: "tool", parts: [{ type: "tool_result", call_id: "c1", name: "fs_read", parts: [{ type: "text", text: big }, { type: "text", text: "short" }], is_error: false }] },
    ]);
    const pres = Array.from(root.querySelectorAll("pre")).map((p) => p.textContent!);
    expect(pres.map((p) => p.length < 20_200)).toEqual([true, true, true]);
    expect(pres[0]).toContain(`(cut: ${(JSON.stringify({ content: big }, null, 2).length - 20_000).toLocaleString("en-US")} more characters not shown)`);
    expect(pres[1]).toContain(`(cut: ${(big.length - 20_000).toLocaleString("en-US")} more characters not shown)`);
    expect(pres[2]).toBe("short");
  });
});
