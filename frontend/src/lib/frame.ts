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
