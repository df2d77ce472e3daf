import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarkdownText, StreamingMarkdownText } from "./MarkdownText";

declare global {
  interface Window {
    __xss?: number;
  }
}

const writeText = vi.fn((_: string) => Promise.resolve());

beforeEach(() => {
  // The page parses only what fits a frame's time budget; on a clock that hardly moves every block
  // fits, so a busy machine sees what an idle one does.
  let t = 0;
  vi.spyOn(performance, "now").mockImplementation(() => (t += 0.001));
  writeText.mockClear();
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  delete window.__xss;
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// Everything that could run code or fetch something once it is in the document.
function dangerous(root: Element): string[] {
  const found: string[] = [];
  for (const el of Array.from(root.querySelectorAll("*"))) {
    const tag = el.tagName.toLowerCase();
    if (["script", "img", "iframe", "object", "embed", "a", "style", "link", "form", "svg"].includes(tag)) {
      found.push(`<${tag}>`);
    }
    for (const attr of Array.from(el.attributes)) {
      if (attr.name.startsWith("on")) found.push(`${tag}[${attr.name}]`);
      if (["href", "src", "srcset", "action", "style"].includes(attr.name)) found.push(`${tag}[${attr.name}]`);
      if (/^\s*(javascript|file|data|vbscript):/i.test(attr.value)) found.push(`${tag}[${attr.name}=${attr.value}]`);
    }
  }
  return found;
}

describe("MarkdownText with hostile model output", () => {
  const cases: { name: string; text: string; shows?: string; hides?: string }[] = [
    { name: "script block", text: "hi\n\n<script>window.__xss = 1</script>\n\nthere", shows: "hi", hides: "__xss" },
    { name: "inline script", text: "a <script>window.__xss = 1</script> b", shows: "a", hides: "<script>" },
    { name: "img onerror", text: '<img src="x" onerror="window.__xss = 1">', hides: "onerror" },
    { name: "raw HTML block", text: '<div onclick="window.__xss=1"><b>hidden</b></div>', hides: "hidden" },
    { name: "inline raw tags", text: "say <b onmouseover=\"window.__xss=1\">bold</b> now", shows: "say bold now", hides: "<b" },
    { name: "iframe", text: '<iframe src="https://evil.example/"></iframe>', hides: "iframe" },
    { name: "javascript link", text: "[click](javascript:window.__xss=1)", shows: "click" },
    { name: "javascript link, mixed case", text: "[click](JaVaScRiPt:alert(1))", shows: "click" },
    { name: "file link", text: "[passwd](file:///etc/passwd)", shows: "passwd" },
    { name: "data link", text: "[d](data:text/html;base64,PHNjcmlwdD4=)", shows: "d" },
    { name: "autolink to javascript", text: "<javascript:alert(1)>", hides: "alert(1)<" },
    { name: "remote image", text: "![chart](https://evil.example/track.png)", shows: "[image: chart]" },
    { name: "image with empty alt", text: "![](https://evil.example/track.png)", shows: "[image: ]" },
    { name: "image inside a link", text: "[![logo](https://evil.example/a.png)](https://evil.example/)", shows: "[image: logo]" },
    { name: "reference image", text: "![x][r]\n\n[r]: https://evil.example/p.png", shows: "[image: x]" },
  ];
  // The streamed form renders block by block and must be exactly as strict.
  const views = [
    { form: "whole", View: MarkdownText },
    { form: "streamed", View: StreamingMarkdownText },
  ];
  for (const c of cases) {
    it.each(views)(`${c.name} ($form)`, async ({ View }) => {
      const { container } = render(<View text={c.text} />);
      // Drawn once its effects have run: on this clock every block fits the first render.
      await act(async () => {});
      const root = container.querySelector(".md")!;
      expect(root).not.toBeNull();
      expect(dangerous(root)).toEqual([]);
      expect(window.__xss).toBeUndefined();
      const shown = root.textContent ?? "";
      if (c.shows !== undefined) expect(shown).toContain(c.shows);
      if (c.hides !== undefined) expect(shown).not.toContain(c.hides);
    });
  }

  it("a link with a refused scheme has an empty tooltip and does nothing when clicked", async () => {
    for (const text of ["[x](javascript:alert(1))", "[x](file:///etc/passwd)", "[x](ftp://host/f)"]) {
      const { container } = render(<MarkdownText text={text} />);
      const link = container.querySelector(".md-link")!;
      expect(link.getAttribute("title"), text).toBe("");
      fireEvent.click(link);
      await act(async () => {});
      expect(screen.queryByRole("alertdialog"), text).toBeNull();
      cleanup();
    }
    expect(writeText).not.toHaveBeenCalled();
  });
});

describe("MarkdownText links", () => {
  const cases: { name: string; confirmed: boolean; copied: string[] }[] = [
    { name: "confirmed copies the address", confirmed: true, copied: ["https://example.com/a?b=1"] },
    { name: "cancelled leaves the clipboard alone", confirmed: false, copied: [] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { container } = render(<MarkdownText text="see [the docs](https://example.com/a?b=1)" />);
      const link = container.querySelector("span.md-link")!;
      expect(link.textContent).toBe("the docs");
      expect(link.getAttribute("title")).toBe("https://example.com/a?b=1");
      fireEvent.click(link);
      // The page's own dialog asks, not the web view's.
      const dialog = await screen.findByRole("alertdialog");
      expect(dialog.querySelector("p")?.textContent).toBe(
        "Copy this link to the clipboard?\n\nhttps://example.com/a?b=1",
      );
      fireEvent.click(within(dialog).getByRole("button", { name: c.confirmed ? "Copy" : "Cancel" }));
      await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
      expect(writeText.mock.calls.map((a) => a[0])).toEqual(c.copied);
    });
  }

  it("works without clipboard access", async () => {
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    const { container } = render(<MarkdownText text="[a](mailto:me@example.com)" />);
    fireEvent.click(container.querySelector(".md-link")!);
    const dialog = await screen.findByRole("alertdialog");
    expect(() => fireEvent.click(within(dialog).getByRole("button", { name: "Copy" }))).not.toThrow();
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  });
});

describe("MarkdownText is CommonMark only", () => {
  const cases: { name: string; text: string; has: string[]; lacks: string[] }[] = [
    { name: "emphasis and code", text: "*a* **b** `c`", has: ["em", "strong", "code"], lacks: [] },
    { name: "no tables", text: "| a | b |\n|---|---|\n| 1 | 2 |", has: ["p"], lacks: ["table"] },
    { name: "no strikethrough", text: "~~gone~~", has: ["p"], lacks: ["del"] },
    { name: "no bare-address links", text: "visit www.example.com now", has: [], lacks: [".md-link"] },
    { name: "no task lists", text: "- [ ] todo", has: ["li"], lacks: ["input"] },
    { name: "heading ids are not set from the text", text: "# Title", has: ["h1"], lacks: ["[id]"] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { container } = render(<MarkdownText text={c.text} />);
      for (const sel of c.has) expect(container.querySelector(`.md ${sel}`), sel).not.toBeNull();
      for (const sel of c.lacks) expect(container.querySelector(`.md ${sel}`), sel).toBeNull();
    });
  }
});
