// The settings page of the built page in Debian's chromium, over the scripted bridge: the whole
// page at a desktop and a narrow width in both colour schemes (screenshots kept as artefacts),
// and the save, key and key-file actions as a user drives them.
import { describe } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { artefacts, calls, caseWithin, openPage, PROVIDERS, STEP_TIMEOUT_MS, useBrowser, waitForCall } from "./harness.mjs";

const TEST_TIMEOUT_MS = 90_000;

const it = caseWithin(TEST_TIMEOUT_MS);

const APP_INFO = {
  version: "0.1.0",
  data_dir: "/home/user/.local/share/com.merq.zovagent",
  secrets_backend: "passphrase-vault",
  secrets_warning: "No OS keychain (secret backend unavailable: no session bus). Keys are kept in an encrypted vault file.",
  price_table_as_of: "2026-12-08",
  openrouter_models_fetched_at: null,
  estop_latched: false,
  platform: "linux",
  vault_state: "new",
  computer_available: true,
  estop_hotkey: "Ctrl+Alt+Shift+X",
  providers: PROVIDERS,
};

const provider = (enabled, base_url = null) => ({ enabled, base_url, attribution: true });
const budget = (scope, hard_usd, enabled) => ({
  scope,
  provider: null,
  hard_usd,
  soft_pct: 80,
  action_on_soft: "warn_and_downgrade",
  enabled,
});

const SETTINGS = {
  providers: {
    openrouter: provider(true),
    openai: provider(false),
    anthropic: provider(false),
    gemini: provider(false),
    ollama: provider(true, "http://127.0.0.1:11434/v1"),
  },
  approvals: {
    global: "auto_safe",
    per_tool: { fs_write: "ask" },
    allowlisted_domains: ["docs.example.org"],
    hard_guard_enabled: true,
    always_allow: [],
  },
  budgets: [budget("message", 0.5, false), budget("run", 2, true), budget("day", 5, true), budget("month", 50, true)],
  fallback: {
    chain: [
      { provider: "openrouter", model: "openai/gpt-5.4-mini" },
      { provider: "openrouter", model: "google/gemini-3-flash-preview" },
      { provider: "ollama", model: "llama3.2" },
    ],
    downgrade_on_soft: true,
    fallback_on_error: true,
    openrouter_server_fallback: true,
    openrouter_cheapest: false,
    deny_data_collection: false,
    next_on_moderation: true,
  },
  workspace_roots: ["/home/user/ZovZuvid", "/home/user/projects/a-rather-long-folder-name/with/several/levels"],
  max_steps: 50,
  max_tokens: 4096,
  computer: {
    enabled: true,
    step_mode: true,
    settle_ms: 600,
    max_long_edge: 1280,
    jpeg_quality: 80,
    png: false,
    monitor: 0,
    confirm_each_action: false,
    takeover_guard: true,
    takeover_px: 8,
    sensitive_windows: ["keepass", "1password", "bitwarden", "zov zuvid"],
  },
  shell: { enabled: true, default_timeout_s: 60, max_timeout_s: 600, output_cap_bytes: 65536, default_cwd: null },
  estop_hotkey: "Ctrl+Alt+Shift+X",
};

const COMPUTER_INFO = {
  available: true,
  info: {
    session: "x11",
    backend: "xcb",
    screenshot: "full",
    input: "full",
    takeover_guard: true,
    notes: ["Input is sent through XTEST."],
  },
  monitors: [
    { index: 0, name: "DP-1", rect: { x: 0, y: 0, w: 2560, h: 1440 }, scale_factor: 1.5, primary: true },
    { index: 1, name: "HDMI-1", rect: { x: 2560, y: 0, w: 1920, h: 1080 }, scale_factor: 1, primary: false },
  ],
  error: null,
  estop_hotkey: "Ctrl+Alt+Shift+X",
};

function replies(over = {}) {
  return {
    app_info: { ok: APP_INFO },
    get_settings: { ok: SETTINGS },
    list_sessions: { ok: [] },
    list_models: { ok: [] },
    key_status: {
      ok: {
        openrouter: { present: true, last4: "9f3c" },
        openai: { present: false, last4: null },
        anthropic: { present: false, last4: null },
        gemini: { present: false, last4: null },
        ollama: { present: false, last4: null },
      },
    },
    computer_info: { ok: COMPUTER_INFO },
    vault_status: { ok: "new" },
    openrouter_key_info: { ok: { label: "laptop", limit: 10, limit_remaining: 7.5, usage: 2.5, is_free_tier: false } },
    ...over,
  };
}

const h = useBrowser();

// The main window on the Settings tab.
async function openSettings({ width = 1280, height = 820, colorScheme = "light", over = {} } = {}) {
  const opened = await openPage(h, { width, height, colorScheme, replies: replies(over) });
  const { page } = opened;
  const nav = width <= 700 ? ".bottomnav" : ".topbar .tabs";
  await page.locator(nav).getByRole("button", { name: "Settings" }).click();
  await page.locator(".page.settings").getByRole("heading", { name: "Workspace" }).waitFor();
  // The computer report arrives on its own.
  await page.getByText("Monitors:", { exact: false }).waitFor();
  return opened;
}

// The page scrolls inside its own element; a window as tall as that element shows all of it.
async function shootWholePage(page, name, width) {
  const full = await page.evaluate(() => {
    const el = document.querySelector(".page.settings");
    return el.scrollHeight + el.getBoundingClientRect().top + 80;
  });
  await page.setViewportSize({ width, height: Math.ceil(full) });
  await page.screenshot({ path: path.join(artefacts, `${name}.png`), timeout: STEP_TIMEOUT_MS });
  await page.setViewportSize({ width, height: 820 });
}

describe("settings page in the browser", () => {
  const layouts = [
    { width: 1280, colorScheme: "light" },
    { width: 1280, colorScheme: "dark" },
    { width: 700, colorScheme: "light" },
    { width: 700, colorScheme: "dark" },
  ];
  for (const l of layouts) {
    it(`lays out the whole page at ${l.width} px, ${l.colorScheme}`, async () => {
      const { page, context, errors } = await openSettings(l);
      try {
        const facts = await page.evaluate(() => {
          const page = document.querySelector(".page.settings");
          const wide = [...page.querySelectorAll("*")]
            .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
            .map((el) => el.tagName + "." + el.className);
          return {
            overflowX: page.scrollWidth - page.clientWidth,
            wide,
            sections: [...page.querySelectorAll(":scope > section > h2")].map((h) => h.textContent),
            bg: getComputedStyle(document.documentElement).backgroundColor,
            row: getComputedStyle(document.querySelector(".provider-row")).backgroundColor,
          };
        });
        assert.equal(facts.overflowX, 0, "no sideways scrolling");
        assert.deepEqual(facts.wide, [], "nothing reaches past the window's right edge");
        assert.deepEqual(facts.sections, [
          "Providers and keys",
          "Approvals",
          "Computer use",
          "Shell",
          "Budgets",
          "Fallback chain",
          "Workspace",
        ]);
        const palette = l.colorScheme === "dark" ? ["rgb(17, 20, 24)", "rgb(26, 30, 36)"] : ["rgb(247, 248, 250)", "rgb(255, 255, 255)"];
        assert.deepEqual([facts.bg, facts.row], palette, "palette of the colour scheme");

        // Each provider's name and its key state stand apart: a gap on one line, or a line each.
        const rows = await page.evaluate(() =>
          [...document.querySelectorAll(".provider-row")].map((r) => {
            const name = r.querySelector(":scope > label.check b").getBoundingClientRect();
            const state = r.querySelector(":scope > .muted").getBoundingClientRect();
            return {
              name: r.querySelector("b").textContent,
              gap: state.left - name.right,
              below: state.top >= name.bottom,
              offset: Math.abs(state.top + state.height / 2 - (name.top + name.height / 2)),
            };
          }),
        );
        assert.equal(rows.length, 5);
        for (const r of rows) {
          assert.ok(r.below || (r.gap >= 12 && r.offset < 4), `${r.name} apart from its key state: ${JSON.stringify(r)}`);
        }

        // Scrolled to the end, the Save row still stands at the top while the sections move up.
        // Measured a frame after the scroll, once it has been laid out.
        const measure = () =>
          page.evaluate(
            () =>
              new Promise((resolve) =>
                requestAnimationFrame(() =>
                  resolve({
                    sticky: document.querySelector(".row.sticky").getBoundingClientRect().top,
                    workspace: [...document.querySelectorAll(".page.settings h2")].at(-1).getBoundingClientRect().top,
                    pageTop: document.querySelector(".page.settings").getBoundingClientRect().top,
                  }),
                ),
              ),
          );
        const top = await measure();
        await page.evaluate(() => {
          const el = document.querySelector(".page.settings");
          el.scrollTop = el.scrollHeight;
        });
        const end = await measure();
        assert.ok(end.workspace < top.workspace - 100, "the page scrolled");
        assert.ok(Math.abs(end.sticky - end.pageTop) < 1, `Save row at the top (${end.sticky} vs ${end.pageTop})`);
        assert.ok(await page.getByRole("button", { name: "Save settings" }).isVisible());
        await page.screenshot({ path: path.join(artefacts, `settings-${l.width}-${l.colorScheme}-scrolled.png`) });
        await shootWholePage(page, `settings-${l.width}-${l.colorScheme}`, l.width);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  it("saves the record back unchanged, then with an edited chain; shows the hotkey parser's refusal", async () => {
    const refusal = "invalid shortcut `Ctrl+Alt+Bogus`: unknown key `Bogus`";
    const { page, context, errors } = await openSettings({
      over: { save_settings: [{ ok: null }, { error: refusal }, { ok: null }] },
    });
    try {
      const status = page.locator(".row.sticky .muted");
      await page.getByRole("button", { name: "Save settings" }).click();
      await status.filter({ hasText: "Saved." }).waitFor();
      const [first] = await calls(page, "save_settings");
      assert.deepEqual(first.args.settings, SETTINGS);

      await page.getByLabel("Emergency-stop shortcut").fill("Ctrl+Alt+Bogus");
      await page.getByRole("button", { name: "Save settings" }).click();
      await status.filter({ hasText: refusal }).waitFor();

      const items = page.locator(".chain-editor ol li");
      await items.filter({ hasText: "llama3.2" }).getByRole("button", { name: "Move up" }).click();
      await items.filter({ hasText: "google/gemini-3-flash-preview" }).getByRole("button", { name: "Remove" }).click();
      await page.getByLabel("Provider", { exact: true }).selectOption("anthropic");
      await page.getByPlaceholder("model id, e.g. qwen/qwen3.7-flash").fill("  claude-haiku-5.5 ");
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.getByLabel("Emergency-stop shortcut").fill("Ctrl+Alt+Shift+X");
      await page.getByRole("button", { name: "Save settings" }).click();
      await waitForCall(page, "save_settings", 3);
      await status.filter({ hasText: "Saved." }).waitFor();
      const third = (await calls(page, "save_settings"))[2].args.settings;
      assert.deepEqual(third, {
        ...SETTINGS,
        fallback: {
          ...SETTINGS.fallback,
          chain: [
            { provider: "openrouter", model: "openai/gpt-5.4-mini" },
            { provider: "ollama", model: "llama3.2" },
            { provider: "anthropic", model: "claude-haiku-5.5" },
          ],
        },
      });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("creates the key file once, then saves a key into it", async () => {
    const { page, context, errors } = await openSettings({
      over: {
        unlock_vault: { hold: true },
        set_api_key: { ok: { present: true, last4: "abcd" } },
      },
    });
    try {
      const create = page.getByRole("button", { name: "Create" });
      const passphrase = page.getByLabel("Passphrase", { exact: true });
      await passphrase.fill("short");
      await page.getByLabel("Repeat passphrase").fill("short");
      assert.equal(await create.isDisabled(), true);
      await page.getByText("At least 8 characters.").waitFor();
      await passphrase.fill("correct horse battery");
      assert.equal(await create.isDisabled(), true, "the repeat differs");
      await page.getByLabel("Repeat passphrase").fill("correct horse battery");
      await create.click();
      await page.getByText("Creating…").waitFor();
      assert.equal(await create.isDisabled(), true, "no second derivation while the first runs");
      await shootWholePage(page, "settings-vault-creating", 1280);
      assert.equal((await calls(page, "unlock_vault")).length, 1);
      await page.evaluate(() => window.__ZZ_FAKE__.release("unlock_vault", { ok: "unlocked" }));
      await page.getByText("Unlocked for this session.", { exact: false }).waitFor();
      assert.equal(await page.getByLabel("Passphrase", { exact: true }).count(), 0);

      const row = page.locator(".provider-row").filter({ has: page.locator("b", { hasText: "Anthropic" }) });
      await row.getByLabel("Anthropic API key").fill("sk-ant-0000abcd");
      await row.getByRole("button", { name: "Save key" }).click();
      await row.getByText("Saved to the encrypted key file.").waitFor();
      await row.getByText("key ••••abcd").waitFor();
      assert.equal(await row.getByLabel("Anthropic API key").inputValue(), "");
      assert.deepEqual((await calls(page, "set_api_key")).map((c) => c.args), [
        { provider: "anthropic", key: "sk-ant-0000abcd" },
      ]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
