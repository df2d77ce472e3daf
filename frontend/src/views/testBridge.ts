// A stand-in for the shell's injected bridge in view tests: records every command, answers with
// per-command handlers (a resolved null by default) and lets the test emit global events.
import type { InvokeOptions, ShellBridge, ShellChannel, ShellEvent } from "../lib/bridge";

export type Answer = (args: Record<string, unknown>) => Promise<unknown>;

export class TestBridge implements ShellBridge {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, Answer>();
  listeners = new Map<string, Set<(e: ShellEvent) => void>>();
  channels: ShellChannel[] = [];
  Channel: ShellBridge["Channel"];

  constructor() {
    let next = 1;
    const channels = this.channels;
    this.Channel = class<T> implements ShellChannel<T> {
      readonly id = next++;
      constructor(public onmessage: (message: T) => void = () => {}) {
        channels.push(this as unknown as ShellChannel);
      }
      toJSON() {
        return { __zz_channel__: this.id };
      }
    } as unknown as ShellBridge["Channel"];
  }

  // The commands sent as urgent, in order.
  urgent: string[] = [];

  invoke<T>(command: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
    this.calls.push({ command, args });
    if (options?.urgent) this.urgent.push(command);
    const answer = this.answers.get(command);
    return (answer ? answer(args) : Promise.resolve(null)) as Promise<T>;
  }

  listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    const h = handler as (e: ShellEvent) => void;
    set.add(h);
    this.listeners.set(event, set);
    return Promise.resolve(() => {
      set.delete(h);
    });
  }

  emit(event: string, payload: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, id: 0, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }
}

export function installBridge(): TestBridge {
  const bridge = new TestBridge();
  window.__ZZ_BRIDGE__ = bridge;
  return bridge;
}

export function removeBridge() {
  delete window.__ZZ_BRIDGE__;
}

// A promise the test settles by hand, to hold a command's reply back.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
