import type { Root } from "hast";
import { describe, expect, it } from "vitest";
import { BlockSplitter } from "../views/chat/markdownBlocks";
import {
  BLOCKS_PARSE_BUDGET_MS,
  BlockSchedule,
  DRAW_CHARS,
  MAX_LEAVE_SLICE,
  MAX_SLICE,
  MIN_SLICE,
  PASS_BUDGET_MS,
  ParseCost,
  PassBudget,
  RowSlices,
  SLICE_MS,
  TAIL_PARSE_SPACING,
  type BlockPlan,
  type Clock,
} from "./renderSchedule";

class FakeClock implements Clock {
  t = 0;
  now = () => this.t;
}

// A parse on the fake clock costs `perParse` ms and `perChar` ms a character; each tree it gives
// names the block it stands for.
interface Costs {
  perParse: number;
  perChar: number;
}

const treeText = (tree: Root | null) => (tree === null ? null : (tree.data as { text: string }).text);

function harness(costs: Costs) {
  const clock = new FakeClock();
  const afterTask: (() => void)[] = [];
  const pass = new PassBudget(clock, (fn) => afterTask.push(fn));
  const cost = new ParseCost();
  // Every block parsed, and the clock time each parse call took.
  const parsedBlocks: string[] = [];
  const calls: { chars: number; ms: number }[] = [];
  const parser = {
    blocks(text: string, starts: readonly number[]): Root[] {
      const ms = costs.perParse + text.length * costs.perChar;
      clock.t += ms;
      calls.push({ chars: text.length, ms });
      return starts.map((s, i) => {
        const block = text.slice(s, i + 1 < starts.length ? starts[i + 1] : text.length).replace(/\n+$/, "");
        parsedBlocks.push(block);
        return { type: "root", children: [], data: { text: block } } as unknown as Root;
      });
    },
    parsable: () => true,
  };
  const schedule = new BlockSchedule({ clock, cost, pass, parser });
  const splitter = new BlockSplitter();
  // Each render is a task of its own, followed by a frame's worth of time.
  const render = (text: string, grows = true): BlockPlan & { ms: number } => {
    const start = clock.t;
    const split = splitter.update(text, grows);
    const plan = schedule.plan(text, split, splitter.generation);
    const ms = clock.t - start;
    afterTask.splice(0).forEach((fn) => fn());
    clock.t += 16;
    return { ...plan, ms };
  };
  // What the plan draws, block by block: its text and the block its tree was parsed from.
  const drawn = (plan: BlockPlan) =>
    plan.groups.flatMap((g) => g.views).map((v) => ({ text: String(v.text).replace(/\n+$/, ""), tree: treeText(v.tree) }));
  return { clock, cost, render, drawn, parsedBlocks, calls };
}

const paragraphs = (n: number, words = 12) =>
  Array.from({ length: n }, (_, i) => `Paragraph ${i}: ${"word ".repeat(words).trim()} *end ${i}*.`).join("\n\n") + "\n\n";

function deltas(text: string, size: number): string[] {
  const out: string[] = [];
  for (let at = 0; at < text.length; at += size) out.push(text.slice(0, at + size));
  return out;
}

describe("BlockSchedule on a test clock", () => {
  // Each case feeds texts one render each, then renders the last text until nothing is left.
  const long = paragraphs(400);
  const cases: { name: string; texts: string[]; costs: Costs; parsedOnce: boolean }[] = [
    { name: "a long message opened at once", texts: [long], costs: { perParse: 0.3, perChar: 0.01 }, parsedOnce: true },
    { name: "a long message on a slow engine", texts: [long], costs: { perParse: 2, perChar: 0.03 }, parsedOnce: true },
    { name: "a fast stream (large deltas)", texts: deltas(long, 3000), costs: { perParse: 0.3, perChar: 0.01 }, parsedOnce: false },
    { name: "a slow stream (small deltas)", texts: deltas(paragraphs(40), 17), costs: { perParse: 0.3, perChar: 0.01 }, parsedOnce: false },
    {
      name: "new text arriving while a burst is still being drawn",
      texts: [long.slice(0, 40_000), long.slice(0, 40_100), long.slice(0, 41_000), long],
      costs: { perParse: 0.5, perChar: 0.02 },
      parsedOnce: false,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const h = harness(c.costs);
      const finalText = c.texts[c.texts.length - 1];
      const longestBlock = Math.max(...finalText.split("\n\n").map((b) => b.length));
      const oneBlockMs = c.costs.perParse * 2 + (longestBlock + 2) * c.costs.perChar;
      // The page has learnt what parsing costs on this engine.
      h.cost.note(1, 0);
      for (let i = 0; i < 60; i++) {
        h.cost.note(40, c.costs.perParse + 40 * c.costs.perChar);
        h.cost.note(4000, c.costs.perParse + 4000 * c.costs.perChar);
      }
      let plan = h.render(c.texts[0]);
      let seen = 0;
      const check = (text: string) => {
        const blocks = h.drawn(plan);
        // What is drawn stands in the text's order and only grows.
        const drawnText = blocks.map((b) => b.text).join("\n\n");
        expect(text.startsWith(drawnText.slice(0, Math.max(0, drawnText.length - 200)))).toBe(true);
        expect(blocks.length).toBeGreaterThanOrEqual(seen - 1);
        seen = blocks.length;
        // A render parses within its budget and at most one block past it.
        expect(plan.ms).toBeLessThanOrEqual(BLOCKS_PARSE_BUDGET_MS + oneBlockMs);
        // A tree drawn is always that of the block it is drawn for.
        for (const b of blocks) if (b.tree !== null) expect(b.text.startsWith(b.tree)).toBe(true);
      };
      check(c.texts[0]);
      for (const text of c.texts.slice(1)) {
        plan = h.render(text);
        check(text);
      }
      // The end of the stream: the renders that follow catch up and then stop.
      const guard = 10_000;
      for (let i = 0; plan.behind; i++) {
        expect(i, "renders to catch up").toBeLessThan(guard);
        plan = h.render(finalText);
        check(finalText);
      }
      const blocks = h.drawn(plan);
      const want = finalText.trim().split("\n\n");
      expect(blocks.map((b) => b.text)).toEqual(want);
      expect(blocks.map((b) => b.tree)).toEqual(want);
      const counts = new Map<string, number>();
      for (const b of h.parsedBlocks) counts.set(b, (counts.get(b) ?? 0) + 1);
      // A finished block is parsed once; one that grew at the end was also parsed as it grew.
      for (const b of want) expect(counts.get(b), b).toBeLessThanOrEqual(c.parsedOnce ? 1 : 2);
    });
  }

  it("draws a burst a slice of DRAW_CHARS at a time, at least a block a render", () => {
    const h = harness({ perParse: 0, perChar: 0 });
    const text = paragraphs(2000);
    let plan = h.render(text);
    let drawnChars = 0;
    // Renders that drew more of the text.
    let renders = 0;
    for (;;) {
      const chars = h.drawn(plan).reduce((n, b) => n + b.text.length + 2, 0);
      expect(chars - drawnChars).toBeLessThanOrEqual(DRAW_CHARS + 200);
      expect(chars).toBeGreaterThanOrEqual(drawnChars);
      if (chars > drawnChars) renders++;
      drawnChars = chars;
      if (!plan.behind) break;
      plan = h.render(text);
    }
    expect(renders).toBeGreaterThanOrEqual(Math.floor(text.length / DRAW_CHARS));
  });

  it("drops the work left for a text that another text replaced", () => {
    const h = harness({ perParse: 1, perChar: 0.05 });
    const first = paragraphs(300);
    let plan = h.render(first);
    expect(plan.behind).toBe(true);
    const parsedBefore = h.parsedBlocks.length;
    const second = "Another answer altogether.\n\nWith two blocks.\n\n";
    plan = h.render(second, false);
    while (plan.behind) plan = h.render(second);
    // Nothing of the first text was parsed once the second took its place.
    expect(h.parsedBlocks.slice(parsedBefore).every((b) => !b.startsWith("Paragraph"))).toBe(true);
    expect(h.drawn(plan)).toEqual([
      { text: "Another answer altogether.", tree: "Another answer altogether." },
      { text: "With two blocks.", tree: "With two blocks." },
    ]);
  });

  it("shows the trees parsed before a definition came until the blocks are parsed again", () => {
    const h = harness({ perParse: 0.5, perChar: 0.01 });
    const body = Array.from({ length: 60 }, (_, i) => `See [link ${i}][x] and more words here.`).join("\n\n") + "\n\n";
    let plan = h.render(body);
    while (plan.behind) plan = h.render(body);
    const before = h.drawn(plan);
    expect(before.every((b) => b.tree !== null)).toBe(true);
    // One render parses only some of the blocks again.
    const defined = body + "[x]: https://example.com\n";
    plan = h.render(defined);
    const after = h.drawn(plan);
    // Every block still shows a tree (the new one, or the one before until its turn comes).
    for (const b of after.slice(0, 60)) expect(b.tree, b.text).not.toBeNull();
    while (plan.behind) plan = h.render(defined);
    expect(h.drawn(plan).slice(0, 60).map((b) => b.tree)).toEqual(before.map((b) => b.text));
  });

  it("parses a growing last block too dear for the budget only now and then, and whole once the stream ends", () => {
    // One paragraph that grows and never ends its block: each parse of it costs more than a
    // render's budget.
    const h = harness({ perParse: 0, perChar: 0.0025 });
    // The page has learnt what a character costs.
    for (let i = 0; i < 50; i++) h.cost.note(4000, 10);
    let text = "word ".repeat(800);
    const parsesOf = () => h.calls.length;
    let renders = 0;
    for (let i = 0; i < 60; i++) {
      text += `word${i} `.repeat(5);
      h.clock.t += 5;
      const plan = h.render(text);
      renders++;
      expect(h.drawn(plan)).toHaveLength(1);
    }
    // Parsed far less often than drawn, but more than once.
    expect(parsesOf()).toBeLessThan(renders / 2);
    expect(parsesOf()).toBeGreaterThan(1);
    // The stream stops: a while later, the render that catches up parses the whole block.
    h.clock.t += 1_000;
    let plan = h.render(text);
    while (plan.behind) plan = h.render(text);
    expect(h.drawn(plan)[0].tree?.length).toBe(text.length);
    expect(TAIL_PARSE_SPACING).toBeGreaterThan(1);
  });
});

describe("ParseCost", () => {
  it("learns setting out apart from characters, also from a clock of whole milliseconds", () => {
    const cases = [
      { name: "a fine clock", round: (ms: number, _i: number) => ms },
      { name: "whole milliseconds", round: (ms: number, i: number) => Math.floor(ms + ((i * 0.618) % 1)) },
    ];
    for (const c of cases) {
      const cost = new ParseCost();
      cost.note(10, 50); // the parser set up: not counted
      for (let i = 0; i < 400; i++) {
        const chars = i % 2 === 0 ? 40 : 4000;
        cost.note(chars, c.round(0.5 + chars * 0.002, i));
      }
      expect(cost.setOutMs(), c.name).toBeGreaterThan(0.3);
      expect(cost.setOutMs(), c.name).toBeLessThan(0.8);
      expect(cost.charMs(), c.name).toBeGreaterThan(0.0015);
      expect(cost.charMs(), c.name).toBeLessThan(0.0025);
    }
  });

  it("a stall counts for little: short texts stay parsable after it", () => {
    const cost = new ParseCost();
    cost.note(10, 1);
    cost.note(10, 5_000);
    cost.note(5_000, 60_000);
    expect(cost.parseMs(100)).toBeLessThan(20);
  });
});

describe("PassBudget", () => {
  it("shares one budget among the texts of a task and opens a new one after it", () => {
    const clock = new FakeClock();
    const after: (() => void)[] = [];
    const pass = new PassBudget(clock, (fn) => after.push(fn));
    const a = {};
    const b = {};
    const cases: { name: string; step: () => number; want: number }[] = [
      { name: "the first text of a task", step: () => pass.left(a), want: PASS_BUDGET_MS },
      { name: "another text 6 ms later", step: () => ((clock.t += 6), pass.left(b)), want: PASS_BUDGET_MS - 6 },
      { name: "a third text once the budget is spent", step: () => ((clock.t += 20), pass.left({})), want: PASS_BUDGET_MS - 26 },
      { name: "a text drawn again opens a new pass", step: () => pass.left(a), want: PASS_BUDGET_MS },
      { name: "after the task, a new pass", step: () => (after.splice(0).forEach((f) => f()), (clock.t += 3), pass.left(b)), want: PASS_BUDGET_MS },
    ];
    for (const c of cases) expect(c.step(), c.name).toBeCloseTo(c.want);
  });
});

describe("RowSlices", () => {
  it("sizes slices by what rows cost, within their bounds", () => {
    const cases: { name: string; kind: "first" | "older" | "leave"; ms: number; want: number }[] = [
      { name: "cheap rows: the most a slice holds", kind: "first", ms: 0.01, want: MAX_SLICE },
      { name: "dear rows: at least a few", kind: "first", ms: 500, want: MIN_SLICE },
      { name: "rows at 1.9 ms fill the first slice's time", kind: "first", ms: 1.9, want: Math.floor(SLICE_MS.first / 1.9) },
      { name: "later slices leave room for the paint", kind: "older", ms: 1.9, want: Math.floor(SLICE_MS.older / 1.9) },
      { name: "rows taken out go many at a time", kind: "leave", ms: 0.001, want: Math.min(MAX_LEAVE_SLICE, Math.floor(SLICE_MS.leave / 0.25)) },
    ];
    for (const c of cases) {
      const slices = new RowSlices();
      // Enough slices at one cost that the first guess no longer counts.
      for (let i = 0; i < 30; i++) slices.note(c.kind, 10, c.ms * 10);
      expect(slices.rows(c.kind), c.name).toBe(c.want);
    }
  });

  it("ignores slices that drew nothing or whose time is not known", () => {
    const slices = new RowSlices();
    const before = slices.rows("first");
    slices.note("first", 0, 100);
    slices.note("first", 5, Number.NaN);
    slices.note("first", 5, -1);
    expect(slices.rows("first")).toBe(before);
  });
});
