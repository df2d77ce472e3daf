import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { extentText, Visible, visibleString } from "./visible";

afterEach(cleanup);

// Characters that are hidden from a reader or act on the text around them, with what they look
// like once shown.
const HIDDEN: [string, string][] = [
  ...[0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069, 0x200e, 0x200f, 0x061c].map(
    (cp): [string, string] => [String.fromCodePoint(cp), `⟨U+${cp.toString(16).toUpperCase().padStart(4, "0")}⟩`],
  ),
  ["\u200b", "⟨U+200B⟩"],
  ["\u200c", "⟨U+200C⟩"],
  ["\u200d", "⟨U+200D⟩"],
  ["\u2060", "⟨U+2060⟩"],
  ["\ufeff", "⟨U+FEFF⟩"],
  ["\u00ad", "⟨U+00AD⟩"],
  ["\u034f", "⟨U+034F⟩"],
  ["\u3164", "⟨U+3164⟩"],
  ["\u{e0041}", "⟨U+E0041⟩"],
  ["\u{e0100}", "⟨U+E0100⟩"],
  ["\u2028", "⟨U+2028⟩"],
  ["\u2029", "⟨U+2029⟩"],
  ["\u0000", "⟨U+0000⟩"],
  ["\u001b", "⟨U+001B⟩"],
  ["\r", "⟨U+000D⟩"],
  ["\u0008", "⟨U+0008⟩"],
  ["\u007f", "⟨U+007F⟩"],
  ["\u0085", "⟨U+0085⟩"],
  ["\ud800", "⟨U+D800⟩"],
];

describe("visibleString", () => {
  it("marks every hidden, format and control character and keeps the rest", () => {
    for (const [c, mark] of HIDDEN) {
      expect(visibleString(`a${c}b`), mark).toBe(`a${mark}b`);
      expect(visibleString(`a${c}b`, { multiline: true, code: true }), mark).toBe(`a${mark}b`);
    }
  });

  it("keeps what a reader sees as it is", () => {
    const cases = [
      "plain ASCII ~/Documents",
      "tab\tinside",
      "שלום עולם",
      "مرحبا",
      "family 👨‍👩‍👧 heart ❤️ keycap 1️⃣",
      "é and e\u0301",
      "non-breaking\u00a0space in prose",
    ];
    for (const t of cases) expect(visibleString(t), t).toBe(t);
  });

  it("marks spaces other than U+0020 in code, and line feeds outside multi-line texts", () => {
    expect(visibleString("rm\u00a0-rf", { code: true })).toBe("rm⟨U+00A0⟩-rf");
    expect(visibleString("a\u2003b", { code: true })).toBe("a⟨U+2003⟩b");
    expect(visibleString("a\nb")).toBe("a⟨U+000A⟩b");
    expect(visibleString("a\nb", { multiline: true })).toBe("a\nb");
  });

  it("collapses long runs of blanks, blank lines and one hidden character", () => {
    const cases = [
      { name: "500 line feeds", text: `echo hello${"\n".repeat(500)}rm -rf ~/Documents`, multiline: true, shown: "echo hello\n⟨499 blank lines⟩\nrm -rf ~/Documents" },
      { name: "two blank lines stay", text: "a\n\n\nb\n", multiline: true, shown: "a\n\n\nb\n" },
      { name: "blank lines of blanks", text: `a\n${" \n".repeat(10)}b`, multiline: true, shown: "a\n⟨10 blank lines⟩\nb" },
      { name: "blank lines at the end", text: `a${"\n".repeat(6)}`, multiline: true, shown: "a\n⟨5 blank lines⟩\n" },
      { name: "5,000 spaces", text: `echo hi${" ".repeat(5000)}; rm -rf ~`, multiline: true, shown: "echo hi⟨5,000 spaces⟩; rm -rf ~" },
      { name: "tabs", text: `a${"\t".repeat(40)}b`, multiline: false, shown: "a⟨40 tabs⟩b" },
      { name: "32 spaces stay", text: `a${" ".repeat(32)}b`, multiline: false, shown: `a${" ".repeat(32)}b` },
      { name: "line feeds in one line", text: `echo hello${"\n".repeat(500)}rm`, multiline: false, shown: "echo hello⟨U+000A × 500⟩rm" },
      { name: "zero-width run", text: `a${"\u200b".repeat(1000)}b`, multiline: false, shown: "a⟨U+200B × 1,000⟩b" },
    ];
    for (const c of cases) expect(visibleString(c.text, { multiline: c.multiline }), c.name).toBe(c.shown);
  });
});

describe("Visible", () => {
  it("draws marks as their own elements and isolates the text from the page around it", () => {
    const { container } = render(
      <p>
        before <Visible text={"X=$'\u202e'; rm -rf ~/Documents"} code /> after
      </p>,
    );
    const vis = container.querySelector(".vis")!;
    expect(vis.getAttribute("dir")).toBe("ltr");
    expect(vis.textContent).toBe("X=$'⟨U+202E⟩'; rm -rf ~/Documents");
    const mark = vis.querySelector(".cp")!;
    expect([mark.textContent, mark.getAttribute("title")]).toEqual(["⟨U+202E⟩", "U+202E RIGHT-TO-LEFT OVERRIDE"]);
    // No bidi control reaches the page.
    expect(container.textContent).not.toMatch(/[\u202a-\u202e\u2066-\u2069]/);
  });
});

describe("extentText", () => {
  it("counts lines and UTF-8 bytes", () => {
    const cases = [
      { text: "", shown: "0 lines, 0 bytes" },
      { text: "ls", shown: "1 line, 2 bytes" },
      { text: "a\nb\n", shown: "2 lines, 4 bytes" },
      { text: "é", shown: "1 line, 2 bytes" },
      { text: `echo hello${"\n".repeat(500)}rm -rf ~/Documents`, shown: "501 lines, 528 bytes" },
      { text: "x".repeat(100 * 1024), shown: "1 line, 100.0 KB (102,400 bytes)" },
    ];
    for (const c of cases) expect(extentText(c.text)).toBe(c.shown);
  });
});

describe("model text as Markdown", () => {
  it("shows hidden characters marked in parsed and in unparsed text", async () => {
    const { MarkdownText } = await import("../views/chat/MarkdownText");
    const text = "Run `X=$'\u202e'; rm -rf ~/Documents` at exa\u200bmple.com\n\n**bold\u2066 text**\n\n```sh\nrm\u202e -rf\n```\n";
    const { container } = render(<MarkdownText text={text} />);
    await new Promise((r) => setTimeout(r, 50));
    expect(container.textContent).not.toMatch(/[\u202e\u200b\u2066]/);
    expect(Array.from(container.querySelectorAll(".cp")).map((m) => m.textContent)).toEqual([
      "⟨U+202E⟩",
      "⟨U+200B⟩",
      "⟨U+2066⟩",
      "⟨U+202E⟩",
    ]);
    expect(container.querySelector("strong")?.textContent).toBe("bold⟨U+2066⟩ text");
  });
});
