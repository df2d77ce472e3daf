import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ANCHOR_CLASS, StreamingMarkdownText } from "./MarkdownText";

// The test lays the page out itself: the scrolling box is VIEW px tall and scrolled by `scrolled`;
// each piece of the long text stands PIECE px under the one before.
const VIEW = 500;
const PIECE = 1000;
let scrolled = 0;

function rect(top: number, height: number): DOMRect {
  return { top, bottom: top + height, height, left: 0, right: 800, width: 800, x: 0, y: top, toJSON: () => ({}) };
}

beforeEach(() => {
  scrolled = 0;
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    if (this.classList.contains("scroller")) return rect(0, VIEW);
    if (this.classList.contains(ANCHOR_CLASS)) {
      const parts = [...this.closest(".md-raw")!.getElementsByClassName(ANCHOR_CLASS)];
      return rect(parts.indexOf(this) * PIECE - scrolled, PIECE);
    }
    return rect(0, 0);
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const drawnParts = (root: Element) =>
  [...root.getElementsByClassName(ANCHOR_CLASS)].map((p, i) => (p.textContent !== "" ? i : -1)).filter((i) => i >= 0);

describe("a long plain text", () => {
  it("draws only its pieces near the view; the others stand as boxes with a height, drawn as the view comes near", async () => {
    const line = "word ".repeat(40_000) + "end";
    const { container } = render(
      <div className="scroller" style={{ overflowY: "auto" }}>
        <StreamingMarkdownText text={line} />
      </div>,
    );
    const plain = container.querySelector(".md-raw")!;
    // All of the text is cut into pieces, one box each.
    await waitFor(() => expect(plain.getElementsByClassName(ANCHOR_CLASS).length).toBe(Math.ceil(line.length / 4096)), {
      timeout: 10_000,
    });
    const parts = [...plain.getElementsByClassName(ANCHOR_CLASS)] as HTMLElement[];
    // The view holds the first piece, and half a view around it reaches no other.
    await waitFor(() => expect(drawnParts(plain)).toEqual([0]));
    expect(parts.slice(1).every((p) => p.childNodes.length === 0 && p.style.height !== "")).toBe(true);

    // Scrolled to the fourth piece's end: it and the fifth are near.
    scrolled = 3 * PIECE + 600;
    act(() => {
      container.querySelector(".scroller")!.dispatchEvent(new Event("scroll"));
    });
    await waitFor(() => expect(drawnParts(plain)).toEqual([3, 4]));
    // A piece once drawn keeps its height as a box.
    expect(parts[0].childNodes.length).toBe(0);
    expect(parts[0].style.height).toBe(`${PIECE}px`);

    // Scrolled to the end, the end of the text is drawn.
    scrolled = (parts.length - 1) * PIECE + 400;
    act(() => {
      container.querySelector(".scroller")!.dispatchEvent(new Event("scroll"));
    });
    await waitFor(() => expect(plain.lastElementChild?.lastElementChild?.textContent?.endsWith(" end")).toBe(true));
    expect(drawnParts(plain)).toEqual([parts.length - 1]);
  });
});
