// The page side of the desktop shell's bridge. The shell injects `window.__ZZ_BRIDGE__` before any
// page script runs; everything here only looks it up, so the page also loads in a plain browser.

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

export interface ShellBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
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

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke<T>(command, args);
  } catch (e) {
    return Promise.reject(String(e));
  }
}

export function newChannel<T>(onmessage: (message: T) => void): ShellChannel<T> {
  const b = bridge();
  return new b.Channel<T>(onmessage);
}

export function listen<T>(
  eventName: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<() => void> {
  try {
    return bridge().listen<T>(eventName, handler);
  } catch (e) {
    return Promise.reject(String(e));
  }
}
