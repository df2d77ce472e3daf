import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { DiffView } from "./DiffView";

afterEach(cleanup);

describe("DiffView", () => {
  it("gives each line its own element, classed by its marker", () => {
    const diff = ["--- a/x.txt", "+++ b/x.txt", "@@ -1,3 +1,3 @@", " same", "-old", "+new", "", "\\ No newline"].join("\n");
    const { container } = render(<DiffView diff={diff} />);
    const pre = container.querySelector("pre.diff")!;
    const lines = Array.from(pre.children).map((el) => [el.className, el.textContent]);
    expect(lines).toEqual([
      ["del", "--- a/x.txt"],
      ["add", "+++ b/x.txt"],
      ["hunk", "@@ -1,3 +1,3 @@"],
      ["", " same"],
      ["del", "-old"],
      ["add", "+new"],
      ["", " "],
      ["note", "\\ No newline"],
    ]);
  });

  it("shows markup in a diff as text", () => {
    const { container } = render(<DiffView diff={'+<script>alert(1)</script>\n-<img src=x onerror="x()">'} />);
    expect(container.querySelector("script, img")).toBeNull();
    expect(container.textContent).toContain("<script>alert(1)</script>");
  });
});
