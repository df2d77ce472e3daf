import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ComputerPreview, endsWithNewline, placeLabel, previewMarks, type ComputerDetail } from "./ComputerPreview";

afterEach(cleanup);

const pt = (x: number, y: number, phys_x = x * 2, phys_y = y * 2) => ({ x, y, phys_x, phys_y });

describe("previewMarks", () => {
  it("marks the targets of each kind of action inside the screenshot", () => {
    const cases = [
      {
        name: "click",
        args: ["left_click", {}, [pt(10, 20)]] as const,
        want: [{ kind: "target", x: 10, y: 20, label: "left_click (10, 20)" }],
      },
      {
        name: "a point outside is not drawn",
        args: ["left_click", {}, [pt(800, 20), pt(-1, 5), pt(5, 600), pt(799, 599)]] as const,
        want: [{ kind: "target", x: 799, y: 599, label: "left_click (799, 599)" }],
      },
      {
        name: "drag: an arrow and the drop target",
        args: ["left_click_drag", {}, [pt(10, 10), pt(200, 300)]] as const,
        want: [
          { kind: "arrow", x1: 10, y1: 10, x2: 200, y2: 300 },
          { kind: "target", x: 200, y: 300, label: "drop (200, 300)" },
        ],
      },
      {
        name: "drag ending outside: one target named by the action",
        args: ["left_click_drag", {}, [pt(10, 10), pt(900, 300)]] as const,
        want: [{ kind: "target", x: 10, y: 10, label: "left_click_drag (10, 10)" }],
      },
      {
        name: "scroll without direction or amount goes down by 3",
        args: ["scroll", {}, [pt(100, 200)]] as const,
        want: [{ kind: "scroll", x: 100, y: 200, dx: 0, dy: 30, amount: 3 }],
      },
      {
        name: "scroll by 0 shows 3",
        args: ["scroll", { direction: "up", amount: 0 }, [pt(100, 200)]] as const,
        want: [{ kind: "scroll", x: 100, y: 200, dx: 0, dy: -30, amount: 3 }],
      },
      {
        name: "scroll left by a number in text",
        args: ["scroll", { direction: "left", amount: "5" }, [pt(1, 2)]] as const,
        want: [{ kind: "scroll", x: 1, y: 2, dx: -30, dy: 0, amount: 5 }],
      },
      {
        name: "scroll right by something not a number",
        args: ["scroll", { direction: "right", amount: "lots" }, [pt(1, 2)]] as const,
        want: [{ kind: "scroll", x: 1, y: 2, dx: 30, dy: 0, amount: 3 }],
      },
      {
        name: "scroll without points at the middle (rounded)",
        args: ["scroll", { direction: "sideways", amount: 2 }, []] as const,
        want: [{ kind: "scroll", x: 400, y: 300, dx: 0, dy: 30, amount: 2 }],
      },
      { name: "no points, no marks", args: ["key", {}, []] as const, want: [] },
    ];
    for (const c of cases) {
      const [action, params, points] = c.args;
      expect(previewMarks(action, params, points, 800, 600), c.name).toEqual(c.want);
    }
    expect(previewMarks("scroll", null, [], 801, 601)[0]).toMatchObject({ x: 401, y: 301 });
  });
});

describe("placeLabel", () => {
  it("puts the label beside the target and keeps it inside the image", () => {
    const cases = [
      { name: "room right and above", at: [400, 300], want: { x: 416, y: 262 } },
      { name: "near the right edge: on its left", at: [700, 300], want: { x: 504, y: 262 } },
      { name: "near the top: below it", at: [400, 20], want: { x: 416, y: 36 } },
      { name: "top right corner", at: [799, 0], want: { x: 603, y: 16 } },
      { name: "near the left edge on the left side is clamped", at: [100, 300], w: 250, want: { x: 0, y: 262 } },
      { name: "near the bottom below is clamped", at: [400, 30], h: 50, want: { x: 416, y: 28 } },
      { name: "an image narrower than the box", at: [10, 10], w: 100, h: 10, want: { x: 0, y: 0 } },
    ];
    for (const c of cases) {
      expect(placeLabel(c.at[0], c.at[1], c.w ?? 800, c.h ?? 600), c.name).toEqual(c.want);
    }
    expect(placeLabel(400, 300, 800, 600, 40, 10)).toEqual({ x: 416, y: 274 });
  });
});

describe("endsWithNewline", () => {
  it("sees a final line feed, with or without a carriage return", () => {
    const cases: [string, boolean][] = [
      ["hello\n", true],
      ["hello\r\n", true],
      ["hello", false],
      ["hello\r", false],
      ["a\nb", false],
      ["", false],
    ];
    for (const [text, want] of cases) expect(endsWithNewline(text), JSON.stringify(text)).toBe(want);
  });
});

function detail(over: Partial<ComputerDetail> = {}): ComputerDetail {
  return {
    kind: "computer",
    action: "left_click",
    params: {},
    image: { mime: "image/png", data_b64: "AAAA", width: 1280, height: 800 },
    points: [pt(640, 400, 1280, 800)],
    monitor: "HDMI-1",
    text: null,
    keys: [],
    notes: [],
    ...over,
  };
}

describe("ComputerPreview", () => {
  it("draws over the screenshot in the screenshot's own pixels", () => {
    render(<ComputerPreview detail={detail({ action: "left_click_drag", points: [pt(10, 10), pt(100, 120)] })} />);
    const img = document.querySelector(".computer-preview .overlay-wrap img") as HTMLImageElement;
    expect([img.alt, img.getAttribute("src")]).toEqual(["Latest screenshot", "data:image/png;base64,AAAA"]);
    const svg = document.querySelector("svg.overlay")!;
    expect([svg.getAttribute("viewBox"), svg.getAttribute("preserveAspectRatio"), svg.getAttribute("aria-hidden")]).toEqual([
      "0 0 1280 800",
      // The image fits its box the same way (contained, centred), whatever shape the box takes.
      "xMidYMid meet",
      "true",
    ]);
    const wrap = img.parentElement as HTMLElement;
    expect([wrap.style.aspectRatio, wrap.style.maxWidth]).toEqual(["1280 / 800", "1280px"]);
    const arrow = svg.querySelector("line.mark-arrow")!;
    // Stroke 3 for a 1280 px wide shot; the arrowhead is this preview's own marker.
    expect(arrow.getAttribute("stroke-width")).toBe("3");
    const marker = svg.querySelector("marker")!;
    expect(arrow.getAttribute("marker-end")).toBe(`url(#${marker.id})`);
    expect([marker.getAttribute("refX"), marker.getAttribute("refY")]).toEqual(["6", "4"]);
    const circle = svg.querySelector(".mark-target circle")!;
    expect([circle.getAttribute("cx"), circle.getAttribute("cy"), circle.getAttribute("r")]).toEqual(["100", "120", "18"]);
    expect(svg.querySelector(".mark-target text")?.textContent).toBe("drop (100, 120)");
    const rect = svg.querySelector(".mark-target rect")!;
    expect([rect.getAttribute("x"), rect.getAttribute("y")]).toEqual(["116", "82"]);
    expect(document.querySelector(".computer-preview .coords")?.textContent).toBe(
      "screenshot (10, 10) = physical (20, 20) → screenshot (100, 120) = physical (200, 240) · HDMI-1",
    );
  });

  it("shows the coordinates, the text, the keys and the notes that the detail carries", () => {
    const cases = [
      {
        name: "no screenshot, no points, a monitor",
        d: detail({ image: null, points: [], monitor: "eDP-1" }),
        want: { shot: "No screenshot yet.", coords: "eDP-1", type: null, enter: false, keys: [], notes: [] },
      },
      {
        name: "typing a line that ends in Enter",
        d: detail({ action: "type", points: [], monitor: null, text: "ls -la\n" }),
        want: { shot: null, coords: null, type: "type: «ls -la»⏎ presses Enter", enter: true, keys: [], notes: [] },
      },
      {
        name: "typing without Enter; only one trailing line break is taken off",
        d: detail({ action: "type", points: [], monitor: null, text: "a\n\n" }),
        want: { shot: null, coords: null, type: "type: «a⏎ Enter\n»⏎ presses Enter", enter: true, keys: [], notes: [] },
      },
      {
        name: "a line feed inside the text is an Enter press on a line of its own",
        d: detail({ action: "type", points: [], monitor: null, text: "# safe comment\nrm -rf ~/Documents" }),
        want: { shot: null, coords: null, type: "type: «# safe comment⏎ Enter\nrm -rf ~/Documents»", enter: false, keys: [], notes: [] },
      },
      {
        name: "a carriage return is shown as not typed, a tab as the Tab it presses",
        d: detail({ action: "type", points: [], monitor: null, text: "user\tpw\r\n" }),
        want: { shot: null, coords: null, type: "type: «user⇥ Tabpw⟨U+000D not typed⟩»⏎ presses Enter", enter: true, keys: [], notes: [] },
      },
      {
        name: "text of another action is not shown as typing",
        d: detail({ action: "key", points: [], monitor: null, text: "x", keys: ["ctrl", "s"], notes: ["Saves the file"] }),
        want: { shot: null, coords: null, type: null, enter: false, keys: ["ctrl", "s"], notes: ["Saves the file"] },
      },
      {
        name: "points without a monitor",
        d: detail({ monitor: null }),
        want: { shot: null, coords: "screenshot (640, 400) = physical (1280, 800)", type: null, enter: false, keys: [], notes: [] },
      },
    ];
    for (const c of cases) {
      render(<ComputerPreview detail={c.d} />);
      const q = (sel: string) => document.querySelector(sel);
      const seen = {
        shot: q(".computer-preview > p.muted")?.textContent ?? null,
        coords: q(".computer-preview .coords")?.textContent ?? null,
        type: q(".type-box")?.textContent ?? null,
        enter: q(".type-box .chip.warn") !== null,
        keys: Array.from(document.querySelectorAll(".key-chips kbd")).map((k) => k.textContent),
        notes: Array.from(document.querySelectorAll("ul.notes li")).map((k) => k.textContent),
      };
      expect(seen, c.name).toEqual(c.want);
      cleanup();
    }
  });

  it("draws a scroll mark with its amount and the arrowhead on the third step", () => {
    render(<ComputerPreview detail={detail({ action: "scroll", params: { direction: "up" }, points: [pt(50, 60)], image: { mime: "image/png", data_b64: "AA", width: 400, height: 300 } })} />);
    const lines = Array.from(document.querySelectorAll(".mark-scroll line"));
    expect(lines.map((l) => [l.getAttribute("y2"), l.getAttribute("opacity"), l.getAttribute("stroke-width"), l.hasAttribute("marker-end")])).toEqual([
      ["30", "0.75", "2", false],
      ["0", "0.5", "2", false],
      ["-30", "0.25", "2", true],
    ]);
    expect(document.querySelector(".mark-scroll text")?.textContent).toBe("×3");
  });
});
