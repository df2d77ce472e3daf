import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chatStore } from "./chatStore";

const FRAME_MS = 16;

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
  });
});

afterEach(() => {
  chatStore.reset();
  vi.useRealTimers();
});

type Step =
  | { kind: "forFrame"; frames?: number; mark: number }
  | { kind: "now"; mark: number }
  | { kind: "frame"; told: number; mark: string | null };

// Every change sets the chosen model's id to a number (any field would do); a frame step checks
// how often the listener was told by then and what it saw last.
const forFrame = (mark: number, frames?: number): Step => ({ kind: "forFrame", mark, frames });
const now = (mark: number): Step => ({ kind: "now", mark });
const frame = (told: number, mark: string | null): Step => ({ kind: "frame", told, mark });
const marked = (mark: number) => ({ chosenModel: { provider: "openai" as const, model: String(mark) } });
const markNow = () => chatStore.getSnapshot().chosenModel?.model ?? null;

describe("the chat store's changes drawn with a frame", () => {
  const cases: { name: string; steps: Step[] }[] = [
    { name: "the next frame", steps: [forFrame(1), frame(1, "1"), frame(1, "1")] },
    { name: "the frame after next", steps: [forFrame(1, 2), frame(0, null), frame(1, "1"), frame(1, "1")] },
    { name: "no frame at all is the next frame", steps: [forFrame(1, 0), frame(1, "1")] },
    {
      name: "a change due sooner brings the waiting one forward",
      steps: [forFrame(1, 2), forFrame(2), frame(1, "2"), frame(1, "2")],
    },
    {
      name: "a change due later does not hold back the waiting one",
      steps: [forFrame(1), forFrame(2, 3), frame(1, "2"), frame(1, "2"), frame(1, "2")],
    },
    {
      name: "a change asked for at the waiting one's last frame comes with it",
      steps: [forFrame(1, 2), frame(0, null), forFrame(2), frame(1, "2"), frame(1, "2")],
    },
    {
      name: "an update tells at once and the frame adds nothing",
      steps: [forFrame(1, 2), now(2), frame(1, "2"), frame(1, "2"), forFrame(3), frame(2, "3")],
    },
  ];

  it.each(cases)("tells the listeners with $name", ({ steps }) => {
    const seen: (string | null)[] = [];
    const stop = chatStore.subscribe(() => seen.push(markNow()));
    try {
      for (const [i, step] of steps.entries()) {
        if (step.kind === "frame") {
          vi.advanceTimersByTime(FRAME_MS);
          expect(seen.length, `step ${i}`).toBe(step.told);
          expect(seen.at(-1) ?? null, `step ${i}`).toBe(step.mark);
          continue;
        }
        if (step.kind === "forFrame") chatStore.updateForFrame(marked(step.mark), step.frames);
        else chatStore.update(marked(step.mark));
        // The snapshot itself changes at once, whenever the listeners are told.
        expect(markNow(), `step ${i}`).toBe(String(step.mark));
      }
    } finally {
      stop();
    }
  });
});
