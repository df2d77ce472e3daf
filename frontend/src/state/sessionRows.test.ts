import { describe, expect, it } from "vitest";
import type { SessionSummary } from "../lib/types";
import { deferred } from "../views/testBridge";
import { FIRST_SESSIONS, readShown, SessionRows, withCreated, withoutSession } from "./sessionRows";

const s = (id: string): SessionSummary => ({
  id,
  title: `title ${id}`,
  created_at: "2026-12-14T09:30:00Z",
  updated_at: "2026-12-14T09:30:00Z",
});
const ids = (list: SessionSummary[]) => list.map((x) => x.id);

// The list as a view would hold it, changed only through what the rows hand it.
function held() {
  let list: SessionSummary[] = [];
  const rows = new SessionRows((update) => {
    list = update(list);
  });
  return { rows, shown: () => ids(list) };
}

type Step =
  | { ask: string } // a read asked for, named
  | { answer: string; with: string[] } // that read's answer: the store's sessions when it was read
  | { create: string }
  | { remove: string };

describe("SessionRows", () => {
  it("keeps what the page did through answers asked for before it, and only through those", () => {
    const cases: { name: string; steps: Step[]; want: string[] }[] = [
      {
        name: "a read asked for before a creation answers without it",
        steps: [{ ask: "r" }, { create: "x" }, { answer: "r", with: ["a", "b"] }],
        want: ["x", "a", "b"],
      },
      {
        name: "a read asked for after it holds it already: not doubled",
        steps: [{ create: "x" }, { ask: "r" }, { answer: "r", with: ["x", "a", "b"] }],
        want: ["x", "a", "b"],
      },
      {
        name: "a deleted session stays away from an older answer",
        steps: [{ ask: "r" }, { remove: "a" }, { answer: "r", with: ["a", "b"] }],
        want: ["b"],
      },
      {
        name: "a creation made again on an older answer is not made on a newer one",
        steps: [
          { ask: "old" },
          { create: "x" },
          { ask: "new" },
          { answer: "old", with: ["a"] },
          // Gone from the store meanwhile (deleted elsewhere): the store's word holds.
          { answer: "new", with: ["a"] },
        ],
        want: ["a"],
      },
      {
        name: "changes between several reads each go onto the answers older than they are",
        steps: [
          { ask: "r1" },
          { create: "x" },
          { ask: "r2" },
          { remove: "b" },
          { answer: "r1", with: ["a", "b"] },
          { answer: "r2", with: ["x", "a", "b"] },
        ],
        want: ["x", "a"],
      },
      {
        name: "a new session moves to the top when an answer already lists it lower",
        steps: [{ ask: "r" }, { create: "x" }, { answer: "r", with: ["a", "x"] }],
        want: ["x", "a"],
      },
      { name: "a change with no read at all shows at once", steps: [{ create: "x" }, { create: "y" }], want: ["y", "x"] },
    ];
    for (const c of cases) {
      const { rows, shown } = held();
      const asked = new Map<string, (answer: SessionSummary[]) => void>();
      for (const step of c.steps) {
        if ("ask" in step) asked.set(step.ask, rows.read());
        else if ("answer" in step) asked.get(step.answer)!(step.with.map(s));
        else if ("create" in step) rows.edit((list) => withCreated(list, s(step.create)));
        else rows.edit((list) => withoutSession(list, step.remove));
      }
      expect(shown(), c.name).toEqual(c.want);
    }
  });
});

describe("readShown", () => {
  it("reads the whole list only when the first screen came full, and shows the first screen first", async () => {
    for (const total of [0, 1, FIRST_SESSIONS - 1, FIRST_SESSIONS, FIRST_SESSIONS + 1, 10_000]) {
      const store = Array.from({ length: total }, (_, i) => s(`s${i}`));
      const calls: (number | undefined)[] = [];
      const whole = deferred<SessionSummary[]>();
      const { rows, shown } = held();
      const read = readShown(rows, (limit) => {
        calls.push(limit);
        return limit === undefined ? whole.promise : Promise.resolve(store.slice(0, limit));
      });
      // Let the first answer through; the whole list waits.
      for (let i = 0; i < 5; i++) await Promise.resolve();
      expect(shown(), `${total}: first screen`).toEqual(ids(store.slice(0, FIRST_SESSIONS)));
      whole.resolve(store);
      await read;
      const more = total >= FIRST_SESSIONS;
      expect(calls, `${total}`).toEqual(more ? [FIRST_SESSIONS, undefined] : [FIRST_SESSIONS]);
      expect(shown(), `${total}: at the end`).toEqual(ids(store));
    }
  });

  it("keeps a session created while the whole list was being read", async () => {
    const store = Array.from({ length: FIRST_SESSIONS + 5 }, (_, i) => s(`s${i}`));
    const whole = deferred<SessionSummary[]>();
    const { rows, shown } = held();
    let asked = 0;
    const read = readShown(rows, (limit) => {
      if (limit === undefined) asked++;
      return limit === undefined ? whole.promise : Promise.resolve(store.slice(0, limit));
    });
    while (asked === 0) await Promise.resolve();
    rows.edit((list) => withCreated(list, s("new")));
    whole.resolve(store);
    await read;
    expect(shown()).toEqual(["new", ...ids(store)]);
  });
});
