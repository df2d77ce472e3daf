// Text that grows by appending, kept in the pieces it came in. A string grown by appending is
// copied whole by the engine the first time it is read after each append, so a long streamed text
// read on every draw costs the page its whole length each time. Here appending copies nothing and
// reading a range joins only the pieces it covers.
//
// Successive texts share one append-only list of pieces: each is the one before with pieces
// added, and none ever changes. A text may also stand for the part of a text from an offset on.

interface Store {
  pieces: string[];
  // Where each piece ends in the whole text.
  ends: number[];
}

export class TextPieces {
  private joined: string | null = null;

  private constructor(
    private readonly store: Store,
    // The pieces of the store that belong to this text.
    private readonly count: number,
    // Where this text starts and ends in the store's text.
    private readonly base: number,
    private readonly end: number,
  ) {}

  static readonly empty = new TextPieces({ pieces: [], ends: [] }, 0, 0, 0);

  static of(text: string): TextPieces {
    return TextPieces.empty.append(text);
  }

  get length(): number {
    return this.end - this.base;
  }

  // This text with `text` after it.
  append(text: string): TextPieces {
    if (text === "") return this;
    let store = this.store;
    if (this.count === 0 || store.pieces.length !== this.count) {
      // A new text, or an older one growing apart from those that followed it: pieces of its own.
      store = { pieces: store.pieces.slice(0, this.count), ends: store.ends.slice(0, this.count) };
    }
    store.pieces.push(text);
    store.ends.push(this.end + text.length);
    return new TextPieces(store, this.count + 1, this.base, this.end + text.length);
  }

  // The text from `start` on, sharing these pieces.
  from(start: number): TextPieces {
    if (start <= 0) return this;
    return new TextPieces(this.store, this.count, Math.min(this.base + start, this.end), this.end);
  }

  // The characters [from, to) of this text, as a string slice takes them.
  slice(from = 0, to = this.length): string {
    const len = this.length;
    if (from < 0) from = Math.max(0, len + from);
    if (to < 0) to = Math.max(0, len + to);
    from = Math.min(from, len) + this.base;
    to = Math.min(to, len) + this.base;
    if (from >= to) return "";
    const { pieces, ends } = this.store;
    const parts: string[] = [];
    for (let i = this.pieceAt(from); i < this.count && from < to; i++) {
      const start = ends[i] - pieces[i].length;
      const take = pieces[i].slice(from - start, Math.min(to, ends[i]) - start);
      parts.push(take);
      from += take.length;
    }
    return parts.length === 1 ? parts[0] : parts.join("");
  }

  // The text from `from` on as the pieces it lies in, each with where it starts: read so, no part
  // of it is joined.
  piecesFrom(from: number): { text: string; start: number }[] {
    const out: { text: string; start: number }[] = [];
    from = Math.max(0, Math.min(from, this.length)) + this.base;
    const { pieces, ends } = this.store;
    for (let i = this.pieceAt(from); i < this.count; i++) {
      const start = ends[i] - pieces[i].length;
      if (ends[i] <= from) continue;
      const skip = Math.max(0, from - start, this.base - start);
      out.push({ text: skip > 0 ? pieces[i].slice(skip) : pieces[i], start: start + skip - this.base });
    }
    return out;
  }

  // The first piece that ends after `at` (in the store's text).
  private pieceAt(at: number): number {
    const ends = this.store.ends;
    let lo = 0;
    let hi = this.count - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (ends[mid] > at) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  // Whether this text is `earlier` with nothing or something appended, telling it from the
  // pieces they share without reading them.
  grewFrom(earlier: TextPieces): boolean {
    return earlier.store === this.store && earlier.base === this.base && earlier.count <= this.count;
  }

  // Whether `text` starts with this text, read piece by piece (no copy of either is made).
  isPrefixOf(text: string): boolean {
    if (text.length < this.length) return false;
    const { pieces, ends } = this.store;
    for (let i = 0; i < this.count; i++) {
      const start = ends[i] - pieces[i].length;
      if (ends[i] <= this.base) continue;
      const skip = Math.max(0, this.base - start);
      const piece = skip > 0 ? pieces[i].slice(skip) : pieces[i];
      if (!text.startsWith(piece, start + skip - this.base)) return false;
    }
    return true;
  }

  // The whole text as one string: for what needs it whole (a text shown when drawing failed).
  toString(): string {
    if (this.joined === null) this.joined = this.slice();
    return this.joined;
  }

  toJSON(): string {
    return this.toString();
  }
}

// A text to read: a string, or one kept in pieces.
export type GrowingText = string | TextPieces;

// The text from `from` on, in the pieces it is kept in (a string is one piece).
export function piecesFrom(text: GrowingText, from: number): { text: string; start: number }[] {
  if (typeof text !== "string") return text.piecesFrom(from);
  return from >= text.length ? [] : [{ text: from > 0 ? text.slice(from) : text, start: from }];
}

// Whether `text` is `earlier` with nothing or something appended. Between texts in pieces this
// costs nothing; against a string it reads the earlier text once.
export function grewFrom(earlier: GrowingText, text: GrowingText): boolean {
  if (earlier.length === 0) return true;
  if (typeof earlier === "string") {
    if (typeof text === "string") return text === earlier || text.startsWith(earlier);
    return text.length >= earlier.length && text.slice(0, earlier.length) === earlier;
  }
  if (typeof text === "string") return earlier.isPrefixOf(text);
  return text.grewFrom(earlier);
}
