// A typical long answer from a model, for the tests and the benchmark of streamed Markdown:
// headings, paragraphs with inline code, links and emphasis, tight and loose lists with indented
// continuations, fenced code with blank lines inside, an indented code block, a quote and a rule.
export const TYPICAL_ANSWER = `## Setting up the build

To build the project you need **CMake** and a compiler; see [the guide](https://example.com/guide)
for details. The steps below assume a *fresh* checkout and \`bash\`.

1. Install the packages:

   \`\`\`sh
   sudo apt-get install cmake ninja-build

   # optional, for faster rebuilds
   sudo apt-get install ccache
   \`\`\`

2. Configure the build folder.

   Use \`-G Ninja\` so that the build runs in parallel.

3. Build and run the tests.

Things to check afterwards:
- the binary starts
- the tests pass
  (all of them)
- the log has no warnings

> **Note:** a build from a dirty tree may pick up stale objects.
> Clean it first.

~~~python
def main():
    print("hello")


main()
~~~

An indented example:

    make -j3
    make test

    make install

---

That's all: ![diagram](https://example.com/d.png) shows the layout. Ask if anything fails.
`;

// Cuts a text into deltas of irregular sizes, as a provider's stream does.
export function deltasOf(text: string, sizes: readonly number[] = [3, 1, 7, 4, 12, 2, 5]): string[] {
  const out: string[] = [];
  for (let at = 0, i = 0; at < text.length; i++) {
    const size = sizes[i % sizes.length];
    out.push(text.slice(at, at + size));
    at += size;
  }
  return out;
}

// The markup of text drawn by blocks with the boxes that only group blocks and lines taken out:
// what remains is what the whole text's rendering gives.
export function withoutGroupBoxes(root: Element): string {
  const copy = root.cloneNode(true) as Element;
  const unwrap = (el: Element) => el.replaceWith(...Array.from(el.childNodes));
  copy.querySelectorAll(".md > div").forEach(unwrap);
  copy.querySelectorAll("pre > code > span").forEach(unwrap);
  copy.querySelectorAll("pre > code[style]").forEach((c) => c.removeAttribute("style"));
  copy.normalize();
  return copy.innerHTML;
}
