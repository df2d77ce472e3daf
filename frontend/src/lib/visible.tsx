// Text from a model, a tool or a file, shown so that what the user reads is what it holds. A bidi
// control would reorder the text around it (and the page's own text after it), a zero-width or
// format character hides between letters, a control character does whatever the layout makes of
// it: each is shown as a marked code point instead, and can act on nothing. Long runs of white
// space and of blank lines, which push the rest of a text out of view, are shown collapsed with
// their count. Only what is drawn changes; callers keep the text itself for anything they send.
import { memo, type ReactNode } from "react";

export interface VisibleOptions {
  // Line feeds stay line breaks (commands, diffs, tool output); otherwise they are marked too.
  multiline?: boolean;
  // Commands, paths, addresses and arguments: spaces other than U+0020 read as a blank but are
  // not one to a shell or a file system, so they are marked as well.
  code?: boolean;
  // Runs of blanks and of blank lines are collapsed (default). Prose laid out by the page's own
  // rules, which fold blanks anyway, keeps them.
  runs?: boolean;
}

export type Piece = string | { mark: string; title: string };

// Longer runs of blanks and tabs in one line, and of blank lines, are shown as their count.
const SPACE_RUN_MAX = 32;
export const BLANK_LINES_MAX = 2;
// More of one hidden character in a row than this are shown as one mark with their count.
const SAME_MARKS_MAX = 3;

const NAMES: Readonly<Record<number, string>> = {
  0x00: "NULL",
  0x07: "BELL",
  0x08: "BACKSPACE",
  0x0a: "LINE FEED",
  0x0b: "LINE TABULATION",
  0x0c: "FORM FEED",
  0x0d: "CARRIAGE RETURN",
  0x1b: "ESCAPE",
  0x7f: "DELETE",
  0x85: "NEXT LINE",
  0xa0: "NO-BREAK SPACE",
  0xad: "SOFT HYPHEN",
  0x034f: "COMBINING GRAPHEME JOINER",
  0x061c: "ARABIC LETTER MARK",
  0x115f: "HANGUL CHOSEONG FILLER",
  0x1160: "HANGUL JUNGSEONG FILLER",
  0x180e: "MONGOLIAN VOWEL SEPARATOR",
  0x200b: "ZERO WIDTH SPACE",
  0x200c: "ZERO WIDTH NON-JOINER",
  0x200d: "ZERO WIDTH JOINER",
  0x200e: "LEFT-TO-RIGHT MARK",
  0x200f: "RIGHT-TO-LEFT MARK",
  0x2028: "LINE SEPARATOR",
  0x2029: "PARAGRAPH SEPARATOR",
  0x202a: "LEFT-TO-RIGHT EMBEDDING",
  0x202b: "RIGHT-TO-LEFT EMBEDDING",
  0x202c: "POP DIRECTIONAL FORMATTING",
  0x202d: "LEFT-TO-RIGHT OVERRIDE",
  0x202e: "RIGHT-TO-LEFT OVERRIDE",
  0x2060: "WORD JOINER",
  0x2061: "FUNCTION APPLICATION",
  0x2062: "INVISIBLE TIMES",
  0x2063: "INVISIBLE SEPARATOR",
  0x2064: "INVISIBLE PLUS",
  0x2066: "LEFT-TO-RIGHT ISOLATE",
  0x2067: "RIGHT-TO-LEFT ISOLATE",
  0x2068: "FIRST STRONG ISOLATE",
  0x2069: "POP DIRECTIONAL ISOLATE",
  0x3164: "HANGUL FILLER",
  0xfeff: "ZERO WIDTH NO-BREAK SPACE",
  0xffa0: "HALFWIDTH HANGUL FILLER",
};

// Controls, format characters (bidi controls, zero-width characters, tags, ...), line and
// paragraph separators, every character that is ignorable by default, and lone surrogates.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}\p{Cs}]/u;
const ODD_SPACE = /\p{Zs}/u;
const PICTOGRAPH = /\p{Extended_Pictographic}/u;
const KEYCAP_BASE = /[0-9#*]/;

function codePointLabel(cp: number): string {
  return `U+${cp.toString(16).toUpperCase().padStart(4, "0")}`;
}

function markOf(cp: number): { mark: string; title: string } {
  const label = codePointLabel(cp);
  const name = NAMES[cp];
  return { mark: `⟨${label}⟩`, title: name ? `${label} ${name}` : label };
}

const count = (n: number) => n.toLocaleString("en-US");

// Whether the character at chars[i] is hidden from a reader. Emoji keep their joiners and
// presentation selectors, which join or style the visible pictures beside them.
function hidden(chars: readonly string[], i: number, opts: VisibleOptions): boolean {
  const c = chars[i];
  if (c === "\t") return false;
  if (c === "\n") return !opts.multiline;
  if (c === " ") return false;
  if (c.length === 1 && c.charCodeAt(0) < 0x7f && c.charCodeAt(0) >= 0x20) return false;
  if (HIDDEN.test(c)) {
    const cp = c.codePointAt(0)!;
    const prev = i > 0 ? chars[i - 1] : "";
    if (cp === 0x200d) {
      const next = i + 1 < chars.length ? chars[i + 1] : "";
      const after = prev === "\ufe0f" && i > 1 ? chars[i - 2] : prev;
      return !(PICTOGRAPH.test(after) && PICTOGRAPH.test(next));
    }
    if (cp === 0xfe0f || cp === 0xfe0e) return !(PICTOGRAPH.test(prev) || KEYCAP_BASE.test(prev));
    return true;
  }
  return opts.code === true && ODD_SPACE.test(c);
}

const PLAIN = /^[\x20-\x7e\t]*$/;
// Anything that could need a mark, tested once over a whole text before it is looked at closer.
const ANY_HIDDEN = /(?![\n\t ])[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}\p{Cs}\p{Zs}]/u;
const LONG_RUN = new RegExp(`[ \\t]{${SPACE_RUN_MAX + 1}}`);

// One line (no line feed in it) as pieces.
function linePieces(line: string, opts: VisibleOptions, out: Piece[]) {
  const runs = opts.runs !== false;
  if (PLAIN.test(line) && !(runs && LONG_RUN.test(line))) {
    if (line !== "") out.push(line);
    return;
  }
  const chars = Array.from(line);
  let plain = "";
  const flush = () => {
    if (plain !== "") out.push(plain);
    plain = "";
  };
  for (let i = 0; i < chars.length; ) {
    const c = chars[i];
    if (runs && (c === " " || c === "\t")) {
      let j = i;
      while (j < chars.length && (chars[j] === " " || chars[j] === "\t")) j++;
      if (j - i > SPACE_RUN_MAX) {
        flush();
        const run = chars.slice(i, j);
        const what = run.every((x) => x === " ")
          ? "spaces"
          : run.every((x) => x === "\t")
            ? "tabs"
            : "blanks and tabs";
        out.push({ mark: `⟨${count(j - i)} ${what}⟩`, title: `${count(j - i)} ${what} in a row` });
      } else {
        plain += chars.slice(i, j).join("");
      }
      i = j;
      continue;
    }
    if (hidden(chars, i, opts)) {
      flush();
      let j = i + 1;
      while (j < chars.length && chars[j] === c) j++;
      const m = markOf(c.codePointAt(0)!);
      if (j - i > SAME_MARKS_MAX) {
        const n = count(j - i);
        out.push({ mark: m.mark.replace("⟩", ` × ${n}⟩`), title: `${m.title}, ${n} in a row` });
      } else {
        for (let k = i; k < j; k++) out.push(m);
      }
      i = j;
      continue;
    } else {
      plain += c;
    }
    i++;
  }
  flush();
}

const isBlank = (line: string) => /^[ \t]*$/.test(line);

// The text as plain runs and marks, in order. With `multiline`, line feeds stay in the plain runs
// and more than BLANK_LINES_MAX blank lines in a row become one marked line with their count.
export function visiblePieces(text: string, opts: VisibleOptions = {}): Piece[] {
  if (opts.runs === false && !ANY_HIDDEN.test(text)) {
    return text === "" ? [] : [text];
  }
  const out: Piece[] = [];
  if (!opts.multiline) {
    linePieces(text, opts, out);
    return merge(out);
  }
  const lines = text.split("\n");
  // A final line feed ends the last line; it starts no blank line of its own.
  const final = text.endsWith("\n");
  if (final) lines.pop();
  for (let i = 0; i < lines.length; ) {
    if (i > 0) out.push("\n");
    let j = i;
    while (opts.runs !== false && j < lines.length && isBlank(lines[j])) j++;
    if (j - i > BLANK_LINES_MAX) {
      const n = count(j - i);
      out.push({ mark: `⟨${n} blank lines⟩`, title: `${n} blank lines in a row` });
      i = j;
    } else {
      linePieces(lines[i], opts, out);
      i++;
    }
  }
  if (final) out.push("\n");
  return merge(out);
}

function merge(pieces: Piece[]): Piece[] {
  const out: Piece[] = [];
  for (const p of pieces) {
    const last = out.length > 0 ? out[out.length - 1] : null;
    if (typeof p === "string" && typeof last === "string") out[out.length - 1] = last + p;
    else out.push(p);
  }
  return out;
}

// The same as one plain string, for places that take no markup (a confirm box, a tooltip).
export function visibleString(text: string, opts: VisibleOptions = {}): string {
  return visiblePieces(text, opts)
    .map((p) => (typeof p === "string" ? p : p.mark))
    .join("");
}

// How many characters of a text are shown marked, and how much its runs were collapsed.
export function hiddenCount(text: string, opts: VisibleOptions = {}): number {
  let n = 0;
  for (const p of visiblePieces(text, opts)) if (typeof p !== "string") n++;
  return n;
}

// The text drawn with its marks. It is isolated from the text around it, so nothing in it can
// change how the page's own words beside it are ordered; code reads left to right whatever
// letters it holds.
export const Visible = memo(function Visible({
  text,
  multiline,
  code,
  runs,
}: { text: string } & VisibleOptions): ReactNode {
  const pieces = visiblePieces(text, { multiline, code, runs });
  return (
    <span className="vis" dir={code ? "ltr" : "auto"}>
      {pieces.map((p, i) =>
        typeof p === "string" ? (
          p
        ) : (
          <span key={i} className="cp" title={p.title}>
            {p.mark}
          </span>
        ),
      )}
    </span>
  );
});

// The marks alone, with no wrapper of their own, for text laid out inside the page's own blocks
// (Markdown): a text without hidden characters comes out as the same text node.
export function Marked({ text, multiline, code, runs }: { text: string } & VisibleOptions): ReactNode {
  const pieces = visiblePieces(text, { multiline, code, runs });
  if (pieces.length === 1 && typeof pieces[0] === "string") return pieces[0];
  return pieces.map((p, i) =>
    typeof p === "string" ? (
      p
    ) : (
      <span key={i} className="cp" title={p.title}>
        {p.mark}
      </span>
    ),
  );
}

// How much a text holds, as the dialog states it before showing it.
export function extentText(text: string): string {
  const lines = text === "" ? 0 : text.split("\n").length - (text.endsWith("\n") ? 1 : 0);
  const bytes = new TextEncoder().encode(text).length;
  return `${count(lines)} ${lines === 1 ? "line" : "lines"}, ${sizeText(bytes)}`;
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${count(bytes)} ${bytes === 1 ? "byte" : "bytes"}`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB (${count(bytes)} bytes)`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB (${count(bytes)} bytes)`;
}
