// When the page draws long text: the time budgets of a render, what parsing and drawing rows are
// learnt to cost, the slices a long list is drawn in, and which Markdown blocks a render parses
// and draws. Plain values and a clock handed in, so that every decision can be replayed on a test
// clock; the views only carry out what it decides.
import type { Root } from "hast";
import type { FenceShape, StreamSplit } from "../views/chat/markdownBlocks";
import type { GrowingText } from "../lib/textPieces";

export interface Clock {
  now(): number;
}

// Read at every call, so that a clock put in place of the page's (a test's) is the one read.
export const pageClock: Clock = {
  now: () => (typeof performance !== "undefined" ? performance.now() : Date.now()),
};

// ---- Budgets -------------------------------------------------------------------------------

// Parsing is the dearest work the page does: in a slow engine a few kilobytes of Markdown take
// tens of milliseconds. What it costs is measured on every parse, so that a render can parse new
// blocks within a budget and leave the rest to the next frames.
export const PARSE_BUDGET_MS = 5;
// The budget of a render that finds finished blocks not parsed yet. Behind a fast stream they come
// several a render; what a render leaves waits for the next draw, and each draw costs the engine
// milliseconds of its own, so fewer, somewhat longer renders cost the page less in all.
export const BLOCKS_PARSE_BUDGET_MS = 12;
// A growing last block too dear for the budget is parsed again at most once in this many times
// its cost; meanwhile it shows as it was last parsed.
export const TAIL_PARSE_SPACING = 4;
// A block that would take longer than this to parse is never parsed: it would hold the page that
// long. It shows as plain text (it is mostly a long table or a dump, which read well so).
export const LONGEST_PARSE_MS = 20;
// Every text drawn in one pass of the page (a long session opened, its texts catching up) shares
// one budget, so that many messages together never make a long task either.
export const PASS_BUDGET_MS = 16;
// What one render of a text draws of it not drawn before, in characters: the engine takes a few
// microseconds a character to lay text out, parsed or not. A burst of finished blocks (a fast
// stream the page fell behind, a long message opened) beyond it is drawn in the frames that
// follow. Many texts drawn at once (a session opened) are bounded by the rows drawn at once.
export const DRAW_CHARS = 8192;
// A long text is cut into pieces as it comes, within this many milliseconds a render: what is
// left is cut in the frames that follow.
export const CUT_BUDGET_MS = 4;

// ---- What parsing costs ----------------------------------------------------------------------

// A parse costs a part for setting out, whatever the text, and a part per character; texts are
// parsed several blocks at a time, so the first is paid once for them all. Both parts are learnt
// from the parses made, older ones counting less. The engine's clock may tell whole milliseconds
// only: each reading is then off by up to one, but over many parses that evens out. The first
// parse of all also sets the parser up in the engine and is not counted.
export const SHORT_PARSE = 256;
// What one parse may count for at most. A stall in a parse (a collection of the engine's garbage,
// the machine busy elsewhere) would otherwise price every block above LONGEST_PARSE_MS: nothing
// would be parsed again, so nothing would teach the true cost back, and every answer after it
// would stay plain text. Within these, the shortest texts of either kind stay parsable.
const SET_OUT_CEILING_MS = LONGEST_PARSE_MS / 4;
const CHAR_CEILING_MS = LONGEST_PARSE_MS / (2 * SHORT_PARSE);

export class ParseCost {
  private counted = false;
  // Short texts: what a parse costs in all (a first guess, soon replaced).
  private short = { parses: 4, ms: 2 };
  // Longer texts: what their characters cost beyond that.
  private long = { chars: 4000, ms: 20 };

  setOutMs(): number {
    return this.short.ms / this.short.parses;
  }

  charMs(): number {
    return this.long.ms / this.long.chars;
  }

  // What parsing a text of `chars` characters alone costs.
  parseMs(chars: number): number {
    return this.setOutMs() + chars * this.charMs();
  }

  note(chars: number, ms: number) {
    if (!this.counted) {
      this.counted = true;
      return;
    }
    if (chars < SHORT_PARSE) {
      this.short.parses = this.short.parses * 0.9 + 1;
      this.short.ms = this.short.ms * 0.9 + Math.min(ms, SET_OUT_CEILING_MS);
    } else {
      this.long.chars = this.long.chars * 0.9 + chars;
      this.long.ms = this.long.ms * 0.9 + Math.min(Math.max(0, ms - this.setOutMs()), chars * CHAR_CEILING_MS);
    }
  }
}

// The page's own: what one text taught holds for the next.
export const parseCost = new ParseCost();

// ---- One pass of the page --------------------------------------------------------------------

// The budget left to the pass that `who` draws in. A pass is what the page draws in one go: it
// ends with the task (`afterTask` runs after it) or when a text it drew is drawn again.
export class PassBudget {
  private start = 0;
  private id = 0;
  private open = false;
  private readonly drawn = new Set<object>();

  constructor(
    private readonly clock: Clock,
    private readonly afterTask: (fn: () => void) => void = (fn) => queueMicrotask(fn),
    private readonly budgetMs = PASS_BUDGET_MS,
  ) {}

  left(who: object): number {
    if (!this.open || this.drawn.has(who)) {
      const id = ++this.id;
      this.open = true;
      this.start = this.clock.now();
      this.drawn.clear();
      this.afterTask(() => {
        if (this.id === id) this.open = false;
      });
    }
    this.drawn.add(who);
    return this.budgetMs - (this.clock.now() - this.start);
  }
}

export const pagePass = new PassBudget(pageClock);

// ---- Rows drawn a slice at a time --------------------------------------------------------------

// A list's rows are drawn a slice a frame: the first slice at once, then the rest in the frames
// that follow. A slice holds as many rows as fit in its time by what rows have cost so far, at
// least MIN_SLICE and at most MAX_SLICE. The rows put in above the reader make a paint of the
// whole view follow, over ten milliseconds in a slow engine: later slices leave room for it.
export const SLICE_MS = { first: 16, older: 8, leave: 12 };
export const MIN_SLICE = 2;
export const MAX_SLICE = 32;
// The rows of a list left go many to a slice: taking a row out costs a small part of drawing it.
export const MAX_LEAVE_SLICE = 400;
export type SliceKind = keyof typeof SLICE_MS;

// What a row costs, learnt from the slices drawn, newer ones counting more; the first guesses are
// those of a slow engine. The first slice of a batch is drawn, committed and laid out in one task:
// all of that counts. Later rows are drawn in the background, in parts the page can answer between
// (a transition), so only the task that puts them in and lays the list out counts.
export class RowSlices {
  private readonly cost: Record<SliceKind, number> = { first: 6, older: 6, leave: 0.25 };

  rows(kind: SliceKind): number {
    const most = kind === "leave" ? MAX_LEAVE_SLICE : MAX_SLICE;
    return Math.max(MIN_SLICE, Math.min(most, Math.floor(SLICE_MS[kind] / this.cost[kind])));
  }

  note(kind: SliceKind, rows: number, ms: number) {
    if (rows <= 0 || !(ms >= 0)) return;
    this.cost[kind] = Math.max(0.25, this.cost[kind] * 0.5 + (ms / rows) * 0.5);
  }
}

export const rowSlices = new RowSlices();

// ---- Which Markdown blocks a render parses and draws -------------------------------------------

export interface BlockView {
  // A long growing last block stays in the pieces it streamed in.
  text: GrowingText;
  fence: FenceShape | null;
  // Not parsed in this render: shown as plain text.
  raw: boolean;
  // The block as parsed beside others; without it, a block not raw parses itself.
  tree: Root | null;
}

// A finished block is parsed, or shown as plain text for good when parsing it would take too long;
// until then it waits (and shows as plain text). A plain fenced block needs no parse.
type BlockFate = Root | "plain" | "fence" | undefined;

// What parsing a block costs in characters: a plain fenced block parses only its opening line.
function parseChars(length: number, fence: FenceShape | null): number {
  return fence ? fence.codeStart : length;
}

export interface BlockParser {
  // Trees of the blocks of `text` that start at `starts`, parsed in one go; null when it failed.
  blocks(text: string, starts: readonly number[], definitions: string): Root[] | null;
  // Whether the parser's bounds let it take `text` at all.
  parsable(text: string): boolean;
}

// Blocks go in groups of this many; a group of finished blocks keeps its views, so an update
// looks at the groups, not at every block.
export const GROUP = 32;

export interface BlockGroupPlan {
  start: number;
  views: readonly BlockView[];
}

export interface BlockPlan {
  groups: BlockGroupPlan[];
  // Work is left for the frames that follow.
  behind: boolean;
}

// A block to parse in this render: where it starts in the text, its text, its place among the
// blocks (finished ones by index, then the pending block, then the rest) and what takes its tree.
interface ParseJob {
  place: number;
  start: number;
  text: string;
  // Null when the parser failed on it.
  take: (tree: Root | null) => void;
  // Not parsed in this render after all.
  skip: () => void;
}

export interface ScheduleDeps {
  clock: Clock;
  cost: ParseCost;
  pass: PassBudget;
  parser: BlockParser;
}

// What one render has to go by: the text, its split, and what this render may still spend.
interface RenderRound {
  text: GrowingText;
  split: StreamSplit;
  behind: boolean;
  jobs: ParseJob[];
  budget: number;
  mayParse: boolean;
  parseUntil: number;
  lastPlace: number;
  drawTail: boolean;
}

// The schedule of one text drawn block by block. Each `plan` takes the text and its split (see
// BlockSplitter) and says what to draw: it draws only so much text not drawn before (DRAW_CHARS)
// in the order it stands, and parses new blocks within a time budget, the newest first, as that
// is where the reader is; blocks not parsed yet show as plain text, and what waits is drawn and
// parsed in the plans that follow (`behind`). A new generation of the split (a text that did not
// grow from the one before) drops everything planned for the old one.
export class BlockSchedule {
  private generation = -1;
  // The finished blocks drawn, and how far the text was drawn (to the end when the blocks after
  // them were drawn too).
  private shown = 0;
  private drawnTo = 0;
  // What became of each finished block drawn, and those still waiting to be parsed, oldest first.
  private blocks: BlockFate[] = [];
  private waiting: number[] = [];
  // The views of each full group as last built, and the groups a block of which changed since.
  private groups: (BlockView[] | undefined)[] = [];
  private readonly changed = new Set<number>();
  // The growing last block as it was last parsed, where it starts and when.
  private tail: { start: number; text: string; tree: Root | null; at: number } | null = null;
  // The block the unfinished last line ended, as it was last parsed.
  private pending: { start: number; text: string; tree: Root } | null = null;
  // The link reference definitions the blocks were parsed with, and what the blocks parsed with
  // the ones before showed (shown until they are parsed again).
  private definitions = "";
  private stale: BlockFate[] = [];

  constructor(private readonly deps: ScheduleDeps) {}

  plan(text: GrowingText, split: StreamSplit, generation: number): BlockPlan {
    if (generation !== this.generation) this.startOver(generation);
    if (split.definitions !== this.definitions) this.redefine(split);
    const round = this.drawRange(text, split);
    this.openBudget(round);
    const tail = this.planRest(round);
    const pending = this.planPending(round);
    if (pending !== null) tail.unshift(pending);
    this.promoteWaiting(round);
    this.parseJobs(round);
    if (this.waiting.length > 0) round.behind = true;
    return { groups: this.buildGroups(split, tail), behind: round.behind };
  }

  private startOver(generation: number) {
    this.generation = generation;
    this.shown = 0;
    this.drawnTo = 0;
    this.definitions = "";
    this.stale = [];
    this.forgetFates();
  }

  private forgetFates() {
    this.blocks = [];
    this.waiting = [];
    this.groups = [];
    this.changed.clear();
    this.tail = null;
    this.pending = null;
  }

  private fate(i: number, f: BlockFate) {
    this.blocks[i] = f;
    this.changed.add(Math.floor(i / GROUP));
  }

  private parsable(block: string, definitions: string): boolean {
    const { cost, parser } = this.deps;
    return cost.parseMs(block.length + definitions.length) <= LONGEST_PARSE_MS && parser.parsable(block);
  }

  // A block drawn: what needs no parse is settled at once, the rest waits to be parsed.
  private admit(i: number, split: StreamSplit) {
    const was = this.pending;
    if (split.doneFences[i] !== null) this.fate(i, "fence");
    // The block that was pending until its line ended is parsed already.
    else if (was !== null && was.start === split.doneStarts[i] && was.text === split.done[i]) this.fate(i, was.tree);
    else if (!this.parsable(split.done[i], split.definitions)) this.fate(i, "plain");
    else this.waiting.push(i);
  }

  // A reference defined now may change any block: each is parsed again, and shows as it was until
  // then.
  private redefine(split: StreamSplit) {
    this.stale = this.blocks.map((f, i) => (typeof f === "object" ? f : this.stale[i]));
    this.definitions = split.definitions;
    this.forgetFates();
    for (let i = 0; i < this.shown; i++) this.admit(i, split);
  }

  // What this render draws: the finished blocks in order while the text not drawn before stays
  // within DRAW_CHARS (at least one block, so that a long backlog always moves), and the growing
  // end once every finished block is drawn. What was drawn stays drawn. The end is drawn whole: it
  // grows a little at a time, and a long one lays itself out a part a frame.
  private drawRange(text: GrowingText, split: StreamSplit): RenderRound {
    const { done, doneStarts } = split;
    const blockEnd = (i: number) => doneStarts[i] + done[i].length;
    const limit = this.drawnTo + DRAW_CHARS;
    const before = this.shown;
    let shown = Math.min(before, done.length);
    while (shown < done.length && (shown === before || doneStarts[shown] < this.drawnTo || blockEnd(shown) <= limit)) {
      shown++;
    }
    const tailStart = split.pending !== null ? split.pendingStart : split.restStart;
    const drawTail = shown === done.length && (shown === before || tailStart <= limit);
    for (let i = before; i < shown; i++) this.admit(i, split);
    this.shown = shown;
    this.drawnTo = Math.max(this.drawnTo, drawTail ? text.length : shown > 0 ? blockEnd(shown - 1) : 0);
    return { text, split, behind: !drawTail, jobs: [], budget: 0, mayParse: false, parseUntil: 0, lastPlace: -2, drawTail };
  }

  private openBudget(round: RenderRound) {
    const left = this.deps.pass.left(this);
    round.budget = Math.min(this.waiting.length > 0 ? BLOCKS_PARSE_BUDGET_MS : PARSE_BUDGET_MS, left);
    // With nothing left of the pass, nothing is parsed in this render: it catches up in the next.
    round.mayParse = round.budget > 0;
    round.parseUntil = this.deps.clock.now() + round.budget;
  }

  // What parsing one more block costs: its characters (and the definitions parsed with them), and
  // the setting out unless it lies next to the block taken before it (they are then parsed
  // together).
  private charge(round: RenderRound, place: number, chars: number): number {
    const { cost } = this.deps;
    const defs = round.split.definitions.length;
    const together = place === round.lastPlace - 1;
    round.lastPlace = place;
    return (chars + (together ? 0 : defs)) * cost.charMs() + (together ? 0 : cost.setOutMs());
  }

  // The growing end first: it is what the reader looks at, and it is parsed again as it grows. One
  // too dear for the budget is parsed again only now and then, and shows as it was last parsed in
  // between. A rest of blank lines or definitions alone draws nothing, not even a line feed.
  private planRest(round: RenderRound): BlockView[] {
    const { text, split } = round;
    if (!round.drawTail || (split.restBlank && !(split.done.length === 0 && split.pending === null))) return [];
    const { cost, clock } = this.deps;
    const defs = split.definitions.length;
    // The rest is made one string only when it may be parsed: a longer one, drawn from its lines
    // or as plain text, is read by its drawer where it grew.
    const restLength = text.length - split.restStart;
    const grown = typeof text === "string" ? text.slice(split.restStart) : text.from(split.restStart);
    const fence = split.restFence;
    const dear = cost.parseMs(parseChars(restLength, fence) + defs);
    const now = clock.now();
    const last = this.tail !== null && this.tail.start === split.restStart ? this.tail : null;
    const same = last !== null && last.text.length === restLength && last.text === String(grown);
    const long = cost.parseMs(restLength + defs) > LONGEST_PARSE_MS;
    const rest = fence !== null || (long && !same) ? "" : String(grown);
    if (fence !== null) return [{ text: grown, fence, raw: dear > LONGEST_PARSE_MS, tree: null }];
    if (same) return [{ text: last.text, fence, raw: last.tree === null, tree: last.tree }];
    if (long || !this.parsable(rest, split.definitions)) return [{ text: grown, fence, raw: true, tree: null }];
    const spaced = dear > round.budget && now - (last?.at ?? 0) < TAIL_PARSE_SPACING * dear;
    if (last !== null && last.tree !== null && (!round.mayParse || spaced)) {
      round.behind = true;
      return [{ text: last.text, fence: null, raw: false, tree: last.tree }];
    }
    if (!round.mayParse) {
      round.behind = true;
      return [{ text: rest, fence, raw: true, tree: null }];
    }
    const view: BlockView = { text: rest, fence, raw: false, tree: null };
    const start = split.restStart;
    round.jobs.push({
      place: split.done.length + 1,
      start,
      text: rest,
      take: (tree) => {
        view.tree = tree;
        view.raw = tree === null;
        this.tail = { start, text: rest, tree, at: now };
      },
      skip: () => {
        view.raw = true;
        round.behind = true;
      },
    });
    round.budget -= this.charge(round, split.done.length + 1, rest.length);
    return [view];
  }

  // The block the unfinished last line ended, drawn before the rest.
  private planPending(round: RenderRound): BlockView | null {
    const { split } = round;
    if (!round.drawTail || split.pending === null) return null;
    const pending = split.pending;
    const start = split.pendingStart;
    const view: BlockView = { text: pending, fence: null, raw: false, tree: null };
    const last = this.pending;
    if (last !== null && last.start === start && last.text === pending) {
      view.tree = last.tree;
      return view;
    }
    if (!this.parsable(pending, split.definitions) || !round.mayParse) {
      view.raw = true;
      if (round.mayParse) round.behind = true;
      return view;
    }
    round.jobs.push({
      place: split.done.length,
      start,
      text: pending,
      take: (tree) => {
        if (tree === null) {
          view.raw = true;
          return;
        }
        view.tree = tree;
        this.pending = { start, text: pending, tree };
      },
      skip: () => {
        view.raw = true;
        round.behind = true;
      },
    });
    round.budget -= this.charge(round, split.done.length, pending.length);
    return view;
  }

  // Then the finished blocks drawn and not parsed yet, the newest first, at least one a render.
  // While blocks still wait to be drawn, drawing them comes first: until the end is drawn, a parse
  // would only hold the text back.
  private promoteWaiting(round: RenderRound) {
    const { split } = round;
    let promoted = 0;
    while (this.waiting.length > 0 && round.mayParse && round.drawTail) {
      const i = this.waiting[this.waiting.length - 1];
      const dear = this.charge(round, i, split.done[i].length);
      if (dear > round.budget && promoted > 0) break;
      round.budget -= dear;
      this.waiting.pop();
      // Taken for now; the tree replaces it.
      this.fate(i, "plain");
      round.jobs.push({
        place: i,
        start: split.doneStarts[i],
        text: split.done[i],
        take: (tree) => this.fate(i, tree ?? "plain"),
        // Back to waiting: the blocks skipped are the oldest taken, and newer than those left.
        skip: () => {
          this.fate(i, undefined);
          this.waiting.push(i);
        },
      });
      promoted++;
    }
  }

  // Parses the blocks of a render, each run of neighbours in one go, the newest run first, and
  // learns what that cost. What it costs is known only afterwards (a collection of the engine's
  // garbage may fall into a parse): once the budget's end has passed, the runs left are skipped.
  private parseJobs(round: RenderRound) {
    const { clock, cost, parser } = this.deps;
    const { text, jobs } = round;
    const definitions = round.split.definitions;
    jobs.sort((a, b) => b.place - a.place);
    const skipped: ParseJob[] = [];
    for (let i = 0; i < jobs.length; ) {
      let j = i + 1;
      while (j < jobs.length && jobs[j].place === jobs[j - 1].place - 1) j++;
      const run = jobs.slice(i, j).reverse();
      const first = i === 0;
      i = j;
      if (!first && clock.now() > round.parseUntil) {
        skipped.push(...run);
        continue;
      }
      const from = run[0].start;
      const last = run[run.length - 1];
      const slice = text.slice(from, last.start + last.text.length);
      const start = clock.now();
      const trees = parser.blocks(
        slice,
        run.map((job) => job.start - from),
        definitions,
      );
      cost.note(slice.length + definitions.length, clock.now() - start);
      run.forEach((job, k) => job.take(trees === null ? null : trees[k]));
    }
    skipped.sort((a, b) => a.place - b.place).forEach((job) => job.skip());
  }

  private view(split: StreamSplit, i: number): BlockView {
    const f = this.blocks[i] === undefined && typeof this.stale[i] === "object" ? this.stale[i] : this.blocks[i];
    return {
      text: split.done[i],
      fence: split.doneFences[i],
      raw: f === undefined || f === "plain",
      tree: typeof f === "object" ? f : null,
    };
  }

  // A full group is built again only when a block of it changed: an update passes over the
  // others. The open blocks fill the last group and spill into the next ones.
  private buildGroups(split: StreamSplit, tail: BlockView[]): BlockGroupPlan[] {
    const full = Math.floor(this.shown / GROUP);
    const groups: BlockGroupPlan[] = [];
    for (let g = 0; g < full; g++) {
      let views = this.groups[g];
      if (views === undefined || this.changed.has(g)) {
        views = [];
        for (let i = g * GROUP; i < (g + 1) * GROUP; i++) views.push(this.view(split, i));
        this.groups[g] = views;
      }
      groups.push({ start: g * GROUP, views });
    }
    this.changed.clear();
    const open: BlockView[] = [];
    for (let i = full * GROUP; i < this.shown; i++) open.push(this.view(split, i));
    open.push(...tail);
    for (let i = 0; i < open.length; i += GROUP) groups.push({ start: (full + i / GROUP) * GROUP, views: open.slice(i, i + GROUP) });
    return groups;
  }
}
