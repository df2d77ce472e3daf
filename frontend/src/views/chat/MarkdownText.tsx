// Model text as Markdown. Model output is never trusted: raw HTML in it is dropped, the rendered
// tree goes through the sanitiser, links never navigate (a click offers to copy the address) and
// images are never fetched (they stand as text).
import { memo, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import rehypeSanitize from "rehype-sanitize";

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

// Memoised: every streamed delta re-renders the chat, and parsing each older message again would
// make a long conversation slower with every token.
export const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  return (
    <div className="md">
      <Markdown skipHtml rehypePlugins={rehypePlugins} components={components}>
        {text}
      </Markdown>
    </div>
  );
});
