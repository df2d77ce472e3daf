// The page's one Markdown pipeline, built once: Markdown to a sanitised HTML tree, and that tree to
// React elements, as the Markdown component would, but with the parser set up a single time (set up
// anew for every text, it costs more than a short block's parsing) and with one parse able to serve
// several blocks that lie side by side in the text.
import type { Element, Root, RootContent, Text } from "hast";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import type { ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import { defaultUrlTransform, type Components } from "react-markdown";
import rehypeSanitize from "rehype-sanitize";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";
import { visiblePieces } from "../../lib/visible";

// Raw HTML is kept through the conversion only so that it can be dropped as a whole afterwards.
const processor = unified()
  .use(remarkParse)
  .use(remarkRehype, { allowDangerousHtml: true })
  .use(rehypeSanitize)
  .freeze();

// Drops raw HTML and makes every address safe, as the Markdown component does with `skipHtml`.
function clean(parent: Root | Element) {
  const children = parent.children;
  for (let i = 0; i < children.length; i++) {
    const node = children[i];
    if (node.type === "raw") {
      children.splice(i--, 1);
      continue;
    }
    if (node.type === "text") {
      // Hidden characters show as marks (lib/visible), added after the sanitiser has run.
      const marked = markedText(node.value);
      if (marked !== null) {
        children.splice(i, 1, ...marked);
        i += marked.length - 1;
      }
      continue;
    }
    if (node.type !== "element") continue;
    for (const key in urlAttributes) {
      if (!Object.hasOwn(urlAttributes, key) || !Object.hasOwn(node.properties, key)) continue;
      const tags = urlAttributes[key];
      if (tags === null || tags.includes(node.tagName)) {
        node.properties[key] = defaultUrlTransform(String(node.properties[key] || ""));
      }
    }
    clean(node);
  }
}

function markedText(value: string): (Element | Text)[] | null {
  const pieces = visiblePieces(value, { multiline: true, runs: false });
  if (pieces.length === 1 && typeof pieces[0] === "string") return null;
  return pieces.map((p) =>
    typeof p === "string"
      ? { type: "text", value: p }
      : {
          type: "element",
          tagName: "span",
          properties: { className: ["cp"], title: p.title },
          children: [{ type: "text", value: p.mark }],
        },
  );
}

// The parser's own failures (a stack overflow deep in a tree that slipped past the bounds) give
// null: the caller shows the text as it is.
function parse(text: string): Root | null {
  try {
    return processor.runSync(processor.parse(text)) as Root;
  } catch {
    return null;
  }
}

// Parses `text`, ready to render; null when it cannot be parsed.
export function parseMarkdown(text: string): Root | null {
  const tree = parse(text);
  if (tree !== null) clean(tree);
  return tree;
}

// Parses a slice of a text that holds several blocks, each of which renders alone as it renders
// among the others, and returns each block's own tree (null when the slice cannot be parsed).
// `starts` are the blocks' offsets within `text`, in order, the first 0. `definitions` are the
// text's link reference definitions, each block's to use wherever it stands.
export function parseBlocks(text: string, starts: readonly number[], definitions = ""): Root[] | null {
  const prelude = definitions === "" ? "" : definitions + "\n\n";
  const parsed = parse(prelude + text);
  if (parsed === null) return null;
  const trees: Root[] = starts.map(() => ({ type: "root", children: [] }));
  let block = 0;
  // Line feeds between a block's nodes belong to it; those between two blocks to neither.
  let between: RootContent[] = [];
  let last = -1;
  for (const node of parsed.children) {
    const from = node.position?.start.offset;
    if (from === undefined) {
      between.push(node);
      continue;
    }
    // What the definitions put in front renders nothing of the blocks' own.
    if (from < prelude.length) {
      between = [];
      continue;
    }
    const at = from - prelude.length;
    while (block + 1 < starts.length && starts[block + 1] <= at) block++;
    if (block === last) trees[block].children.push(...between);
    between = [];
    trees[block].children.push(node);
    last = block;
  }
  for (const tree of trees) clean(tree);
  return trees;
}

// The elements of a parsed tree.
export function renderTree(tree: Root, components: Components): ReactNode {
  return toJsxRuntime(tree, {
    Fragment,
    components,
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  });
}

// The engine compiles the parser (and what turns its trees into elements) as it first runs, and
// loads a font face the first time it lays out text in it: each holds the page for tens of
// milliseconds. Done while the page is idle, after it has loaded, the first answer does not pay.
const SAMPLE =
  "# Title\n\nA *short* text with **bold**, `code` and a [link](https://example.com/).\n\n" +
  "- one\n- two\n\n1. first\n\n> quoted\n\n```sh\nrun --now\n```\n";
const WARM_AFTER_MS = 200;
const WARM_PARSES = 20;

export function warmMarkdownSoon() {
  setTimeout(() => {
    const probe = warmFonts();
    // A task of its own: the first parse is the dearest.
    setTimeout(() => warmParser(WARM_PARSES, () => probe?.remove()), 0);
  }, WARM_AFTER_MS);
}

// A parse a task, so that the warm-up never holds the page for long itself; `done` once all ran.
function warmParser(times: number, done: () => void) {
  const tree = parseMarkdown(SAMPLE);
  if (tree !== null) renderTree(tree, {});
  if (times > 1) setTimeout(() => warmParser(times - 1, done), 0);
  else done();
}

// Text in the faces answers use, laid out once unseen; lists too, as the first list laid out sets
// up what draws its markers (tens of milliseconds, once). The probe goes with the end of the
// warm-up, so that no timer of it is left for a page at rest.
function warmFonts(): HTMLElement | null {
  if (typeof document === "undefined") return null;
  const probe = document.createElement("div");
  probe.className = "md";
  probe.setAttribute("aria-hidden", "true");
  probe.style.cssText = "position:absolute;left:-9999px;top:0;visibility:hidden;pointer-events:none";
  probe.innerHTML =
    "<h1>Aa</h1><h2>Aa</h2><h3>Aa</h3><p>Aa <strong>Aa</strong> <em>Aa</em> <strong><em>Aa</em></strong> " +
    "<code>Aa</code></p><pre><code>Aa <b>Aa</b></code></pre>" +
    "<ul><li>Aa</li></ul><ol><li>Aa</li></ol><blockquote>Aa</blockquote>";
  document.body.appendChild(probe);
  void probe.offsetHeight;
  return probe;
}
