import { afterEach, describe, expect, it, vi } from "vitest";
import { onLeftoverFrame, onStreamFrame, STREAM_DRAW_MS } from "./frame";

afterEach(() => {
  vi.useRealTimers();
});

describe("onStreamFrame", () => {
  it("gives a steady stream a frame at most every STREAM_DRAW_MS, and the next frame when hurried or cancelled never", () => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"],
    });
    const drawn: number[] = [];
    const draw = () => drawn.push(performance.now());
    const settle = () => vi.advanceTimersByTime(STREAM_DRAW_MS * 3);

    onStreamFrame(draw, false);
    vi.advanceTimersByTime(20);
    // Asked for at once after a draw: it waits out the pace.
    onStreamFrame(draw, false);
    vi.advanceTimersByTime(20);
    expect(drawn).toHaveLength(1);
    vi.advanceTimersByTime(STREAM_DRAW_MS);
    expect(drawn).toHaveLength(2);
    expect(drawn[1] - drawn[0]).toBeGreaterThanOrEqual(STREAM_DRAW_MS);

    // Hurried right after a draw: the next frame, whatever the pace.
    onStreamFrame(draw, true);
    vi.advanceTimersByTime(20);
    expect(drawn).toHaveLength(3);
    expect(drawn[2] - drawn[1]).toBeLessThan(STREAM_DRAW_MS);

    // A frame that waits out the pace is cancelled with what it returns.
    const cancel = onStreamFrame(draw, false);
    cancel();
    settle();
    expect(drawn).toHaveLength(3);
  });

  it("leaves work over from a draw to the stream's next draw while one is due, else to the next frame", () => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"],
    });
    const order: string[] = [];
    onStreamFrame(() => order.push("text"), true);
    vi.advanceTimersByTime(20);
    // No stream draw due: the next frame.
    onLeftoverFrame(() => order.push("alone"));
    vi.advanceTimersByTime(20);
    expect(order).toEqual(["text", "alone"]);

    // A stream draw due: the leftover keeps the stream's pace instead of a frame of its own.
    const cancelText = onStreamFrame(() => order.push("text"), false);
    onLeftoverFrame(() => order.push("behind text"));
    vi.advanceTimersByTime(20);
    expect(order).toEqual(["text", "alone"]);
    vi.advanceTimersByTime(STREAM_DRAW_MS);
    expect(order).toEqual(["text", "alone", "text", "behind text"]);

    // A cancelled stream draw is no longer due.
    cancelText();
    onStreamFrame(() => order.push("never"), false)();
    onLeftoverFrame(() => order.push("next frame"));
    vi.advanceTimersByTime(20);
    expect(order).toEqual(["text", "alone", "text", "behind text", "next frame"]);
  });
});
