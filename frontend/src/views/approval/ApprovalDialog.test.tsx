import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ActionDetail, ApprovalRequest, ApprovalResponse } from "../../lib/types";
import { ApprovalDialog } from "./ApprovalDialog";

afterEach(cleanup);

function request(over: Partial<ApprovalRequest> = {}): ApprovalRequest {
  return {
    id: "req-1",
    run_id: "run-1",
    step: 3,
    call_id: "call-1",
    tool: "shell_exec",
    risk: "execute",
    model: "openai:gpt-x",
    summary: "Run ls -la",
    reason: "shell commands need approval",
    detail: { kind: "command", command: "ls -la", cwd: null, timeout_s: null, runs_as: null, shell: null },
    session_grant_allowed: true,
    always_allow_allowed: true,
    run_grant_allowed: true,
    ...over,
  };
}

function show(req: ApprovalRequest = request()) {
  const answers: ApprovalResponse[] = [];
  const onRespond = vi.fn((a: ApprovalResponse) => answers.push(a));
  const utils = render(
    <>
      <textarea aria-label="composer" />
      <ApprovalDialog request={req} onRespond={onRespond} />
    </>,
  );
  return { ...utils, answers, onRespond };
}

const buttonLabels = () =>
  Array.from(document.querySelectorAll(".approval .buttons button")).map((b) => b.textContent);

const ctrlEnter = (el: Element | Document | Window) =>
  fireEvent.keyDown(el, { key: "Enter", code: "Enter", ctrlKey: true });

describe("ApprovalDialog answers", () => {
  it("offers the session grant only when the request allows it", () => {
    const cases = [
      { allowed: true, labels: ["Approve once", "Approve for session", "Deny", "Deny and tell the agent…"] },
      { allowed: false, labels: ["Approve once", "Deny", "Deny and tell the agent…"] },
    ];
    for (const c of cases) {
      show(request({ session_grant_allowed: c.allowed }));
      expect(buttonLabels(), `session_grant_allowed=${c.allowed}`).toEqual(c.labels);
      cleanup();
    }
  });

  it("answers each button with its own response, once per click", () => {
    const cases: { button: string; answer: ApprovalResponse }[] = [
      { button: "Approve once", answer: { response: "approve_once" } },
      { button: "Approve for session", answer: { response: "approve_session" } },
      { button: "Deny", answer: { response: "deny", feedback: null } },
    ];
    for (const c of cases) {
      const { answers } = show();
      fireEvent.click(screen.getByRole("button", { name: c.button }));
      expect(answers, c.button).toEqual([c.answer]);
      cleanup();
    }
  });

  it("marks the primary answer with its shortcut and the dialog as a labelled modal", () => {
    show();
    // A hint the page draws, which goes with the dialog: the web view's own tooltip stayed behind.
    const approve = screen.getByRole("button", { name: "Approve once" });
    expect(approve.getAttribute("data-tip")).toBe("Ctrl+Enter");
    expect(approve.getAttribute("aria-keyshortcuts")).toBe("Control+Enter");
    expect(approve.hasAttribute("title")).toBe(false);
    const dialog = screen.getByRole("dialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.getAttribute("aria-labelledby")).toBe("approval-title");
    expect(document.getElementById("approval-title")?.textContent).toBe("Approve shell_exec?");
  });

  it("does nothing on a backdrop click or on Escape", () => {
    const { onRespond } = show();
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(onRespond).not.toHaveBeenCalled();
  });
});

describe("ApprovalDialog feedback mode", () => {
  it("denies with the feedback exactly as typed, the empty text included", () => {
    const cases = [
      { typed: "use fs_list instead", feedback: "use fs_list instead" },
      { typed: "  keep  spaces ", feedback: "  keep  spaces " },
      { typed: "", feedback: "" },
    ];
    for (const c of cases) {
      const { answers } = show();
      fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
      const box = screen.getByPlaceholderText("Tell the agent what to do instead…");
      expect(document.activeElement, "the feedback box takes the focus").toBe(box);
      expect(box.closest(".feedback")).not.toBeNull();
      expect(buttonLabels()).toEqual(["Back", "Deny and send"]);
      fireEvent.change(box, { target: { value: c.typed } });
      fireEvent.click(screen.getByRole("button", { name: "Deny and send" }));
      expect(answers, JSON.stringify(c.typed)).toEqual([{ response: "deny", feedback: c.feedback }]);
      cleanup();
    }
  });

  it("keeps the typed text across Back and answers nothing on the way", () => {
    const { onRespond } = show();
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    fireEvent.change(screen.getByPlaceholderText("Tell the agent what to do instead…"), {
      target: { value: "try again later" },
    });
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(buttonLabels()[0]).toBe("Approve once");
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    expect((screen.getByPlaceholderText("Tell the agent what to do instead…") as HTMLTextAreaElement).value).toBe(
      "try again later",
    );
    expect(onRespond).not.toHaveBeenCalled();
  });

  it("starts afresh for the next request", () => {
    const onRespond = vi.fn();
    const { rerender } = render(<ApprovalDialog request={request()} onRespond={onRespond} />);
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    fireEvent.change(screen.getByPlaceholderText("Tell the agent what to do instead…"), { target: { value: "x" } });
    rerender(<ApprovalDialog request={request({ id: "req-2", call_id: "call-2" })} onRespond={onRespond} />);
    expect(screen.queryByPlaceholderText("Tell the agent what to do instead…")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    expect((screen.getByPlaceholderText("Tell the agent what to do instead…") as HTMLTextAreaElement).value).toBe("");
  });
});

describe("ApprovalDialog Ctrl+Enter", () => {
  it("takes the focus when it opens, so Ctrl+Enter approves once at once", () => {
    const { answers } = show();
    const box = document.querySelector(".modal.approval")!;
    expect(document.activeElement).toBe(box);
    const notPrevented = ctrlEnter(document.activeElement!);
    expect(notPrevented, "the key's default action is suppressed").toBe(false);
    expect(answers).toEqual([{ response: "approve_once" }]);
  });

  it("approves from any element inside the dialog", () => {
    const { answers } = show();
    ctrlEnter(screen.getByRole("button", { name: "Deny" }));
    expect(answers).toEqual([{ response: "approve_once" }]);
  });

  it("never answers from outside the dialog, such as the composer", () => {
    const cases: { name: string; target: () => Element | Document | Window }[] = [
      { name: "composer", target: () => screen.getByLabelText("composer") },
      { name: "body", target: () => document.body },
      { name: "document", target: () => document },
      { name: "window", target: () => window },
    ];
    for (const c of cases) {
      const { onRespond } = show();
      screen.getByLabelText("composer").focus();
      ctrlEnter(c.target());
      expect(onRespond, c.name).not.toHaveBeenCalled();
      cleanup();
    }
  });

  it("in feedback mode denies with the feedback from the text area and never approves", () => {
    const { answers } = show();
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    const box = screen.getByPlaceholderText("Tell the agent what to do instead…");
    fireEvent.change(box, { target: { value: "no" } });
    // Elsewhere in the dialog the shortcut does nothing while feedback is open.
    ctrlEnter(screen.getByRole("button", { name: "Back" }));
    ctrlEnter(document.querySelector(".modal.approval")!);
    expect(answers).toEqual([]);
    ctrlEnter(box);
    expect(answers).toEqual([{ response: "deny", feedback: "no" }]);
  });

  it("ignores the repeats of a held Ctrl+Enter, in both modes", () => {
    const held = (el: Element) => fireEvent.keyDown(el, { key: "Enter", code: "Enter", ctrlKey: true, repeat: true });
    const { answers } = show();
    held(document.activeElement!);
    expect(answers).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    held(screen.getByPlaceholderText("Tell the agent what to do instead…"));
    expect(answers).toEqual([]);
  });

  it("answers nothing for Enter without Ctrl", () => {
    const { onRespond } = show();
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    fireEvent.keyDown(document.activeElement!, { key: "Enter", shiftKey: true });
    expect(onRespond).not.toHaveBeenCalled();
  });
});

describe("ApprovalDialog details", () => {
  const html = `<img src=x onerror="alert(1)"><b>bold</b>`;

  it("shows each kind of detail in its own form", () => {
    const cases: { name: string; detail: ActionDetail; texts: string[]; selector: string }[] = [
      {
        name: "command without options",
        detail: { kind: "command", command: "ls -la", cwd: null, timeout_s: null, runs_as: null, shell: null },
        texts: ["ls -la", "cwd (workspace) · timeout default s"],
        selector: "pre.command",
      },
      {
        name: "command with every option",
        detail: { kind: "command", command: "make", cwd: "/w", timeout_s: 30, runs_as: "nobody", shell: "bash" },
        texts: ["make", "bash · cwd /w · timeout 30 s · runs as nobody"],
        selector: "pre.command",
      },
      {
        name: "url without a resolved address",
        detail: { kind: "url", url: "https://example.org/a", resolved_ip: null, allowlisted: false },
        texts: ["https://example.org/a", "resolves to unknown · not allowlisted"],
        selector: "pre.command",
      },
      {
        name: "url resolved and allowlisted",
        detail: { kind: "url", url: "https://example.org/", resolved_ip: "93.184.216.34", allowlisted: true },
        texts: ["https://example.org/", "resolves to 93.184.216.34 · allowlisted"],
        selector: "pre.command",
      },
      {
        name: "generic",
        detail: { kind: "generic", args: { path: "a.txt", n: [1, 2] } },
        texts: [JSON.stringify({ path: "a.txt", n: [1, 2] }, null, 2)],
        selector: "pre.command",
      },
      {
        name: "diff of a new file",
        detail: { kind: "diff", path: "notes.md", diff: "--- /dev/null\n+++ b/notes.md\n@@ -0,0 +1 @@\n+hi", new_file: true },
        texts: ["New file notes.md"],
        selector: "pre.diff",
      },
      {
        name: "diff of a changed file",
        detail: { kind: "diff", path: "a.txt", diff: "@@ -1 +1 @@\n-a\n+b", new_file: false },
        texts: ["Modify a.txt"],
        selector: "pre.diff",
      },
    ];
    for (const c of cases) {
      const { container } = show(request({ detail: c.detail }));
      const text = container.querySelector(".approval")!.textContent;
      for (const t of c.texts) expect(text, c.name).toContain(t);
      expect(container.querySelector(c.selector), c.name).not.toBeNull();
      if (c.detail.kind === "command" || c.detail.kind === "url" || c.detail.kind === "generic") {
        expect(container.querySelector("pre.command")!.textContent, c.name).toBe(c.texts[0]);
      }
      cleanup();
    }
  });

  it("shows the header, meta line, summary and risk chip of the request", () => {
    const cases = [
      { risk: "read_only", label: "read-only" },
      { risk: "write", label: "write" },
      { risk: "execute", label: "execute" },
      { risk: "network", label: "network" },
      { risk: "control", label: "computer control" },
    ] as const;
    for (const c of cases) {
      const { container } = show(request({ risk: c.risk }));
      const chip = container.querySelector(".risk")!;
      expect(chip.className, c.risk).toBe(`risk risk-${c.risk}`);
      expect(chip.textContent, c.risk).toBe(c.label);
      expect(container.querySelector(".approval-body > .meta")!.textContent).toBe(
        "Step 3 · requested by openai:gpt-x · shell commands need approval",
      );
      expect(container.querySelector(".approval .meta b")!.textContent).toBe("openai:gpt-x");
      expect(container.querySelector("p.summary")!.textContent).toBe("Run ls -la");
      cleanup();
    }
  });

  it("makes the dialog wide only for a desktop action, and shows no detail for an unknown kind", () => {
    const computer: ActionDetail = {
      kind: "computer",
      action: "left_click",
      params: {},
      image: null,
      points: [],
      monitor: null,
      text: null,
      keys: [],
      notes: [],
    };
    let { container } = show(request({ tool: "computer", risk: "control", detail: computer }));
    expect(container.querySelector(".modal")!.className).toBe("modal approval wide");
    cleanup();
    ({ container } = show(request({ detail: { kind: "mystery" } as unknown as ActionDetail })));
    expect(container.querySelector(".modal")!.className).toBe("modal approval");
    expect(container.querySelector("pre")).toBeNull();
    expect(buttonLabels()[0]).toBe("Approve once");
  });

  it("never turns texts of the request into markup", () => {
    const details: ActionDetail[] = [
      { kind: "command", command: html, cwd: html, timeout_s: null, runs_as: html, shell: html },
      { kind: "diff", path: html, diff: `+${html}\n-${html}`, new_file: false },
      { kind: "url", url: html, resolved_ip: html, allowlisted: false },
      { kind: "generic", args: { html } },
    ];
    for (const detail of details) {
      const { container } = show(
        request({ detail, tool: html, model: html, reason: html, summary: html, risk: html as never }),
      );
      expect(container.querySelector("img"), detail.kind).toBeNull();
      expect(container.querySelector(".approval b:not(.meta b)"), detail.kind).toBeNull();
      expect(container.querySelectorAll("b").length, detail.kind).toBe(1); // the model's own <b>
      expect(container.textContent, detail.kind).toContain(html);
      cleanup();
    }
  });
});
