// Keeps the keyboard inside a modal box: Tab and Shift+Tab go round its controls, and the focus
// never rests on what lies behind it. The emergency stop is the one way out the ring keeps, after
// the box's last control, as it stays above every dialog for the pointer too.
import { useEffect, type RefObject } from "react";

const FOCUSABLE = [
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "a[href]",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

// Boxes of their own above the modal (the page's yes/no question) keep their own focus.
const ABOVE = ".confirm-backdrop";

function shown(el: HTMLElement): boolean {
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
}

// The ring: the box's controls in document order, then the emergency stop.
export function focusRing(box: HTMLElement): HTMLElement[] {
  const inside = Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest("[inert]") && shown(el),
  );
  const stop = document.querySelector<HTMLElement>(".topbar .estop");
  return stop && shown(stop) ? [...inside, stop] : inside;
}

export function useFocusTrap(boxRef: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const box = boxRef.current;
      // Shift+Tab comes as the desktop's "left tab" key in the web view, which it may not name
      // "Tab": its key code says it.
      const tab = e.key === "Tab" || e.keyCode === 9;
      if (!tab || e.ctrlKey || e.altKey || e.metaKey || !box) return;
      const active = document.activeElement as HTMLElement | null;
      if (active?.closest(ABOVE)) return;
      const ring = focusRing(box);
      e.preventDefault();
      if (ring.length === 0) {
        box.focus();
        return;
      }
      const at = active ? ring.indexOf(active) : -1;
      // From the box itself (where it starts) or from anywhere else, Tab takes the first control
      // and Shift+Tab the last.
      const next =
        at === -1
          ? e.shiftKey
            ? ring.length - 1
            : 0
          : (at + (e.shiftKey ? ring.length - 1 : 1)) % ring.length;
      ring[next].focus();
    };
    // A focus that lands behind the box anyway (assistive technology, a script) is let go, so
    // no key acts there; it goes nowhere rather than into the box, where Ctrl+Enter approves.
    const onFocus = (e: FocusEvent) => {
      const box = boxRef.current;
      const target = e.target as HTMLElement | null;
      if (!box || !target || target === document.body || box.contains(target)) return;
      if (target.closest(ABOVE) || focusRing(box).includes(target)) return;
      target.blur();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocus, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocus, true);
    };
  }, [boxRef]);
}
