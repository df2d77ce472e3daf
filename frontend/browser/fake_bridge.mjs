// The stand-in for the shell's page bridge, installed before any page script runs. It has the
// bridge's shape (invoke, Channel, listen; frozen, not enumerable) and plays the native side from
// a script of replies, while the test posts channel messages and global events through
// `window.__ZZ_FAKE__` and reads back every call the page made.
//
// `installFakeBridge` is serialised into the page, so it must not use anything from this module.
export function installFakeBridge(config) {
  const replies = new Map(Object.entries(config.replies ?? {}));
  const calls = [];
  const channels = new Map();
  const listeners = new Map();
  const held = new Map();
  let nextChannel = 1;
  let nextListener = 1;

  // A session's stored messages are read as the native side reads them: the newest `limit` of
  // them, of those before the message `before` when it is given.
  function asRead(command, args, value) {
    if (command !== "load_session" || !Array.isArray(value) || !args) return value;
    let end = value.length;
    if (args.before !== undefined && args.before !== null) {
      end = Math.max(0, value.findIndex((m) => m && m.id === args.before));
    }
    const limit = typeof args.limit === "number" ? args.limit : end;
    return value.slice(Math.max(0, end - limit), end);
  }

  function answer(command, args) {
    calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    const queue = replies.get(command);
    let reply = { ok: null };
    if (Array.isArray(queue)) {
      // A list is played one reply per call; its last reply stays for any later call.
      reply = queue.length > 1 ? queue.shift() : queue[0];
    } else if (queue !== undefined) {
      reply = queue;
    }
    if (reply && reply.hold) {
      return new Promise((resolve, reject) => {
        const list = held.get(command) ?? [];
        list.push({ resolve: (v) => resolve(asRead(command, args, v)), reject });
        held.set(command, list);
      });
    }
    return "error" in reply ? Promise.reject(reply.error) : Promise.resolve(asRead(command, args, reply.ok));
  }

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return { __zz_channel__: this.#id };
    }
  }

  // Calls made whose answer has not begun yet (a held reply has begun).
  let inFlight = 0;
  function invoke(command, args) {
    // Replies arrive asynchronously, as from the native side.
    inFlight++;
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          answer(String(command), args).then(resolve, reject);
        } finally {
          inFlight--;
        }
      }, 0);
    });
  }

  async function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    let map = listeners.get(name);
    if (!map) {
      map = new Map();
      listeners.set(name, map);
    }
    map.set(id, handler);
    calls.push({ command: "plugin:event|listen", args: { event: name } });
    return () => {
      map.delete(id);
    };
  }

  const bridge = Object.freeze({ invoke, Channel, listen });
  Object.defineProperty(window, "__ZZ_BRIDGE__", { value: bridge, enumerable: false });

  window.__ZZ_FAKE__ = {
    calls,
    get inFlight() {
      return inFlight;
    },
    setReply(command, reply) {
      replies.set(command, reply);
    },
    release(command, reply) {
      const list = held.get(command) ?? [];
      const next = list.shift();
      if (!next) return false;
      if ("error" in reply) next.reject(reply.error);
      else next.resolve(reply.ok);
      return true;
    },
    // The channel that the page handed over in the argument `name` of the latest such call.
    lastChannelOf(command, name) {
      for (let i = calls.length - 1; i >= 0; i--) {
        const c = calls[i];
        if (c.command === command && c.args[name] && typeof c.args[name].__zz_channel__ === "number") {
          return c.args[name].__zz_channel__;
        }
      }
      return null;
    },
    post(channelId, message) {
      const ch = channels.get(channelId);
      if (!ch) return false;
      ch.onmessage(message);
      return true;
    },
    emit(event, payload) {
      const map = listeners.get(event);
      if (!map) return 0;
      for (const [id, fn] of [...map]) fn({ event, id, payload });
      return map.size;
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
}
