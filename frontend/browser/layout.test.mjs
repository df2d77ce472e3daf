// The page for every user, in Debian's chromium over the scripted bridge: every window width and
// desktop scale keeps "+ New chat" and the sessions within reach and cuts nothing off; every
// control's text stands out from its own box in the light and the dark scheme, measured from the
// page's computed styles; the approval dialog keeps the keyboard inside and gives the focus back to
// the composer. Screenshots land in the artefact folder for a human to look at.
import { describe } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { APP_INFO, artefacts, calls, caseWithin, openPage, STEP_TIMEOUT_MS, useBrowser, waitForCall, runEvents, APPROVAL_REQUEST } from "./harness.mjs";
import { decodePng } from "./png.mjs";

const it = caseWithin(120_000);

const session = (id, title) => ({ id, title, created_at: "2026-01-01T10:00:00Z", updated_at: "2026-01-01T10:00:00Z" });
const SESSIONS = [session("s1", "List my files"), session("s2", "Plan the\nweekend trip")];
const text = (t) => [{ type: "text", text: t }];
const STORED = [
  { id: "m1", role: "user", parts: text("Show me a loop") },
  {
    id: "m2",
    role: "assistant",
    parts: text("Here is one:\n\n```js\nfor (let i = 0; i < 3; i++) console.log(i);\n```\n\nIt prints `0`, `1` and `2`."),
  },
];

const REQUEST = APPROVAL_REQUEST;

const provider = (enabled) => ({ enabled, base_url: null, attribution: true });
const SETTINGS = {
  providers: { openrouter: provider(true), openai: provider(false), anthropic: provider(false), gemini: provider(false), ollama: provider(true) },
  approvals: { global: "auto_safe", per_tool: { fs_write: "ask" }, allowlisted_domains: [], hard_guard_enabled: true, always_allow: [] },
  budgets: [{ scope: "day", provider: null, hard_usd: 5, soft_pct: 80, action_on_soft: "warn", enabled: true }],
  fallback: {
    chain: [{ provider: "openrouter", model: "openai/gpt-5.4-mini" }, { provider: "ollama", model: "llama3.2" }],
    downgrade_on_soft: true,
    fallback_on_error: false,
    openrouter_server_fallback: true,
    openrouter_cheapest: false,
    deny_data_collection: false,
    next_on_moderation: true,
  },
  workspace_roots: ["/home/user/ZovZuvid"],
  max_steps: 50,
  max_tokens: 4096,
  computer: { enabled: false, step_mode: true, settle_ms: 600, max_long_edge: 1280, jpeg_quality: 80, png: false, monitor: 0, confirm_each_action: false, takeover_guard: true, takeover_px: 8, sensitive_windows: [] },
  shell: { enabled: true, default_timeout_s: 60, max_timeout_s: 600, output_cap_bytes: 65536, default_cwd: null },
  estop_hotkey: "Ctrl+Alt+Shift+X",
};
const NO_KEY = { present: false, last4: null };
const USAGE = {
  message: null,
  run: null,
  session: scope("session", 0.012, 1),
  day: scope("day", 0.4, 5),
  month: scope("month", 3, 50),
};
function scope(name, cost, hard) {
  return {
    scope: name,
    totals: { calls: 3, input_tokens: 1200, cached_input_tokens: 0, cache_write_tokens: 0, output_tokens: 40, reasoning_tokens: 0, cost_usd: cost, has_estimates: true, unknown_cost_calls: 0 },
    hard_usd: hard,
    soft_usd: hard * 0.8,
  };
}

function replies() {
  return {
    app_info: { ok: APP_INFO },
    get_settings: { ok: SETTINGS },
    list_sessions: { ok: SESSIONS },
    list_models: { ok: [{ provider: "openai", model: "gpt-x", price: { in: 1, out: 2, vision: true } }] },
    load_session: { ok: STORED },
    usage_summary: { ok: USAGE },
    create_session: { ok: SESSIONS[0] },
    send_message: { ok: "run-1" },
    respond_approval: { ok: true },
    daily_costs: { ok: [{ day: "2026-01-01", cost_usd: 0.4, calls: 3 }] },
    key_status: { ok: { openrouter: { present: true, last4: "9f3c" }, openai: NO_KEY, anthropic: NO_KEY, gemini: NO_KEY, ollama: NO_KEY } },
    vault_status: { ok: null },
    openrouter_key_info: { ok: null },
    computer_info: { ok: { available: false, info: null, monitors: [], error: "no display", estop_hotkey: "Ctrl+Alt+Shift+X" } },
  };
}

const h = useBrowser();

const open = (opts = {}) => openPage(h, { replies: replies(), ...opts });

async function shot(page, name) {
  await page.screenshot({ path: path.join(artefacts, `${name}.png`), timeout: STEP_TIMEOUT_MS });
}

// Sends a message into the open session and plays the run up to its approval request.
async function reachApproval(page) {
  await page.locator(".composer textarea").fill("List my files");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await waitForCall(page, "send_message");
  await runEvents(
    page,
    { type: "run_started", run_id: "run-1", session_id: "s1" },
    { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null },
    { type: "tool_call_requested", step: 1, call: { id: "call-1", name: "shell_exec", args: { command: "ls -la" } } },
    { type: "approval_pending", request: REQUEST },
  );
  await page.locator(".modal.approval").waitFor();
}

// What a window shows cut off: controls and headings past the window's edges or their clipping
// box, controls whose own text overflows them, panes that scroll sideways, and controls of the
// fixed frame (top bar, chat header, composer, bottom navigation) out of the window's height.
function cutOff() {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const problems = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.className ? "." + String(el.className).split(" ").join(".") : ""} "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 30)}"`;
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    for (let n = el; n; n = n.parentElement) {
      const cs = getComputedStyle(n);
      if (cs.display === "none" || cs.visibility === "hidden") return false;
    }
    return true;
  };
  if (document.documentElement.scrollWidth > vw + 0.5) problems.push(`the page scrolls sideways (${document.documentElement.scrollWidth} > ${vw})`);
  const fixed = ".topbar, .chat-header, .composer, .bottomnav";
  for (const el of document.querySelectorAll("button, select, input, textarea, label, h1, h2, h3, .brand, .banner")) {
    if (!visible(el) || el.type === "file") continue;
    const r = el.getBoundingClientRect();
    if (r.left < -0.5 || r.right > vw + 0.5) problems.push(`${name(el)} past the window's side (${r.left}..${r.right})`);
    if (el.closest(fixed) && (r.top < -0.5 || r.bottom > vh + 0.5)) problems.push(`${name(el)} past the window's height (${r.top}..${r.bottom})`);
    // Clipped by a box that hides what overflows it.
    for (let n = el.parentElement; n && n !== document.body; n = n.parentElement) {
      const cs = getComputedStyle(n);
      if (cs.overflowX === "hidden" || cs.overflowX === "clip") {
        const c = n.getBoundingClientRect();
        if (r.left < c.left - 0.5 || r.right > c.right + 0.5) problems.push(`${name(el)} clipped by ${name(n)}`);
      }
    }
    const ellipsis = (x) => getComputedStyle(x).textOverflow === "ellipsis";
    if (["BUTTON", "SELECT"].includes(el.tagName) && el.scrollWidth > el.clientWidth + 1 && !ellipsis(el)) {
      problems.push(`${name(el)} has more text than room (${el.scrollWidth} > ${el.clientWidth})`);
    }
    // A select shows its chosen option cut without saying so: its text measured in its own font.
    if (el.tagName === "SELECT" && el.selectedOptions.length > 0) {
      const cs = getComputedStyle(el);
      const probe = document.createElement("span");
      probe.textContent = el.selectedOptions[0].textContent;
      probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:${cs.font};letter-spacing:${cs.letterSpacing}`;
      document.body.appendChild(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      if (need > room + 1) problems.push(`${name(el)} shows its choice cut (${need.toFixed(0)} > ${room.toFixed(0)})`);
    }
  }
  for (const pane of document.querySelectorAll(".page, .sessions, .usage-panel, .messages, .action-log, .chat-header, .composer, .topbar, .bottomnav, .modal")) {
    if (visible(pane) && pane.scrollWidth > pane.clientWidth + 1) problems.push(`${name(pane)} scrolls sideways (${pane.scrollWidth} > ${pane.clientWidth})`);
  }
  return problems;
}

async function assertNothingCutOff(page, where) {
  const problems = await page.evaluate(cutOff);
  assert.deepEqual(problems, [], `cut off ${where}`);
}

// Opens the sessions, from the column where it stands or from its toggle in the chat header.
async function sessionsPane(page) {
  const pane = page.locator(".chat-layout > .sessions");
  if (!(await pane.isVisible())) {
    const toggle = page.locator(".chat-header").getByRole("button", { name: "☰ Sessions" });
    await toggle.click();
    assert.equal(await toggle.getAttribute("aria-expanded"), "true");
    await pane.waitFor({ state: "visible" });
  }
  return pane;
}

describe("every window width and scale", () => {
  // The web view takes the desktop's text scale as a zoom of the whole page: a window of the same
  // device pixels shows fewer CSS pixels, in either direction.
  const windows = [
    { width: 1200, height: 820, panes: true },
    { width: 901, height: 820, panes: true },
    { width: 900, height: 820, panes: false },
    { width: 800, height: 600, panes: false },
    { width: 700, height: 600, panes: false },
    { width: 360, height: 560, panes: false },
  ];
  const cases = windows.flatMap((w) => [1, 1.5].map((scale) => ({ ...w, scale, height: Math.round(w.height / scale) })));
  for (const c of cases) {
    it(`${c.width}x${c.height} CSS px at scale ${c.scale}: new chat and sessions within reach, nothing cut off`, async () => {
      const { page, context, errors } = await open({ width: c.width, height: c.height, scale: c.scale });
      try {
        await page.locator(".chat-layout").waitFor();
        await page.locator(".sessions li").first().waitFor({ state: "attached" });
        assert.equal(await page.locator(".chat-layout > .sessions").isVisible(), c.panes, "the sessions column");
        assert.equal(await page.locator(".chat-layout > .usage-panel").isVisible(), c.panes, "the usage panel");
        await assertNothingCutOff(page, "on the chat tab");

        // Switch to each session, then start a new chat: every step from where the window has it.
        for (const [i, s] of SESSIONS.entries()) {
          const pane = await sessionsPane(page);
          await assertNothingCutOff(page, "with the sessions open");
          if (i === 1) await shot(page, `layout-${c.width}x${c.height}@${c.scale}-sessions`);
          await pane.getByRole("button", { name: s.title.replace("\n", " "), exact: true }).click();
          await page.waitForFunction(
            ([id, n]) => window.__ZZ_FAKE__.calls.filter((x) => x.command === "load_session" && x.args.sessionId === id).length >= n,
            [s.id, 1],
          );
          await page.locator(".chat-layout > .sessions li.active", { hasText: s.title.replace("\n", " ") }).waitFor({ state: "attached" });
          if (!c.panes) assert.equal(await pane.isVisible(), false, `the sessions close once one is picked (${i})`);
          await page.locator(".msg.assistant").first().waitFor();
        }
        await (await sessionsPane(page)).getByRole("button", { name: "+ New chat" }).click();
        await page.waitForFunction(() => document.querySelectorAll(".messages .msg").length === 0);
        await page.locator(".chat-layout > .sessions li.active").waitFor({ state: "detached" });

        // The usage figures as well.
        if (!c.panes) {
          const toggle = page.locator(".chat-header").getByRole("button", { name: "Usage panel" });
          await toggle.click();
          await page.locator(".chat-layout > .usage-panel").waitFor({ state: "visible" });
          await assertNothingCutOff(page, "with the usage panel open");
          await page.keyboard.press("Escape");
          await page.locator(".chat-layout > .usage-panel").waitFor({ state: "hidden" });
          assert.equal(await toggle.evaluate((b) => b === document.activeElement), true, "Escape gives the focus back to the toggle");
        }
        await shot(page, `layout-${c.width}x${c.height}@${c.scale}`);

        for (const tab of ["Usage", "Settings"]) {
          const nav = c.width <= 700 ? ".bottomnav" : ".topbar .tabs";
          await page.locator(nav).getByRole("button", { name: tab }).click();
          await page.locator(tab === "Usage" ? ".page.usage" : ".page.settings h2", { hasText: tab === "Usage" ? "Last 30 days" : "Workspace" }).first().waitFor();
          await assertNothingCutOff(page, `on the ${tab} tab`);
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

// ---- Contrast ------------------------------------------------------------------------------

// For every visible control: its text colour against the colour of its own box (its background
// laid over those behind it), as WCAG computes it. Disabled controls are left out, as WCAG does.
// Check boxes and radios have no text: their border against the box behind needs 3:1.
function contrasts() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const [r, g, b, a = "1"] = m[1].split(/[ ,/]+/).filter(Boolean);
    return [Number(r), Number(g), Number(b), Number(a)];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const boxOf = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg && bg[3] > 0) layers.push(bg);
      if (bg && bg[3] >= 1) break;
    }
    let colour = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
    return colour;
  };
  const lum = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    for (let n = el; n; n = n.parentElement) {
      const cs = getComputedStyle(n);
      if (cs.display === "none" || cs.visibility === "hidden") return false;
    }
    return true;
  };
  const label = (el) => {
    const own = ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) ? el.value : el.textContent;
    return `${el.tagName.toLowerCase()}${el.className ? "." + String(el.className).split(" ").join(".") : ""} "${(el.getAttribute("aria-label") ?? own ?? "").trim().slice(0, 40)}"`;
  };
  const out = [];
  const seen = document.querySelectorAll("button, select, textarea, input, label.check, summary, .md-link");
  for (const el of seen) {
    if (!visible(el) || el.disabled || el.closest("fieldset:disabled") || el.type === "file") continue;
    const box = boxOf(el);
    if (el.type === "checkbox" || el.type === "radio") {
      const border = parse(getComputedStyle(el).borderTopColor);
      out.push({ what: label(el), kind: "edge", ratio: ratio(over(border, box), boxOf(el.parentElement)) });
      continue;
    }
    const cs = getComputedStyle(el);
    let colour = parse(cs.color);
    let kind = "text";
    if ((el.tagName === "INPUT" || el.tagName === "TEXTAREA") && el.value === "" && el.placeholder) {
      colour = parse(getComputedStyle(el, "::placeholder").color);
      kind = "placeholder";
    }
    out.push({ what: label(el), kind, ratio: ratio(over(colour, box), box) });
  }
  return out;
}

// Each state of the page that shows other controls, in one scheme; gives every measurement.
async function measureAll(colorScheme) {
  const all = [];
  const take = async (page, where) => {
    for (const m of await page.evaluate(contrasts)) all.push({ ...m, where });
  };
  {
    const { page, context, errors } = await open({ colorScheme });
    try {
      await page.locator(".sessions").getByRole("button", { name: "List my files", exact: true }).click();
      await page.locator(".msg.assistant pre").waitFor();
      await page.getByLabel("Provider").first().selectOption("openai");
      await take(page, "chat, a provider picked");
      await page.getByLabel("Model").fill("gpt-x");
      await reachApproval(page);
      await take(page, "approval dialog");
      await page.getByRole("button", { name: "Deny and tell the agent…" }).click();
      await take(page, "approval dialog, feedback");
      await shot(page, `contrast-${colorScheme}-approval`);
      await page.getByRole("button", { name: "Back" }).click();
      await page.getByRole("button", { name: "Approve once" }).click();
      await runEvents(page, { type: "tool_decision", call_id: "call-1", decision: "approve_once" });
      await page.locator(".modal.approval").waitFor({ state: "detached" });
      await take(page, "chat, a run going");
      await page.evaluate(() => window.__ZZ_FAKE__.emit("estop", { latched: true }));
      await page.locator(".topbar .estop.latched").waitFor();
      await take(page, "chat, stop latched");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  {
    const { page, context, errors } = await open({ colorScheme, width: 700, height: 600 });
    try {
      await page.locator(".bottomnav").getByRole("button", { name: "Usage" }).click();
      await page.locator(".page.usage").waitFor();
      await take(page, "usage page, narrow");
      await page.locator(".bottomnav").getByRole("button", { name: "Settings" }).click();
      await page.locator(".page.settings h2", { hasText: "Workspace" }).waitFor();
      await take(page, "settings page, narrow");
      await page.locator(".bottomnav").getByRole("button", { name: "Chat" }).click();
      await page.getByRole("button", { name: "☰ Sessions" }).click();
      await page.locator(".chat-layout > .sessions").waitFor({ state: "visible" });
      await take(page, "sessions opened over the chat");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  {
    const { page, context, errors } = await open({ colorScheme, width: 320, height: 64, query: "?hud=1" });
    try {
      await page.waitForFunction(() => window.__ZZ_FAKE__.listenerCount("run-status") > 0);
      await page.evaluate(() => window.__ZZ_FAKE__.emit("run-status", { run_id: "run-1", running: true, step: 3, paused: null }));
      await page.locator(".hud-status", { hasText: "Step 3" }).waitFor();
      await take(page, "HUD");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  return all;
}

// Pixels of a check box or radio as drawn: `at` is [x, y] inside the control.
async function pixelOf(locator, at) {
  const png = decodePng(await locator.screenshot({ timeout: STEP_TIMEOUT_MS }));
  return png.at(at[0], at[1]).slice(0, 3);
}
const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));

describe("colours in both schemes", () => {
  for (const scheme of [
    { colorScheme: "light", panel: "#ffffff", code: "rgb(247, 248, 250)" },
    { colorScheme: "dark", panel: "#1a1e24", code: "rgb(17, 20, 24)" },
  ]) {
    it(`every control's text reaches 4.5:1 on its own box, ${scheme.colorScheme}`, async () => {
      const all = await measureAll(scheme.colorScheme);
      assert.ok(all.length > 60, `controls measured: ${all.length}`);
      const text = all.filter((m) => m.kind !== "edge");
      const edges = all.filter((m) => m.kind === "edge");
      assert.ok(edges.length > 5, "check boxes and radios measured");
      const lowest = text.reduce((a, b) => (b.ratio < a.ratio ? b : a));
      const lowestEdge = edges.reduce((a, b) => (b.ratio < a.ratio ? b : a));
      console.log(`lowest text contrast, ${scheme.colorScheme}: ${lowest.ratio.toFixed(2)}:1 (${lowest.kind} of ${lowest.what}, ${lowest.where})`);
      console.log(`lowest check-box edge contrast, ${scheme.colorScheme}: ${lowestEdge.ratio.toFixed(2)}:1 (${lowestEdge.what}, ${lowestEdge.where})`);
      const low = text.filter((m) => m.ratio < 4.5).map((m) => `${m.where}: ${m.kind} of ${m.what} ${m.ratio.toFixed(2)}`);
      assert.deepEqual(low, [], "text under 4.5:1");
      const faint = edges.filter((m) => m.ratio < 3).map((m) => `${m.where}: ${m.what} ${m.ratio.toFixed(2)}`);
      assert.deepEqual(faint, [], "check box edges under 3:1");
    });

    it(`draws selects, check boxes, radios and code boxes in the page's palette, ${scheme.colorScheme}`, async () => {
      const { page, context, errors } = await open({ colorScheme: scheme.colorScheme });
      try {
        await page.locator(".sessions").getByRole("button", { name: "List my files", exact: true }).click();
        const pre = page.locator(".msg.assistant pre");
        await pre.waitFor();
        const code = await pre.evaluate((el) => {
          const cs = getComputedStyle(el);
          return { bg: cs.backgroundColor, border: cs.borderTopStyle, padding: cs.paddingTop };
        });
        assert.deepEqual(code, { bg: scheme.code, border: "solid", padding: "6px" }, "a code block stands in its box");
        await shot(page, `scheme-${scheme.colorScheme}-code`);

        await page.locator(".topbar .tabs").getByRole("button", { name: "Settings" }).click();
        await page.locator(".page.settings h2", { hasText: "Workspace" }).waitFor();
        const panel = hex(scheme.panel);
        const accent = hex("#115e59");
        const checks = page.locator(".page.settings input[type=checkbox]");
        // Located by the state the page holds, not by attribute.
        const ticked = await checks.evaluateAll((els) => els.map((e) => e.checked));
        const firstOn = ticked.indexOf(true);
        const firstOff = ticked.indexOf(false);
        assert.ok(firstOn >= 0 && firstOff >= 0, "both states shown");
        const cases = [];
        cases.push({ name: "unticked check box", el: checks.nth(firstOff), at: [4, 4], want: panel });
        cases.push({ name: "ticked check box", el: checks.nth(firstOn), at: [4, 4], want: accent });
        const radios = page.locator(".page.settings input[type=radio]");
        const radioOn = (await radios.evaluateAll((els) => els.map((e) => e.checked))).indexOf(true);
        const radioOff = radioOn === 0 ? 1 : 0;
        cases.push({ name: "unticked radio", el: radios.nth(radioOff), at: [8, 8], want: panel });
        cases.push({ name: "ticked radio", el: radios.nth(radioOn), at: [8, 8], want: accent });
        for (const c of cases) {
          await c.el.scrollIntoViewIfNeeded();
          const px = await pixelOf(c.el, c.at);
          assert.ok(distance(px, c.want) < 40, `${c.name}: pixel ${px} should be near ${c.want}`);
        }
        const select = page.getByLabel("fs_write rule");
        const drawn = await select.evaluate((el) => {
          const cs = getComputedStyle(el);
          return { appearance: cs.appearance, bg: cs.backgroundColor, color: cs.color, root: getComputedStyle(document.documentElement).colorScheme };
        });
        assert.equal(drawn.appearance, "none", "the select is drawn by the page");
        assert.equal(drawn.root, scheme.colorScheme, "native parts follow the page's scheme");
        assert.equal(drawn.bg, `rgb(${panel.join(", ")})`, "the select sits on the panel");
        await shot(page, `scheme-${scheme.colorScheme}-settings`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

// ---- Keyboard ------------------------------------------------------------------------------

describe("the approval dialog and the keyboard", () => {
  for (const win of [
    { width: 1200, height: 820 },
    { width: 700, height: 600 },
  ]) {
    it(`keeps Tab and Shift+Tab inside and gives the focus back to the composer, ${win.width}x${win.height}`, async () => {
      const { page, context, errors } = await open(win);
      try {
        await page.locator(".chat-layout").waitFor();
        await page.waitForFunction(() => window.__ZZ_FAKE__.calls.some((x) => x.command === "list_sessions"));
        await reachApproval(page);
        const where = () =>
          page.evaluate(() => {
            const a = document.activeElement;
            const inside = a?.closest(".modal.approval") !== null;
            return { inside, estop: a?.matches(".topbar .estop") ?? false, text: (a?.textContent ?? "").trim().slice(0, 30), tag: a?.tagName };
          });
        const start = await where();
        assert.ok(start.inside, "the dialog takes the focus as it opens");
        const controls = await page.locator(".modal.approval button").count();
        // The dialog's controls and the emergency stop, round and round, never anything else.
        for (const key of ["Tab", "Shift+Tab"]) {
          const seen = [];
          for (let i = 0; i < 2 * (controls + 1); i++) {
            await page.keyboard.press(key);
            const w = await where();
            assert.ok(w.inside || w.estop, `${key} #${i} left the dialog for ${w.tag} "${w.text}"`);
            seen.push(w.text);
          }
          const ring = seen.slice(0, controls + 1);
          assert.deepEqual(seen.slice(controls + 1), ring, `${key} goes round`);
          assert.equal(new Set(ring).size, controls + 1, `${key} reaches every control: ${ring}`);
          assert.ok(ring.includes("■ E-STOP"), "the stop stays within reach");
        }
        // Whatever is behind takes no focus, and Enter there does nothing.
        const nav = win.width <= 700 ? ".bottomnav" : ".topbar .tabs";
        for (const behind of [".composer textarea", `${nav} button:nth-child(2)`, ".chat-layout > .sessions button"]) {
          await page.evaluate((sel) => document.querySelector(sel).focus(), behind);
          const held = await page.evaluate((sel) => document.activeElement === document.querySelector(sel), behind);
          assert.equal(held, false, `${behind} took the focus behind the dialog`);
          await page.keyboard.press("Enter");
          await page.keyboard.press("Control+Enter");
        }
        await page.locator(".modal.approval").waitFor();
        assert.equal(await page.locator(".page.usage").count(), 0, "Enter behind the dialog switched the tab");
        assert.deepEqual(await calls(page, "respond_approval"), [], "keys behind the dialog answered it");
        // From there Tab goes back in.
        await page.keyboard.press("Tab");
        assert.ok((await where()).inside, "Tab takes the focus back into the dialog");

        await shot(page, `approval-focus-${win.width}`);
        await page.locator(".modal.approval").getByRole("button", { name: "Approve once" }).focus();
        await page.keyboard.press("Enter");
        await waitForCall(page, "respond_approval");
        await runEvents(page, { type: "tool_decision", call_id: "call-1", decision: "approve_once" });
        await page.locator(".modal.approval").waitFor({ state: "detached" });
        await page.waitForFunction(() => document.activeElement?.matches(".composer textarea"));
        assert.equal((await calls(page, "respond_approval")).length, 1);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});
