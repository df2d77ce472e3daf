// Long answers in a real browser, stopped or broken off at any moment: whatever the answer's shape
// (one long line, many lines, a code block, paragraphs), whatever the size of its deltas and
// however its run ends (a stop from the page or from elsewhere, a failure, with or without the
// finished message, the session read again or not), the page ends with the answer drawn whole,
// every character of it reachable by reading it through, and nothing left streaming. The cases
// are drawn from a seed (ZZ_LONG_ANSWER_SEED repeats a run); a failure names its seed and case.
import { describe } from "node:test";
import assert from "node:assert/strict";
import { APP_INFO, caseWithin, openPage as openWith, settled, useBrowser, waitForCall } from "./harness.mjs";
import { readAnswer, visibleOnly } from "./read_answer.mjs";

const it = caseWithin(180_000);
const h = useBrowser();

const session = { id: "s1", title: "S", created_at: "2026-01-01T10:00:00Z", updated_at: "2026-01-01T10:00:00Z" };
const replies = () => ({
  app_info: { ok: APP_INFO },
  get_settings: { ok: { approvals: { global: "ask_always" } } },
  list_sessions: { ok: [session] },
  list_models: { ok: [] },
  create_session: { ok: session },
  load_session: { ok: [] },
  usage_summary: { ok: null },
  send_message: { ok: "run-1" },
  emergency_stop: { ok: null },
  stop_run: { ok: true },
});

// A small generator of its own, so that a seed gives the same cases everywhere.
function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  return { next, int, pick };
}

// The answer's shapes, as their Markdown source. Words and digits never repeat for long, so that
// where a view goes on in the text read is never in doubt.
function word(r) {
  return r.pick(["alpha", "bravo", "carbon", "delta", "ember", "fjord", "gamma", "harbor"]) + r.int(0, 99999);
}
const SHAPES = {
  "one long line": (r) => {
    let t = "";
    for (let i = 0; i < 20000; i++) t += String(r.int(0, 9));
    return t;
  },
  "many lines": (r) => {
    const lines = Array.from({ length: 1000 }, (_, i) => `${i} ${word(r)} ${word(r)} ${word(r)}`);
    return lines.join("\n");
  },
  "a code block": (r) => {
    const lines = Array.from({ length: 1200 }, (_, i) => `line ${i} ${word(r)} of the block`);
    return "```\n" + lines.join("\n") + "\n```\n";
  },
  paragraphs: (r) => {
    const paragraphs = Array.from({ length: 200 }, () => Array.from({ length: r.int(5, 40) }, () => word(r)).join(" "));
    return paragraphs.join("\n\n");
  },
  "a long line among lines": (r) => {
    let long = "";
    for (let i = 0; i < 9000; i++) long += String(r.int(0, 9));
    const lines = Array.from({ length: 200 }, (_, i) => `${i} ${word(r)}`);
    const t = [...lines.slice(0, 100), long, ...lines.slice(100)].join("\n");
    return t;
  },
};

// The deltas of a text: one character each, a few, up to a few thousand, or all in one.
const DELTAS = {
  tiny: () => 1,
  small: (r) => r.int(1, 24),
  big: (r) => r.int(200, 4000),
  whole: () => Infinity,
};
function cutIntoDeltas(text, size, r) {
  const deltas = [];
  for (let at = 0; at < text.length; ) {
    const n = Math.min(text.length - at, size(r));
    deltas.push(text.slice(at, at + n));
    at += n;
  }
  return deltas;
}

// A busy machine, as the page sees it: everything it times takes eight times as long, so that
// parsing a long text is found too dear and it is drawn as plain text, its pieces near the view.
function busyMachine() {
  const real = performance.now.bind(performance);
  const start = real();
  performance.now = () => start + (real() - start) * 8;
}

// How the run ends, as the page hears it. `button` is pressed in the page first, where the stop
// comes from the page; a stop from the HUD or the hotkey reaches the page as the run's events only.
const ENDS = [
  { name: "the page's E-STOP", button: ".topbar .estop", outcome: { kind: "e_stopped" }, broken: { cause: "stopped", reason: "Stopped." } },
  { name: "the page's Stop", button: "button.stop", outcome: { kind: "cancelled" }, broken: { cause: "stopped", reason: "Stopped." } },
  { name: "a stop from elsewhere", button: null, outcome: { kind: "e_stopped" }, broken: { cause: "stopped", reason: "Stopped." } },
  { name: "a failure", button: null, outcome: { kind: "no_model", detail: "every model failed" }, broken: { cause: "failed", reason: "the connection broke" } },
];
// What the session reads as at the run's end: the stored answer in the streamed one's place, a
// read that fails (the run's copy stays), one answered only later, or the stored answer with a
// later turn under it (the answer is then read with a row after it).
const REREADS = ["stored", "fails", "late", "stored, a turn after it"];

const LATER_TURN = [
  { id: "u2", role: "user", parts: [{ type: "text", text: "And then?" }] },
  { id: "m-b", role: "assistant", parts: [{ type: "text", text: "Then nothing." }] },
];

const CASES = Number(process.env.ZZ_LONG_ANSWER_CASES ?? 40);
const SEED = Number(process.env.ZZ_LONG_ANSWER_SEED ?? Math.floor(Math.random() * 2 ** 31));

function drawCase(r, i) {
  const shapes = Object.keys(SHAPES);
  const sizes = Object.keys(DELTAS);
  // Every shape and every delta size come in turn, on an idle machine and then on a busy one;
  // the rest is drawn.
  const shape = shapes[i % shapes.length];
  const size = sizes[Math.floor(i / shapes.length) % sizes.length];
  return {
    shape,
    size,
    busy: Math.floor(i / (shapes.length * sizes.length)) % 2 === 1,
    // How much of the answer has come when the run ends, and whether the page has had time to
    // draw it by then.
    stopAt: r.pick([1, r.next(), r.next(), 0.02]),
    pause: r.pick([0, 0, 30, 400]),
    end: r.pick(ENDS),
    finished: r.next() < 0.5,
    reread: r.pick(REREADS),
  };
}

async function playCase(c, r) {
  const source = SHAPES[c.shape](r);
  const deltas = cutIntoDeltas(source, DELTAS[c.size], r);
  const given = deltas.slice(0, Math.max(1, Math.ceil(deltas.length * c.stopAt)));
  const text = given.join("");
  const { page, context, errors } = await openWith(h, { replies: replies(), init: c.busy ? busyMachine : null });
  try {
    await page.locator(".composer textarea").fill("Say a lot");
    await page.locator(".composer").getByRole("button", { name: "Send", exact: true }).click();
    await waitForCall(page, "send_message");
    // The deltas come in bursts, as the bridge delivers them, a frame or so apart.
    await page.evaluate(async (ds) => {
      const fake = window.__ZZ_FAKE__;
      const id = fake.lastChannelOf("send_message", "onEvent");
      fake.post(id, { type: "run_started", run_id: "run-1", session_id: "s1" });
      fake.post(id, { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null });
      let sent = 0;
      while (sent < ds.length) {
        const burst = Math.min(ds.length - sent, 1 + Math.floor(Math.random() * 400));
        for (let k = 0; k < burst; k++) fake.post(id, { type: "text_delta", text: ds[sent++] });
        await new Promise((done) => setTimeout(done, Math.random() < 0.5 ? 0 : 16));
      }
    }, given);
    if (c.pause > 0) await page.waitForTimeout(c.pause);
    if (c.end.button !== null) {
      const button = page.locator(c.end.button).first();
      if ((await button.count()) > 0 && (await button.isEnabled())) await button.click();
    }
    const stored = {
      id: "m-a",
      role: "assistant",
      parts: [{ type: "text", text }],
      broken_off: c.end.broken,
      provider: "openai",
      model_requested: "gpt-x",
      usage: { input_tokens: 10, output_tokens: 20, cost_usd: 0, cost_source: "price_table" },
    };
    const user = { id: "u1", role: "user", parts: [{ type: "text", text: "Say a lot" }] };
    await page.evaluate(
      ({ stored, user, later, c }) => {
        const fake = window.__ZZ_FAKE__;
        const id = fake.lastChannelOf("send_message", "onEvent");
        if (c.reread === "stored") fake.setReply("load_session", { ok: [user, stored] });
        else if (c.reread.startsWith("stored, ")) fake.setReply("load_session", { ok: [user, stored, ...later] });
        else if (c.reread === "fails") fake.setReply("load_session", { error: "the store is busy" });
        else fake.setReply("load_session", { hold: true });
        if (c.end.outcome.kind === "no_model") {
          fake.post(id, { type: "provider_error", provider: "openai", model: "gpt-x", error: { kind: "network", message: "the connection broke" }, action: "gave up" });
        }
        if (c.finished) fake.post(id, { type: "message_done", message: stored });
        fake.post(id, { type: "run_finished", run_id: "run-1", outcome: c.end.outcome });
      },
      { stored, user, later: LATER_TURN, c },
    );
    if (c.reread === "late") {
      await waitForCall(page, "load_session");
      await page.waitForTimeout(200);
      await page.evaluate(({ stored, user }) => window.__ZZ_FAKE__.release("load_session", { ok: [user, stored] }), { stored, user });
    }
    // Nothing streams any more and no run goes; the next send may go, unless the E-STOP holds.
    await page.waitForFunction(
      (latches) =>
        document.querySelector(".msg.streaming") === null &&
        document.querySelector("button.stop")?.disabled === true &&
        document.querySelector(".composer button.primary")?.disabled === latches,
      c.end.name === "the page's E-STOP",
      { timeout: 60_000 },
    );
    // The reread has been answered and drawn before the answer is read: the rows it brings take
    // the place of the run's.
    await settled(page);
    if (c.reread.startsWith("stored, ")) await page.locator(".msg.assistant", { hasText: "Then nothing." }).waitFor();
    // With a turn after it, the answer is the first of those drawn at the top of the list.
    const nth = c.reread.startsWith("stored, ") ? 0 : -1;
    const read = await page.evaluate(`(${readAnswer})(90000, ${nth})`);
    const want = visibleOnly(seenOf(c.shape, text));
    const got = visibleOnly(read);
    assert.equal(got.length, want.length, "the answer read is as long as the text streamed");
    assert.equal(got, want);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

// What the reader sees of the text streamed of a shape: a code block's fence lines are not seen.
function seenOf(shape, text) {
  if (shape !== "a code block") return text;
  return text.replace(/^```\n/, "").replace(/\n```\n?$/, "");
}

describe(`long answers ended at any moment (seed ${SEED})`, () => {
  const r = random(SEED);
  for (let i = 0; i < CASES; i++) {
    const c = drawCase(r, i);
    const name = `${i}: ${c.shape}, ${c.size} deltas${c.busy ? ", busy" : ""}, ended at ${Math.round(c.stopAt * 100)}% by ${c.end.name}` + `${c.finished ? " after its message" : ""}, pause ${c.pause} ms, reread ${c.reread}`;
    it(name, async () => {
      // Each case's text is drawn from the seed and the case alone, so one can be run again.
      await playCase(c, random(SEED + i));
    });
  }
});
