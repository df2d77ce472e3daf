// A preformatted box of bounded height that says, right under it, how much of it is out of view,
// so a scroll thumb is never the only sign that more follows.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";

interface Hidden {
  above: number; // rows of text scrolled out at the top
  below: number; // rows still to come
}

function measure(el: HTMLElement): Hidden {
  const row = parseFloat(getComputedStyle(el).lineHeight) || 16;
  const above = Math.round(el.scrollTop / row);
  const below = Math.round((el.scrollHeight - el.scrollTop - el.clientHeight) / row);
  return { above: Math.max(0, above), below: Math.max(0, below) };
}

const rowsText = (n: number) => `${n.toLocaleString("en-US")} ${n === 1 ? "row" : "rows"}`;

export function ScrollBox({ className, children }: { className: string; children: ReactNode }) {
  const ref = useRef<HTMLPreElement>(null);
  const [hidden, setHidden] = useState<Hidden>({ above: 0, below: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => {
      const next = measure(el);
      setHidden((h) => (h.above === next.above && h.below === next.below ? h : next));
    };
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(el);
    return () => observer.disconnect();
  }, [children]);
  const onScroll = () => {
    if (ref.current) setHidden(measure(ref.current));
  };
  const out = hidden.above > 0 || hidden.below > 0;
  return (
    <>
      <pre ref={ref} className={className} onScroll={onScroll}>
        {children}
      </pre>
      {out && (
        <div className="not-in-view" role="status">
          {[
            hidden.above > 0 ? `▲ ${rowsText(hidden.above)} above` : null,
            hidden.below > 0 ? `▼ ${rowsText(hidden.below)} below` : null,
          ]
            .filter((x) => x !== null)
            .join(" · ") + " not in view: scroll the box to read them"}
        </div>
      )}
    </>
  );
}
