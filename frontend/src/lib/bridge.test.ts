import { afterEach, describe, expect, it } from "vitest";
import { invoke, listen, newChannel, type ShellBridge, type ShellChannel, type ShellEvent } from "./bridge";

// The shell's side as its stream reader drives the page: every line of one read is handed over
// at once, in one task, each to its channel's handler, event listener or call.
class ReaderBridge implements ShellBridge {
  channels: ShellChannel<unknown>[] = [];
  listeners: ((e: ShellEvent) => void)[] = [];
  replies: ((v: unknown) => void)[] = [];
  Channel: ShellBridge["Channel"];
  constructor() {
    const channels = this.channels;
    let next = 1;
    this.Channel = class<T> implements ShellChannel<T> {
      readonly id = next++;
      constructor(public onmessage: (message: T) => void = () => {}) {
        channels.push(this as unknown as ShellChannel<unknown>);
      }
      toJSON() {
        return { __zz_channel__: this.id };
      }
    } as unknown as ShellBridge["Channel"];
  }
  invoke<T>(): Promise<T> {
    return new Promise<T>((resolve) => this.replies.push(resolve as (v: unknown) => void));
  }
  listen<T>(_event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> {
    this.listeners.push(handler as (e: ShellEvent) => void);
    return Promise.resolve(() => {});
  }
}

function install(): ReaderBridge {
  const b = new ReaderBridge();
  window.__ZZ_BRIDGE__ = b;
  return b;
}

afterEach(() => {
  delete window.__ZZ_BRIDGE__;
});

// What a handler costs the page per line: a run event's reduction and store update, roughly.
function work(micros: number) {
  const end = performance.now() + micros / 1000;
  while (performance.now() < end) {
    // busy
  }
}

// Resolves once `done` holds, or rejects after the guard.
async function until(done: () => boolean, guardMs = 20_000) {
  const start = Date.now();
  while (!done()) {
    if (Date.now() - start > guardMs) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
}

describe("the page's side of the bridge", () => {
  const cases = [
    { name: "one channel's messages", kind: "channel" as const },
    { name: "global events", kind: "event" as const },
  ];
  for (const c of cases) {
    it(`lets a timer set before a burst of 10,000 lines fire before the last line is handled: ${c.name}`, async () => {
      const b = install();
      const LINES = 10_000;
      const handled: number[] = [];
      let handledWhenTimerFired = -1;
      const handler = (n: number) => {
        work(20);
        handled.push(n);
      };
      if (c.kind === "channel") newChannel<number>(handler);
      else await listen<number>("run-status", (e) => handler(e.payload));

      setTimeout(() => {
        handledWhenTimerFired = handled.length;
      }, 0);
      for (let i = 0; i < LINES; i++) {
        if (c.kind === "channel") b.channels[0].onmessage(i);
        else b.listeners[0]({ event: "run-status", id: 1, payload: i });
      }
      // What ran at once is the first slice only.
      expect(handled.length).toBeLessThan(LINES);
      await until(() => handled.length === LINES);
      expect(handledWhenTimerFired).toBeGreaterThanOrEqual(0);
      expect(handledWhenTimerFired).toBeLessThan(LINES);
      expect(handled).toEqual(Array.from({ length: LINES }, (_, i) => i));
    });
  }

  it("hands a lone message over at once, within the handler's own task, also after a long burst", async () => {
    const b = install();
    const seen: string[] = [];
    newChannel<string>((m) => {
      if (m === "heavy") work(6_000);
      seen.push(m);
    });
    b.channels[0].onmessage("now");
    expect(seen).toEqual(["now"]);
    // A burst whose last slice ends on a slow handler, so that the slice has used its whole time;
    // a message that comes later is no part of it.
    const burst = [...Array(32).fill("light"), "heavy", ...Array(40).fill("light"), "heavy"];
    for (const m of burst) b.channels[0].onmessage(m);
    await until(() => seen.length === 1 + burst.length);
    await new Promise((r) => setTimeout(r, 20));
    b.channels[0].onmessage("later");
    expect(seen.at(-1)).toBe("later");
  });

  it("hands a reply over after the messages handed over before it, and goes on past a throwing handler", async () => {
    const b = install();
    const order: string[] = [];
    newChannel<number>((n) => {
      work(20);
      if (n === 3) throw new Error("handler failed");
      order.push(`message ${n}`);
    });
    const reply = invoke<string>("send_message").then((v) => order.push(`reply ${v}`));
    const errors: unknown[] = [];
    const consoleError = console.error;
    console.error = (e: unknown) => errors.push(e);
    try {
      for (let i = 0; i < 1_000; i++) b.channels[0].onmessage(i);
      b.replies[0]("run-1");
      await reply;
    } finally {
      console.error = consoleError;
    }
    expect(order.length).toBe(1_000);
    expect(order.at(-1)).toBe("reply run-1");
    expect(order.indexOf("message 999")).toBe(998);
    expect(errors.map(String)).toEqual(["Error: handler failed"]);
  });
});
