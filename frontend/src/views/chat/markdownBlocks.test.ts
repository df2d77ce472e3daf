import { describe, expect, it } from "vitest";
import { BlockSplitter, extendSplit, splitMarkdownBlocks, type BlockSplit } from "./markdownBlocks";
import { deltasOf, TYPICAL_ANSWER } from "./streamedAnswer.fixture";
import { TextPieces } from "../../lib/textPieces";

// The blocks as they are rendered: the finished ones, then the growing rest.
function blocks(text: string): string[] | null {
  const split = splitMarkdownBlocks(text);
  return split && [...split.done, text.slice(split.restStart)];
}

describe("splitMarkdownBlocks", () => {
  const cases: { name: string; text: string; blocks: string[] | null }[] = [
    { name: "paragraphs", text: "a\n\nb\n\nc", blocks: ["a\n", "b\n", "c"] },
    { name: "blank lines of spaces and tabs", text: "a\n \t\n\n  \nb", blocks: ["a\n", "b"] },
    { name: "leading blank lines", text: "\n\na\n\nb", blocks: ["a\n", "b"] },
    { name: "trailing blank lines wait for what follows", text: "a\n\n", blocks: ["a\n\n"] },
    { name: "headings", text: "# One\ntext\n\n## Two\n\nmore", blocks: ["# One\ntext\n", "## Two\n", "more"] },
    {
      name: "backtick fence with blank lines",
      text: "p\n\n```js\nx\n\n\ny\n```\n\nz",
      blocks: ["p\n", "```js\nx\n\n\ny\n```\n", "z"],
    },
    { name: "unclosed fence runs to the end", text: "p\n\n```py\nx\n\ny\n\nz", blocks: ["p\n", "```py\nx\n\ny\n\nz"] },
    {
      name: "tilde fence is not closed by backticks or a shorter fence",
      text: "~~~~\na\n```\n~~~\n\nb\n~~~~\n\nc",
      blocks: ["~~~~\na\n```\n~~~\n\nb\n~~~~\n", "c"],
    },
    { name: "closing fence with text after it does not close", text: "```\na\n``` x\n\nb", blocks: ["```\na\n``` x\n\nb"] },
    { name: "fence indented by three spaces", text: "   ```\na\n\nb", blocks: ["   ```\na\n\nb"] },
    { name: "four spaces make indented code, not a fence", text: "    ```\na\n\nb", blocks: ["    ```\na\n", "b"] },
    { name: "backticks in the info text: no fence", text: "``` a`b\n\nc", blocks: ["``` a`b\n", "c"] },
    {
      name: "indented continuation stays with its list item",
      text: "1. step\n\n   more about it\n\n\tand a tab\n\nafter",
      blocks: ["1. step\n\n   more about it\n\n\tand a tab\n", "after"],
    },
    {
      name: "indented code with blank lines",
      text: "para\n\n    code\n\n    more\n\nend",
      blocks: ["para\n\n    code\n\n    more\n", "end"],
    },
    { name: "loose bullet list", text: "- a\n\n- b\n\n* c\n\nafter", blocks: ["- a\n\n- b\n\n* c\n", "after"] },
    { name: "loose ordered list", text: "1) a\n\n2) b\n\n10. c", blocks: ["1) a\n\n2) b\n\n10. c"] },
    { name: "tight list, then a blank line and an item", text: "- a\n- b\n\n+ c", blocks: ["- a\n- b\n\n+ c"] },
    { name: "a list after a paragraph", text: "Steps:\n\n- a\n- b", blocks: ["Steps:\n", "- a\n- b"] },
    { name: "an unfinished marker after a list waits", text: "- a\n\n12", blocks: ["- a\n\n12"] },
    { name: "an unfinished line that is no marker", text: "- a\n\n-x", blocks: ["- a\n", "-x"] },
    { name: "an unfinished number after a paragraph", text: "p\n\n1", blocks: ["p\n", "1"] },
    { name: "quotes", text: "> a\n> b\n\n> c", blocks: ["> a\n> b\n", "> c"] },
    {
      name: "CRLF line ends",
      text: "a\r\n\r\nb\r\n\r\n```\r\nx\r\n\r\ny\r\n```\r\n\r\nc",
      blocks: ["a\r\n", "b\r\n", "```\r\nx\r\n\r\ny\r\n```\r\n", "c"],
    },
    { name: "CR line ends", text: "a\r\rb\r\r- c\r\r  d", blocks: ["a\r", "b\r", "- c\r\r  d"] },
    {
      name: "HTML comment across blank lines",
      text: "<!--\n\nhidden\n\n-->\n\nshown",
      blocks: ["<!--\n\nhidden\n\n-->\n", "shown"],
    },
    { name: "pre element across blank lines", text: "<PRE>\na\n\nb</pre>\n\nc", blocks: ["<PRE>\na\n\nb</pre>\n", "c"] },
    { name: "HTML comment closed on its line", text: "<!-- x -->\n\ny", blocks: ["<!-- x -->\n", "y"] },
    { name: "other HTML ends at a blank line", text: "<div>\na\n\nb", blocks: ["<div>\na\n", "b"] },
    { name: "a definition inside a fence is code", text: "```\n[r]: /x\n```\n\nb", blocks: ["```\n[r]: /x\n```\n", "b"] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(blocks(c.text)).toEqual(c.blocks);
    });
  }

  it("cuts only at blank lines: the blocks hold the whole text in order", () => {
    const all = blocks(TYPICAL_ANSWER)!;
    expect(all.length).toBeGreaterThan(5);
    expect(all.join("\n").replace(/\n+/g, "\n")).toBe(TYPICAL_ANSWER.replace(/\n+/g, "\n"));
  });
});

describe("extendSplit", () => {
  it("gives for every prefix of a streamed answer what splitting it from the start gives", () => {
    let previous: { text: string; split: BlockSplit } | null = null;
    for (let end = 0; end <= TYPICAL_ANSWER.length; end++) {
      const text = TYPICAL_ANSWER.slice(0, end);
      const split = extendSplit(previous, text);
      expect(split, JSON.stringify(text.slice(-20))).toEqual(splitMarkdownBlocks(text));
      previous = split && { text, split };
    }
  });

  it("starts again when the text is not an extension", () => {
    const first = { text: "a\n\nb\n\nc", split: splitMarkdownBlocks("a\n\nb\n\nc")! };
    expect(extendSplit(first, "x\n\ny")).toEqual(splitMarkdownBlocks("x\n\ny"));
    expect(extendSplit(first, "a\n\nb\n\nc [r]\n\n[r]: /u")).toEqual(splitMarkdownBlocks("a\n\nb\n\nc [r]\n\n[r]: /u"));
  });
});

describe("BlockSplitter definitions", () => {
  const cases: { name: string; text: string; definitions: string }[] = [
    { name: "one after a paragraph", text: "see [r]\n\n[r]: https://example.com/", definitions: "[r]: https://example.com/" },
    { name: "several in a row", text: "[a]: /a\n[b]: /b\n\ntext", definitions: "[a]: /a\n\n[b]: /b" },
    { name: "not inside a paragraph", text: "text\n[a]: /a", definitions: "" },
    { name: "not inside a fence", text: "```\n[a]: /a\n```", definitions: "" },
    { name: "on the unfinished last line", text: "x\n\n[a]: /a", definitions: "[a]: /a" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(new BlockSplitter().update(c.text).definitions).toBe(c.definitions);
    });
  }
});

// A definition draws nothing of its own: where it would start a block it makes none, so that no
// line feed stands for it between the blocks around it, and a text that ends in one ends blank.
describe("BlockSplitter blocks around definitions", () => {
  const cases: { name: string; text: string; done: string[]; pending: string | null; restBlank: boolean }[] = [
    { name: "last, its line finished", text: "see [x][r]\n\n[r]: https://example.com/\n", done: ["see [x][r]\n"], pending: null, restBlank: true },
    { name: "last, its line unfinished", text: "see [x][r]\n\n[r]: https://example.com/", done: [], pending: "see [x][r]\n", restBlank: true },
    { name: "alone", text: "[r]: /r", done: [], pending: null, restBlank: true },
    { name: "between blocks", text: "a\n\n[r]: /r\n[s]: /s\n\nb", done: ["a\n"], pending: null, restBlank: false },
    { name: "first, a paragraph right under it", text: "[r]: /r\ntext\n\nb\n", done: ["text\n"], pending: null, restBlank: false },
    { name: "in a list item, which keeps it", text: "- a\n\n  [r]: /r\n\nb\n", done: ["- a\n\n  [r]: /r\n"], pending: null, restBlank: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const split = new BlockSplitter().update(c.text);
      expect({ done: split.done, pending: split.pending, restBlank: split.restBlank }).toEqual({
        done: c.done,
        pending: c.pending,
        restBlank: c.restBlank,
      });
    });
  }
});

// A streamed text is read in the pieces it came in: each stage splits as the text received so far
// does when read whole, wherever the pieces end (inside a surrogate pair, between CR and LF,
// at a block boundary).
describe("BlockSplitter reading a text in pieces", () => {
  const snapshot = (split: ReturnType<BlockSplitter["update"]>) => ({ ...split, done: [...split.done], doneFences: [...split.doneFences], doneStarts: [...split.doneStarts] });
  const texts: { name: string; text: string }[] = [
    { name: "a typical answer", text: TYPICAL_ANSWER },
    { name: "CRLF line ends", text: "a\r\n\r\n```js\r\ncode\r\n```\r\n\r\n- b\r\n\r\n- c\r\n" },
    { name: "characters outside the BMP", text: "😀 one\n\n```\n𝄞 code 😀\n```\n\n> 😀 quote\n\n😀" },
    { name: "definitions", text: "see [a]\n\n[a]: /a\n[b]: /b\n\ntext [b]\n" },
  ];
  const sizes: { name: string; sizes: number[] }[] = [
    { name: "one character at a time", sizes: [1] },
    { name: "deltas of irregular sizes", sizes: [3, 1, 7, 4, 12, 2, 5] },
  ];
  for (const t of texts) {
    for (const z of sizes) {
      it(`${t.name}, ${z.name}`, () => {
        const splitter = new BlockSplitter();
        let pieces = TextPieces.empty;
        for (const delta of deltasOf(t.text, z.sizes)) {
          pieces = pieces.append(delta);
          const got = snapshot(splitter.update(pieces, true));
          const whole = String(pieces);
          expect(got, JSON.stringify(whole.slice(-20))).toEqual(snapshot(new BlockSplitter().update(whole)));
        }
      });
    }
  }

  it("goes on from the streamed pieces to the finished string, and starts over on another", () => {
    const splitter = new BlockSplitter();
    let pieces = TextPieces.empty;
    for (const delta of deltasOf(TYPICAL_ANSWER)) splitter.update((pieces = pieces.append(delta)), true);
    const generation = splitter.generation;
    expect(snapshot(splitter.update(TYPICAL_ANSWER))).toEqual(snapshot(new BlockSplitter().update(TYPICAL_ANSWER)));
    expect(splitter.generation).toBe(generation);
    const other = TYPICAL_ANSWER.replace("Setting", "Tearing");
    expect(snapshot(splitter.update(other))).toEqual(snapshot(new BlockSplitter().update(other)));
    expect(splitter.generation).toBe(generation + 1);
  });

  // Of a long unfinished line only its start is read while it grows; what lies further in it
  // still counts.
  const long = "x".repeat(6000);
  const cases: { name: string; text: string; restFence: boolean; definitions: string; pending: string | null }[] = [
    { name: "code", text: "```\n" + long, restFence: true, definitions: "", pending: null },
    { name: "code with a NUL far in", text: "```\n" + long + "\0y", restFence: false, definitions: "", pending: null },
    { name: "code ending in a lone CR", text: "```\n" + long + "\r", restFence: false, definitions: "", pending: null },
    { name: "a long definition", text: "see [r]\n\n[r]: https://example.com/" + long, restFence: false, definitions: "[r]: https://example.com/" + long, pending: "see [r]\n" },
    { name: "a long paragraph after a block", text: "intro\n\n" + long, restFence: false, definitions: "", pending: "intro\n" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      for (const size of [1000, 4096, 7000]) {
        const splitter = new BlockSplitter();
        let pieces = TextPieces.empty;
        let split = splitter.update(pieces);
        for (const delta of deltasOf(c.text, [size])) split = splitter.update((pieces = pieces.append(delta)), true);
        expect({ restFence: split.restFence !== null, definitions: split.definitions, pending: split.pending }, `${size}`).toEqual({
          restFence: c.restFence,
          definitions: c.definitions,
          pending: c.pending,
        });
      }
    });
  }
});
