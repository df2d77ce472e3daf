// The conversation in a real browser: answers the Markdown parser must not be trusted with, long
// sessions, following the conversation as it grows, long words at the window's widths, and the
// model choice across tab switches. Debian's chromium, the built page, the scripted bridge.
import { describe } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { APP_INFO, artefacts, calls, caseWithin, openPage as openWith, STEP_TIMEOUT_MS, useBrowser, waitForCall } from "./harness.mjs";

// How long the page's tasks take is the page benchmark's to measure; these tests check what the
// page does, on whatever machine runs them.
const TEST_TIMEOUT_MS = 120_000;

const it = caseWithin(TEST_TIMEOUT_MS);


const session = (id, title = `Session ${id}`) => ({
  id,
  title,
  created_at: "2026-01-01T10:00:00Z",
  updated_at: "2026-01-01T10:00:00Z",
});

const text = (t) => [{ type: "text", text: t }];

// `n` messages, user and assistant in turn, the assistant's with some Markdown.
function conversation(n, tag = "m") {
  return Array.from({ length: n }, (_, i) =>
    i % 2 === 0
      ? { id: `${tag}${i}`, role: "user", parts: text(`Question ${i}?`) }
      : {
          id: `${tag}${i}`,
          role: "assistant",
          parts: text(`Answer ${i} with **bold** text and a list:\n\n- one\n- two\n\nand \`code\`, ${tag}-end-${i}.`),
        },
  );
}

function replies(over = {}) {
  return {
    app_info: { ok: APP_INFO },
    get_settings: { ok: { approvals: { global: "ask_always" } } },
    list_sessions: { ok: [session("s1")] },
    list_models: { ok: [] },
    create_session: { ok: session("s1") },
    load_session: { ok: [] },
    usage_summary: { ok: null },
    send_message: { ok: "run-1" },
    ...over,
  };
}

const h = useBrowser();
const openPage = (opts = {}) => openWith(h, { replies: replies(), ...opts });

// Lets the page draw `n` frames.
const frames = (page, n = 2) =>
  page.evaluate(
    (count) =>
      new Promise((done) => {
        const step = (left) => (left === 0 ? done() : requestAnimationFrame(() => step(left - 1)));
        step(count);
      }),
    n,
  );

async function runEvents(page, ...events) {
  const ok = await page.evaluate((evs) => {
    const id = window.__ZZ_FAKE__.lastChannelOf("send_message", "onEvent");
    return id !== null && evs.every((e) => window.__ZZ_FAKE__.post(id, e));
  }, events);
  assert.ok(ok, "the page opened no run channel");
}

const composer = (page) => page.locator(".composer textarea");
const sendButton = (page) => page.locator(".composer").getByRole("button", { name: "Send", exact: true });

async function send(page, what) {
  const before = (await calls(page, "send_message")).length;
  await composer(page).fill(what);
  await sendButton(page).click();
  await waitForCall(page, "send_message", before + 1);
}

async function startRun(page, what = "go") {
  await send(page, what);
  await runEvents(
    page,
    { type: "run_started", run_id: "run-1", session_id: "s1" },
    { type: "step_started", step: 1, provider: "openai", model: "gpt-x", fallback_reason: null },
  );
}

// Waits until the last text drawn in the last element that `selector` matches ends with `tail`:
// the end of a long text, without reading all of it in every poll.
async function waitLastText(page, selector, tail) {
  await page.waitForFunction(
    ([sel, t]) => {
      const all = document.querySelectorAll(sel);
      let n = all[all.length - 1];
      if (!n) return false;
      while (n.lastChild) n = n.lastChild;
      return (n.nodeType === 3 ? n.data : n.textContent || "").endsWith(t);
    },
    [selector, tail],
    { timeout: 60_000, polling: 250 },
  );
}

// The frame and the emergency stop are still there.
async function assertMounted(page, where) {
  assert.equal(await page.locator(".topbar .estop").isVisible(), true, `${where}: E-STOP shown`);
  assert.equal(await page.locator(".composer textarea").count(), 1, `${where}: the chat view stays`);
}

const shot = (page, name) =>
  page.screenshot({ path: path.join(artefacts, `${name}.png`), timeout: STEP_TIMEOUT_MS });

describe("answers the parser cannot be trusted with", () => {
  const definition = "[r]: https://example.com/\n\n";
  const cases = [
    { name: "10,000 nested quotes", answer: ">".repeat(10_000) + " deep [r]", tail: "deep [r]" },
    { name: "10,000 nested quotes after a definition", answer: definition + ">".repeat(10_000) + " deep [r]", tail: "deep [r]" },
    { name: "10,000 nested lists", answer: "- ".repeat(10_000) + "x [r]", tail: "x [r]" },
    { name: "10,000 nested lists after a definition", answer: definition + "- ".repeat(10_000) + "x [r]", tail: "x [r]" },
    { name: "a 5 MB line", answer: "word ".repeat(1_000_000) + "last-word", tail: "last-word" },
  ];
  for (const c of cases) {
    it(`${c.name}: streamed, then opened again`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const stored = [
        { id: "u1", role: "user", parts: text("go") },
        { id: "a1", role: "assistant", parts: text(c.answer) },
      ];
      const { page, context, errors } = await openPage();
      try {
        await startRun(page);
        await runEvents(page, { type: "text_delta", text: c.answer });
        await waitLastText(page, ".msg.streaming .md", c.tail);
        await assertMounted(page, "streamed");
        await page.evaluate((m) => window.__ZZ_FAKE__.setReply("load_session", { ok: m }), stored);
        await runEvents(
          page,
          { type: "message_done", message: stored[1] },
          { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } },
        );
        await waitLastText(page, ".msg.assistant:not(.streaming) .md", c.tail);
        await assertMounted(page, "finished");

        // Opened again, from the store: a new chat, then the session.
        await page.getByRole("button", { name: "+ New chat" }).click();
        await page.waitForFunction(() => document.querySelectorAll(".messages > .msg").length === 0);
        await page.getByRole("button", { name: "Session s1" }).click();
        await waitLastText(page, ".msg.assistant .md", c.tail);
        await assertMounted(page, "opened");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  it("a message that cannot be drawn stays in its row", { timeout: TEST_TIMEOUT_MS }, async () => {
    // A stored message whose text is not text: drawing it fails.
    const stored = [
      { id: "u1", role: "user", parts: text("before") },
      { id: "bad", role: "assistant", parts: [{ type: "text", text: { not: "text" } }] },
      { id: "a2", role: "assistant", parts: text("after **it**") },
    ];
    const { page, context, errors } = await openPage({ replies: replies({ load_session: { ok: stored } }) });
    try {
      await page.getByRole("button", { name: "Session s1" }).click();
      await page.locator(".msg.assistant strong", { hasText: "it" }).waitFor();
      await page.locator(".msg.failed").waitFor();
      assert.equal(await page.locator(".messages > .msg").count(), 3);
      assert.equal(await page.getByText("before").isVisible(), true);
      await assertMounted(page, "a failing row");
      // The page goes on: a send still works.
      await send(page, "still here");
      await page.locator(".msg.user", { hasText: "still here" }).waitFor();
      // React reports the failure it caught; nothing else may be reported.
      assert.deepEqual(errors.filter((e) => !/startsWith|not a function|The above error occurred/.test(e)), []);
    } finally {
      await context.close();
    }
  });
});

describe("long sessions", () => {
  const rowCount = (page) => page.evaluate(() => document.querySelectorAll(".messages > .msg").length);
  // The list comes to rest at its end, the newest message's bottom within the list's box. (Rows
  // change their height as their text is laid out; the list answers before the next paint.)
  async function assertNewestInView(page, where) {
    await page.waitForFunction(
      () => {
        const box = document.querySelector(".messages");
        const newest = box.lastElementChild.getBoundingClientRect();
        return box.scrollHeight - box.scrollTop - box.clientHeight < 2 && newest.bottom <= box.getBoundingClientRect().bottom + 1;
      },
      null,
      { polling: "raf" },
    ).catch(() => assert.fail(`${where}: the newest message is in view`));
  }
  // The first message row that starts in the list's view, and how far below the view's top. A
  // row is known by its message's own words, which it holds whether its Markdown is drawn yet or
  // still stands as the text (a slow machine draws it a few frames later).
  const readerRow = (page) =>
    page.evaluate(() => {
      const box = document.querySelector(".messages");
      const edge = box.getBoundingClientRect().top;
      const row = [...box.querySelectorAll(":scope > .msg")].find((r) => r.getBoundingClientRect().top >= edge);
      if (row === undefined) return null;
      const text = row.textContent;
      const mark = (/\S+-end-\d+\./.exec(text) ?? /Question \d+\?/.exec(text) ?? [text])[0];
      return { text, mark, at: row.getBoundingClientRect().top - edge };
    });
  const rowStays = (page, row, where) =>
    page
      .waitForFunction(
        ({ mark, at }) => {
          const box = document.querySelector(".messages");
          const r = [...box.querySelectorAll(":scope > .msg")].find((c) => c.textContent.includes(mark));
          return r !== undefined && Math.abs(r.getBoundingClientRect().top - box.getBoundingClientRect().top - at) < 2;
        },
        row,
        { polling: "raf" },
      )
      .catch(() => assert.fail(`${where}: the reader's row stays where it was`));
  // Rows drawn beyond those in view, at most: a few views' worth either side.
  const FEW_ROWS = 120;

  for (const n of [10, 100, 1000]) {
    it(`opens a ${n}-message session at its newest message and draws older ones as the reader scrolls up`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const sessions = [session("s1"), session("s2")];
      const { page, context, errors } = await openPage({
        replies: replies({ list_sessions: { ok: sessions }, load_session: { ok: conversation(n) } }),
      });
      try {
        await page.getByRole("button", { name: "Session s2" }).waitFor();
        await page.getByRole("button", { name: "Session s1" }).click();
        await page.locator(".messages > .msg:last-child", { hasText: `m-end-${n - 1}` }).waitFor();
        await assertNewestInView(page, "opened");
        // Left at the newest message, the page draws no more than the end of a long session.
        await frames(page, 10);
        if (n === 1000) assert.ok((await rowCount(page)) < FEW_ROWS, "rows nobody scrolled to are not drawn");
        await assertNewestInView(page, "settled");

        // Scrolling up a view and a half at a time: older rows come in above, the row the reader
        // is at stays where it is, and rows far below are let go.
        for (let round = 0; (await readerRow(page))?.text !== "Question 0?"; round++) {
          assert.ok(round < n, "the first message is reached");
          await page.locator(".messages").evaluate((box) => box.scrollBy(0, -1.5 * box.clientHeight));
          await frames(page, 2);
          const before = await readerRow(page);
          if (before === null) continue;
          await frames(page, 3);
          await rowStays(page, before, `round ${round}`);
          assert.ok((await rowCount(page)) < FEW_ROWS, `round ${round}: few rows drawn`);
        }
        await page.locator(".messages > .msg:first-child", { hasText: "Question 0?" }).waitFor();

        // Another such session opens at its newest message too.
        await page.evaluate((m) => window.__ZZ_FAKE__.setReply("load_session", { ok: m }), conversation(n, "o"));
        await page.getByRole("button", { name: "Session s2" }).click();
        await page.locator(".messages > .msg:last-child", { hasText: `o-end-${n - 1}` }).waitFor();
        await assertNewestInView(page, "switched");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  // The earlier messages are read while the reader is already up among the first ones read: at
  // their very top, or within them. The piece comes in above them and the reader stays at their row.
  for (const [where, top] of [["at the top of the rows read", 0], ["among the rows read", 300]]) {
    it(`keeps the reader's row when the earlier messages come in above it, the reader ${where}`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const n = 1000;
      const all = conversation(n);
      const { page, context, errors } = await openPage({ replies: replies({ load_session: [{ ok: all }, { hold: true }] }) });
      try {
        await page.getByRole("button", { name: "Session s1" }).click();
        await page.locator(".messages > .msg:last-child", { hasText: `m-end-${n - 1}` }).waitFor();
        await waitForCall(page, "load_session", 2);
        // Up to the place among the first rows read, until every row there is drawn and the list
        // has stopped drawing.
        const box = page.locator(".messages");
        const there = (el, top) => el.scrollTop === top && el.firstElementChild.classList.contains("msg");
        for (let tries = 0; !(await box.evaluate(there, top)); tries++) {
          assert.ok(tries < 100, "the reader gets there");
          await box.evaluate((el, top) => (el.scrollTop = top), top);
          await frames(page, 3);
        }
        await frames(page, 10);
        const before = await readerRow(page);
        assert.equal(await box.evaluate((el) => el.scrollTop), top, "the reader is where they went");
        assert.ok(before !== null && /Question 9[4-9]\d\?|m-end-9[4-9]\d\./.test(before.mark), `among the first rows read (${before?.mark})`);

        await page.evaluate((m) => window.__ZZ_FAKE__.release("load_session", { ok: m }), all);
        await page.waitForFunction(() => document.querySelector(".messages").scrollHeight > 40_000);
        await frames(page, 10);
        await rowStays(page, before, "after the earlier messages came in");
        assert.ok((await rowCount(page)) < FEW_ROWS, "few rows drawn");
        // The earlier messages are there above the reader.
        await box.evaluate((el) => (el.scrollTop = 0));
        await page.locator(".messages > .msg:first-child", { hasText: "Question 0?" }).waitFor();
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  // Ten thousand one-line messages, every tenth with a tool call's card.
  const uniform = (n) =>
    Array.from({ length: n }, (_, i) => ({
      id: `u${i}`,
      role: i % 2 === 0 ? "user" : "assistant",
      parts:
        i % 10 === 5
          ? [{ type: "text", text: `Line ${i}.` }, { type: "tool_call", id: `c${i}`, name: "fs_read", args: { path: `file-${i}.txt`, lines: [1, 2, 3] } }]
          : text(`Line ${i}.`),
    }));

  it("draws few of 10,000 messages wherever the reader is, and keeps their place", { timeout: TEST_TIMEOUT_MS }, async () => {
    const n = 10_000;
    const { page, context, errors } = await openPage({ replies: replies({ load_session: { ok: uniform(n) } }) });
    try {
      await page.getByRole("button", { name: "Session s1" }).click();
      await page.locator(".messages > .msg:last-child", { hasText: `Line ${n - 1}.` }).waitFor();
      await assertNewestInView(page, "opened");
      await frames(page, 10);
      assert.ok((await rowCount(page)) < FEW_ROWS, `${await rowCount(page)} rows drawn at the end`);
      // The list is as tall as its rows: the rows drawn measure what every row would.
      const geometry = await page.locator(".messages").evaluate((box) => {
        const rows = [...box.querySelectorAll(":scope > .msg")];
        const gap = parseFloat(getComputedStyle(box).rowGap) || 0;
        const pitch = rows.reduce((sum, r) => sum + r.getBoundingClientRect().height + gap, 0) / rows.length;
        return { scroll: box.scrollHeight, pitch };
      });
      const want = n * geometry.pitch;
      assert.ok(Math.abs(geometry.scroll - want) < 0.05 * want, `the list is as tall as its rows (${JSON.stringify(geometry)})`);

      // To the middle and to the top: the rows there are drawn, and few others.
      for (const [at, wanted] of [[0.5, null], [0, "Line 0."]]) {
        await page.locator(".messages").evaluate((box, at) => (box.scrollTop = at * (box.scrollHeight - box.clientHeight)), at);
        await page.waitForFunction(() => {
          const box = document.querySelector(".messages");
          const v = box.getBoundingClientRect();
          return [...box.querySelectorAll(":scope > .msg")].some((r) => r.getBoundingClientRect().top >= v.top && r.getBoundingClientRect().bottom <= v.bottom);
        });
        await frames(page, 5);
        assert.ok((await rowCount(page)) < FEW_ROWS, `${await rowCount(page)} rows drawn at ${at}`);
        if (wanted !== null) {
          // Scrolled to the top, the first message stands at the top of the view.
          await page.waitForFunction(
            (w) => {
              const box = document.querySelector(".messages");
              const first = box.querySelector(":scope > .msg");
              return box.scrollTop === 0 && first?.textContent === w;
            },
            wanted,
          ).catch(async () => assert.fail(`the first message at the top: ${await page.locator(".messages").evaluate((box) => `${box.scrollTop} ${box.firstElementChild?.className} ${box.querySelector(":scope > .msg")?.textContent}`)}`));
        }
      }

      // In the middle, a card in a row above the reader's opens: the reader's row stays put.
      await page.locator(".messages").evaluate((box) => (box.scrollTop = 0.5 * (box.scrollHeight - box.clientHeight)));
      await frames(page, 5);
      const before = await readerRow(page);
      assert.ok(before !== null);
      const opened = await page.locator(".messages").evaluate((box) => {
        const edge = box.getBoundingClientRect().top;
        const cards = [...box.querySelectorAll(":scope > .msg details.tool-card")].filter((d) => d.getBoundingClientRect().bottom < edge);
        const card = cards[cards.length - 1];
        if (card === undefined) return false;
        card.open = true;
        return true;
      });
      assert.ok(opened, "a card above the view");
      await frames(page, 3);
      await rowStays(page, before, "a row above grew");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("following the conversation", () => {
  const atEnd = (page) =>
    page.evaluate(() => {
      const box = document.querySelector(".messages");
      return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
    });
  const waitAtEnd = (page) =>
    page.waitForFunction(() => {
      const box = document.querySelector(".messages");
      return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
    });
  // The row at the top of the reader's view: its text and how far below the list's top it stands.
  const readerRow = (page) =>
    page.evaluate(() => {
      const box = document.querySelector(".messages");
      const edge = box.getBoundingClientRect().top;
      const row = [...box.children].find((r) => r.getBoundingClientRect().bottom > edge);
      return { text: row.textContent, at: row.getBoundingClientRect().top - edge };
    });

  it("keeps a sent message and the streamed answer in view, and leaves a reader who scrolled up", async () => {
    const { page, context, errors } = await openPage({ replies: replies({ load_session: { ok: conversation(40) } }) });
    try {
      await page.getByRole("button", { name: "Session s1" }).click();
      await page.locator(".messages > .msg:last-child", { hasText: "m-end-39" }).waitFor();
      await waitAtEnd(page);

      await startRun(page, "one more question");
      await page.locator(".msg.user", { hasText: "one more question" }).waitFor();
      await waitAtEnd(page);
      for (let i = 0; i < 14; i++) {
        await runEvents(page, { type: "text_delta", text: `Paragraph ${i} of the answer, long enough to take a line.\n\n` });
        await page.locator(".msg.streaming", { hasText: `Paragraph ${i} ` }).waitFor();
        await waitAtEnd(page);
      }
      await shot(page, "follow-streaming");

      // The reader scrolls up: the stream goes on below them.
      await page.locator(".messages").evaluate((box) => box.scrollBy(0, -600));
      await page.getByRole("button", { name: "Scroll to the newest message" }).waitFor();
      await frames(page);
      const before = await readerRow(page);
      for (let i = 14; i < 20; i++) {
        await runEvents(page, { type: "text_delta", text: `Paragraph ${i} of the answer, long enough to take a line.\n\n` });
        await page.locator(".msg.streaming", { hasText: `Paragraph ${i} ` }).waitFor();
      }
      await frames(page, 5);
      await page
        .waitForFunction(
          ({ text, at }) => {
            const box = document.querySelector(".messages");
            const row = [...box.children].find((r) => r.textContent === text);
            return row !== undefined && Math.abs(row.getBoundingClientRect().top - box.getBoundingClientRect().top - at) < 2;
          },
          before,
          { polling: "raf" },
        )
        .catch(() => assert.fail("the reader's row stays where it was"));
      assert.equal(await atEnd(page), false);
      await shot(page, "follow-scrolled-up");

      // The way back down, and following again.
      await page.getByRole("button", { name: "Scroll to the newest message" }).click();
      await waitAtEnd(page);
      await runEvents(page, { type: "text_delta", text: "The last words." });
      await page.locator(".msg.streaming", { hasText: "The last words." }).waitFor();
      await waitAtEnd(page);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("long words", () => {
  const hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const stored = [
    { id: "u1", role: "user", parts: text("x".repeat(80)) },
    { id: "a1", role: "assistant", parts: text("A word: " + "y".repeat(80)) },
    { id: "a2", role: "assistant", parts: text("https://example.com/" + "path/".repeat(26)) },
    { id: "a3", role: "assistant", parts: text(`${hash} ${hash}`) },
    { id: "a4", role: "assistant", parts: text("`" + "c".repeat(90) + "`") },
    { id: "a5", role: "assistant", parts: text("```\n" + "z".repeat(500) + "\n```") },
    {
      id: "a6",
      role: "assistant",
      parts: [{ type: "tool_call", id: "c1", name: "shell_exec", args: { command: "echo " + "q".repeat(300) } }],
    },
    {
      id: "t1",
      role: "tool",
      parts: [{ type: "tool_result", call_id: "c1", name: "shell_exec", parts: text("r".repeat(400)), is_error: false }],
    },
  ];
  const title = "T".repeat(60);
  for (const win of [
    { width: 1200, height: 820 },
    { width: 360, height: 560 },
  ]) {
    it(`never widen the page at ${win.width}x${win.height}`, async () => {
      const { page, context, errors } = await openPage({
        ...win,
        replies: replies({ list_sessions: { ok: [session("s1", title)] }, load_session: { ok: stored } }),
      });
      try {
        await page.locator(".composer textarea").waitFor();
        if (win.width > 900) {
          await page.getByRole("button", { name: title }).click();
        } else {
          // Without the sessions column the session comes in through a send, read at its run's end.
          await send(page, "hi");
          await runEvents(page, { type: "run_started", run_id: "run-1", session_id: "s1" },
            { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
          await waitForCall(page, "load_session");
        }
        await page.locator(".msg", { hasText: "z".repeat(100) }).waitFor();
        await page.locator(".chat-header select").selectOption("ollama");
        await page.locator(".chat-header input").fill("llama3.2:1b");
        // Open every tool card.
        await page.locator(".msg details").evaluateAll((all) => all.forEach((d) => (d.open = true)));
        await frames(page);
        await shot(page, `long-words-${win.width}`);
        const seen = await page.evaluate(() => ({
          scrollWidth: document.documentElement.scrollWidth,
          bodyWidth: document.body.scrollWidth,
          innerWidth: window.innerWidth,
        }));
        assert.ok(seen.scrollWidth <= seen.innerWidth && seen.bodyWidth <= seen.innerWidth, JSON.stringify(seen));
        for (const name of ["Send", "Stop"]) {
          const b = await page.getByRole("button", { name, exact: true }).boundingBox();
          assert.ok(b.x >= 0 && b.x + b.width <= win.width && b.y + b.height <= win.height, `${name}: ${JSON.stringify(b)}`);
        }
        if (win.width > 900) {
          const column = await page.locator(".sessions").boundingBox();
          const del = await page.getByRole("button", { name: "Delete session" }).boundingBox();
          assert.ok(del.x + del.width <= column.x + column.width, `delete button in its column: ${JSON.stringify({ del, column })}`);
          const cut = await page
            .getByRole("button", { name: title })
            .evaluate((b) => ({ overflow: getComputedStyle(b).textOverflow, cut: b.scrollWidth > b.clientWidth }));
          assert.deepEqual(cut, { overflow: "ellipsis", cut: true });
          const usage = await page.locator(".usage-panel").boundingBox();
          assert.ok(usage.x + usage.width <= win.width + 0.5, `usage panel in the window: ${JSON.stringify(usage)}`);
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe("the model choice", () => {
  it("stays as the user left it across tab switches and is what the next send uses", async () => {
    const { page, context, errors } = await openPage();
    try {
      const picker = page.locator(".chat-header select");
      await picker.selectOption("ollama");
      await page.locator(".chat-header input").fill("llama3.2:1b");
      for (const tab of ["Settings", "Usage"]) {
        await page.locator(".topbar .tabs").getByRole("button", { name: tab }).click();
        await page.locator(".page").waitFor();
        await page.locator(".topbar .tabs").getByRole("button", { name: "Chat" }).click();
        await page.locator(".chat-header select").waitFor();
        assert.equal(await picker.inputValue(), "ollama", `after ${tab}`);
        assert.equal(await page.locator(".chat-header input").inputValue(), "llama3.2:1b", `after ${tab}`);
      }
      await send(page, "which model?");
      const [call] = await calls(page, "send_message");
      assert.deepEqual(call.args.model, { provider: "ollama", model: "llama3.2:1b" });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
