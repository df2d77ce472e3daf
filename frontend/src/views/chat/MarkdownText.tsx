// Model text as Markdown. Model output is never trusted: raw HTML in it is dropped, the rendered
// tree goes through the sanitiser, links never navigate (a click offers to copy the address) and
// images are never fetched (they stand as text).
import { Fragment, memo, useRef, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import rehypeSanitize from "rehype-sanitize";
import { extendSplit, type BlockSplit } from "./markdownBlocks";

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

// Memoised on the text: an unchanged text is not parsed again.
const MarkdownBody = memo(function MarkdownBody({ text }: { text: string }) {
  return (
    <Markdown skipHtml rehypePlugins={rehypePlugins} components={components}>
      {text}
    </Markdown>
  );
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

// Text that grows while it streams, rendered as its Markdown blocks: a block keeps its place and
// its text once finished, so a delta parses only the last block instead of everything received so
// far. The blocks render as the whole text does; the blank lines between blocks become the same
// line breaks that the whole text's rendering puts between them.
export function StreamingMarkdownText({ text }: { text: string }) {
  const last = useRef<{ text: string; split: BlockSplit } | null>(null);
  const split = extendSplit(last.current, text);
  // The split is a function of the text alone, so keeping it across renders changes no output.
  last.current = split && { text, split };
  if (split === null) return <MarkdownText text={text} />;
  const blocks = [...split.done, text.slice(split.restStart)];
  return (
    <div className="md">
      {blocks.map((block, i) => (
        <Fragment key={i}>
          {i > 0 && "\n"}
          <MarkdownBody text={block} />
        </Fragment>
      ))}
    </div>
  );
}
