// Text from a model, a tool or a file, shown so that what the user reads is what it holds. A bidi
// control would reorder the text around it (and the page's own text after it), a zero-width,
// blank or format character hides between letters or passes for a space, a control character
// does whatever the layout makes of it: each is shown as a marked code point instead, and can act
// on nothing. A word that mixes scripts (a Cyrillic "е" in "Documеnts") or holds fullwidth or
// other lookalike forms of letters shows those letters marked with what they are. Long runs of
// white space, of blank-looking lines and of combining marks, which push the rest of a text out
// of view or stack out of the line, are shown collapsed with their count. Only what is drawn
// changes; callers keep the text itself for anything they send.
import { memo, type ReactNode } from "react";
import { SCRIPT_CODES } from "./scripts";

export interface VisibleOptions {
  // Line feeds stay line breaks (commands, diffs, tool output); otherwise they are marked too.
  multiline?: boolean;
  // Commands, paths, addresses and arguments: read left to right whatever letters they hold, and
  // fullwidth punctuation (a "／" that passes for a slash) is marked as well.
  code?: boolean;
  // Runs of blanks and of blank lines are collapsed (default). Prose laid out by the page's own
  // rules, which fold blanks anyway, keeps them.
  runs?: boolean;
  // Text the desktop will type: each line feed is an Enter press, shown as one at the end of its
  // line; a tab presses Tab; a carriage return is not typed at all.
  typed?: boolean;
}

// What a mark stands for, as the dialog counts them.
export type MarkKind = "char" | "blanks" | "lines" | "script" | "lookalike" | "combining" | "key";

export interface Mark {
  mark: string;
  title: string;
  kind: MarkKind;
}

export type Piece = string | Mark;

// Longer runs of blanks and tabs in one line, and of blank lines, are shown as their count.
const SPACE_RUN_MAX = 32;
export const BLANK_LINES_MAX = 2;
// More of one hidden character in a row than this are shown as one mark with their count.
const SAME_MARKS_MAX = 3;
// A letter carries at most this many combining marks in the scripts that stack them (Hebrew
// points and cantillation, Vietnamese, Tibetan stacks); more are shown as their count.
const COMBINING_MAX = 4;

const NAMES: Readonly<Record<number, string>> = {
  0x00: "NULL",
  0x07: "BELL",
  0x08: "BACKSPACE",
  0x09: "CHARACTER TABULATION",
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
  0x1680: "OGHAM SPACE MARK",
  0x180e: "MONGOLIAN VOWEL SEPARATOR",
  0x2000: "EN QUAD",
  0x2001: "EM QUAD",
  0x2002: "EN SPACE",
  0x2003: "EM SPACE",
  0x2004: "THREE-PER-EM SPACE",
  0x2005: "FOUR-PER-EM SPACE",
  0x2006: "SIX-PER-EM SPACE",
  0x2007: "FIGURE SPACE",
  0x2008: "PUNCTUATION SPACE",
  0x2009: "THIN SPACE",
  0x200a: "HAIR SPACE",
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
  0x202f: "NARROW NO-BREAK SPACE",
  0x205f: "MEDIUM MATHEMATICAL SPACE",
  0x2060: "WORD JOINER",
  0x2061: "FUNCTION APPLICATION",
  0x2062: "INVISIBLE TIMES",
  0x2063: "INVISIBLE SEPARATOR",
  0x2064: "INVISIBLE PLUS",
  0x2066: "LEFT-TO-RIGHT ISOLATE",
  0x2067: "RIGHT-TO-LEFT ISOLATE",
  0x2068: "FIRST STRONG ISOLATE",
  0x2069: "POP DIRECTIONAL ISOLATE",
  0x2800: "BRAILLE PATTERN BLANK",
  0x3000: "IDEOGRAPHIC SPACE",
  0x3164: "HANGUL FILLER",
  0xfe0e: "VARIATION SELECTOR-15",
  0xfe0f: "VARIATION SELECTOR-16",
  0xfeff: "ZERO WIDTH NO-BREAK SPACE",
  0xffa0: "HALFWIDTH HANGUL FILLER",
  0xfffc: "OBJECT REPLACEMENT CHARACTER",
  0x1d159: "MUSICAL SYMBOL NULL NOTEHEAD",
};

// Everything that draws blank or nothing: controls, format characters (bidi controls, zero-width
// characters, tags, ...), every space and separator, every character that is ignorable by
// default (fillers, variation selectors), lone surrogates, private-use and unassigned code
// points (no font of the page draws them), and the graphic characters whose glyph is empty.
const BLANK_GLYPHS = "\u2800\ufffc\u{1d159}";
const HIDDEN = new RegExp(
  `[\\p{Cc}\\p{Cf}\\p{Zs}\\p{Zl}\\p{Zp}\\p{White_Space}\\p{Default_Ignorable_Code_Point}\\p{Cs}\\p{Co}\\p{Cn}${BLANK_GLYPHS}]`,
  "u",
);
const PICTOGRAPH = /\p{Extended_Pictographic}/u;
const KEYCAP_BASE = /[0-9#*]/;
const KEYCAP = "\u20e3";
const COMBINING = /[\p{Mn}\p{Me}]/u;

function codePointLabel(cp: number): string {
  return `U+${cp.toString(16).toUpperCase().padStart(4, "0")}`;
}

// What a code point without a name of its own is, for its tooltip.
function classOf(c: string): string {
  if (/\p{Cn}/u.test(c)) return "unassigned";
  if (/\p{Co}/u.test(c)) return "private use";
  if (/\p{Cs}/u.test(c)) return "lone surrogate";
  if (/\p{Cc}/u.test(c)) return "control";
  if (/[\p{Zs}\p{White_Space}]/u.test(c)) return "space";
  if (/[\u{e0000}-\u{e007f}]/u.test(c)) return "tag";
  if (/[\ufe00-\ufe0f\u{e0100}-\u{e01ef}]/u.test(c)) return "variation selector";
  if (/\p{Cf}/u.test(c)) return "format character";
  return "draws nothing";
}

function markOf(c: string): Mark {
  const cp = c.codePointAt(0)!;
  const label = codePointLabel(cp);
  const name = NAMES[cp] ?? classOf(c);
  return { mark: `⟨${label}⟩`, title: `${label} ${name}`, kind: "char" };
}

const count = (n: number) => n.toLocaleString("en-US");

// Whether the character at chars[i] is hidden from a reader. Emoji keep their joiners and
// presentation selectors, which join or style the visible pictures beside them; a digit keeps its
// selector only as part of a whole keycap (1, U+FE0F, U+20E3).
function hidden(chars: readonly string[], i: number, opts: VisibleOptions): boolean {
  const c = chars[i];
  if (c === "\t") return opts.typed === true;
  if (c === "\n") return !opts.multiline;
  if (c === " ") return false;
  if (c.length === 1 && c.charCodeAt(0) < 0x7f && c.charCodeAt(0) >= 0x20) return false;
  if (!HIDDEN.test(c)) return false;
  const cp = c.codePointAt(0)!;
  const prev = i > 0 ? chars[i - 1] : "";
  const next = i + 1 < chars.length ? chars[i + 1] : "";
  if (cp === 0x200d) {
    const after = prev === "\ufe0f" && i > 1 ? chars[i - 2] : prev;
    return !(PICTOGRAPH.test(after) && PICTOGRAPH.test(next));
  }
  if (cp === 0xfe0f || cp === 0xfe0e) {
    if (KEYCAP_BASE.test(prev)) return next !== KEYCAP;
    return !PICTOGRAPH.test(prev);
  }
  return true;
}

// ---- Scripts ------------------------------------------------------------------------------------

let scriptTests: [string, RegExp][] | null = null;
function scripts(): [string, RegExp][] {
  if (scriptTests === null) {
    scriptTests = [];
    for (const code of SCRIPT_CODES) {
      try {
        scriptTests.push([code, new RegExp(`\\p{Script_Extensions=${code}}`, "u")]);
      } catch {
        // A script newer than the engine's Unicode data has no characters here.
      }
    }
  }
  return scriptTests;
}

// Common and Inherited characters (digits, punctuation, most combining marks) belong to any word.
const SHARED = /[\p{scx=Zyyy}\p{scx=Zinh}]/u;
const scriptCache = new Map<number, readonly string[] | null>();

// The character's scripts, with the writing systems that join several of them (Japanese: Han with
// kana; Korean: Han with Hangul; Han with Bopomofo), so that ordinary Japanese or Korean text is
// one script. Null for a character that belongs to every word.
export function scriptSet(c: string): readonly string[] | null {
  const cp = c.codePointAt(0)!;
  const known = scriptCache.get(cp);
  if (known !== undefined) return known;
  let set: string[] | null = null;
  if (!SHARED.test(c)) {
    set = scripts()
      .filter(([, re]) => re.test(c))
      .map(([code]) => code);
    if (set.includes("Hani")) set.push("Hanb", "Jpan", "Kore");
    if (set.includes("Hira") || set.includes("Kana")) set.push("Jpan");
    if (set.includes("Hang")) set.push("Kore");
    if (set.includes("Bopo")) set.push("Hanb");
    if (set.length === 0) set = null;
  }
  scriptCache.set(cp, set);
  return set;
}

let displayNames: Intl.DisplayNames | null | undefined;
export function scriptName(code: string): string {
  if (displayNames === undefined) {
    try {
      displayNames = new Intl.DisplayNames(["en"], { type: "script" });
    } catch {
      displayNames = null;
    }
  }
  try {
    return displayNames?.of(code) ?? code;
  } catch {
    return code;
  }
}

// What a lookalike form passes for: fullwidth ASCII, and letters and digits whose compatibility
// form is a plain ASCII letter or digit (mathematical bold, long s, a Roman numeral one).
const FULLWIDTH = /[\uff01-\uff5e\uffe0-\uffe6]/u;
const FULLWIDTH_ALNUM = /[\uff10-\uff19\uff21-\uff3a\uff41-\uff5a]/u;
const LETTERLIKE = /[\p{L}\p{Nd}\p{Nl}]/u;
const lookalikeCache = new Map<number, string | null>();

function lookalikeOf(c: string, code: boolean): string | null {
  if (FULLWIDTH.test(c) && (code || FULLWIDTH_ALNUM.test(c))) return "fullwidth";
  const cp = c.codePointAt(0)!;
  if (cp < 0x80) return null;
  let known = lookalikeCache.get(cp);
  if (known === undefined) {
    const n = LETTERLIKE.test(c) ? c.normalize("NFKC") : c;
    known = n !== c && /^[A-Za-z0-9]$/.test(n) ? "lookalike" : null;
    lookalikeCache.set(cp, known);
  }
  return known;
}

// Characters that end a word: white space, blanks, punctuation and symbols. Full stops, hyphens
// and underscores stay inside, so a host name, a file name or a flag is one word.
const WORD_END = new RegExp(`(?![._\\-])(?:[\\p{P}\\p{S}]|${HIDDEN.source})`, "u");
const LATIN_WORD = /^[\p{scx=Latn}\p{scx=Zyyy}\p{scx=Zinh}]*$/u;

interface Lookalike {
  label: string; // "Cyrillic", "fullwidth", ...
  title: string; // what it is, for the tooltip
  kind: MarkKind;
}

// A word of one script with the characters every script shares, by the script's code.
const oneScript = new Map<string, RegExp | null>();
function ofOneScript(code: string): RegExp | null {
  let re = oneScript.get(code);
  if (re === undefined) {
    // The writing systems of several scripts stand for their scripts together.
    const members = { Jpan: ["Hani", "Hira", "Kana"], Kore: ["Hani", "Hang"], Hanb: ["Hani", "Bopo"] }[code] ?? [code];
    try {
      re = new RegExp(`^[${members.map((m) => `\\p{scx=${m}}`).join("")}\\p{scx=Zyyy}\\p{scx=Zinh}]*$`, "u");
    } catch {
      re = null;
    }
    oneScript.set(code, re);
  }
  return re;
}

// Whether a word may need a mark: it holds a compatibility form, or letters of more than one
// script. Most words of a text answer this with a regular expression or two.
function wordSuspect(word: string, code: boolean): boolean {
  if (/^[\x00-\x7f]*$/.test(word)) return false;
  if (word.normalize("NFKC") !== word || (code && FULLWIDTH.test(word))) return true;
  if (LATIN_WORD.test(word)) return false;
  const first = Array.from(word).find((c) => scriptSet(c) !== null);
  if (first === undefined) return false;
  for (const sc of scriptSet(first)!) if (ofOneScript(sc)?.test(word)) return false;
  return true;
}

// The words of a text, and the characters between them, as the page tells them apart.
const WORD_CHARS = new RegExp(
  `(?:[._\\-]|[^\\p{P}\\p{S}\\p{Cc}\\p{Cf}\\p{Zs}\\p{Zl}\\p{Zp}\\p{White_Space}\\p{Default_Ignorable_Code_Point}\\p{Cs}\\p{Co}\\p{Cn}${BLANK_GLYPHS}])+`,
  "gu",
);

// Whether any word of a line may need a mark, or (in code) any fullwidth punctuation between them.
function lineSuspect(line: string, code: boolean): boolean {
  if (code && FULLWIDTH.test(line)) return true;
  for (const m of line.matchAll(WORD_CHARS)) if (wordSuspect(m[0], code)) return true;
  return false;
}

// For each character of a line: how it is marked as a letter of another script within its word,
// or as a lookalike form; null when the line has none.
function lookalikes(chars: readonly string[], code: boolean): (Lookalike | null)[] | null {
  let out: (Lookalike | null)[] | null = null;
  const put = (i: number, l: Lookalike) => {
    if (out === null) out = new Array<Lookalike | null>(chars.length).fill(null);
    out[i] = l;
  };
  for (let i = 0; i < chars.length; ) {
    if (WORD_END.test(chars[i])) {
      // Fullwidth punctuation passes for the separator it imitates.
      if (lookalikeOf(chars[i], code) !== null) {
        const plain = chars[i].normalize("NFKC");
        put(i, { label: "fullwidth", title: `fullwidth ${plain}, not ${plain}`, kind: "lookalike" });
      }
      i++;
      continue;
    }
    let j = i;
    while (j < chars.length && !WORD_END.test(chars[j])) j++;
    const word = chars.slice(i, j);
    for (let k = 0; k < word.length; k++) {
      const l = lookalikeOf(word[k], code);
      if (l !== null) {
        const plain = word[k].normalize("NFKC");
        const title = l === "fullwidth" ? `fullwidth ${plain}, not ${plain}` : `a form of ${plain}, not ${plain}`;
        put(i + k, { label: l === "fullwidth" ? "fullwidth" : "lookalike", title, kind: "lookalike" });
      }
    }
    if (!LATIN_WORD.test(word.join(""))) mixedScripts(word, i, put);
    i = j;
  }
  return out;
}

// Unicode's mixed-script test: a word whose letters have no script in common. Its letters outside
// the word's main script (the one most of its letters have; Latin on a tie) are marked.
function mixedScripts(word: readonly string[], at: number, put: (i: number, l: Lookalike) => void) {
  const sets = word.map(scriptSet);
  let common: string[] | null = null;
  const tally = new Map<string, number>();
  // The main script is the letters' own: combining marks follow their letters.
  const lettered = word.some((c, k) => sets[k] !== null && !COMBINING.test(c));
  for (let k = 0; k < word.length; k++) {
    const s = sets[k];
    if (s === null) continue;
    common = common === null ? [...s] : common.filter((x) => s.includes(x));
    if (lettered && COMBINING.test(word[k])) continue;
    for (const x of s) tally.set(x, (tally.get(x) ?? 0) + 1);
  }
  if (common === null || common.length > 0) return;
  let main = "";
  let most = 0;
  for (const [x, n] of tally) {
    if (n > most || (n === most && x === "Latn")) {
      main = x;
      most = n;
    }
  }
  sets.forEach((s, k) => {
    if (s === null || s.includes(main)) return;
    const name = scriptName(s[0]);
    put(at + k, { label: name, title: `${name} in a ${scriptName(main)} word`, kind: "script" });
  });
}

// ---- Lines --------------------------------------------------------------------------------------

const PLAIN = /^[\x20-\x7e\t]*$/;
// Anything that could need a mark, tested once over a whole text before it is looked at closer.
const ANY_MARK = new RegExp(`(?![\\n\\t ])(?:${HIDDEN.source}|[^\\x00-\\x7f])`, "u");
const LONG_RUN = new RegExp(`[ \\t]{${SPACE_RUN_MAX + 1}}`);
// A line that holds one of these is gone through character by character.
const NEEDS_CHARS = new RegExp(`(?![ \\t])(?:${HIDDEN.source})|[\\p{Mn}\\p{Me}]{${COMBINING_MAX + 1}}`, "u");

function spaceRunMark(run: readonly string[]): Mark {
  const n = count(run.length);
  const what = run.every((x) => x === " ")
    ? "spaces"
    : run.every((x) => x === "\t")
      ? "tabs"
      : "blanks and tabs";
  return { mark: `⟨${n} ${what}⟩`, title: `${n} ${what} in a row`, kind: "blanks" };
}

function combiningMark(run: readonly string[]): Mark {
  const tally = new Map<string, number>();
  for (const c of run) tally.set(c, (tally.get(c) ?? 0) + 1);
  const parts = [...tally].map(([c, n]) => `${codePointLabel(c.codePointAt(0)!)} × ${count(n)}`);
  return {
    mark: `⟨${count(run.length)} combining marks⟩`,
    title: `${count(run.length)} combining marks on one character: ${parts.join(", ")}`,
    kind: "combining",
  };
}

function combiningRun(chars: readonly string[], at: number): number {
  let j = at;
  while (j < chars.length && COMBINING.test(chars[j])) j++;
  return j - at;
}

// One line (no line feed in it) as pieces.
function linePieces(line: string, opts: VisibleOptions, out: Piece[]) {
  const runs = opts.runs !== false;
  if (PLAIN.test(line) && !(runs && LONG_RUN.test(line)) && !(opts.typed && line.includes("\t"))) {
    if (line !== "") out.push(line);
    return;
  }
  const code = opts.code === true;
  const suspect = lineSuspect(line, code);
  if (!suspect && !NEEDS_CHARS.test(line) && !(runs && LONG_RUN.test(line)) && !opts.typed) {
    if (line !== "") out.push(line);
    return;
  }
  const chars = Array.from(line);
  const looks = suspect ? lookalikes(chars, code) : null;
  let plain = "";
  const flush = () => {
    if (plain !== "") out.push(plain);
    plain = "";
  };
  for (let i = 0; i < chars.length; ) {
    const c = chars[i];
    if (runs && !opts.typed && (c === " " || c === "\t")) {
      let j = i;
      while (j < chars.length && (chars[j] === " " || chars[j] === "\t")) j++;
      if (j - i > SPACE_RUN_MAX) {
        flush();
        out.push(spaceRunMark(chars.slice(i, j)));
      } else {
        plain += chars.slice(i, j).join("");
      }
      i = j;
      continue;
    }
    if (COMBINING.test(c)) {
      const j = i + combiningRun(chars, i);
      if (j - i > COMBINING_MAX) {
        flush();
        out.push(combiningMark(chars.slice(i, j)));
        i = j;
        continue;
      }
    }
    if (opts.typed && (c === "\t" || c === "\r")) {
      flush();
      out.push(
        c === "\t"
          ? { mark: "⇥ Tab", title: "U+0009 CHARACTER TABULATION: presses Tab", kind: "key" }
          : { mark: "⟨U+000D not typed⟩", title: "U+000D CARRIAGE RETURN: not typed; only a line feed presses Enter", kind: "char" },
      );
      i++;
      continue;
    }
    if (hidden(chars, i, opts)) {
      flush();
      let j = i + 1;
      while (j < chars.length && chars[j] === c) j++;
      const m = markOf(c);
      if (j - i > SAME_MARKS_MAX) {
        const n = count(j - i);
        out.push({ mark: m.mark.replace("⟩", ` × ${n}⟩`), title: `${m.title}, ${n} in a row`, kind: "char" });
      } else {
        for (let k = i; k < j; k++) out.push(m);
      }
      i = j;
      continue;
    }
    const look = looks?.[i] ?? null;
    if (look !== null) {
      // The letters of one kind in a row, with the combining marks they carry, in one mark.
      flush();
      let j = i + 1;
      while (j < chars.length) {
        const l = looks![j];
        if (l !== null ? l.label !== look.label : !(COMBINING.test(chars[j]) && !hidden(chars, j, opts))) break;
        if (l === null && combiningRun(chars, j) > COMBINING_MAX) break;
        j++;
      }
      const letters = chars.slice(i, j).join("");
      const points = chars
        .slice(i, j)
        .map((x) => codePointLabel(x.codePointAt(0)!))
        .join(" ");
      out.push({ mark: `⟨${look.label}: ${letters}⟩`, title: `${points}: ${look.title}`, kind: look.kind });
      i = j;
      continue;
    }
    plain += c;
    i++;
  }
  flush();
}

// A line that shows nothing: blanks, tabs and characters that draw blank or nothing.
export function blankLooking(line: string, opts: VisibleOptions = {}): boolean {
  if (/^[ \t]*$/.test(line)) return true;
  const chars = Array.from(line);
  return chars.every((c, i) => c === " " || c === "\t" || hidden(chars, i, opts));
}

function blankLinesMark(lines: readonly string[]): Mark {
  const n = count(lines.length);
  const held = new Set<string>();
  for (const l of lines) for (const c of l) if (c !== " " && c !== "\t") held.add(c);
  if (held.size === 0) return { mark: `⟨${n} blank lines⟩`, title: `${n} blank lines in a row`, kind: "lines" };
  const points = [...held].slice(0, 3).map((c) => codePointLabel(c.codePointAt(0)!));
  const more = held.size > 3 ? ", …" : "";
  return {
    mark: `⟨${n} blank lines of ${points.join(" ")}${more}⟩`,
    title: `${n} lines in a row that show nothing but ${[...held].map((c) => markOf(c).title).join(", ")}`,
    kind: "lines",
  };
}

// The text as plain runs and marks, in order. With `multiline`, line feeds stay in the plain runs
// and more than BLANK_LINES_MAX blank-looking lines in a row become one marked line with their
// count. With `typed`, every line feed is an Enter press marked at the end of its line.
export function visiblePieces(text: string, opts: VisibleOptions = {}): Piece[] {
  if (opts.runs === false && !ANY_MARK.test(text)) {
    return text === "" ? [] : [text];
  }
  const out: Piece[] = [];
  if (!opts.multiline && !opts.typed) {
    linePieces(text, opts, out);
    return merge(out);
  }
  const lines = text.split("\n");
  // A final line feed ends the last line; it starts no blank line of its own.
  const final = text.endsWith("\n");
  if (final) lines.pop();
  const enter = (n: number): Mark => ({
    mark: n === 1 ? "⏎ Enter" : `⏎ Enter × ${count(n)}`,
    title: n === 1 ? "U+000A LINE FEED: presses Enter" : `${count(n)} line feeds: each presses Enter`,
    kind: "key",
  });
  for (let i = 0; i < lines.length; ) {
    if (i > 0) {
      if (opts.typed) out.push(enter(1));
      out.push("\n");
    }
    let j = i;
    while (opts.runs !== false && j < lines.length && blankLooking(lines[j], opts)) j++;
    if (j - i > BLANK_LINES_MAX) {
      out.push(blankLinesMark(lines.slice(i, j)));
      // The line feeds between those lines; the one after the last is marked with the next line.
      if (opts.typed) out.push(enter(j - i - 1));
      i = j;
    } else {
      linePieces(lines[i], opts, out);
      i++;
    }
  }
  if (final) {
    if (opts.typed) out.push(enter(1));
    out.push("\n");
  }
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

// How many places of a text are shown marked, by what they mark.
export function markCounts(text: string, opts: VisibleOptions = {}): Map<MarkKind, number> {
  const counts = new Map<MarkKind, number>();
  for (const p of visiblePieces(text, opts)) {
    if (typeof p !== "string") counts.set(p.kind, (counts.get(p.kind) ?? 0) + 1);
  }
  return counts;
}

export function hiddenCount(text: string, opts: VisibleOptions = {}): number {
  let n = 0;
  for (const v of markCounts(text, opts).values()) n += v;
  return n;
}

const KIND_WORDS: Readonly<Record<MarkKind, [string, string]>> = {
  script: ["letter of another script inside a word", "letters of another script inside a word"],
  lookalike: ["fullwidth or lookalike form", "fullwidth or lookalike forms"],
  char: ["invisible, blank or control character", "invisible, blank or control characters"],
  combining: ["long run of combining marks", "long runs of combining marks"],
  blanks: ["run of blanks", "runs of blanks"],
  lines: ["run of blank lines", "runs of blank lines"],
  key: ["key press", "key presses"],
};

// The note the dialog puts above a box: how many places are marked, and what they are.
export function marksNote(counts: ReadonlyMap<MarkKind, number>, kinds?: readonly MarkKind[]): string | null {
  const order: MarkKind[] = ["script", "lookalike", "char", "combining", "blanks", "lines", "key"];
  const parts: string[] = [];
  let total = 0;
  for (const k of order) {
    if (kinds && !kinds.includes(k)) continue;
    const n = counts.get(k) ?? 0;
    if (n === 0) continue;
    total += n;
    parts.push(`${count(n)} ${KIND_WORDS[k][n === 1 ? 0 : 1]}`);
  }
  if (total === 0) return null;
  return `${count(total)} ${total === 1 ? "place" : "places"} shown marked ⟨…⟩: ${parts.join(", ")}`;
}

function MarkSpan({ piece }: { piece: Mark }) {
  return (
    <span className={piece.kind === "key" ? "cp key" : "cp"} title={piece.title}>
      {piece.mark}
    </span>
  );
}

// The text drawn with its marks. It is isolated from the text around it, so nothing in it can
// change how the page's own words beside it are ordered; code reads left to right whatever
// letters it holds.
export const Visible = memo(function Visible({
  text,
  multiline,
  code,
  runs,
  typed,
}: { text: string } & VisibleOptions): ReactNode {
  const pieces = visiblePieces(text, { multiline, code, runs, typed });
  return (
    <span className="vis" dir={code ? "ltr" : "auto"}>
      {pieces.map((p, i) => (typeof p === "string" ? p : <MarkSpan key={i} piece={p} />))}
    </span>
  );
});

// The marks alone, with no wrapper of their own, for text laid out inside the page's own blocks
// (Markdown): a text without hidden characters comes out as the same text node.
export function Marked({ text, multiline, code, runs }: { text: string } & VisibleOptions): ReactNode {
  const pieces = visiblePieces(text, { multiline, code, runs });
  if (pieces.length === 1 && typeof pieces[0] === "string") return pieces[0];
  return pieces.map((p, i) => (typeof p === "string" ? p : <MarkSpan key={i} piece={p} />));
}

// A text's lines as the file tools and their diffs split them: each ends after a line feed, a
// carriage return and line feed, or a lone carriage return, and keeps its ending.
export function fileLines(text: string): string[] {
  return text.match(/[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$/g) ?? [];
}

// How much a text holds, as the dialog states it before showing it. `file`: lines end as a
// file's do (at a lone carriage return too), not only at line feeds.
export function extentText(text: string, file = false): string {
  const lines = file
    ? fileLines(text).length
    : text === ""
      ? 0
      : text.split("\n").length - (text.endsWith("\n") ? 1 : 0);
  const bytes = new TextEncoder().encode(text).length;
  return `${count(lines)} ${lines === 1 ? "line" : "lines"}, ${sizeText(bytes)}`;
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${count(bytes)} ${bytes === 1 ? "byte" : "bytes"}`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB (${count(bytes)} bytes)`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB (${count(bytes)} bytes)`;
}
