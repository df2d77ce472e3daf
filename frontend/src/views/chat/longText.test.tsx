import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ANCHOR_CLASS, StreamingMarkdownText } from "./MarkdownText";

// The test lays the page out itself: the scrolling box is VIEW px tall and scrolled by `scrolled`;
// the text's parts stand one under the other, a drawn piece PIECE px tall, a box as tall as its
// style says at FONT px to the em.
const VIEW = 500;
const PIECE = 300;
const FONT = 16;
let scrolled = 0;

function rect(top: number, height: number): DOMRect {
  return { top, bottom: top + height, height, left: 0, right: 800, width: 800, x: 0, y: top, toJSON: () => ({}) };
}

// The height a box's style gives it: pixels and ems, alone or in a sum.
function styledHeight(el: HTMLElement): number {
  let px = 0;
  for (const [, n, unit] of el.style.height.matchAll(/([\d.]+)(px|em)/g)) px += Number(n) * (unit === "em" ? FONT : 1);
  return px;
}

const isPiece = (el: Element) => el.textContent !== "";

beforeEach(() => {
  scrolled = 0;
  // A clock that hardly moves: the text is cut in one go, as on an idle machine.
  let t = 0;
  vi.spyOn(performance, "now").mockImplementation(() => (t += 0.001));
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    if (this.classList.contains("scroller")) return rect(0, VIEW);
    if (this.classList.contains("md-raw")) return rect(-scrolled, 0);
    if (this.classList.contains(ANCHOR_CLASS)) {
      let top = -scrolled;
      for (let p = this.previousElementSibling; p !== null; p = p.previousElementSibling) {
        top += isPiece(p) ? PIECE : styledHeight(p as HTMLElement);
      }
      return rect(top, isPiece(this) ? PIECE : styledHeight(this as HTMLElement));
    }
    return rect(0, 0);
  });
  const real = window.getComputedStyle.bind(window);
  vi.spyOn(window, "getComputedStyle").mockImplementation((el: Element, pseudo?: string | null) => {
    const style = real(el, pseudo);
    if (!el.classList.contains("md-raw")) return style;
    return new Proxy(style, { get: (s, key) => (key === "fontSize" ? `${FONT}px` : s[key as keyof CSSStyleDeclaration]) });
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// Pieces that tell their place: each is one piece long (it ends in the blank a piece is cut
// after) and starts with its number.
const PIECE_TEXT = 1020;
function numbered(pieces: number): string {
  let text = "";
  for (let i = 0; i < pieces; i++) {
    const head = `p${String(i).padStart(4, "0")} `;
    text += head + "word ".repeat((PIECE_TEXT - head.length - 4) / 5) + "xxx ";
  }
  return text + "THE-END";
}

const drawnParts = (root: Element) =>
  [...root.getElementsByClassName(ANCHOR_CLASS)].filter(isPiece).map((p) => Number(/^p(\d+)/.exec(p.textContent!)?.[1] ?? -1));

// A piece guessed before it is drawn: 13 lines of 1.45 em.
const GUESSED = 13 * 1.45 * FONT;

describe("a long plain text", () => {
  it("draws only its pieces near the view; the others stand as boxes of their height, drawn as the view comes near", async () => {
    const text = numbered(100);
    expect(numbered(1).length).toBe(PIECE_TEXT + "THE-END".length);
    const { container } = render(
      <div className="scroller" style={{ overflowY: "auto" }}>
        <StreamingMarkdownText text={text} />
      </div>,
    );
    const plain = container.querySelector(".md-raw")!;
    // The view and half a view below it hold the first three pieces; all the others stand as one
    // box.
    await waitFor(() => expect(drawnParts(plain)).toEqual([0, 1, 2]), { timeout: 10_000 });
    expect(plain.children.length).toBe(4);
    const after = plain.children[3] as HTMLElement;
    expect(after.childNodes.length).toBe(0);
    expect(styledHeight(after)).toBeCloseTo(97 * GUESSED + 1.45 * FONT, 1);

    // Scrolled into the 21st piece (the first three stand PIECE px tall now, the others as
    // guessed): it, the one above and the two below are near.
    scrolled = 3 * PIECE + 17 * GUESSED + 100;
    act(() => {
      container.querySelector(".scroller")!.dispatchEvent(new Event("scroll"));
    });
    await waitFor(() => expect(drawnParts(plain)).toEqual([19, 20, 21, 22]));
    // A piece once drawn keeps the height it had in the box that stands for it.
    const before = plain.children[0] as HTMLElement;
    expect(before.childNodes.length).toBe(0);
    expect(styledHeight(before)).toBeCloseTo(3 * PIECE + 16 * GUESSED, 1);
    expect(plain.children.length).toBe(6);

    // Scrolled to the end (the text's last line at the view's bottom), the end of the text is
    // drawn with the pieces before it.
    scrolled = 7 * PIECE + 93 * GUESSED + 1.45 * FONT - VIEW;
    act(() => {
      container.querySelector(".scroller")!.dispatchEvent(new Event("scroll"));
    });
    await waitFor(() => expect(plain.lastElementChild?.textContent).toBe("THE-END"));
    expect(drawnParts(plain)).toEqual([97, 98, 99, -1]);
    expect(plain.children.length).toBe(5);
  });
});
