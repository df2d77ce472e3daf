// The next frame, or a short wait where frames do not come (a page not shown). Returns a function
// that cancels the call.
export function onNextFrame(fn: () => void): () => void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(once) : undefined;
  const timer = setTimeout(once, FRAME_FALLBACK_MS);
  return () => {
    done = true;
    if (frame !== undefined) cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

const FRAME_FALLBACK_MS = 100;

// The page's clock in milliseconds, also where no performance clock exists.
export const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

// Streamed text is drawn at most once in this many milliseconds while it comes at a steady pace.
// Every draw costs the engine some milliseconds of the page's thread, whatever it changes: drawn in
// every frame, a steady stream spends most of the thread on draws.
export const STREAM_DRAW_MS = 50;
let lastStreamDraw = -Infinity;

// The next frame at least STREAM_DRAW_MS after the last one given to streamed text, or the next
// frame whatever came before when `hurry`.
export function onStreamFrame(fn: () => void, hurry: boolean): () => void {
  const drawn = () => {
    lastStreamDraw = now();
    fn();
  };
  const wait = lastStreamDraw + STREAM_DRAW_MS - now();
  if (hurry || wait <= 0) return onNextFrame(drawn);
  let cancelFrame: (() => void) | null = null;
  const timer = setTimeout(() => (cancelFrame = onNextFrame(drawn)), wait);
  return () => {
    clearTimeout(timer);
    cancelFrame?.();
  };
}
