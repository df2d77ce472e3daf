// What the browser suites share: a copy of the built page on a loopback server under the
// program's own content security policy, Debian's chromium, and a page per test with the
// scripted bridge in place of the shell's, whose errors the test collects.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installFakeBridge } from "./fake_bridge.mjs";
import { startServer } from "./server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendDir = path.resolve(here, "..");
const distDir = process.env.ZZ_DIST_DIR ?? path.join(frontendDir, "dist");
const lockFile = process.env.ZZ_FRONTEND_LOCK ?? path.join(frontendDir, ".zz-build.lock");
const manifestHeader = process.env.ZZ_MANIFEST_HPP ?? path.resolve(frontendDir, "../app/bridge/manifest.hpp");
export const artefacts = process.env.ZZ_BROWSER_ARTIFACTS ?? path.join(tmpdir(), "zz-browser-artifacts");

export const STEP_TIMEOUT_MS = 10_000;

// The provider facts app_info carries, as the program writes them (its golden reply).
export const PROVIDERS = JSON.parse(readFileSync(path.join(frontendDir, "src/lib/golden/reply.app_info.json"), "utf8")).providers;

// What app_info answers for a program with an unlocked key file and no desktop.
export const APP_INFO = {
  version: "0.1.0",
  data_dir: "/tmp/zz",
  secrets_backend: "vault",
  secrets_warning: null,
  price_table_as_of: "2026-01-01",
  openrouter_models_fetched_at: null,
  estop_latched: false,
  platform: "linux",
  vault_state: "unlocked",
  computer_available: false,
  estop_hotkey: "Ctrl+Alt+Shift+X",
  providers: PROVIDERS,
};

// `it` with a time limit for each case, and none for the suite: on a loaded machine the cases of
// a suite run slowly one after the other, and none may fail for the time the others took.
export const caseWithin =
  (timeoutMs) =>
  (name, ...rest) =>
    typeof rest[0] === "function" ? it(name, { timeout: timeoutMs }, rest[0]) : it(name, ...rest);

// The policy the program sends with the page, read from the program's own source so the two never
// drift apart.
function pagePolicy() {
  const text = readFileSync(manifestHeader, "utf8");
  const m = /kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/.exec(text);
  assert.ok(m, `no content security policy found in ${manifestHeader}`);
  return [...m[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join("");
}

// Registers the suite's set-up and tear-down; the returned object holds the server and the
// browser once the set-up has run.
export function useBrowser() {
  const h = { browser: null, server: null, workDir: null };
  before(async () => {
    mkdirSync(artefacts, { recursive: true });
    h.workDir = mkdtempSync(path.join(tmpdir(), "zz-page-"));
    // dist/ is shared by every build folder; copy it under the build lock so a concurrent build
    // cannot swap the files under a running test.
    const copy = path.join(h.workDir, "dist");
    execFileSync("flock", [lockFile, "cp", "-r", distDir, copy], { timeout: 60_000 });
    h.server = await startServer(copy, pagePolicy());
    h.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
      timeout: 30_000,
    });
  });
  after(async () => {
    await h.browser?.close();
    await h.server?.close();
    if (h.workDir) rmSync(h.workDir, { recursive: true, force: true });
  });
  return h;
}

// A fresh browser context per page: its own viewport, colour scheme and fake bridge.
// `scale` is the desktop's scale: the page is drawn with that many device pixels per CSS pixel.
// `init` runs in the page before its own scripts.
export async function openPage(h, { width = 1200, height = 820, colorScheme = "light", replies = {}, query = "", bridge = true, scale = 1, init = null } = {}) {
  const context = await h.browser.newContext({ viewport: { width, height }, colorScheme, deviceScaleFactor: scale });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    // Failed loads are checked by their responses below, where the browser's own favicon probe
    // can be told apart.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
  });
  page.on("response", (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname !== "/favicon.ico") errors.push(`${r.status()} ${r.url()}`);
  });
  page.on("requestfailed", (r) => errors.push(`failed ${r.url()}`));
  if (bridge) await page.addInitScript(installFakeBridge, { replies });
  if (init) await page.addInitScript(init);
  await page.goto(`${h.server.url}/index.html${query}`, { timeout: STEP_TIMEOUT_MS });
  return { page, context, errors };
}

export const calls = (page, command) =>
  page.evaluate((c) => window.__ZZ_FAKE__.calls.filter((x) => !c || x.command === c), command);

// Resolves once the page has done all it will for what the test did before: two turns in a row
// of its event loop, each past the next frame, found no bridge call whose answer has not begun
// and no call made since the turn before. A handler, the render it causes, an effect after it,
// a reply and what the reply starts all pass through these queues, so what has not happened by
// then is not still on its way. Guarded: a page that never settles fails the step.
export async function settled(page) {
  await page.evaluate(async (guardMs) => {
    const fake = window.__ZZ_FAKE__;
    const turn = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const until = Date.now() + guardMs;
    let quiet = 0;
    let seen = -1;
    while (quiet < 2) {
      if (Date.now() > until) throw new Error("the page never settled");
      await turn();
      const made = fake.calls.length;
      quiet = fake.inFlight === 0 && made === seen ? quiet + 1 : 0;
      seen = made;
    }
  }, STEP_TIMEOUT_MS);
}

export async function waitForCall(page, command, count = 1) {
  await page.waitForFunction(
    ([c, n]) => window.__ZZ_FAKE__.calls.filter((x) => x.command === c).length >= n,
    [command, count],
    { timeout: STEP_TIMEOUT_MS },
  );
}

// The approval request the page tests play: a shell command that asks.
export const APPROVAL_REQUEST = Object.freeze({
  id: "req-1",
  run_id: "run-1",
  step: 1,
  call_id: "call-1",
  tool: "shell_exec",
  risk: "execute",
  model: "openai:gpt-x",
  summary: "Run ls -la in the workspace",
  reason: "shell commands need approval",
  detail: { kind: "command", command: "ls -la", cwd: null, timeout_s: null, runs_as: null, shell: null },
  session_grant_allowed: true,
  always_allow_allowed: true,
  run_grant_allowed: true,
});

// Plays run events on the channel the page handed to its latest send_message.
export async function runEvents(page, ...events) {
  const ok = await page.evaluate((evs) => {
    const id = window.__ZZ_FAKE__.lastChannelOf("send_message", "onEvent");
    return id !== null && evs.every((e) => window.__ZZ_FAKE__.post(id, e));
  }, events);
  assert.ok(ok, "the page opened no run channel");
}
