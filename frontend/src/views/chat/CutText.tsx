// A tool's output or arguments can run to megabytes; laying out all of it would hold the page for
// seconds. The page shows the beginning and says how much it left out. Invisible and control
// characters in it are shown marked (lib/visible).
import { Visible } from "../../lib/visible";
const SHOWN_CHARS_MAX = 20_000;

export function cutNote(left: number): string {
  return `… (cut: ${left.toLocaleString("en-US")} more characters not shown)`;
}

// `code`: arguments and commands, marked as the approval dialog marks them.
export function CutText({ text, max = SHOWN_CHARS_MAX, code = false }: { text: string; max?: number; code?: boolean }) {
  if (text.length <= max) return <Visible text={text} multiline code={code} />;
  let end = max;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return (
    <>
      <Visible text={text.slice(0, end)} multiline code={code} />
      <span className="muted small">{"\n" + cutNote(text.length - end)}</span>
    </>
  );
}
