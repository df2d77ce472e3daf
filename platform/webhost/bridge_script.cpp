// The bridge gives the page `window.__ZZ_BRIDGE__`: invoke (a promise of the JSON reply or of the
// error text), per-call channels, listen/unlisten for global events and window-drag regions.
// Calls go out as POST requests to our own scheme, one at a time so they arrive in the order
// made (an urgent one, the stop, at once beside them); everything the native side sends (replies, channel messages, events) comes back, in the
// order it was sent, on one streamed response read line by line. Neither direction needs a script
// engine in the program's own process.
#include "platform/webhost/bridge_script.hpp"

namespace zz::platform::webhost {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__ZZ_BRIDGE__) return;
  const CALL = "/__bridge/call", EVENTS = "/__bridge/events";
  const HEADERS = { "X-Zz-Bridge": "1" };
  const URGENT_HEADERS = { "X-Zz-Bridge": "1", "X-Zz-Urgent": "1" };
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1, nextChannel = 1, nextListener = 1;

  // An urgent call (the stop) goes at once in a request of its own, beside any still out, and
  // the native side runs it ahead of everything queued.
  function invoke(cmd, args, options) {
    const urgent = options !== null && typeof options === "object" && options.urgent === true;
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = JSON.stringify({ kind: "invoke", id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      if (urgent) {
        post([{ id, text }], URGENT_HEADERS);
        return;
      }
      queue.push({ id, text });
      if (!sending) send();
    });
  }

  // Calls made while one request is out go together in the next, one JSON text a line. The next
  // request goes once this one is done, or sooner once every call in it has its reply: the
  // native side has read them all then, so the next cannot overtake them, and it need not wait
  // for the request's own end, which a busy page may handle only after a long task.
  let queue = [], sending = false, unanswered = null;
  function answered(id) {
    if (unanswered && unanswered.ids.delete(id) && unanswered.ids.size === 0) unanswered.done();
  }
  async function post(batch, headers) {
    const fail = (c, why) => {
      const p = pending.get(c.id);
      if (p) { pending.delete(c.id); p.reject(why); }
    };
    try {
      const r = await fetch(CALL, { method: "POST", headers: headers || HEADERS,
        body: batch.map((c) => c.text).join("\n") });
      if (r.status === 200) {
        // Lines the native side could not read as calls: it names them, as it cannot answer them.
        const { unread } = await r.json();
        for (const [line, why] of unread) if (batch[line]) fail(batch[line], why);
      } else if (!r.ok) {
        // Refused whole: none of the batch ran.
        const why = (await r.text().catch(() => "")) || `the bridge refused the call (${r.status})`;
        for (const c of batch) fail(c, why);
      }
    } catch (e) {
      for (const c of batch) fail(c, String(e));
    }
  }
  async function send() {
    sending = true;
    while (queue.length > 0) {
      const batch = queue;
      queue = [];
      const ids = new Set(batch.map((c) => c.id).filter((id) => pending.has(id)));
      const allAnswered = new Promise((done) => { unanswered = { ids, done }; });
      await Promise.race([post(batch), allAnswered]);
      unanswered = null;
    }
    sending = false;
  }

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() { return this.#id; }
    toJSON() { return { __zz_channel__: this.#id }; }
  }

  async function listen(event, fn) {
    const name = String(event);
    const id = nextListener++;
    let map = listeners.get(name);
    if (!map) { map = new Map(); listeners.set(name, map); }
    map.set(id, fn);
    try {
      await invoke("plugin:event|listen", { event: name, handler: id });
    } catch (e) {
      map.delete(id);
      throw e;
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      map.delete(id);
      invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
    };
  }

  function deliver(fn, value) {
    try { fn(value); } catch (e) { console.error(e); }
  }

  const native = (kind, a, b, c) => {
    if (kind === "reply") {
      const p = pending.get(a);
      if (!p) return;
      pending.delete(a);
      answered(a);
      if (b) p.resolve(c); else p.reject(c);
    } else if (kind === "message") {
      const ch = channels.get(a);
      if (ch) deliver((m) => ch.onmessage(m), b);
    } else if (kind === "close") {
      channels.delete(a);
    } else if (kind === "event") {
      const map = listeners.get(a);
      if (!map) return;
      for (const [id, fn] of [...map]) deliver(fn, { event: a, id, payload: b });
    }
  };

  // A new task, so that paint, input and timers run between slices of a long read. Message-port
  // hops and timers take turns: timers already due run first, and a long burst is not slowed to
  // the clamped timer rate.
  const hop = new MessageChannel();
  const hopWaiters = [];
  hop.port1.onmessage = () => { const w = hopWaiters.shift(); if (w) w(); };
  let hops = 0;
  const nextTask = () => new Promise((resolve) => {
    if (++hops % 2 === 0) { setTimeout(resolve, 0); return; }
    hopWaiters.push(resolve);
    hop.port2.postMessage(0);
  });
  const kSliceMs = 4;
  const kDecodeBytes = 64 << 10;

  // A long line comes as its long texts, then the line with null in their places and the path
  // to each: the texts are put back before the line is handled. What came of a line before the
  // stream broke is dropped with it, as a line cut short is.
  let lifted = [], liftBroken = false;
  function whole(args) {
    const kind = args[0];
    if (kind === "text") {
      for (let i = 1; i < args.length; i++) lifted.push([args[i]]);
      return null;
    }
    if (kind === "more") {
      if (lifted.length === 0) liftBroken = true;
      else lifted[lifted.length - 1].push(args[1]);
      return null;
    }
    if (kind !== "lifted") return args;
    const texts = lifted, broken = liftBroken;
    lifted = [];
    liftBroken = false;
    const [, places, line] = args;
    if (broken || !Array.isArray(places) || !Array.isArray(line) || places.length !== texts.length) return null;
    for (let k = 0; k < places.length; k++) {
      const place = places[k];
      let at = line;
      for (let j = 0; j + 1 < place.length && at !== null && typeof at === "object"; j++) at = at[place[j]];
      if (at === null || typeof at !== "object") return null;
      const parts = texts[k];
      at[place[place.length - 1]] = parts.length === 1 ? parts[0] : parts.join("");
    }
    return line;
  }

  // The stream stays open for the page's life; should it end anyway, the native side keeps what
  // it could not send and the page opens it again.
  async function receive() {
    for (;;) {
      lifted = [];
      liftBroken = false;
      try {
        const r = await fetch(EVENTS, { headers: HEADERS });
        if (!r.ok || !r.body) return;
        const reader = r.body.getReader();
        const decoder = new TextDecoder();
        // The start of a line not ended yet, in the chunks it came in: a long line comes in many,
        // and only what each adds is looked through for the line's end.
        let rest = [];
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          // A large chunk is decoded a part at a time, the lines each part ends handled before
          // the next part, so that no slice of the work grows with the chunk.
          let sliceStart = performance.now();
          for (let at = 0; at < value.length; at += kDecodeBytes) {
            if (performance.now() - sliceStart > kSliceMs) {
              await nextTask();
              sliceStart = performance.now();
            }
            const chunk = decoder.decode(value.subarray(at, at + kDecodeBytes), { stream: true });
            if (!chunk.includes("\n")) {
              rest.push(chunk);
              continue;
            }
            const lines = chunk.split("\n");
            rest.push(lines[0]);
            lines[0] = rest.join("");
            rest = [lines.pop()];
            for (const line of lines) {
              if (performance.now() - sliceStart > kSliceMs) {
                await nextTask();
                sliceStart = performance.now();
              }
              let args;
              try { args = JSON.parse(line); } catch (e) { continue; }
              if (!Array.isArray(args)) continue;
              const put = args[0] === "lifted";
              if ((args = whole(args)) === null) continue;
              // Putting a long text together took the slice: what the line sets off (a long
              // message drawn) gets a task of its own.
              if (put) {
                await nextTask();
                sliceStart = performance.now();
              }
              native(...args);
              // What a reply resumes runs before the next line is handled, as it would if each
              // line came on its own.
              await null;
            }
          }
        }
      } catch (e) {
        // A broken stream is opened again below.
      }
      await new Promise((done) => setTimeout(done, 250));
    }
  }
  receive();

  // Pressing on an element marked as a drag region (not on its children such as buttons) moves
  // the window, where the window's permissions allow it.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute("data-zz-drag-region")) return;
    e.preventDefault();
    invoke("plugin:window|start_dragging", {}).catch(() => {});
  }, true);

  const bridge = { invoke, Channel, listen };
  Object.freeze(bridge);
  Object.defineProperty(window, "__ZZ_BRIDGE__", { value: bridge, enumerable: false });
})();
)JS";

// The script names the bridge's paths and header itself, as string literals; they must be the
// host's.
constexpr bool quoted_in_script(std::string_view text) {
  // Goes through every occurrence, since the first is often part of something longer. Looking for
  // event, the first hit lies inside "/__bridge/events", between a slash and an s, and later ones
  // are plain parameter names; the search has to go on to the comparison with "event" in native.
  // Stepping by one character from the last hit misses no occurrence, even an overlapping one, and
  // find gives npos once the start passes the end, which ends the loop.
  for (auto at = kScript.find(text); at != std::string_view::npos;
       at = kScript.find(text, at + 1)) {
    // Index of the character just behind the match, where the closing quote has to stand. It
    // equals the script's size when the match ends the text, so it must be compared with the size
    // before it is used as an index.
    const auto after = at + text.size();
    // The two bounds tests come before the reads they protect: at is unsigned, so at - 1 would
    // wrap round at 0, and a read outside the view cannot be evaluated at compile time. Both
    // quotes are needed, as the opening one alone would accept a mere prefix of a longer literal.
    // Only double quotes count, so a name the script writes in single quotes or in a template
    // string is not found.
    if (at > 0 && kScript[at - 1] == '"' && after < kScript.size() && kScript[after] == '"') {
      // One quoted occurrence is enough, and the rest are not looked at. "X-Zz-Bridge", for
      // example, stands in both HEADERS and URGENT_HEADERS, and the first already settles the
      // answer, so a change to the name has to be made in both by hand.
      return true;
    }
  }
  // Reached when the text does not occur, or occurs only unquoted or within a longer literal. In
  // the assertions below this stops the build.
  return false;
}
// Checked while compiling, which works because the script is itself a constant, so a path or
// header renamed on one side alone does not build. At run time the mismatch would be hard to
// trace: a request without the expected header is refused by the native side, and receive()
// returns for good when the stream's answer is not ok, after which no reply, message or event
// reaches the page.
static_assert(quoted_in_script(kBridgeCallPath) && quoted_in_script(kBridgeEventsPath) &&
              quoted_in_script(kBridgeHeader) && quoted_in_script(kBridgeUrgentHeader));
// The first four kinds are handled by native, the last three by whole, which sees each line first.
// For example ["text","AAA"], ["more","BBB"] and ["lifted",[[3]],["reply",7,true,null]] become
// native("reply", 7, true, "AAABBB"), which resolves call 7. An unknown kind falls through native
// silently, so a renamed reply would leave its promise pending. Only the names are checked here:
// the order of the values behind them, such as id, success flag and value for a reply, must be
// kept in step by hand.
static_assert(quoted_in_script(kReplyLine) && quoted_in_script(kMessageLine) &&
              quoted_in_script(kCloseLine) && quoted_in_script(kEventLine) &&
              quoted_in_script(kTextPartLine) && quoted_in_script(kMorePartLine) &&
              quoted_in_script(kLiftedLine));

}  // namespace

// The view refers to a string literal, so it stays valid for the life of the program and the
// caller need not copy it. The script has to run in each new document before page code uses
// window.__ZZ_BRIDGE__, and it starts at once: it opens the event stream and hooks mousedown on
// the document. Its fetches use paths without a host, so they go to the origin of the page it runs
// in. Each document counts its call and channel ids from 1 again, so an id means something only
// together with the page it came from.
std::string_view bridge_script() { return kScript; }

}  // namespace zz::platform::webhost
