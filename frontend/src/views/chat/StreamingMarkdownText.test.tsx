import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarkdownText, StreamingMarkdownText } from "./MarkdownText";
import { deltasOf, TYPICAL_ANSWER, withoutGroupBoxes } from "./streamedAnswer.fixture";
import { TextPieces } from "../../lib/textPieces";

// Every text that the Markdown parser is asked to parse, in order (blocks side by side are parsed
// in one go).
const parsed = vi.hoisted(() => [] as string[]);
// The page measures how long it parses and leaves what would not fit a frame's budget to later
// frames. Under a test clock a parse takes `perChar` ms a character, whatever machine runs it.
const clock = vi.hoisted(() => ({ t: 0, perChar: 0, perParse: 0 }));
vi.mock("./markdownParse", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./markdownParse")>();
  const record = (text: string) => {
    parsed.push(text);
    clock.t += clock.perParse + text.length * clock.perChar;
  };
  return {
    ...actual,
    parseMarkdown: (text: string) => (record(text), actual.parseMarkdown(text)),
    parseBlocks: (text: string, starts: readonly number[], definitions?: string) => (
      record(text), actual.parseBlocks(text, starts, definitions)
    ),
  };
});

beforeEach(() => {
  parsed.length = 0;
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  clock.perChar = 0;
  clock.perParse = 0;
});

// A test clock that moves by `perChar` ms a character parsed, a little at every reading, and, when
// `withTime`, as real time does.
function testClock(perChar: number, withTime = false) {
  clock.t = 0;
  clock.perChar = perChar;
  const real = performance.now.bind(performance);
  const start = real();
  vi.spyOn(performance, "now").mockImplementation(
    () => (clock.t += 0.01) + (withTime ? real() - start : 0),
  );
}

// A clock that tells whole milliseconds only, as some engines' does, under which a parse costs
// `perParse` ms and `perChar` ms a character more.
function coarseClock(perParse: number, perChar: number) {
  clock.t = 0;
  clock.perChar = perChar;
  clock.perParse = perParse;
  vi.spyOn(performance, "now").mockImplementation(() => Math.floor((clock.t += 0.01)));
}

// Lets the page learn what parsing costs under a test clock of `perChar` ms a character.
function teach(perChar: number) {
  testClock(perChar);
  for (let i = 0; i < 40; i++) {
    const { unmount } = render(<MarkdownText text={`Lesson ${i}: ${"some words ".repeat(i % 2 ? 3 : 40)}`} />);
    unmount();
  }
  parsed.length = 0;
}

function whole(text: string): string {
  const { container, unmount } = render(<MarkdownText text={text} />);
  const html = container.innerHTML;
  unmount();
  return html;
}

describe("StreamingMarkdownText", () => {
  // Renders the whole text once per delta to compare: slow on a loaded machine.
  it("renders every stage of a streamed answer as the text received so far renders whole", { timeout: 120_000 }, async () => {
    testClock(0);
    const streamed = render(<StreamingMarkdownText text="" />);
    let text = "";
    for (const [i, delta] of deltasOf(TYPICAL_ANSWER).entries()) {
      // The test runner's worker gets a turn now and then, so it can report.
      if (i % 50 === 49) await new Promise((r) => setTimeout(r, 0));
      text += delta;
      streamed.rerender(<StreamingMarkdownText text={text} />);
      expect(withoutGroupBoxes(streamed.container), JSON.stringify(text.slice(-30))).toBe(whole(text));
    }
    expect(streamed.container.querySelectorAll(".md pre").length).toBe(3);
  });

  it("parses only the growing block, with the blocks it has just finished, when a delta arrives", () => {
    const { rerender } = render(<StreamingMarkdownText text={"# Title\n\nFirst part.\n\nSec"} />);
    // Blocks side by side are parsed in one go.
    expect(parsed).toEqual(["# Title\n\nFirst part.\n\nSec"]);

    const steps: { delta: string; parsed: string[] }[] = [
      { delta: "ond part", parsed: ["Second part"] },
      { delta: " grows.\n\n", parsed: ["Second part grows.\n\n"] },
      // The finished block's text loses its blank lines once the next block begins: parsed once more.
      { delta: "- a", parsed: ["Second part grows.\n\n- a"] },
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

  it("parses a burst of text over several frames, showing what waits as plain text meanwhile", { timeout: 60_000 }, async () => {
    teach(0.01);
    testClock(0.01, true);
    const paragraphs = Array.from({ length: 120 }, (_, i) => `Paragraph ${i} has **bold** words.`);
    const text = paragraphs.join("\n\n");
    const { container } = render(<StreamingMarkdownText text={text} />);
    // One render parses a part only, yet all of the text is on the page at once.
    expect(parsed.length).toBeGreaterThan(0);
    expect(parsed.length).toBeLessThan(paragraphs.length);
    expect(container.querySelector(".md-raw")?.textContent).toMatch(/^Paragraph \d+ has \*\*bold\*\* words\.\n*$/);
    for (const p of paragraphs) expect(container.textContent).toContain(p.replaceAll("**", "").slice(0, 9));
    // The frames that follow parse the rest, each block once, to what the whole text renders.
    await waitFor(() => expect(container.querySelector(".md-raw")).toBeNull(), { timeout: 20_000 });
    for (const p of paragraphs) expect(parsed.filter((t) => t.includes(p)), p).toHaveLength(1);
    expect(withoutGroupBoxes(container)).toBe(whole(text));
  });

  // A long answer opened, or a stream the page fell far behind: a render lays out only so much
  // text it had not drawn, from where the drawn text ends on, and the frames that follow draw
  // the rest. Each paragraph is numbered so that what is drawn can be told apart.
  describe("draws a burst of finished blocks over several frames, in the order they stand", () => {
    const paragraphs = Array.from({ length: 300 }, (_, i) => `Paragraph ${i} has **bold** words and some more of them.`);
    const text = paragraphs.join("\n\n") + "\n\nThe *end*.";
    // The numbers of the paragraphs drawn, in the order they stand.
    const drawn = (root: Element) => [...(root.textContent ?? "").matchAll(/Paragraph (\d+) /g)].map((m) => Number(m[1]));
    const cases: { name: string; before: string; stream?: number }[] = [
      { name: "a long text opened", before: "" },
      { name: "a burst streamed after a short start", before: "Start.\n\n", stream: 1 },
    ];
    for (const c of cases) {
      it(c.name, { timeout: 60_000 }, async () => {
        const expected = whole(c.before + text);
        // Parsing costs nothing here: what the frames bound is what they draw.
        teach(0);
        const { container, rerender } = render(<StreamingMarkdownText text={TextPieces.of(c.before)} stream={c.stream} />);
        rerender(<StreamingMarkdownText text={TextPieces.of(c.before).append(text)} stream={c.stream} />);
        const first = drawn(container);
        expect(first.length).toBeGreaterThan(0);
        expect(first.length).toBeLessThan(paragraphs.length / 2);
        expect(first).toEqual(first.map((_, i) => i));
        expect(container.textContent).not.toContain("end.");
        // Later frames add to what is drawn, never take from it, and end with the whole text.
        let seen = first.length;
        await waitFor(
          () => {
            const now = drawn(container);
            expect(now).toEqual(now.map((_, i) => i));
            expect(now.length).toBeGreaterThanOrEqual(seen);
            seen = now.length;
            expect(container.textContent).toContain("end.");
          },
          { timeout: 30_000 },
        );
        await waitFor(() => expect(withoutGroupBoxes(container)).toBe(expected), { timeout: 30_000 });
      });
    }
  });

  it("stops parsing once a render's budget is spent, however cheap the parses were thought to be", { timeout: 60_000 }, async () => {
    // Blocks apart from each other (code blocks between them need no parse), each parsed alone.
    const parts = Array.from({ length: 60 }, (_, i) => `Part ${i} is **bold**.\n\n\`\`\`\ncode ${i}\n\`\`\``);
    const text = parts.join("\n\n");
    const expected = whole(text);
    // Parses are learnt to cost nothing, then each costs a millisecond or more.
    teach(0);
    testClock(0.05);
    parsed.length = 0;
    const { container } = render(<StreamingMarkdownText text={text} />);
    const spent = parsed.reduce((ms, t) => ms + t.length * 0.05, 0);
    expect(parsed.length).toBeGreaterThan(0);
    expect(spent).toBeLessThan(20);
    await waitFor(() => expect(withoutGroupBoxes(container)).toBe(expected), { timeout: 30_000 });
    for (let i = 0; i < parts.length; i++) expect(parsed.filter((t) => t.includes(`Part ${i} `)), String(i)).toHaveLength(1);
    // What the page learnt here would make the cases after it parse less than they expect.
    teach(0);
  });

  it("parses a long growing block again only now and then, and draws it whole once it stops", () => {
    teach(0.007);
    const words = Array.from({ length: 250 }, (_, i) => `word${i}`);
    const { container, rerender } = render(<StreamingMarkdownText text="" />);
    let text = "A paragraph that grows:";
    for (const [i, w] of words.entries()) {
      // A fast model: a delta every 5 ms. In the second half the block costs 9 to 18 ms a parse.
      if (i === words.length / 2) parsed.length = 0;
      clock.t += 5;
      text += ` *${w}*`;
      rerender(<StreamingMarkdownText text={text} />);
    }
    const parsesOfIt = parsed.filter((t) => t.startsWith("A paragraph")).length;
    expect(parsesOfIt).toBeGreaterThan(0);
    expect(parsesOfIt).toBeLessThan(words.length / 2 / 5);
    // The frame that catches up, once the text has stopped for a while.
    clock.t += 1_000;
    rerender(<StreamingMarkdownText text={text} />);
    expect(withoutGroupBoxes(container)).toBe(whole(text));
  });

  it("learns what setting out costs apart from what characters cost, on a clock of whole milliseconds", () => {
    // Many short parses, each costing mostly the setting out: a cost reckoned per character only
    // would price a long paragraph at ten times its cost and never parse it.
    coarseClock(1, 0.002);
    for (let i = 0; i < 120; i++) {
      // Three short texts to one of about 300 characters, as in a typical answer.
      const text = i % 4 === 3 ? `Longer ${i}: ${"some words ".repeat(28)}` : `Short ${i}: ${"word ".repeat(i % 3)}`;
      const { unmount } = render(<MarkdownText text={text} />);
      unmount();
    }
    // A 6 KB paragraph: about 13 ms to parse.
    const paragraph = "A long paragraph with *emphasis* in it, " + "and more words in it ".repeat(280);
    const { container } = render(<StreamingMarkdownText text={paragraph} />);
    expect(container.querySelector(".md-raw")).toBeNull();
    expect(container.querySelector("em")?.textContent).toBe("emphasis");
  });

  it("parses again after one parse stalled, short or long", async () => {
    teach(0.001);
    for (const stalled of ["A short text", `A long text: ${"some words ".repeat(400)}`]) {
      // One parse that the machine held for a second.
      clock.perParse = 1_000;
      render(<MarkdownText text={stalled} />).unmount();
      clock.perParse = 0;
      // The stall's task is over.
      await Promise.resolve();
      const paragraph = `A paragraph with *emphasis* in it, ${"and more words ".repeat(20)}`;
      const { container, unmount } = render(<StreamingMarkdownText text={paragraph} />);
      expect(container.querySelector("em")?.textContent).toBe("emphasis");
      unmount();
    }
  });

  it("shows a block too long to parse in one go as plain text, in pieces of whole lines", async () => {
    teach(0.01);
    const rows = Array.from({ length: 2_000 }, (_, i) => `| row ${i} | **${i * 7}** |`);
    const text = "The table:\n\n" + rows.join("\n") + "\n\nAfter it.";
    const { container } = render(<StreamingMarkdownText text={text} />);
    const plain = container.querySelector(".md-raw")!;
    expect(plain).not.toBeNull();
    // A long text is laid out a part a frame.
    await waitFor(() => expect(plain.textContent).toBe(rows.join("\n") + "\n"), { timeout: 10_000 });
    const pieces = [...plain.querySelectorAll(":scope > *")];
    expect(pieces.every((piece) => piece.textContent!.endsWith("\n"))).toBe(true);
    expect(pieces.length).toBeGreaterThan(1);
    expect(parsed.some((t) => t.includes("| row 0 |"))).toBe(false);
    expect(container.textContent).toContain("After it.");
  });

  it("resolves every reference, also one defined after its block was drawn, block by block", async () => {
    const start = "See [the docs][d].\n\nMore.\n\n";
    const text = start + "[d]: https://example.com/docs";
    const { container, rerender } = render(<StreamingMarkdownText text={start} stream={1} />);
    expect(container.querySelector(".md-link")).toBeNull();
    const expected = whole(text);
    rerender(<StreamingMarkdownText text={text} stream={1} />);
    await waitFor(() => expect(withoutGroupBoxes(container)).toBe(expected), { timeout: 10_000 });
    expect(container.querySelector(".md-link")?.getAttribute("title")).toBe("https://example.com/docs");
  });

  // A definition draws nothing: streamed line by line or drawn at once, no line feed stands for it.
  describe("draws a text with definitions as the whole text draws", () => {
    const cases: { name: string; text: string }[] = [
      { name: "one last", text: "See [the docs][d].\n\n[d]: https://example.com/docs" },
      { name: "one last, its line ended", text: "See [the docs][d].\n\n[d]: https://example.com/docs\n" },
      { name: "alone", text: "[d]: https://example.com/docs" },
      { name: "between blocks", text: "See [a] and [b].\n\n[a]: /a\n[b]: /b\n\nAfter *it*." },
      { name: "first", text: "[a]: /a\n\nSee [a].\n\nMore." },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const expected = whole(c.text);
        const streamed = render(<StreamingMarkdownText text="" stream={1} />);
        for (let end = 1; end <= c.text.length; end++) {
          streamed.rerender(<StreamingMarkdownText text={c.text.slice(0, end)} stream={1} />);
        }
        await waitFor(() => expect(withoutGroupBoxes(streamed.container)).toBe(expected), { timeout: 10_000 });
        streamed.unmount();
        const opened = render(<StreamingMarkdownText text={c.text} />);
        await waitFor(() => expect(withoutGroupBoxes(opened.container)).toBe(expected), { timeout: 10_000 });
      });
    }
  });

  it("starts over when the streamed text is replaced", () => {
    const { container, rerender } = render(<StreamingMarkdownText text={"old\n\n# gone\n\nrest"} />);
    rerender(<StreamingMarkdownText text={"new\n\nrest"} />);
    expect(withoutGroupBoxes(container)).toBe(whole("new\n\nrest"));
  });

  // Texts the parser would take seconds over, or overflow the stack on: each block beyond the
  // bounds shows as its text without being parsed, and the blocks around it render as Markdown.
  describe("a block beyond the parser's bounds", () => {
    const definition = "[r]: https://example.com/\n\n";
    const cases: { name: string; block: string }[] = [
      { name: "10,000 nested quotes", block: ">".repeat(10_000) + " deep [r]" },
      { name: "10,000 nested lists on a line", block: "- ".repeat(10_000) + "x [r]" },
      { name: "nested lists by indentation", block: Array.from({ length: 200 }, (_, i) => " ".repeat(2 * i) + "- x").join("\n") },
      { name: "nested brackets", block: "[".repeat(5_000) + "a" + "](b)".repeat(5_000) },
      { name: "images in links", block: "[![".repeat(3_000) + "a" + "](b)](c)".repeat(3_000) },
      { name: "unmatched emphasis", block: "*a ".repeat(5_000) + "b" },
      { name: "closers without openers", block: "a* ".repeat(5_000) },
    ];
    for (const c of cases) {
      for (const defined of [false, true]) {
        it(`${c.name}${defined ? " after a link reference definition" : ""}`, async () => {
          const text = `${defined ? definition : ""}Before.\n\n${c.block}\n\nAfter *it*.`;
          const { container } = render(<StreamingMarkdownText text={text} />);
          await waitFor(() => expect(container.querySelector("em")?.textContent).toBe("it"), { timeout: 10_000 });
          await waitFor(() => expect(container.textContent).toContain(c.block.slice(-40)), { timeout: 10_000 });
          expect(container.querySelector(".md-raw")).not.toBeNull();
          expect(parsed.some((t) => t.includes(c.block.slice(0, 200)))).toBe(false);
        });
      }
    }

    it("a 5 MB line streamed in pieces, cut as it grows, and then finished", async () => {
      const line = "word ".repeat(1_000_000) + "end";
      let pieces = TextPieces.of("Before.\n\n");
      const { container, rerender } = render(<StreamingMarkdownText text={pieces} stream={1} />);
      for (const delta of deltasOf(line, [64 << 10, 100_003])) {
        pieces = pieces.append(delta);
        rerender(<StreamingMarkdownText text={pieces} stream={1} />);
      }
      const plain = container.querySelector(".md-raw")!;
      await waitFor(() => expect(plain.textContent!.length).toBe(line.length), { timeout: 60_000 });
      expect(plain.textContent).toBe(line);
      const pieceTexts = [...plain.querySelectorAll(":scope > *")].map((p) => p.textContent!);
      expect(Math.max(...pieceTexts.map((p) => p.length))).toBeLessThanOrEqual(4096);
      rerender(<StreamingMarkdownText text={String(pieces)} />);
      expect(container.querySelector(".md-raw")).toBe(plain);
      expect([...plain.querySelectorAll(":scope > *")].map((p) => p.textContent!)).toEqual(pieceTexts);
    }, 120_000);

    it("a 5 MB line, cut a part a frame and drawn from its end", async () => {
      const line = "word ".repeat(1_000_000) + "end";
      const { container } = render(<StreamingMarkdownText text={`Before.\n\n${line}`} />);
      const plain = container.querySelector(".md-raw")!;
      expect(plain.textContent!.length).toBeLessThan(100_000);
      // The wait looks at the last piece only: it runs at every change of the text's pieces.
      await waitFor(() => expect(plain.lastElementChild?.textContent?.endsWith(" end")).toBe(true), {
        timeout: 60_000,
      });
      // The pieces before the end are drawn in the frame after it (all of them are near the view
      // in a page without layout).
      await waitFor(() => expect(plain.textContent!.length).toBe(line.length), { timeout: 10_000 });
      const pieces = [...plain.querySelectorAll(":scope > *")];
      expect(Math.max(...pieces.map((p) => p.textContent!.length))).toBeLessThanOrEqual(4096);
    }, 120_000);
  });
  // The streamed text comes in the pieces it was received in; they may end anywhere. (These come
  // last: under a clock where parsing costs nothing they teach the page that it costs nothing.)
  describe("draws a text in pieces as the same text drawn whole", () => {
    const cases: { name: string; text: string; sizes: number[] }[] = [
      { name: "deltas inside surrogate pairs", text: "😀 one 😀\n\n```\n𝄞 code 😀\n```\n\n> 😀 *quote*\n", sizes: [1, 2, 3] },
      { name: "deltas between CR and LF", text: "a *b*\r\n\r\n- c\r\n- d\r\n\r\n```\r\ncode\r\n```\r\nend", sizes: [2, 1] },
      { name: "deltas at block boundaries", text: "# Title\n\nFirst.\n\n- a\n\n- b\n\n```sh\nls\n```\n\nLast *one*.", sizes: [9, 2, 6, 1] },
      {
        name: "a code block longer than a piece",
        text: "Intro.\n\n```js\n" + Array.from({ length: 600 }, (_, i) => `const line${i} = ${i};\n`).join("") + "```\n\nAfter.",
        sizes: [97, 13],
      },
      { name: "a line longer than a piece", text: "Intro.\n\n" + "word ".repeat(3_000) + "\n\nAfter.", sizes: [1_001, 7] },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        testClock(0);
        const streamed = render(<StreamingMarkdownText text={TextPieces.empty} stream={1} />);
        const asString = render(<StreamingMarkdownText text="" stream={1} />);
        let pieces = TextPieces.empty;
        for (const delta of deltasOf(c.text, c.sizes)) {
          pieces = pieces.append(delta);
          streamed.rerender(<StreamingMarkdownText text={pieces} stream={1} />);
          asString.rerender(<StreamingMarkdownText text={String(pieces)} stream={1} />);
          expect(streamed.container.innerHTML, JSON.stringify(String(pieces).slice(-20))).toBe(asString.container.innerHTML);
        }
        expect(withoutGroupBoxes(streamed.container)).toBe(whole(c.text));
      });
    }
  });

  it("takes the finished message in place of its pieces without drawing a block again, and starts over on a new stream", () => {
    testClock(0);
    const text = "# Title\n\nFirst part.\n\nSecond *part*.\n\nThe end";
    let pieces = TextPieces.empty;
    const { container, rerender } = render(<StreamingMarkdownText text={pieces} stream={1} />);
    for (const delta of deltasOf(text)) {
      pieces = pieces.append(delta);
      rerender(<StreamingMarkdownText text={pieces} stream={1} />);
    }
    const heading = container.querySelector("h1");
    expect(withoutGroupBoxes(container)).toBe(whole(text));
    const drawn = container.innerHTML;
    parsed.length = 0;
    rerender(<StreamingMarkdownText text={text} />);
    expect(parsed).toEqual([]);
    expect(container.innerHTML).toBe(drawn);
    expect(container.querySelector("h1")).toBe(heading);
    // A new answer in a new stream.
    const next = TextPieces.of("Other *text*");
    rerender(<StreamingMarkdownText text={next} stream={2} />);
    expect(withoutGroupBoxes(container)).toBe(whole("Other *text*"));
  });
});
