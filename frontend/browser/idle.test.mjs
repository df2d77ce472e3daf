// Nothing of the page runs while nothing moves: no timer fires, no frame is asked for and no
// animation runs in the chat view at rest (the composer focused), while a run waits on the model,
// and in the HUD at rest and during a run; while an answer streams, the page does draw. Debian's
// chromium, the built page, the scripted bridge.
import { describe } from "node:test";
import assert from "node:assert/strict";
import { APP_INFO, calls, caseWithin, openPage as openWith, useBrowser, waitForCall } from "./harness.mjs";

const it = caseWithin(120_000);
const QUIET_MS = 3_000;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// In the page before its scripts: counts every timer and frame callback that runs.
function countTicks() {
  const ticks = { timeout: 0, interval: 0, frame: 0 };
  window.__ZZ_TICKS__ = ticks;
  const wrap = (name, kind) => {
    const original = window[name];
    window[name] = function (fn, ...rest) {
      if (typeof fn !== "function") return original.call(this, fn, ...rest);
      return original.call(
        this,
        function (...args) {
          ticks[kind]++;
          return fn.apply(this, args);
        },
        ...rest,
      );
    };
  };
  wrap("setTimeout", "timeout");
  wrap("setInterval", "interval");
  wrap("requestAnimationFrame", "frame");
}

const ticks = (page) =>
  page.evaluate(() => ({
    ...window.__ZZ_TICKS__,
    animations: document.getAnimations().filter((a) => a.playState === "running").length,
  }));

// What ran over `ms`, read from outside the page (a wait inside it would count itself).
async function whatRuns(page, ms = QUIET_MS) {
  const before = await ticks(page);
  await sleep(ms);
  const after = await ticks(page);
  return {
    timeout: after.timeout - before.timeout,
    interval: after.interval - before.interval,
    frame: after.frame - before.frame,
    animations: after.animations,
  };
}

// Waits until the page's start-up work is over: nothing ran for half a second.
async function settle(page) {
  const until = Date.now() + 20_000;
  for (;;) {
    const r = await whatRuns(page, 500);
    if (r.timeout + r.interval + r.frame === 0) return;
    assert.ok(Date.now() < until, `the page never came to rest: ${JSON.stringify(r)}`);
  }
}

const NOTHING = { timeout: 0, interval: 0, frame: 0, animations: 0 };

const session = { id: "s1", title: "Session s1", created_at: "2026-01-01T10:00:00Z", updated_at: "2026-01-01T10:00:00Z" };
const replies = {
  app_info: { ok: APP_INFO },
  get_settings: { ok: { approvals: { global: "ask_always" } } },
  list_sessions: { ok: [session] },
  list_models: { ok: [] },
  create_session: { ok: session },
  load_session: {
    ok: [
      { id: "u1", role: "user", parts: [{ type: "text", text: "A question?" }] },
      { id: "a1", role: "assistant", parts: [{ type: "text", text: "An answer with **bold** text." }] },
    ],
  },
  usage_summary: { ok: null },
  send_message: { ok: "run-1" },
};

const h = useBrowser();
const openPage = (opts = {}) => openWith(h, { replies, init: countTicks, ...opts });

async function runEvents(page, ...events) {
  const ok = await page.evaluate((evs) => {
    const id = window.__ZZ_FAKE__.lastChannelOf("send_message", "onEvent");
    return id !== null && evs.every((e) => window.__ZZ_FAKE__.post(id, e));
  }, events);
  assert.ok(ok, "the page opened no run channel");
}

describe("a page at rest runs nothing", () => {
  it("the chat view: a session open and the composer focused, then a run waiting on the model, then streaming", async () => {
    const { page, context, errors } = await openPage();
    try {
      await page.getByRole("button", { name: "Session s1" }).click();
      await page.locator(".msg.assistant", { hasText: "An answer with" }).waitFor();
      const composer = page.locator(".composer textarea");
      await composer.click();
      await settle(page);
      assert.deepEqual(await whatRuns(page), NOTHING, "at rest");

      await composer.fill("Next question");
      await page.locator(".composer").getByRole("button", { name: "Send", exact: true }).click();
      await waitForCall(page, "send_message");
      await runEvents(
        page,
        { type: "run_started", run_id: "run-1", session_id: "s1" },
        { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null },
      );
      await page.locator(".msg.user", { hasText: "Next question" }).waitFor();
      await settle(page);
      assert.deepEqual(await whatRuns(page), NOTHING, "while the run waits on the model");

      // Streaming moves: the page draws what comes.
      const before = await ticks(page);
      for (let i = 0; i < 10; i++) {
        await runEvents(page, { type: "text_delta", text: `word${i} ` });
        await sleep(100);
      }
      await page.locator(".msg.assistant", { hasText: "word9" }).waitFor();
      const after = await ticks(page);
      assert.ok(after.frame + after.timeout > before.frame + before.timeout, "the streamed text was drawn");
      assert.equal((await calls(page, "send_message")).length, 1);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("the HUD: idle, and during a run between its steps", async () => {
    const { page, context, errors } = await openPage({ query: "?hud=1", width: 320, height: 64 });
    try {
      await page.locator(".hud-status", { hasText: "Idle" }).waitFor();
      await settle(page);
      assert.deepEqual(await whatRuns(page), NOTHING, "idle");

      await page.waitForFunction(() => window.__ZZ_FAKE__.listenerCount("run-status") > 0);
      await page.evaluate(() =>
        window.__ZZ_FAKE__.emit("run-status", { run_id: "run-1", running: true, step: 3, paused: null }),
      );
      await page.locator(".hud-status", { hasText: "Step 3" }).waitFor();
      await settle(page);
      assert.deepEqual(await whatRuns(page), NOTHING, "during a run");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
