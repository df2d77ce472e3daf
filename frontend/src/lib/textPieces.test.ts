import { describe, expect, it } from "vitest";
import { grewFrom, TextPieces } from "./textPieces";

function piecesOf(parts: string[]): TextPieces {
  return parts.reduce((t, p) => t.append(p), TextPieces.empty);
}

describe("TextPieces", () => {
  it("reads every range as the joined string does, also ranges across and between pieces", () => {
    const parts = ["ab", "", "c", "def", "😀", "g\r", "\nh"];
    const joined = parts.join("");
    const pieces = piecesOf(parts);
    expect(pieces.length).toBe(joined.length);
    expect(String(pieces)).toBe(joined);
    for (let from = -2; from <= joined.length + 1; from++) {
      for (let to = -2; to <= joined.length + 1; to++) {
        expect(pieces.slice(from, to), `${from}..${to}`).toBe(joined.slice(from, to));
      }
    }
    for (let from = 0; from <= joined.length + 1; from++) {
      const read = pieces.piecesFrom(from);
      expect(read.map((p) => p.text).join(""), `from ${from}`).toBe(joined.slice(from));
      for (const p of read) expect(joined.slice(p.start, p.start + p.text.length), `from ${from}`).toBe(p.text);
    }
    expect(pieces.slice()).toBe(joined);
    expect(pieces.slice(3)).toBe(joined.slice(3));
  });

  it("reads a text from an offset as the rest of the joined string", () => {
    const parts = ["one ", "two ", "three"];
    const joined = parts.join("");
    const whole = piecesOf(parts);
    for (let start = 0; start <= joined.length + 1; start++) {
      const rest = whole.from(start);
      const expected = joined.slice(start);
      expect(rest.length, `from ${start}`).toBe(expected.length);
      expect(String(rest), `from ${start}`).toBe(expected);
      for (let from = 0; from <= expected.length; from++) {
        expect(rest.slice(from, from + 3), `from ${start}, ${from}`).toBe(expected.slice(from, from + 3));
      }
      expect(rest.piecesFrom(1).map((p) => p.text).join(""), `from ${start}`).toBe(expected.slice(1));
      expect(rest.isPrefixOf(expected + "more"), `from ${start}`).toBe(true);
      expect(rest.isPrefixOf("x" + expected), `from ${start}`).toBe(expected === "");
    }
  });

  it("never changes a text: an older one appended to grows apart from the texts after it", () => {
    const a = TextPieces.of("a");
    const ab = a.append("b");
    const ac = a.append("c");
    const abd = ab.append("d");
    expect([String(a), String(ab), String(ac), String(abd)]).toEqual(["a", "ab", "ac", "abd"]);
    expect(JSON.stringify({ a, ab })).toBe('{"a":"a","ab":"ab"}');
    expect(a.append("")).toBe(a);
    expect(TextPieces.empty.length).toBe(0);
    // Two texts begun apart share nothing.
    expect(String(TextPieces.of("x"))).toBe("x");
    expect(String(TextPieces.empty)).toBe("");
  });

  it("tells a text that grew from one that was replaced", () => {
    const a = TextPieces.of("ab");
    const ab = a.append("cd");
    const other = TextPieces.of("ab").append("cd");
    const cases: { name: string; earlier: string | TextPieces; text: string | TextPieces; grew: boolean }[] = [
      { name: "pieces appended", earlier: a, text: ab, grew: true },
      { name: "the same pieces", earlier: ab, text: ab, grew: true },
      { name: "pieces that shrank", earlier: ab, text: a, grew: false },
      { name: "a branch of an older text", earlier: ab, text: a.append("x"), grew: false },
      { name: "equal text in other pieces", earlier: a, text: other, grew: false },
      { name: "the empty text", earlier: TextPieces.empty, text: other, grew: true },
      { name: "the finished string", earlier: ab, text: "abcd", grew: true },
      { name: "a longer finished string", earlier: ab, text: "abcde", grew: true },
      { name: "a different finished string", earlier: ab, text: "abXd", grew: false },
      { name: "a shorter string", earlier: ab, text: "abc", grew: false },
      { name: "pieces after a string", earlier: "ab", text: ab, grew: true },
      { name: "pieces after another string", earlier: "ax", text: ab, grew: false },
      { name: "strings", earlier: "ab", text: "abc", grew: true },
      { name: "a rest after the rest it grew from", earlier: a.from(1), text: ab.from(1), grew: true },
      { name: "rests from different offsets", earlier: a.from(1), text: ab.from(2), grew: false },
    ];
    for (const c of cases) expect(grewFrom(c.earlier, c.text), c.name).toBe(c.grew);
  });
});
