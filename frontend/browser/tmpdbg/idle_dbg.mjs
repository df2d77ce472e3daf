import { APP_INFO, openPage, useBrowser } from "../harness.mjs";
import { it } from "node:test";
function countTicks() {
  const log = [];
  window.__ZZ_LOG__ = log;
  const original = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (typeof fn !== "function") return original.call(this, fn, ms, ...rest);
    const stack = new Error().stack;
    return original.call(this, function (...args) { log.push({ t: performance.now(), ms, stack }); return fn.apply(this, args); }, ms, ...rest);
  };
}
const session = { id: "s1", title: "Session s1", created_at: "2026-01-01T10:00:00Z", updated_at: "2026-01-01T10:00:00Z" };
const replies = { app_info: { ok: APP_INFO }, get_settings: { ok: { approvals: { global: "ask_always" } } }, list_sessions: { ok: [session] }, list_models: { ok: [] },
  load_session: { ok: [{ id: "u1", role: "user", parts: [{ type: "text", text: "A question?" }] }, { id: "a1", role: "assistant", parts: [{ type: "text", text: "An answer with **bold** text." }] }] }, usage_summary: { ok: null } };
const h = useBrowser();
it("dbg", { timeout: 60000 }, async () => {
  for (let round = 0; round < 4; round++) {
    const { page, context } = await openPage(h, { replies, init: countTicks });
    await page.getByRole("button", { name: "Session s1" }).click();
    await page.locator(".msg.assistant", { hasText: "An answer with" }).waitFor();
    await page.locator(".composer textarea").click();
    await new Promise((r) => setTimeout(r, 4000));
    const log = await page.evaluate(() => window.__ZZ_LOG__.map((e) => ({ t: Math.round(e.t), ms: e.ms, stack: e.stack.split("\n").slice(1, 5).join(" | ") })));
    const last = log.at(-1)?.t ?? 0;
    console.log("ROUND", round, "now", Math.round(await page.evaluate(() => performance.now())), JSON.stringify(log.slice(-4), null, 0).slice(0, 3000));
    await context.close();
  }
});
