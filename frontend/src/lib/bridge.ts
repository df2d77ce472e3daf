// The page side of the desktop shell's bridge. The shell injects `window.__ZZ_BRIDGE__` before any
// page script runs; everything here only looks it up, so the page also loads in a plain browser.
import { now } from "./frame";

export interface ShellChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): unknown;
}

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

// An urgent call (the stop) goes out at once, beside calls still out, and the shell runs it ahead
// of everything queued.
export interface InvokeOptions {
  urgent?: boolean;
}

export interface ShellBridge {
  invoke<T = unknown>(
    command: string,
    args?: Record<string, unknown>,
    options?: InvokeOptions,
  ): Promise<T>;
  Channel: new <T = unknown>(onmessage?: (message: T) => void) => ShellChannel<T>;
  listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __ZZ_BRIDGE__?: ShellBridge;
  }
}

export function isInShell(): boolean {
  return typeof window !== "undefined" && window.__ZZ_BRIDGE__ !== undefined;
}

function bridge(): ShellBridge {
  const b = typeof window !== "undefined" ? window.__ZZ_BRIDGE__ : undefined;
  if (!b) throw new Error("not running inside the Zov Zuvid app");
  return b;
}

// ---- Handing what the shell sends to the page, in slices --------------------------------------
//
// The shell's stream reader hands over every line of a read at once. Handled as they come, a
// burst of thousands of run events would hold the page's thread for as long as they take, with
// no paint, input or timer in between. So channel messages, events and the replies behind them go
// through one queue, in the order the shell handed them over: handlers run at once until they
// have taken SLICE_MS of the current task, then the rest waits for a task of its own, after
// whatever else the page has to do. The first few of a task always run at once, so a handful of
// events is handled where it is handed over even when the thread was held up in between.

export const SLICE_MS = 4;
const AT_ONCE = 32;

type Delivery = () => void;

const queue: Delivery[] = [];
let head = 0;
// Time taken by handlers since the current slice began, and whether a task is on its way that
// ends the slice (and handles what waits).
let used = 0;
let handledInSlice = 0;
let sliceScheduled = false;
// When a handler last ended: a message that comes more than a slice later comes in a task of its
// own, whatever the last slice used.
let lastHandled = -Infinity;

// A task of its own. Hops alternate between a message port (no clamping of nested timers) and a
// timer (which runs after every timer already due, in every engine), so a long burst never
// holds back the page's own timers and never slows to the clamped timer rate.
let hops = 0;
let viaPort: ((fn: () => void) => void) | null = null;
if (typeof MessageChannel !== "undefined") {
  const channel = new MessageChannel();
  const waiting: (() => void)[] = [];
  channel.port1.onmessage = () => waiting.shift()?.();
  // A port must not keep a Node test run alive.
  (channel.port1 as { unref?: () => void }).unref?.();
  viaPort = (fn) => {
    waiting.push(fn);
    channel.port2.postMessage(null);
  };
}
function postTask(fn: () => void) {
  if (viaPort !== null && hops++ % 2 === 0) viaPort(fn);
  else setTimeout(fn, 0);
}

function scheduleSlice() {
  if (sliceScheduled) return;
  sliceScheduled = true;
  postTask(nextSlice);
}

function run(d: Delivery) {
  try {
    d();
  } catch (e) {
    console.error(e);
  }
  handledInSlice++;
}

// Handlers are timed in small groups: reading the clock costs more than a small handler.
const TIMED_EVERY = 8;

function nextSlice() {
  sliceScheduled = false;
  used = 0;
  handledInSlice = 0;
  const start = now();
  while (head < queue.length) {
    if (handledInSlice % TIMED_EVERY === 0 && handledInSlice >= AT_ONCE) {
      lastHandled = now();
      used = lastHandled - start;
      if (used >= SLICE_MS) {
        scheduleSlice();
        return;
      }
    }
    run(queue[head++]);
  }
  lastHandled = now();
  used = lastHandled - start;
  queue.length = 0;
  head = 0;
}

function deliver(d: Delivery) {
  const start = now();
  if (head === queue.length && start - lastHandled > SLICE_MS) {
    used = 0;
    handledInSlice = 0;
  }
  if (head === queue.length && (used < SLICE_MS || handledInSlice < AT_ONCE)) {
    // The slice ends with the next task, whoever's it is.
    scheduleSlice();
    run(d);
    lastHandled = now();
    used += lastHandled - start;
    return;
  }
  queue.push(d);
  scheduleSlice();
}

// Whether anything handed over is still waiting; a reply waits behind it.
function behind<T>(value: T, settle: (v: T) => void) {
  if (head === queue.length) settle(value);
  else queue.push(() => settle(value));
}

// A reply is handed to the page after the messages the shell handed over before it.
export function invoke<T>(
  command: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  let sent: Promise<T>;
  try {
    sent = options ? bridge().invoke<T>(command, args, options) : bridge().invoke<T>(command, args);
  } catch (e) {
    return Promise.reject(String(e));
  }
  return new Promise<T>((resolve, reject) => {
    sent.then(
      (v) => behind(v, resolve),
      (e) => behind(e, reject),
    );
  });
}

export function newChannel<T>(onmessage: (message: T) => void): ShellChannel<T> {
  const b = bridge();
  return new b.Channel<T>((message) => deliver(() => onmessage(message)));
}

export function listen<T>(
  eventName: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<() => void> {
  try {
    return bridge().listen<T>(eventName, (event) => deliver(() => handler(event)));
  } catch (e) {
    return Promise.reject(String(e));
  }
}
