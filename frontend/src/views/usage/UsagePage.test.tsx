import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { DailyCost } from "../../lib/types";
import { installBridge, removeBridge, type TestBridge } from "../testBridge";
import { barHeights, UsagePage } from "./UsagePage";

let bridge: TestBridge;
beforeEach(() => {
  bridge = installBridge();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

const day = (d: string, cost_usd: number, calls = 1): DailyCost => ({ day: d, cost_usd, calls });

describe("barHeights", () => {
  it("scales every day to the dearest one", () => {
    const cases = [
      { name: "none", days: [], want: [] },
      { name: "peak at 100", days: [day("a", 0.5), day("b", 2), day("c", 1)], want: [25, 100, 50] },
      { name: "a day with no cost", days: [day("a", 0), day("b", 4)], want: [0, 100] },
      { name: "every day free", days: [day("a", 0), day("b", 0)], want: [0, 0] },
      { name: "tiny costs below the floor", days: [day("a", 0.00005)], want: [50] },
    ];
    for (const c of cases) expect(barHeights(c.days), c.name).toEqual(c.want);
  });
});

async function show(reply: () => Promise<unknown>) {
  bridge.answers.set("daily_costs", reply);
  await act(async () => {
    render(<UsagePage />);
  });
  const bars = Array.from(document.querySelectorAll(".bars .bar")) as HTMLElement[];
  return {
    heading: document.querySelector(".page.usage h2")?.textContent,
    bars: bars.map((b) => [b.title, (b.querySelector(".bar-fill") as HTMLElement).style.height]),
    rows: Array.from(document.querySelectorAll("table tr")).map((r) =>
      Array.from(r.children).map((c) => c.textContent),
    ),
  };
}

describe("UsagePage", () => {
  it("asks for 30 days once and shows the chart oldest first and the table newest first", async () => {
    const seen = await show(() => Promise.resolve([day("2026-12-13", 0.25, 3), day("2026-12-14", 0, 1), day("2026-12-15", 1, 12)]));
    expect(bridge.calls).toEqual([{ command: "daily_costs", args: { days: 30 } }]);
    expect(seen).toEqual({
      heading: "Last 30 days · $1.25",
      bars: [
        ["2026-12-13: $0.250 (3 calls)", "25%"],
        ["2026-12-14: $0 (1 calls)", "0%"],
        ["2026-12-15: $1.00 (12 calls)", "100%"],
      ],
      rows: [
        ["Day (UTC)", "Calls", "Cost"],
        ["2026-12-15", "12", "$1.00"],
        ["2026-12-14", "1", "$0"],
        ["2026-12-13", "3", "$0.250"],
      ],
    });
    const chart = document.querySelector(".bars")!;
    expect([chart.getAttribute("role"), chart.getAttribute("aria-label")]).toEqual(["img", "Daily spend, last 30 days"]);
  });

  it("shows that it is loading, and no figure, until the costs are read", async () => {
    let answer: (list: DailyCost[]) => void = () => {};
    const seen = await show(() => new Promise((resolve) => (answer = resolve)));
    expect(seen).toEqual({ heading: "Last 30 days · loading…", bars: [], rows: [["Day (UTC)", "Calls", "Cost"]] });
    expect(document.querySelector(".page.usage")?.getAttribute("aria-busy")).toBe("true");
    await act(async () => answer([day("2026-12-15", 0.5, 2)]));
    expect(document.querySelector(".page.usage h2")?.textContent).toBe("Last 30 days · $0.500");
    expect(document.querySelector(".page.usage")?.getAttribute("aria-busy")).toBe("false");
  });

  it("shows an empty page when there is no usage or the call fails", async () => {
    for (const reply of [() => Promise.resolve([]), () => Promise.reject("sqlite: disk I/O error")]) {
      expect(await show(reply)).toEqual({ heading: "Last 30 days · $0", bars: [], rows: [["Day (UTC)", "Calls", "Cost"]] });
      cleanup();
    }
  });
});
