// X11 implementation of the global shortcuts: xcb for the keymap, the grabs and the events.
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/display_connect.hpp"
#include "platform/os/xcb_xkb.hpp"
#include "platform/webhost/global_shortcuts.hpp"

namespace zz::platform::webhost {

namespace {

constexpr std::uint8_t kBadAccess = 10;
constexpr std::uint16_t kDefaultNumLockMask = XCB_MOD_MASK_2;
// Shift, Lock, Control and Mod1 to Mod5: the modifiers a key grab is matched on.
constexpr std::uint16_t kAllModifiers = 0xff;

struct Grab {
  xcb_keycode_t keycode;
  std::uint16_t modifiers;
  auto operator<=>(const Grab&) const = default;
};

// The server's core keyboard mapping: each keycode's keysyms, column 0 being the unshifted
// one. Read through the core protocol: the keymap reader of the X11 keyboard library over-reads
// the server's strings, which AddressSanitizer reports.
class CoreKeymap {
 public:
  explicit CoreKeymap(xcb_connection_t* conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto cookie =
        xcb_get_keyboard_mapping(conn, setup->min_keycode, static_cast<std::uint8_t>(count));
    reply_ = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr);
    if (reply_ != nullptr) {
      per_ = reply_->keysyms_per_keycode;
      syms_ = xcb_get_keyboard_mapping_keysyms(reply_);
      keys_ = per_ > 0 ? xcb_get_keyboard_mapping_keysyms_length(reply_) / per_ : 0;
    }
  }
  ~CoreKeymap() { std::free(reply_); }
  CoreKeymap(const CoreKeymap&) = delete;
  CoreKeymap& operator=(const CoreKeymap&) = delete;
  bool ok() const { return reply_ != nullptr; }

  bool has_symbol(xcb_keycode_t kc, xkb_keysym_t wanted, bool first_column) const {
    const int i = kc - min_;
    if (i < 0 || i >= keys_) return false;
    for (int c = 0; c < (first_column ? 1 : per_); ++c) {
      const xcb_keysym_t sym = syms_[i * per_ + c];
      if (sym != 0 && xkb_keysym_to_lower(sym) == wanted) return true;
    }
    return false;
  }

  // Keys whose unshifted symbol it is; failing that, keys that give it in any column.
  std::vector<xcb_keycode_t> keycodes_for(xkb_keysym_t keysym) const {
    std::vector<xcb_keycode_t> out;
    for (bool first_column : {true, false}) {
      for (int i = 0; i < keys_; ++i) {
        const auto kc = static_cast<xcb_keycode_t>(min_ + i);
        if (has_symbol(kc, keysym, first_column)) out.push_back(kc);
      }
      if (!out.empty()) break;
    }
    return out;
  }

 private:
  xcb_get_keyboard_mapping_reply_t* reply_ = nullptr;
  const xcb_keysym_t* syms_ = nullptr;
  int min_ = 0;
  int per_ = 0;
  int keys_ = 0;
};

}  // namespace

struct GlobalShortcuts::Impl {
  Handler handler;
  std::string display;

  std::mutex mu;  // the connection's set-up, the registered shortcut and its grabs
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::optional<Accelerator> current;
  std::vector<xcb_keycode_t> current_keys;
  std::set<Grab> grabs;

  int wake_fd = -1;
  std::uint8_t xkb_event = 0;  // XKB's first event code on the connection
  bool closed = false;         // under mu
  std::atomic<bool> stopping{false};
  std::thread listener;
  std::set<xcb_keycode_t> down;  // listener thread only

  ~Impl() { close(); }

  // Idempotent. The listener is joined without `mu` held: it takes `mu` for every key event.
  void close() {
    std::thread running;
    {
      std::lock_guard lock(mu);
      closed = true;
      stopping = true;
      running = std::move(listener);
    }
    wake();
    if (running.joinable()) running.join();
    std::lock_guard lock(mu);
    if (conn != nullptr) {
      for (const Grab& g : grabs) xcb_ungrab_key(conn, g.keycode, root, g.modifiers);
      xcb_flush(conn);
      xcb_disconnect(conn);
      conn = nullptr;
    }
    grabs.clear();
    current.reset();
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = -1;
  }

  void wake() {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  // Under mu.
  Result<void, std::string> connect() {
    if (closed) return zz::err(std::string("the program is ending"));
    if (conn != nullptr) {
      if (xcb_connection_has_error(conn)) return zz::err(std::string("the X connection was lost"));
      return {};
    }
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (name == nullptr || *name == '\0') {
      return zz::err(std::string("no X display (DISPLAY is not set)"));
    }
    int screen_number = 0;
    xcb_connection_t* c = nullptr;
    {
      std::lock_guard connecting(os::display_connect_mutex());
      c = xcb_connect(name, &screen_number);
    }
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return zz::err(fmt::format("cannot connect to the X display {}", name));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c);
      return zz::err(fmt::format("the X display {} has no screen {}", name, screen_number));
    }
    std::uint8_t xkb_base = 0;
    if (!xkb_x11_setup_xkb_extension(
            c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkb_base, nullptr)) {
      xcb_disconnect(c);
      return zz::err(fmt::format("the X display {} has no keyboard extension", name));
    }
    // The server then repeats a held key as presses only, so a held combination is one press.
    auto flags = xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD,
                                          XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                          XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
    std::free(xcb_xkb_per_client_flags_reply(c, flags, nullptr));
    // An XKB client hears of a new keyboard map through XKB's events, not the core one.
    const std::uint16_t changes =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, changes, 0, changes, 0xff, 0xff, nullptr);
    xkb_event = xkb_base;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    conn = c;
    root = it.data->root;
    listener = std::thread([this] { listen(); });
    return {};
  }

  // The modifier that NumLock sets, from the server's modifier mapping.
  std::uint16_t num_lock_mask(const CoreKeymap& keymap) {
    auto cookie = xcb_get_modifier_mapping(conn);
    xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(conn, cookie, nullptr);
    if (reply == nullptr) return kDefaultNumLockMask;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int per = reply->keycodes_per_modifier;
    std::uint16_t mask = 0;
    for (int mod = 0; mod < 8 && mask == 0; ++mod) {
      for (int i = 0; i < per; ++i) {
        const xcb_keycode_t kc = codes[mod * per + i];
        if (kc != 0 && keymap.has_symbol(kc, XKB_KEY_Num_Lock, false)) {
          mask = static_cast<std::uint16_t>(1u << mod);
          break;
        }
      }
    }
    std::free(reply);
    return mask != 0 ? mask : kDefaultNumLockMask;
  }

  void ungrab(const std::set<Grab>& which) {
    for (const Grab& g : which) xcb_ungrab_key(conn, g.keycode, root, g.modifiers);
    xcb_flush(conn);
  }

  // Under mu.
  Result<void, std::string> replace(const Accelerator& accel) {
    if (auto connected = connect(); !connected) return connected;
    CoreKeymap keymap(conn);
    if (!keymap.ok()) return zz::err(std::string("cannot read the keyboard map"));
    std::vector<xcb_keycode_t> keys = keymap.keycodes_for(accel.keysym);
    if (keys.empty()) {
      return zz::err(fmt::format("no key of the keyboard gives {}", accelerator_text(accel)));
    }
    const std::uint16_t num = num_lock_mask(keymap);
    const std::uint16_t lock = XCB_MOD_MASK_LOCK;
    const std::uint16_t own = accel.modifiers & kAllModifiers;
    // The combination is caught whatever else is down: the agent may be holding Super, a
    // level-three shift or any other modifier when the user reaches for the stop, and a press
    // the grab missed would go to the focused window as a plain key. So every set of the other
    // modifiers is grabbed too (the server matches a key grab's modifiers exactly; a grab on any
    // modifier would take the plain key from every program). The combination itself with only
    // the lock modifiers is what must be free; another program's grab of one of the wider sets
    // is left to it.
    const std::uint16_t others = static_cast<std::uint16_t>(kAllModifiers & ~own);
    std::set<Grab> wanted;
    std::set<Grab> core;
    for (xcb_keycode_t kc : keys) {
      for (std::uint16_t extra = others;;
           extra = static_cast<std::uint16_t>((extra - 1) & others)) {
        const Grab g{kc, static_cast<std::uint16_t>(own | extra)};
        wanted.insert(g);
        if ((extra & ~(lock | num)) == 0) core.insert(g);
        if (extra == 0) break;
      }
    }
    // Grabs this client already holds are not asked again: asking would only replace them.
    std::vector<std::pair<Grab, xcb_void_cookie_t>> asked;
    for (const Grab& g : wanted) {
      if (grabs.count(g) != 0) continue;
      asked.emplace_back(g, xcb_grab_key_checked(conn, 1, root, g.modifiers, g.keycode,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    std::set<Grab> taken;
    std::optional<std::uint8_t> refused;
    for (auto& [g, cookie] : asked) {
      if (xcb_generic_error_t* e = xcb_request_check(conn, cookie)) {
        if (core.count(g) != 0 && (!refused || e->error_code == kBadAccess)) {
          refused = e->error_code;
        } else if (core.count(g) == 0) {
          wanted.erase(g);
        }
        std::free(e);
      } else {
        taken.insert(g);
      }
    }
    if (refused) {
      ungrab(taken);
      wake();
      if (*refused == kBadAccess) {
        return zz::err(std::string("the combination is already taken by another program"));
      }
      return zz::err(fmt::format("the X server refused the grab (error {})", *refused));
    }
    std::set<Grab> stale;
    std::set_difference(grabs.begin(), grabs.end(), wanted.begin(), wanted.end(),
                        std::inserter(stale, stale.end()));
    ungrab(stale);
    grabs = std::move(wanted);
    current = accel;
    current_keys = std::move(keys);
    wake();
    return {};
  }

  void unregister_all() {
    if (conn != nullptr) ungrab(grabs);
    grabs.clear();
    current.reset();
    current_keys.clear();
    wake();
  }

  void on_key(const xcb_key_press_event_t& key, bool pressed) {
    std::optional<Accelerator> hit;
    {
      std::lock_guard lock(mu);
      if (!current ||
          std::find(current_keys.begin(), current_keys.end(), key.detail) == current_keys.end()) {
        if (!pressed) down.erase(key.detail);
        return;
      }
      hit = current;
    }
    // A press while the key is down is the server repeating it.
    if (pressed ? !down.insert(key.detail).second : down.erase(key.detail) == 0) return;
    if (handler) handler(*hit, pressed ? KeyState::pressed : KeyState::released);
  }

  // A new keyboard map (a layout switch, XWayland taking a virtual keyboard's map) may put the
  // combination's key on other keycodes: the grabs follow it, or the shortcut would go dead.
  void regrab() {
    std::lock_guard lock(mu);
    if (!current) return;
    const Accelerator accel = *current;
    (void)replace(accel);
  }

  void listen() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stopping) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        const std::uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          on_key(*reinterpret_cast<xcb_key_press_event_t*>(ev), type == XCB_KEY_PRESS);
        } else if (type == XCB_MAPPING_NOTIFY || (xkb_event != 0 && type == xkb_event)) {
          regrab();
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(conn)) return;
      // Sleeps until the server sends or another thread wakes it: every round trip of another
      // thread (which may pull events off the socket into the queue) ends in a wake-up.
      (void)poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read(wake_fd, &n, sizeof n);
      }
    }
  }
};

GlobalShortcuts::GlobalShortcuts(Handler handler, std::string display)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->display = std::move(display);
}

GlobalShortcuts::~GlobalShortcuts() = default;

Result<void, std::string> GlobalShortcuts::replace(const Accelerator& accelerator) {
  std::lock_guard lock(impl_->mu);
  auto replaced = impl_->replace(accelerator);
  // Whatever way it ended, its round trips may have queued events for the listener.
  impl_->wake();
  return replaced;
}

void GlobalShortcuts::close() { impl_->close(); }

void GlobalShortcuts::unregister_all() {
  std::lock_guard lock(impl_->mu);
  impl_->unregister_all();
}

}  // namespace zz::platform::webhost
