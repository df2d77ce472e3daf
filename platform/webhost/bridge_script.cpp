// The bridge gives the page `window.__ZZ_BRIDGE__`: invoke (a promise of the JSON reply or of the
// error text), per-call channels, listen/unlisten for global events and window-drag regions.
// The native side answers by calling the hidden `__native` entry, always in the order it sent.
#include "platform/webhost/bridge_script.hpp"

namespace zz::platform::webhost {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__ZZ_BRIDGE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zz;
  if (!handler) return;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1, nextChannel = 1, nextListener = 1;

  function invoke(cmd, args) {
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
      try {
        handler.postMessage(text);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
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

  // Pressing on an element marked as a drag region (not on its children such as buttons) moves
  // the window, where the window's permissions allow it.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute("data-zz-drag-region")) return;
    e.preventDefault();
    invoke("plugin:window|start_dragging", {}).catch(() => {});
  }, true);

  const bridge = { invoke, Channel, listen };
  Object.defineProperty(bridge, "__native", { value: native });
  Object.freeze(bridge);
  Object.defineProperty(window, "__ZZ_BRIDGE__", { value: bridge, enumerable: false });
})();
)JS";

}  // namespace

std::string_view bridge_script() { return kScript; }

}  // namespace zz::platform::webhost
