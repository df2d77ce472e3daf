// The built page in a real browser: Debian's chromium driven by playwright-core, the page served
// from a copy of dist/ on a loopback server, the shell's bridge replaced by a scripted fake that
// plays command replies and run events. Screenshots go to the artefact folder for a human to look
// at; the assertions check layout facts, not pixels.
import { describe } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { APP_INFO, artefacts, calls, caseWithin, openPage as openWith, settled, STEP_TIMEOUT_MS, useBrowser, waitForCall, runEvents, APPROVAL_REQUEST } from "./harness.mjs";
import { decodePng, encodePng } from "./png.mjs";

const TEST_TIMEOUT_MS = 60_000;

const it = caseWithin(TEST_TIMEOUT_MS);


const SESSION = {
  id: "s1",
  title: "List my files",
  created_at: "2026-01-01T10:00:00Z",
  updated_at: "2026-01-01T10:00:00Z",
};

const REQUEST = APPROVAL_REQUEST;

const USAGE = {
  input_tokens: 1200,
  cached_input_tokens: 0,
  cache_write_5m_tokens: 0,
  cache_write_1h_tokens: 0,
  output_tokens: 40,
  reasoning_tokens: 0,
  cost_usd: 0.0012,
  cost_source: "computed",
};

const text = (t) => [{ type: "text", text: t }];
const USER_MESSAGE = { id: "m-user", role: "user", parts: text("List my files") };
const FIRST_TURN = {
  id: "m-a1",
  role: "assistant",
  parts: [
    { type: "text", text: "Let me look." },
    { type: "tool_call", id: "call-1", name: "shell_exec", args: { command: "ls -la" } },
  ],
};
const TOOL_MESSAGE = {
  id: "m-t1",
  role: "tool",
  parts: [{ type: "tool_result", call_id: "call-1", name: "shell_exec", parts: text("a.txt\nb.txt"), is_error: false }],
};
const FINAL_ANSWER = { id: "m-a2", role: "assistant", parts: text("You have a.txt and b.txt.") };

function baseReplies(over = {}) {
  return {
    app_info: { ok: APP_INFO },
    get_settings: { ok: { approvals: { global: "ask_always" } } },
    list_sessions: [{ ok: [] }, { ok: [SESSION] }],
    list_models: { ok: [] },
    create_session: { ok: SESSION },
    load_session: { ok: [] },
    usage_summary: { ok: null },
    send_message: { ok: "run-1" },
    respond_approval: { ok: true },
    ...over,
  };
}

const h = useBrowser();

const openPage = ({ replies = baseReplies(), ...rest } = {}) => openWith(h, { replies, ...rest });

async function shot(page, name) {
  await page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: false, timeout: STEP_TIMEOUT_MS });
}

const composer = (page) => page.locator(".composer textarea");

// Sends a message and plays the start of its run, which then waits for what the test plays next.
async function startRun(page) {
  await composer(page).fill("Use the desktop");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await waitForCall(page, "send_message");
  await runEvents(
    page,
    { type: "run_started", run_id: "run-1", session_id: "s1" },
    { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null },
  );
}

async function sendAndReachApproval(page) {
  await composer(page).fill("List my files");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await waitForCall(page, "send_message");
  const [send] = await calls(page, "send_message");
  assert.equal(send.args.sessionId, "s1");
  assert.equal(send.args.text, "List my files");
  assert.deepEqual(send.args.images, []);
  assert.equal(send.args.model, null);
  await runEvents(
    page,
    { type: "run_started", run_id: "run-1", session_id: "s1" },
    { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null },
    { type: "text_delta", text: "Let me " },
    { type: "text_delta", text: "look." },
  );
  await page.getByText("Let me look.").first().waitFor();
  await runEvents(
    page,
    { type: "message_done", message: FIRST_TURN },
    { type: "tool_call_requested", step: 1, call: { id: "call-1", name: "shell_exec", args: { command: "ls -la" } } },
    { type: "approval_pending", request: REQUEST },
  );
  const dialog = page.getByRole("dialog", { name: "Approve shell_exec?" });
  await dialog.waitFor();
  return dialog;
}

describe("chat run in the browser", () => {
  it("streams a run, asks for approval, and shows the final answer", async () => {
    const replies = baseReplies({ respond_approval: { hold: true } });
    const { page, context, errors } = await openPage({ replies });
    try {
      const dialog = await sendAndReachApproval(page);
      await shot(page, "approval-dialog");
      assert.equal(await dialog.locator("pre.command").textContent(), "ls -la");
      // The dialog holds the focus; Ctrl+Enter typed in the composer behind it approves nothing.
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".modal.approval")), true);
      await composer(page).focus();
      await page.keyboard.press("Control+Enter");
      await settled(page);
      assert.deepEqual(await calls(page, "respond_approval"), []);
      // Inside the dialog the shortcut approves once.
      await dialog.locator(".modal").focus();
      await page.keyboard.press("Control+Enter");
      await waitForCall(page, "respond_approval");
      assert.deepEqual((await calls(page, "respond_approval")).map((c) => c.args), [
        { id: "req-1", response: { response: "approve_once" } },
      ]);
      // The answer is still on its way; the run's tool_result closes the dialog.
      assert.equal(await dialog.isVisible(), true);
      await runEvents(page, { type: "tool_result", call_id: "call-1", tool: "shell_exec", is_error: false, summary: "2 entries", duration_ms: 12 });
      await dialog.waitFor({ state: "detached" });
      await page.evaluate(() => window.__ZZ_FAKE__.release("respond_approval", { ok: true }));

      await page.evaluate(
        (stored) => window.__ZZ_FAKE__.setReply("load_session", { ok: stored }),
        [USER_MESSAGE, FIRST_TURN, TOOL_MESSAGE, FINAL_ANSWER],
      );
      await runEvents(
        page,
        { type: "message_done", message: TOOL_MESSAGE },
        { type: "step_started", step: 2, provider: "openai", model: "gpt-x", fallback_reason: null },
        { type: "text_delta", text: "You have a.txt " },
        { type: "text_delta", text: "and b.txt." },
        { type: "usage", message_id: "m-a2", provider: "openai", model_requested: "gpt-x", model_actual: "gpt-x", usage: USAGE },
        { type: "message_done", message: FINAL_ANSWER },
        { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } },
      );
      await page.getByText("You have a.txt and b.txt.").first().waitFor();
      await page.waitForFunction(() => !document.querySelector(".composer button.primary")?.hasAttribute("disabled"));
      // After the run the stored session stands in for the run's copies: the answer shows once.
      // The new chat's session is first read then.
      await waitForCall(page, "load_session", 1);
      await page.waitForFunction(
        () => [...document.querySelectorAll(".msg")].filter((m) => m.textContent.includes("You have a.txt and b.txt.")).length === 1,
      );
      await shot(page, "run-finished");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("shows a pending approval again after a tab switch", async () => {
    const { page, context, errors } = await openPage();
    try {
      await sendAndReachApproval(page);
      // The backdrop covers the tabs and the keyboard stays in the dialog: Enter on a tab behind
      // it switches nothing.
      const usageTab = page.locator(".topbar .tabs").getByRole("button", { name: "Usage" });
      await usageTab.focus();
      await page.keyboard.press("Enter");
      await settled(page);
      assert.equal(await page.locator(".page.usage").count(), 0, "the tab switched behind the dialog");
      await page.getByRole("dialog").waitFor();
      // A switch that comes anyway (here the button's own click) leaves the request waiting.
      await usageTab.evaluate((b) => b.click());
      await page.locator(".page.usage").waitFor();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      await page.locator(".topbar .tabs").getByRole("button", { name: "Chat" }).click();
      const dialog = page.getByRole("dialog", { name: "Approve shell_exec?" });
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "Deny", exact: true }).click();
      await waitForCall(page, "respond_approval");
      assert.deepEqual((await calls(page, "respond_approval")).map((c) => c.args), [
        { id: "req-1", response: { response: "deny", feedback: null } },
      ]);
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("the E-STOP over a dialog", () => {
  it("stays above an open approval dialog, where a pointer click reaches it, wide and narrow", async () => {
    for (const width of [1200, 480]) {
      const { page, context, errors } = await openPage({ width });
      try {
        await sendAndReachApproval(page);
        const estop = page.locator(".topbar .estop");
        const b = await estop.boundingBox();
        const atCentre = await page.evaluate(
          ([x, y]) => document.elementFromPoint(x, y)?.closest(".estop") !== null,
          [b.x + b.width / 2, b.y + b.height / 2],
        );
        assert.equal(atCentre, true, `E-STOP is the topmost element at its centre (${width} px)`);
        await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
        await waitForCall(page, "emergency_stop");
        assert.deepEqual((await calls(page, "respond_approval")).length, 0);
        if (width === 480) await shot(page, "estop-over-dialog-narrow");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });
});

describe("a run and its session", () => {
  const sendButton = (page) => page.locator(".composer").getByRole("button", { name: "Send", exact: true });
  const stopButton = (page) => page.locator(".chat-header").getByRole("button", { name: "Stop", exact: true });

  it("keeps a pending approval and Stop through + New chat, and starts no second run", async () => {
    const { page, context, errors } = await openPage();
    try {
      const dialog = await sendAndReachApproval(page);
      // The backdrop covers the sessions column and the keyboard stays in the dialog; a new chat
      // that comes anyway (here the button's own click) keeps the request and the run.
      const newChat = page.getByRole("button", { name: "+ New chat" });
      await newChat.focus();
      await page.keyboard.press("Enter");
      await settled(page);
      assert.ok((await page.locator(".messages > .msg").count()) > 0, "Enter behind the dialog started a new chat");
      await newChat.evaluate((b) => b.click());
      await page.waitForFunction(() => document.querySelectorAll(".messages > .msg").length === 0);
      assert.equal(await dialog.isVisible(), true, "the dialog stays");
      assert.equal(await stopButton(page).isEnabled(), true, "Stop stays");
      assert.equal(await sendButton(page).isEnabled(), false, "Send waits for the run");
      await shot(page, "new-chat-during-approval");

      await dialog.getByRole("button", { name: "Approve once" }).click();
      await waitForCall(page, "respond_approval");
      await dialog.waitFor({ state: "detached" });
      // The run goes on: a second message starts no second run.
      await composer(page).fill("a second message");
      await composer(page).press("Control+Enter");
      await settled(page);
      assert.equal((await calls(page, "send_message")).length, 1);
      assert.equal((await calls(page, "create_session")).length, 1);
      await runEvents(
        page,
        { type: "tool_result", call_id: "call-1", tool: "shell_exec", is_error: false, summary: "2 entries", duration_ms: 12 },
        { type: "text_delta", text: "Drawn nowhere" },
        { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } },
      );
      await page.waitForFunction(() => !document.querySelector(".chat-header .status"));
      assert.equal(await sendButton(page).isEnabled(), true);
      assert.equal(await stopButton(page).isEnabled(), false);
      assert.equal(await page.getByText("Drawn nowhere").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("draws a run's events only with its own session", async () => {
    const other = { ...SESSION, id: "s2", title: "Another chat" };
    const replies = baseReplies({ list_sessions: { ok: [SESSION, other] } });
    const { page, context, errors } = await openPage({ replies });
    const setLoad = (messages) => page.evaluate((m) => window.__ZZ_FAKE__.setReply("load_session", { ok: m }), messages);
    const shown = () => page.evaluate(() => [...document.querySelectorAll(".messages > .msg")].map((m) => m.textContent));
    try {
      await setLoad([{ id: "o1", role: "user", parts: text("Earlier in one") }]);
      await page.getByRole("button", { name: SESSION.title }).click();
      await page.getByText("Earlier in one").waitFor();
      await composer(page).fill("Go on");
      await sendButton(page).click();
      await waitForCall(page, "send_message");
      await runEvents(
        page,
        { type: "run_started", run_id: "run-1", session_id: "s1" },
        { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null },
        { type: "text_delta", text: "Half " },
      );
      await page.locator(".msg.streaming", { hasText: "Half" }).waitFor();

      await setLoad([{ id: "t1", role: "user", parts: text("Only in two") }]);
      await page.getByRole("button", { name: other.title }).click();
      await page.getByText("Only in two").waitFor();
      await runEvents(
        page,
        { type: "text_delta", text: "way" },
        { type: "message_done", message: { id: "a1", role: "assistant", parts: text("Half way") } },
        { type: "step_started", step: 2, provider: "openai", model: "gpt-x", fallback_reason: null },
        { type: "text_delta", text: "Second turn" },
      );
      await page.locator(".chat-header .status", { hasText: "Step 2" }).waitFor();
      assert.deepEqual(await shown(), ["Only in two"]);
      assert.equal(await stopButton(page).isEnabled(), true);
      await shot(page, "run-in-another-session");

      await setLoad([
        { id: "o1", role: "user", parts: text("Earlier in one") },
        { id: "o2", role: "user", parts: text("Go on") },
      ]);
      await page.getByRole("button", { name: SESSION.title }).click();
      await page.locator(".msg.streaming", { hasText: "Second turn" }).waitFor();
      // Until its stored messages are read, none of the other session's stand beside the run.
      assert.equal((await shown()).includes("Only in two"), false);
      await page.getByText("Earlier in one").waitFor();
      assert.deepEqual(await shown(), ["Earlier in one", "Go on", "Half way", "Second turn"]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("takes one answer per dialog from a held Ctrl+Enter", async () => {
    const { page, context, errors } = await openPage();
    try {
      await sendAndReachApproval(page);
      await page.keyboard.down("Control");
      await page.keyboard.down("Enter");
      await waitForCall(page, "respond_approval");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      await runEvents(
        page,
        { type: "tool_decision", call_id: "call-1", tool: "shell_exec", decision: "allow", by: "user" },
        { type: "tool_call_requested", step: 1, call: { id: "call-2", name: "shell_exec", args: { command: "rm a.txt" } } },
        { type: "approval_pending", request: { ...REQUEST, id: "req-2", call_id: "call-2", summary: "Run rm a.txt" } },
      );
      const second = page.getByRole("dialog");
      await second.getByText("Run rm a.txt").waitFor();
      await page.waitForFunction(() => !!document.activeElement?.closest(".modal.approval"));
      // The key is still down: what follows are its repeats.
      for (let i = 0; i < 5; i++) await page.keyboard.down("Enter");
      await settled(page);
      assert.deepEqual((await calls(page, "respond_approval")).map((c) => c.args.id), ["req-1"]);
      assert.equal(await second.isVisible(), true);
      await shot(page, "second-request-after-held-key");
      await page.keyboard.up("Enter");
      await page.keyboard.press("Enter");
      await page.keyboard.up("Control");
      await waitForCall(page, "respond_approval", 2);
      assert.deepEqual((await calls(page, "respond_approval")).map((c) => c.args), [
        { id: "req-1", response: { response: "approve_once" } },
        { id: "req-2", response: { response: "approve_once" } },
      ]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

// Known screenshots: a plain field with a coloured band, so the shot the page shows can be told
// apart by its pixels.
const screenshot = (width, height, band) =>
  encodePng(width, height, (x, y) => (y < height / 4 ? band : [255, 255, 255])).toString("base64");

// The colour the browser painted at a point of the page, as [r, g, b].
async function pixelAt(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.floor(x), y: Math.floor(y), width: 1, height: 1 }, timeout: STEP_TIMEOUT_MS });
  return decodePng(png).at(0, 0).slice(0, 3);
}

const near = (seen, want, tolerance = 40) => seen.every((v, i) => Math.abs(v - want[i]) <= tolerance);

describe("usage", () => {
  const dayText = (i) => `2026-12-${String(i + 1).padStart(2, "0")}`;

  it("draws only the sessions near the view of 10,000, scrolling as if all were there", async () => {
    const sessions = Array.from({ length: 10_000 }, (_, i) => ({
      ...SESSION,
      id: `s${i}`,
      title: `Session number ${i}`,
    }));
    const replies = baseReplies({ list_sessions: { ok: sessions } });
    const { page, context, errors } = await openPage({ replies });
    try {
      const nav = page.locator("nav.sessions");
      await nav.getByText("Session number 0", { exact: true }).waitFor();
      const rows = () =>
        page.evaluate(() => [...document.querySelectorAll("nav.sessions li:not(.rows-left-out)")].map((li) => li.textContent));
      const first = await rows();
      assert.ok(first.length < 200, `${first.length} rows drawn at the start`);
      assert.equal(first[0], "Session number 0✕");
      const geometry = await page.evaluate(() => {
        const nav = document.querySelector("nav.sessions");
        const row = nav.querySelector("li:not(.rows-left-out)").getBoundingClientRect().height;
        return { scroll: nav.scrollHeight, row };
      });
      assert.ok(geometry.scroll >= 10_000 * geometry.row, `the list is as tall as all its rows (${JSON.stringify(geometry)})`);
      // To the middle, then to the end: the rows there are drawn, and few others.
      for (const [at, wanted] of [[0.5, "Session number 5000"], [1, "Session number 9999"]]) {
        await page.evaluate((at) => {
          const nav = document.querySelector("nav.sessions");
          nav.scrollTop = at * (nav.scrollHeight - nav.clientHeight);
        }, at);
        await page.waitForFunction(
          (wanted) => [...document.querySelectorAll("nav.sessions li")].some((li) => li.textContent.startsWith(wanted)),
          wanted,
          { timeout: STEP_TIMEOUT_MS },
        );
        const shown = await page.evaluate((wanted) => {
          const nav = document.querySelector("nav.sessions");
          const li = [...nav.querySelectorAll("li")].find((l) => l.textContent.startsWith(wanted));
          const r = li.getBoundingClientRect();
          const v = nav.getBoundingClientRect();
          return { inView: r.bottom > v.top && r.top < v.bottom, drawn: nav.querySelectorAll("li:not(.rows-left-out)").length };
        }, wanted);
        assert.ok(shown.drawn < 200, `${shown.drawn} rows drawn at ${at}`);
        if (at === 1) assert.ok(shown.inView, "the last session is in view at the end");
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("charts 30 days scaled to the dearest one, a day without cost as a sliver", async () => {
    // Day 10 is the peak; day 5 costs half of it; day 20 nothing.
    const days = Array.from({ length: 30 }, (_, i) => ({
      day: dayText(i),
      cost_usd: i === 9 ? 2 : i === 4 ? 1 : i === 19 ? 0 : 0.25,
      calls: i + 1,
    }));
    const replies = baseReplies({ daily_costs: { ok: days } });
    const { page, context, errors } = await openPage({ replies });
    try {
      await page.locator(".topbar .tabs").getByRole("button", { name: "Usage" }).click();
      await page.locator(".page.usage .bars .bar").nth(29).waitFor();
      await shot(page, "usage-page");
      assert.deepEqual((await calls(page, "daily_costs")).map((c) => c.args), [{ days: 30 }]);
      assert.equal(await page.locator(".page.usage h2").textContent(), "Last 30 days · $9.75");
      const bars = await page.evaluate(() =>
        [...document.querySelectorAll(".bars .bar")].map((b) => ({
          title: b.title,
          bar: b.getBoundingClientRect().height,
          fill: b.querySelector(".bar-fill").getBoundingClientRect().height,
          left: b.getBoundingClientRect().left,
        })),
      );
      assert.equal(bars.length, 30);
      const full = bars[9].bar;
      assert.ok(full > 100, `the chart has its height (${full})`);
      assert.ok(Math.abs(bars[9].fill - full) < 0.5, "the peak fills its bar");
      assert.ok(Math.abs(bars[4].fill - full / 2) < 0.5, "half the peak, half the height");
      assert.ok(Math.abs(bars[0].fill - full / 8) < 0.5, "an eighth of the peak");
      assert.equal(bars[19].fill, 1, "a day without cost is 1 px high");
      assert.equal(bars[19].title, "2026-12-20: $0 (20 calls)");
      assert.ok(bars.every((b, i) => i === 0 || b.left > bars[i - 1].left), "oldest at the left");
      const rows = await page.locator(".page.usage tbody tr").evaluateAll((trs) =>
        trs.map((tr) => [...tr.children].map((td) => td.textContent)),
      );
      assert.equal(rows.length, 30);
      assert.deepEqual(rows[0], ["2026-12-30", "30", "$0.250"]);
      assert.deepEqual(rows[10], ["2026-12-20", "20", "$0"]);
      assert.deepEqual(rows[20], ["2026-12-10", "10", "$2.00"]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("shows the panel with coloured budget bars at 901 px and hides it at 900 px", async () => {
    const scope = (name, cost, hard, soft) => ({
      scope: name,
      totals: { calls: 2, input_tokens: 1500, cached_input_tokens: 500, cache_write_tokens: 0, output_tokens: 80, reasoning_tokens: 0, cost_usd: cost, has_estimates: name === "day", unknown_cost_calls: 0 },
      hard_usd: hard,
      soft_usd: soft,
    });
    const summary = { message: null, run: null, session: scope("session", 0.5, 1, 0.8), day: scope("day", 0.9, 1, 0.8), month: scope("month", 3, 2, 1.6) };
    const replies = baseReplies({ list_sessions: { ok: [SESSION] }, usage_summary: { ok: summary } });
    for (const width of [901, 900]) {
      const { page, context, errors } = await openPage({ width, replies });
      try {
        // At 900 px the sessions column is hidden too: the panel is checked as it first shows.
        if (width === 901) {
          await page.getByRole("button", { name: SESSION.title }).click();
          await page.locator(".usage-panel .usage-row").nth(2).waitFor();
        }
        await page.locator(".usage-panel").waitFor({ state: "attached" });
        await shot(page, `usage-panel-${width}`);
        const panel = await box(page, ".usage-panel");
        if (width === 900) {
          assert.equal(panel.shown, false, "hidden at 900 px");
        } else {
          assert.equal(panel.shown, true, "shown at 901 px");
          assert.ok(Math.abs(panel.right - panel.left - 280) < 1, `280 px wide (${panel.right - panel.left})`);
          const bars = await page.evaluate(() =>
            [...document.querySelectorAll(".usage-panel .budget-bar")].map((b) => ({
              cls: b.className,
              colour: getComputedStyle(b.querySelector(".fill")).backgroundColor,
              share: b.querySelector(".fill").getBoundingClientRect().width / b.getBoundingClientRect().width,
            })),
          );
          assert.deepEqual(bars.map((b) => [b.cls, b.colour]), [
            ["budget-bar ok", "rgb(21, 128, 61)"],
            ["budget-bar soft", "rgb(161, 98, 7)"],
            ["budget-bar hard", "rgb(185, 28, 28)"],
          ]);
          assert.ok(Math.abs(bars[0].share - 0.5) < 0.02 && Math.abs(bars[2].share - 1) < 0.01, JSON.stringify(bars));
          assert.equal(await page.locator(".usage-panel .usage-tokens").first().textContent(), "in 2.0k (500 cached) · out 80");
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });
});

describe("action log and computer preview", () => {
  const image = (width, height, band) => ({ type: "image", mime: "image/png", data_b64: screenshot(width, height, band), width, height });

  it("logs the run's calls and shows the newest screenshot", async () => {
    const replies = baseReplies({ pause_run: { ok: true } });
    const { page, context, errors } = await openPage({ replies });
    try {
      await startRun(page);
      const log = page.getByRole("complementary", { name: "Action log" });
      await log.waitFor();
      for (let i = 1; i <= 3; i++) {
        const id = `call-${i}`;
        await runEvents(
          page,
          { type: "tool_call_requested", step: i, call: { id, name: "computer", args: i === 1 ? { action: "screenshot" } : { action: "left_click", coordinate: [100 * i, 50] } } },
          { type: "tool_decision", call_id: id, tool: "computer", decision: "allow", by: "policy" },
          { type: "tool_result", call_id: id, tool: "computer", is_error: false, summary: `done ${i}`, duration_ms: 10 * i },
          { type: "tool_images", step: i, call_id: id, tool: "computer", images: [image(320, 200, [0, 0, 40 * i])] },
        );
      }
      await runEvents(
        page,
        { type: "tool_call_requested", step: 3, call: { id: "call-4", name: "shell_exec", args: { command: "make" } } },
        { type: "tool_decision", call_id: "call-4", tool: "shell_exec", decision: "deny", by: "user" },
      );
      await log.locator("li.denied").waitFor();
      const watch = log.locator("figure.watch img");
      await page.waitForFunction(() => document.querySelector(".action-log figure.watch img")?.complete);
      assert.equal(await log.locator("figure.watch figcaption").textContent(), "After: left_click (300, 50)");
      // The newest shot, by its pixels: the band of the third call.
      const img = await watch.boundingBox();
      assert.deepEqual(await pixelAt(page, img.x + img.width / 2, img.y + 5), [0, 0, 120]);
      assert.deepEqual(await log.locator("ol.log li").allTextContents(), [
        "#1 screenshotallow · done 1 · 10 ms",
        "#2 left_click (200, 50)allow · done 2 · 20 ms",
        "#3 left_click (300, 50)allow · done 3 · 30 ms",
        "#3 $ makedeny · …",
      ]);
      await shot(page, "action-log");
      await log.getByRole("button", { name: "❚❚ Pause" }).click();
      await waitForCall(page, "pause_run");
      assert.deepEqual((await calls(page, "pause_run")).map((c) => c.args), [{ runId: "run-1" }]);
      await runEvents(page, { type: "paused", reason: "user" });
      await log.getByRole("button", { name: "▶ Resume" }).waitFor();
      await log.locator(".banner.warn", { hasText: "Paused: user" }).waitFor();
      await runEvents(page, { type: "run_finished", run_id: "run-1", outcome: { kind: "paused", reason: "user" } });
      await log.getByRole("button").first().waitFor({ state: "detached" });
      assert.equal(await log.locator("ol.log li").count(), 4);
      assert.equal(await watch.isVisible(), true);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("draws the pending action's target on its pixel of the screenshot", async () => {
    const { page, context, errors } = await openPage();
    try {
      await startRun(page);
      // Larger than the dialog, so the shot is shown scaled down.
      const [width, height] = [1600, 1000];
      const target = { x: 1200, y: 700 };
      await runEvents(
        page,
        { type: "tool_call_requested", step: 1, call: { id: "call-1", name: "computer", args: { action: "left_click", coordinate: [target.x, target.y] } } },
        {
          type: "approval_pending",
          request: {
            ...REQUEST,
            tool: "computer",
            risk: "control",
            summary: "Click the button",
            detail: {
              kind: "computer",
              action: "left_click",
              params: { coordinate: [target.x, target.y] },
              image: { mime: "image/png", data_b64: screenshot(width, height, [200, 200, 200]), width, height },
              points: [{ x: target.x, y: target.y, phys_x: 2400, phys_y: 1400 }],
              monitor: "HDMI-1",
              text: null,
              keys: [],
              notes: ["The window has focus"],
            },
          },
        },
      );
      const dialog = page.getByRole("dialog", { name: "Approve computer?" });
      await dialog.waitFor();
      await page.waitForFunction(() => document.querySelector(".computer-preview img")?.complete);
      const img = await shownShot(dialog, width, height);
      const modal = await dialog.locator(".modal").boundingBox();
      assert.ok(img.width < width && img.width <= modal.width, `the shot is scaled into the dialog (${img.width})`);
      const { scale } = img;
      const at = { x: img.x + target.x * scale, y: img.y + target.y * scale };
      const ring = await dialog.locator(".mark-target circle").boundingBox();
      assert.ok(Math.abs(ring.x + ring.width / 2 - at.x) < 1 && Math.abs(ring.y + ring.height / 2 - at.y) < 1, JSON.stringify({ ring, at }));
      await shot(page, "computer-preview");
      // The cross is painted on the target's pixel, the image shows beside it inside the ring.
      const mark = [0xff, 0x2d, 0x55];
      assert.ok(near(await pixelAt(page, at.x, at.y), mark), `mark on the target: ${await pixelAt(page, at.x, at.y)}`);
      const inside = await pixelAt(page, at.x + 8 * scale, at.y + 8 * scale);
      assert.deepEqual(inside, [255, 255, 255], "the screenshot between the cross and the ring");
      assert.equal(
        await dialog.locator(".computer-preview .coords").textContent(),
        "screenshot (1200, 700) = physical (2400, 1400) · HDMI-1",
      );
      assert.equal(await dialog.locator(".mark-target text").textContent(), "left_click (1200, 700)");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

// Where the screenshot of a computer preview is painted: the image box and the drawing over it
// share one box, and the shot fits it centred at the tighter side's scale.
async function shownShot(dialog, width, height) {
  const img = await dialog.locator(".computer-preview img").boundingBox();
  const svg = await dialog.locator("svg.overlay").boundingBox();
  assert.deepEqual([svg.x, svg.y, svg.width, svg.height], [img.x, img.y, img.width, img.height], "drawing over the image");
  const scale = Math.min(img.width / width, img.height / height);
  return {
    x: img.x + (img.width - width * scale) / 2,
    y: img.y + (img.height - height * scale) / 2,
    width: width * scale,
    height: height * scale,
    scale,
  };
}

describe("approval dialog in a small window", () => {
  // The default window and the smallest one the manifest allows.
  const WINDOWS = [
    { width: 1200, height: 820 },
    { width: 360, height: 560 },
  ];
  const [W, H] = [1280, 720];
  const BAND = [30, 90, 200];
  const shot1280 = screenshot(W, H, BAND);
  const pt = (x, y) => ({ x, y, phys_x: x * 2, phys_y: y * 2 });
  const NOTES = ["The window under the pointer is Terminal", "Input goes to monitor DP-1"];
  // One request of every computer action, each as the tool describes it for approval.
  const ACTIONS = [
    { action: "screenshot" },
    { action: "screen_info" },
    { action: "cursor_position" },
    { action: "wait", params: { duration_ms: 500 } },
    { action: "mouse_move", points: [pt(640, 360)] },
    { action: "left_click", points: [pt(1200, 700)] },
    { action: "right_click", points: [pt(20, 20)] },
    { action: "middle_click", points: [pt(900, 100)] },
    { action: "double_click", points: [pt(300, 500)] },
    { action: "triple_click", points: [pt(1000, 650)] },
    { action: "left_click_drag", points: [pt(100, 100), pt(1100, 600)] },
    { action: "left_mouse_down", points: [pt(400, 300)] },
    { action: "left_mouse_up", points: [pt(420, 310)] },
    { action: "scroll", params: { direction: "down", amount: 5 }, points: [pt(640, 400)] },
    { action: "type", text: "make test && git status\n" },
    { action: "key", keys: ["ctrl", "shift", "t"] },
    { action: "hold_key", keys: ["shift"], params: { duration_ms: 800 } },
  ];
  // The actions whose dialogs are kept as pictures for a look by eye.
  const SHOTS = new Set(["left_click", "left_click_drag", "type"]);
  const computerRequest = (a, i) => ({
    ...REQUEST,
    id: `req-${a.action}`,
    call_id: `call-${i}`,
    tool: "computer",
    risk: "control",
    summary: `computer ${a.action}`,
    reason: "computer control needs approval",
    session_grant_allowed: false,
    detail: {
      kind: "computer",
      action: a.action,
      params: a.params ?? {},
      image: { mime: "image/png", data_b64: shot1280, width: W, height: H },
      points: a.points ?? [],
      monitor: "DP-1",
      text: a.text ?? null,
      keys: a.keys ?? [],
      notes: NOTES,
    },
  });
  const DIFF_LINES = 1500;
  const bigDiff = [
    "--- a/src/big.c",
    "+++ b/src/big.c",
    `@@ -1,${DIFF_LINES} +1,${DIFF_LINES} @@`,
    ...Array.from({ length: DIFF_LINES }, (_, i) => (i % 2 ? `+int line_${i} = ${i};` : `-int line_${i} = 0;`)),
  ].join("\n");
  const diffRequest = {
    ...REQUEST,
    id: "req-diff",
    tool: "fs_edit",
    risk: "write",
    summary: "Edit src/big.c",
    detail: { kind: "diff", path: "src/big.c", diff: bigDiff, new_file: false },
  };
  const ANSWERS = ["Approve once", "Deny", "Deny and tell the agent…"];

  // The request's dialog, shown with every button of `names` inside the window as it opened:
  // nothing scrolled, and each button the topmost element at its centre.
  async function answersInView(page, request, names, where) {
    await runEvents(page, { type: "approval_pending", request });
    const dialog = page.getByRole("dialog", { name: `Approve ${request.tool}?` });
    await dialog.locator(".summary", { hasText: request.summary }).waitFor();
    if (request.detail.kind === "computer") {
      await page.waitForFunction(() => document.querySelector(".computer-preview img")?.complete);
    }
    const seen = await page.evaluate((labels) => {
      const buttons = [...document.querySelectorAll(".approval .buttons button")];
      const scrolled = [...document.querySelectorAll(".modal.approval, .modal.approval *")]
        .filter((el) => el.scrollTop !== 0 && !el.matches(".diff"))
        .map((el) => el.className);
      return {
        scrolled,
        buttons: labels.map((label) => {
          const b = buttons.find((x) => x.textContent === label);
          if (!b) return { label, missing: true };
          const r = b.getBoundingClientRect();
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return { label, left: r.left, right: r.right, top: r.top, bottom: r.bottom, hit: b.contains(top) };
        }),
      };
    }, names);
    assert.deepEqual(seen.scrolled, [], `${where}: nothing scrolled`);
    for (const b of seen.buttons) {
      assert.ok(!b.missing, `${where}: button ${b.label}`);
      const inside = b.left >= 0 && b.top >= 0 && b.right <= page.viewportSize().width && b.bottom <= page.viewportSize().height;
      assert.ok(inside, `${where}: ${b.label} inside the window ${JSON.stringify(b)}`);
      assert.ok(b.hit, `${where}: ${b.label} not covered`);
    }
    return dialog;
  }

  for (const win of WINDOWS) {
    const size = `${win.width}x${win.height}`;

    it(`keeps the answers in view for every computer action at ${size}`, async () => {
      const { page, context, errors } = await openPage(win);
      try {
        await startRun(page);
        for (const [i, a] of ACTIONS.entries()) {
          const where = `${size} ${a.action}`;
          const dialog = await answersInView(page, computerRequest(a, i), ANSWERS, where);
          // The shot shrinks to the room left and stays whole; the marks keep to its pixels.
          const img = await shownShot(dialog, W, H);
          assert.ok(img.width <= win.width && img.height < H, `${where}: the shot is scaled down (${img.width}x${img.height})`);
          assert.ok(img.height >= 100, `${where}: the shot stays readable (${img.height} px high)`);
          assert.ok(near(await pixelAt(page, img.x + img.width - 4, img.y + 4), BAND), `${where}: the shot's top right corner`);
          assert.ok(near(await pixelAt(page, img.x + img.width - 4, img.y + img.height - 4), [255, 255, 255]), `${where}: bottom right`);
          const drawn = a.points?.at(-1);
          if (drawn) {
            const ring = await dialog.locator(a.action === "scroll" ? ".mark-scroll circle" : ".mark-target circle").last().boundingBox();
            const at = { x: img.x + drawn.x * img.scale, y: img.y + drawn.y * img.scale };
            const centre = { x: ring.x + ring.width / 2, y: ring.y + ring.height / 2 };
            assert.ok(Math.abs(centre.x - at.x) < 1 && Math.abs(centre.y - at.y) < 1, `${where}: ${JSON.stringify({ centre, at })}`);
          }
          if (SHOTS.has(a.action)) await shot(page, `approval-${size}-${a.action}`);
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });

    it(`keeps the answers in view for a large diff at ${size}`, async () => {
      const { page, context, errors } = await openPage(win);
      try {
        await startRun(page);
        const dialog = await answersInView(page, diffRequest, [...ANSWERS, "Approve for session"], `${size} diff`);
        // The diff scrolls in its own box.
        const diff = dialog.locator("pre.diff");
        const room = await diff.evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
        assert.ok(room.client >= 90 && room.scroll > room.client * 4, JSON.stringify(room));
        await diff.evaluate((el) => {
          el.scrollTop = el.scrollHeight;
        });
        await dialog.getByText(`+int line_${DIFF_LINES - 1} = ${DIFF_LINES - 1};`).waitFor();
        await shot(page, `approval-${size}-diff`);
        // Feedback mode keeps its answers in view too.
        await dialog.getByRole("button", { name: "Deny and tell the agent…" }).click();
        const send = await dialog.getByRole("button", { name: "Deny and send" }).boundingBox();
        assert.ok(send.y >= 0 && send.y + send.height <= win.height, `Deny and send in view ${JSON.stringify(send)}`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe("texts from the model", () => {
  it("are shown as text, never as markup", async () => {
    const html = '<img src="x" data-injected="1" onerror="window.__zzInjected=1"><b data-injected="1">b</b>';
    const { page, context, errors } = await openPage();
    try {
      await composer(page).fill("hi");
      await page.getByRole("button", { name: "Send", exact: true }).click();
      await waitForCall(page, "send_message");
      await runEvents(
        page,
        { type: "run_started", run_id: "run-1", session_id: "s1" },
        { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null },
        { type: "text_delta", text: `Streaming ${html}` },
      );
      // Markdown may drop raw HTML or show it as text; either way it must never become elements.
      await page.getByText("Streaming", { exact: false }).first().waitFor();
      await runEvents(page, {
        type: "approval_pending",
        request: {
          ...REQUEST,
          tool: html,
          model: html,
          reason: html,
          summary: html,
          detail: { kind: "diff", path: html, diff: `+${html}\n-${html}`, new_file: false },
        },
      });
      await page.getByRole("dialog").waitFor();
      assert.equal(await page.locator("[data-injected]").count(), 0);
      assert.equal(await page.evaluate(() => window.__zzInjected), undefined);
      assert.ok((await page.locator(".modal.approval").textContent()).includes(html));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

// Whether an element is laid out and shown, and where it sits.
async function box(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const shown = getComputedStyle(el).display !== "none" && r.width > 0 && r.height > 0;
    return { shown, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  }, selector);
}

describe("a streamed answer", () => {
  it("is drawn block by block as the finished answer is drawn", async () => {
    const answer = [
      "## Steps",
      "",
      "1. Install:",
      "",
      "   ```sh",
      "   apt-get install cmake",
      "",
      "   apt-get install ninja-build",
      "   ```",
      "",
      "2. Build with `ninja`.",
      "",
      "See [the guide](https://example.com/g).",
      "",
      "```",
      "a",
      "",
      "b",
      "```",
      "",
      "Done.",
    ].join("\n");
    // Cut inside a fence after its blank line, between list items and inside a word; each piece
    // shows its last words before the next one comes.
    const pieces = [
      { after: "\n\n   apt-get install n", shows: "apt-get install n" },
      { after: "\n\n2. Bu", shows: "Bu" },
      { after: "```\na\n\n", shows: "the guide" },
      { after: "\n\nDo", shows: "Do" },
      { after: "Done.", shows: "Done." },
    ].map((p) => ({ ...p, end: answer.indexOf(p.after) + p.after.length }));
    const { page, context, errors } = await openPage();
    const streamedMarkdown = () => page.locator(".msg.streaming .md").innerHTML();
    try {
      await composer(page).fill("How do I build it?");
      await page.getByRole("button", { name: "Send", exact: true }).click();
      await waitForCall(page, "send_message");
      await runEvents(
        page,
        { type: "run_started", run_id: "run-1", session_id: "s1" },
        { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null },
      );
      let at = 0;
      for (const piece of pieces) {
        await runEvents(page, { type: "text_delta", text: answer.slice(at, piece.end) });
        at = piece.end;
        await page.locator(".msg.streaming", { hasText: piece.shows }).waitFor();
        if (piece === pieces[0]) {
          const code = await page.locator(".msg.streaming pre code").allTextContents();
          assert.deepEqual(code, ["apt-get install cmake\n\napt-get install n\n"]);
        }
      }
      const streamed = await streamedMarkdown();
      await runEvents(page, { type: "message_done", message: { id: "m-a", role: "assistant", parts: text(answer) } });
      await page.locator(".msg.streaming").waitFor({ state: "detached" });
      assert.equal(await page.locator(".msg.assistant .md").innerHTML(), streamed);
      assert.equal(await page.locator(".msg.assistant .md-link").getAttribute("title"), "https://example.com/g");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("layout", () => {
  const cases = [
    { width: 901, grid: 3, panes: { ".sessions": true, ".chat": true, ".usage-panel": true }, topTabs: true },
    { width: 900, grid: 1, panes: { ".sessions": false, ".chat": true, ".usage-panel": false }, topTabs: true },
    { width: 700, grid: 1, panes: { ".sessions": false, ".chat": true, ".usage-panel": false }, topTabs: false },
  ];
  for (const c of cases) {
    it(`at ${c.width} px wide`, async () => {
      const { page, context, errors } = await openPage({ width: c.width });
      try {
        await page.locator(".chat-layout").waitFor();
        await shot(page, `layout-${c.width}`);
        const columns = await page.evaluate(
          () => getComputedStyle(document.querySelector(".chat-layout")).gridTemplateColumns.split(" ").length,
        );
        assert.equal(columns, c.grid, `chat grid columns at ${c.width}`);
        for (const [sel, shown] of Object.entries(c.panes)) {
          const b = await box(page, sel);
          assert.equal(b?.shown, shown, `${sel} shown at ${c.width}`);
        }
        const chat = await box(page, ".chat");
        if (c.grid === 1) assert.ok(chat.left < 1 && c.width - chat.right < 1, "the chat column fills the width");
        assert.equal((await box(page, ".topbar .tabs")).shown, c.topTabs, "tabs in the top bar");
        assert.equal((await box(page, ".bottomnav")).shown, !c.topTabs, "bottom navigation");
        const estop = await box(page, ".topbar .estop");
        const topbar = await box(page, ".topbar");
        assert.ok(estop.shown, "E-STOP shown");
        assert.ok(estop.bottom <= topbar.bottom && estop.top >= topbar.top, "E-STOP inside the top bar");
        assert.ok(c.width - estop.right < 20, `E-STOP at the right end (right edge ${estop.right})`);
        if (!c.topTabs) {
          // The bottom navigation sits at the bottom of the window and switches tabs.
          const nav = await box(page, ".bottomnav");
          assert.ok(Math.abs(nav.bottom - 820) < 1, `bottom navigation at the bottom (${nav.bottom})`);
          await page.locator(".bottomnav").getByRole("button", { name: "Settings" }).click();
          await page.locator(".bottomnav button.active", { hasText: "Settings" }).waitFor();
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  it("takes the dark palette from the system colour scheme", async () => {
    const schemes = [
      { scheme: "light", bg: "rgb(247, 248, 250)", panel: "rgb(255, 255, 255)", text: "rgb(27, 31, 36)" },
      { scheme: "dark", bg: "rgb(17, 20, 24)", panel: "rgb(26, 30, 36)", text: "rgb(230, 233, 237)" },
    ];
    for (const s of schemes) {
      const { page, context } = await openPage({ colorScheme: s.scheme });
      try {
        await page.locator(".chat-layout").waitFor();
        await shot(page, `scheme-${s.scheme}`);
        const seen = await page.evaluate(() => {
          const root = getComputedStyle(document.documentElement);
          return {
            bg: root.backgroundColor,
            text: root.color,
            panel: getComputedStyle(document.querySelector(".topbar")).backgroundColor,
            estop: getComputedStyle(document.querySelector(".topbar .estop")).backgroundColor,
            accent: root.getPropertyValue("--accent").trim(),
          };
        });
        assert.deepEqual(
          seen,
          // The accent and the danger colour have no dark value.
          { bg: s.bg, text: s.text, panel: s.panel, estop: "rgb(185, 28, 28)", accent: "#115e59" },
          s.scheme,
        );
      } finally {
        await context.close();
      }
    }
  });
});

describe("frame and HUD", () => {
  it("shows the bypass banner above the top bar and follows the estop event", async () => {
    const replies = baseReplies({ get_settings: { ok: { approvals: { global: "bypass_all" } } } });
    const { page, context, errors } = await openPage({ replies });
    try {
      const banner = page.locator(".banner.danger.bypass");
      await banner.waitFor();
      assert.ok((await box(page, ".bypass")).bottom <= (await box(page, ".topbar")).top + 0.5);
      await page.locator(".topbar .tabs").getByRole("button", { name: "Usage" }).click();
      await page.waitForFunction(() => window.__ZZ_FAKE__.listenerCount("estop") > 0);
      await page.evaluate(() => window.__ZZ_FAKE__.emit("estop", { latched: true }));
      await page.locator(".topbar .estop.latched", { hasText: "■ STOPPED — Resume" }).waitFor();
      assert.equal(await banner.isVisible(), true);
      await shot(page, "bypass-latched");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("serves the HUD from the same document and drives it by events", async () => {
    const plain = await (await fetch(`${h.server.url}/index.html`)).text();
    const hudDoc = await (await fetch(`${h.server.url}/index.html?hud=1`)).text();
    assert.equal(hudDoc, plain);

    for (const query of ["?hud=1", "?hud"]) {
      const { page, context, errors } = await openPage({ width: 320, height: 64, query });
      try {
        await page.locator(".hud .hud-status", { hasText: "Idle" }).waitFor();
        await page.waitForFunction(() => window.__ZZ_FAKE__.listenerCount("run-status") > 0);
        await page.evaluate(() =>
          window.__ZZ_FAKE__.emit("run-status", { run_id: "run-1", running: true, step: 3, paused: null }),
        );
        await page.locator(".hud-status", { hasText: "Step 3" }).waitFor();
        // The glyph must stand out from the button it sits on.
        const pause = await page.getByRole("button", { name: "❚❚" }).evaluate((b) => {
          const st = getComputedStyle(b);
          return { color: st.color, background: st.backgroundColor };
        });
        assert.notEqual(pause.color, pause.background, "pause glyph readable");
        await page.getByRole("button", { name: "❚❚" }).click();
        await waitForCall(page, "pause_run");
        await shot(page, `hud${query === "?hud" ? "-bare" : ""}`);
        const hud = await box(page, ".hud");
        assert.equal(hud.bottom - hud.top, 64, "the bar fills the HUD window's height");
        // The HUD calls only what its window may call.
        const used = new Set((await calls(page)).map((c) => c.command));
        for (const command of used) {
          assert.ok(["plugin:event|listen", "pause_run", "resume_run", "emergency_stop", "app_info"].includes(command), command);
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });

  it("shows only the hint page outside the desktop shell", async () => {
    const { page, context, errors } = await openPage({ bridge: false });
    try {
      await page.getByText("This UI runs inside the Zov Zuvid app.").waitFor();
      assert.equal(await page.locator(".app").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
