// Model text as Markdown. Model output is never trusted: raw HTML in it is dropped, the rendered
// tree goes through the sanitiser, links never navigate (a click offers to copy the address) and
// images are never fetched (they stand as text).
import { createContext, memo, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import rehypeSanitize from "rehype-sanitize";
import { onNextFrame } from "../../lib/frame";
import { BlockSplitter, type FenceShape } from "./markdownBlocks";

function copyLink(href: string) {
  if (!href) return;
  if (!window.confirm(`Copy this link to the clipboard?\n\n${href}`)) return;
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard) void clipboard.writeText(href).catch(() => {});
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const address = href ?? "";
  return (
    <span className="md-link" title={address} onClick={() => copyLink(address)}>
      {children}
    </span>
  );
}

function Image({ alt }: { alt?: string | null }) {
  return (
    <span className="md-img">[image: {alt ?? "remote image not loaded"}]</span>
  );
}

const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ alt }) => <Image alt={alt} />,
};

const rehypePlugins = [rehypeSanitize];

// ---- What parsing costs -------------------------------------------------------------------

// Parsing is the dearest work the page does: in a slow engine a few kilobytes of Markdown take
// tens of milliseconds. Its cost per character is measured on every text parsed, so that a render
// can parse new blocks within a budget and leave the rest to the next frames.
const PARSE_BUDGET_MS = 5;
// The growing end is left raw only when it would take several budgets: a long paragraph that
// changed between raw and parsed with every delta would flicker.
const TAIL_BUDGET_FACTOR = 3;
// A first guess, 10 us a character, soon replaced by what is measured; older parses count less.
const parseCost = { chars: 2000, ms: 20 };

function noteParse(chars: number, ms: number) {
  parseCost.chars = parseCost.chars * 0.9 + chars;
  parseCost.ms = parseCost.ms * 0.9 + ms;
}

// How many characters one render may parse.
function parseBudgetChars(): number {
  return (PARSE_BUDGET_MS * parseCost.chars) / Math.max(parseCost.ms, 1e-3);
}

// Memoised on the text: an unchanged text is not parsed again. The renderer is a plain function
// of its props, called here so that its time can be measured.
const MarkdownBody = memo(function MarkdownBody({ text }: { text: string }) {
  const start = performance.now();
  const tree = Markdown({ skipHtml: true, rehypePlugins, components, children: text });
  noteParse(text.length, performance.now() - start);
  return tree;
});

// A block not parsed yet, shown as the text it is until a later frame parses it.
const RawBlock = memo(function RawBlock({ text }: { text: string }) {
  return <p className="md-raw">{text}</p>;
});

// Memoised: every streamed delta re-renders the chat, and parsing each older message again would
// make a long conversation slower with every token.
export const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  return (
    <div className="md">
      <MarkdownBody text={text} />
    </div>
  );
});

// ---- Text drawn by its blocks ------------------------------------------------------------

// The code of a fenced block reaches the header's code element through this.
const FenceCodeContext = createContext<ReactNode>(null);

// The code element is a block here, and each finished piece a block of its own lines, so the
// engine lays out again only the newest lines, not every line of a long block. The pieces end in
// a line feed, so the lines fall as they would in one text.
const PIECE_STYLE = { display: "block" } as const;

function FenceCodeElement({ className }: { className?: string }) {
  return (
    <code className={className} style={PIECE_STYLE}>
      {useContext(FenceCodeContext)}
    </code>
  );
}

const fenceComponents: Components = { ...components, code: FenceCodeElement };

// The opening line alone, parsed as the whole block would be: it gives the block's elements and
// its language class, and the code is put in without being parsed.
const FenceHeader = memo(function FenceHeader({ header }: { header: string }) {
  return (
    <Markdown skipHtml rehypePlugins={rehypePlugins} components={fenceComponents}>
      {header}
    </Markdown>
  );
});

const CodePiece = memo(function CodePiece({ text }: { text: string }) {
  return <span style={PIECE_STYLE}>{text}</span>;
});

// Code is kept in pieces of whole lines of about this many characters; a finished piece is never
// drawn again, so a growing block costs per update only its newest lines.
const CODE_PIECE_CHARS = 4096;

// A plain fenced code block, drawn from its lines: as it grows, only the newest lines change.
function FenceBlock({ text, fence, generation }: { text: string; fence: FenceShape; generation: number }) {
  const header = text.slice(0, fence.codeStart);
  const state = useRef<{ header: string; generation: number; pieces: string[]; consumed: number } | null>(
    null,
  );
  let s = state.current;
  const codeEnd = Math.max(fence.codeStart, fence.codeEnd);
  if (s === null || s.header !== header || s.generation !== generation || s.consumed > codeEnd) {
    s = { header, generation, pieces: [], consumed: fence.codeStart };
    state.current = s;
  }
  // Lines finished since the last piece was cut make a new piece once there are enough of them.
  const lastLine = text.lastIndexOf("\n", codeEnd - 1);
  if (lastLine + 1 - s.consumed >= CODE_PIECE_CHARS) {
    s.pieces = [...s.pieces, text.slice(s.consumed, lastLine + 1)];
    s.consumed = lastLine + 1;
  }
  const tail = text.slice(s.consumed, codeEnd);
  let end = "";
  if (tail !== "" && !tail.endsWith("\n")) end = "\n";
  const onlyLineFeed = s.pieces.length === 0 && tail === "\n";
  const code = onlyLineFeed ? null : (
    <>
      {s.pieces.map((p, i) => (
        <CodePiece key={i} text={p} />
      ))}
      {tail + end}
    </>
  );
  return (
    <FenceCodeContext.Provider value={code}>
      <FenceHeader header={header} />
    </FenceCodeContext.Provider>
  );
}

interface BlockView {
  text: string;
  fence: FenceShape | null;
  // Not parsed in this render: shown as plain text.
  raw: boolean;
}

// What parsing a block costs in characters: a plain fenced block parses only its opening line.
function parseChars(text: string, fence: FenceShape | null): number {
  return fence ? fence.codeStart : text.length;
}

const Block = memo(
  function Block({ view, first, generation }: { view: BlockView; first: boolean; generation: number }) {
    return (
      <>
        {!first && "\n"}
        {view.raw ? (
          <RawBlock text={view.text} />
        ) : view.fence ? (
          <FenceBlock text={view.text} fence={view.fence} generation={generation} />
        ) : (
          <MarkdownBody text={view.text} />
        )}
      </>
    );
  },
  (a, b) =>
    a.first === b.first &&
    a.generation === b.generation &&
    a.view.text === b.view.text &&
    a.view.raw === b.view.raw &&
    a.view.fence?.codeStart === b.view.fence?.codeStart &&
    a.view.fence?.codeEnd === b.view.fence?.codeEnd,
);

// Blocks go in groups of this many; a group of finished blocks keeps its props, so an update
// looks at the groups, not at every block.
const GROUP = 32;

const BlockGroup = memo(function BlockGroup({
  views,
  start,
  generation,
}: {
  views: readonly BlockView[];
  start: number;
  generation: number;
}) {
  // A box of its own per group (without border or padding, so margins fall as without it): the
  // engine then lays out again only the group that changed, not every block of a long answer.
  return (
    <div>
      {views.map((v, i) => (
        <Block key={i} view={v} first={start + i === 0} generation={generation} />
      ))}
    </div>
  );
});

// Markdown text drawn block by block, as the whole text renders. While it streams, `stream` names
// the stream it comes from: as long as the same name is given, each text is the one before with
// something appended, so only the text added is read and only the last block is drawn again. A
// text that changes otherwise (or the finished message that takes the streamed text's place) is
// compared once and split again where it differs.
//
// A render parses new blocks only within a time budget, the newest first, as that is where the
// reader is; the others show as plain text and are parsed in the frames that follow. A burst of
// text (a fast model, a long message opened) so never makes one long task of the page.
export function MarkdownBlocks({ text, stream }: { text: string; stream?: number }) {
  const ref = useRef<{
    splitter: BlockSplitter;
    stream: number | undefined;
    groups: BlockView[][];
    generation: number;
    // Which finished blocks have been parsed, and the first that has not.
    parsed: boolean[];
    firstRaw: number;
    text: string;
  } | null>(null);
  if (ref.current === null) {
    ref.current = {
      splitter: new BlockSplitter(),
      stream: undefined,
      groups: [],
      generation: -1,
      parsed: [],
      firstRaw: 0,
      text: "",
    };
  }
  const [, setCatchUp] = useState(0);
  const r = ref.current;
  const grows = stream !== undefined && stream === r.stream;
  r.stream = stream;
  // A render with no new text is one that catches up on blocks left raw.
  const settled = text === r.text;
  r.text = text;
  const split = r.splitter.update(text, grows);
  const generation = r.splitter.generation;
  if (generation !== r.generation) {
    r.groups = [];
    r.generation = generation;
    r.parsed = [];
    r.firstRaw = 0;
  }
  let behind = false;
  useEffect(() => {
    if (!behind) return;
    return onNextFrame(() => setCatchUp((n) => n + 1));
  });
  if (split === null) {
    return (
      <div className="md">
        <BlockGroup views={[{ text, fence: null, raw: false }]} start={0} generation={generation} />
      </div>
    );
  }
  const { done, doneFences } = split;
  let budget = parseBudgetChars();

  // The growing end first: it is what the reader looks at, and it is parsed again as it grows.
  // One far too long for the budget is parsed once the text stops changing.
  const tail: BlockView[] = [];
  if (split.pending !== null) tail.push({ text: split.pending, fence: null, raw: false });
  if (!split.restBlank || done.length === 0) {
    tail.push({ text: text.slice(split.restStart), fence: split.restFence, raw: false });
  }
  for (let i = tail.length - 1; i >= 0; i--) {
    const cost = parseChars(tail[i].text, tail[i].fence);
    if (cost > TAIL_BUDGET_FACTOR * budget && !settled) {
      tail[i].raw = true;
      behind = true;
    } else {
      budget -= cost;
    }
  }
  // Then the finished blocks not parsed yet, the newest first; at least one a render, so a long
  // backlog always moves.
  let promoted = 0;
  for (let i = done.length - 1; i >= r.firstRaw; i--) {
    if (r.parsed[i]) continue;
    const cost = parseChars(done[i], doneFences[i]);
    if (cost > budget && promoted > 0) break;
    budget -= cost;
    r.parsed[i] = true;
    promoted++;
  }
  while (r.firstRaw < done.length && r.parsed[r.firstRaw]) r.firstRaw++;
  if (r.firstRaw < done.length) behind = true;

  const view = (i: number): BlockView => ({ text: done[i], fence: doneFences[i], raw: !r.parsed[i] });
  // Groups whose blocks are all finished and parsed are built once and kept.
  while ((r.groups.length + 1) * GROUP <= Math.min(done.length, r.firstRaw)) {
    const start = r.groups.length * GROUP;
    const views: BlockView[] = [];
    for (let i = start; i < start + GROUP; i++) views.push(view(i));
    r.groups.push(views);
  }
  const open: BlockView[] = [];
  for (let i = r.groups.length * GROUP; i < done.length; i++) open.push(view(i));
  open.push(...tail);
  const groups: ReactNode[] = r.groups.map((views, g) => (
    <BlockGroup key={g} views={views} start={g * GROUP} generation={generation} />
  ));
  // The open blocks fill the last group and spill into the next ones.
  for (let i = 0; i < open.length; i += GROUP) {
    const g = r.groups.length + i / GROUP;
    groups.push(
      <BlockGroup key={g} views={open.slice(i, i + GROUP)} start={g * GROUP} generation={generation} />,
    );
  }
  return <div className="md">{groups}</div>;
}

// Text that grows while it streams, rendered as its Markdown blocks.
export function StreamingMarkdownText({ text, stream }: { text: string; stream?: number }) {
  return <MarkdownBlocks text={text} stream={stream} />;
}
