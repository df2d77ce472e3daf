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

// Stream frames asked for and neither drawn nor cancelled yet.
let streamFramesDue = 0;

// The next frame at least STREAM_DRAW_MS after the last one given to streamed text, or the next
// frame whatever came before when `hurry`.
export function onStreamFrame(fn: () => void, hurry: boolean): () => void {
  let due = true;
  const settle = () => {
    if (due) streamFramesDue--;
    due = false;
  };
  streamFramesDue++;
  const drawn = () => {
    settle();
    lastStreamDraw = now();
    fn();
  };
  const wait = lastStreamDraw + STREAM_DRAW_MS - now();
  let cancelFrame: (() => void) | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (hurry || wait <= 0) cancelFrame = onNextFrame(drawn);
  else timer = setTimeout(() => (cancelFrame = onNextFrame(drawn)), wait);
  return () => {
    settle();
    clearTimeout(timer);
    cancelFrame?.();
  };
}

// A frame for work left over from the last draw (Markdown not parsed yet): the next frame, or,
// while streamed text is about to be drawn, the stream's pace. A frame drawn costs the engine
// milliseconds whatever it changes; behind a fast stream the draw of the text comes soon and
// takes up the work, so the work waits for it rather than draw a frame of its own.
export function onLeftoverFrame(fn: () => void): () => void {
  return streamFramesDue > 0 ? onStreamFrame(fn, false) : onNextFrame(fn);
}
