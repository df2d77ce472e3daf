/*
 * Runs a private X server for the tests and gives them a window that records what reaches it.
 * start_xvfb() must come first, since it sets the DISPLAY the rest depends on. A RecordingWindow
 * then maps itself and starts a thread that decodes each key event with the current keymap and
 * appends it to a list under a mutex; the test thread reads copies of that list. The free
 * functions after it query or change the server's keyboard over short-lived connections of their
 * own, so they take nothing from the window's event queue.
 */
#include "x11_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

#include "platform/desktop/x11_util.hpp"
#include "platform/os/xcb_xkb.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::desktop::testing_x11 {

namespace {

// Tells a drain's mark from any other client message the window may get.
constexpr std::uint32_t kDrainMark = 0x7a7a6d6b;
// Process id of the running server, or -1 when there is none. The child makes itself a group
// leader, so the same number also names its process group.
pid_t g_xvfb = -1;

// False covers both a timeout and a failed poll. A closed peer counts as readable, so the read
// that follows sees the end of the stream.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}
}  // namespace

// With -displayfd the server picks a free display number itself and writes it to descriptor 3 once
// it accepts clients. The parent reads that number from the pipe and exports it as DISPLAY, which
// child processes such as setxkbmap inherit.
bool start_xvfb(const char* screen) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test that crashes takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(fds[1], 3);
    // An end of the pipe that already was number 3 must stay open: after the dup2 above,
    // descriptor 3 is the write end the server reports on.
    if (fds[0] != 3) ::close(fds[0]);
    if (fds[1] != 3) ::close(fds[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // -noreset: the server must not reset (and refuse connections) when a test's last client
    // goes away.
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Zeroed, and filled to one byte less than its size, so the text stays terminated wherever the
  // reads stop.
  char buf[32] = {};
  std::size_t got = 0;
  // Guarded: a server that does not start fails the test instead of hanging it.
  while (got < sizeof buf - 1 && wait_readable(fds[0], 10000)) {
    const ssize_t n = ::read(fds[0], buf + got, sizeof buf - 1 - got);
    // If the exec fails, the child exits and the last write end closes. The read then returns 0
    // and got stays 0, which is handled below as a failed start. This works because the parent has
    // closed its own copy of the write end.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (std::memchr(buf, '\n', got)) break;
  }
  ::close(fds[0]);
  // Set before the check, because stop_xvfb() needs it to end and reap a server that reported
  // nothing.
  g_xvfb = pid;
  if (got == 0) {
    stop_xvfb();
    return false;
  }
  // Drops the newline and what follows it: "99\n" becomes "99", and DISPLAY becomes ":99".
  buf[std::strcspn(buf, "\n")] = '\0';
  ::setenv("DISPLAY", (std::string(":") + buf).c_str(), 1);
  return true;
}

// The signal goes to the group and then to the process itself, which covers a child that has not
// yet made its own group. waitpid blocks until the server is gone and reaps it. A second call does
// nothing, because the id is reset.
void stop_xvfb() {
  if (g_xvfb <= 0) return;
  ::kill(-g_xvfb, SIGTERM);
  ::kill(g_xvfb, SIGTERM);
  ::waitpid(g_xvfb, nullptr, 0);
  g_xvfb = -1;
}

// The caller owns the connection and must end it with xcb_disconnect.
xcb_connection_t* connect() { return x11::open_display(nullptr); }

// The core keyboard mapping, as a client without XKB reads it, or the XKB keymap read over a
// connection of its own (the window's connection stays a core one, which is told of mapping
// changes by MappingNotify).
struct RecordingWindow::Xkb {
  // One flat table for core windows: a row of `per` symbols for each keycode, starting with
  // keycode `min`. It stays empty when the window decodes through XKB.
  std::vector<xcb_keysym_t> syms;
  unsigned per = 0;
  unsigned min = 8;
  // Needs no lock: the constructor touches it before the thread starts, and after that only the
  // event thread does.
  bool stale = true;
  xcb_connection_t* conn = nullptr;
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  // Members may still be null here, as the constructor can return before it has made them all.
  ~Xkb() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
    if (conn) xcb_disconnect(conn);
  }
};

// Sets ok_ only at the very end, so after an early return the window reports not ok and has no
// thread. The thread starts last because until then the constructor reads the event queue itself,
// looking for the Expose.
RecordingWindow::RecordingWindow(WindowOptions options)
    : options_(std::move(options)), xkb_(new Xkb) {
  c_ = connect();
  if (xcb_connection_has_error(c_)) return;
  if (options_.xkb) {
    xkb_->conn = connect();
    xkb_->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!xkb_->context || !xkb_x11_setup_xkb_extension(xkb_->conn, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                                       XKB_X11_MIN_MINOR_XKB_VERSION,
                                                       XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS,
                                                       nullptr, nullptr, nullptr, nullptr)) {
      return;
    }
  }
  if (options_.xkb) {
    // As toolkits on XKB do: an XKB-aware connection gets the group in its events' state,
    // where a core one gets it folded into a modifier.
    // Such a connection hears of keymap changes through XKB's own events.
    std::free(xcb_xkb_use_extension_reply(c_, xcb_xkb_use_extension(c_, 1, 0), nullptr));
    const std::uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xff, 0xff, nullptr);
    // XKB delivers all its events under one event code and tells them apart by a subtype. This
    // single number is therefore enough for loop() to notice a keymap change.
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xkb_id)) {
      xkb_event_ = ext->first_event;
    }
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  // Comes after the events are selected, so a keymap change made during or after this read is
  // still announced.
  reload_keymap();

  window_ = xcb_generate_id(c_);
  // The server reads these values in the bit order of the mask, not in the order the call names
  // them: background, override-redirect, event mask. Override-redirect 1 keeps a window manager
  // from placing or framing an unmanaged window.
  const std::uint32_t values[] = {screen->black_pixel, options_.managed ? 0u : 1u,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_EXPOSURE};
  // A width or height of 0 stands for that of the whole screen.
  const std::uint16_t w = options_.width ? options_.width : screen->width_in_pixels;
  const std::uint16_t h = options_.height ? options_.height : screen->height_in_pixels;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, options_.x, options_.y, w, h,
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (!options_.title.empty()) {
    const std::string& t = options_.title;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        t.size(), t.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, x11::intern(c_, "_NET_WM_NAME"),
                        x11::intern(c_, "UTF8_STRING"), 8, t.size(), t.data());
  }
  xcb_map_window(c_, window_);
  xcb_flush(c_);
  // Focus can be given only to a viewable window: wait for its first Expose.
  const int fd = xcb_get_file_descriptor(c_);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool exposed = false;
  while (!exposed && std::chrono::steady_clock::now() < guard) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == XCB_EXPOSE) exposed = true;
      std::free(e);
    }
    if (!exposed) wait_readable(fd, 50);
  }
  if (!exposed) return;
  if (options_.focus) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  }
  // The reply can arrive only after the server has handled the requests before it, so the focus
  // request has been processed when the constructor returns.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  ok_ = true;
  thread_ = std::thread([this] { loop(); });
}

RecordingWindow::~RecordingWindow() {
  // The thread must be joined before anything is freed, since loop() uses both xkb_ and the
  // connection.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  delete xkb_;
  if (c_) xcb_disconnect(c_);
}

// In XKB mode a failed read leaves state null, and decode() then yields no symbol. The keymap is
// read over xkb_->conn, so the window's own connection is not involved.
void RecordingWindow::reload_keymap() {
  xkb_->stale = false;
  if (options_.xkb) {
    if (xkb_->state) xkb_state_unref(xkb_->state);
    if (xkb_->keymap) xkb_keymap_unref(xkb_->keymap);
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(xkb_->conn);
    xkb_->keymap = xkb_x11_keymap_new_from_device(xkb_->context, xkb_->conn, device,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_->state = xkb_->keymap ? xkb_state_new(xkb_->keymap) : nullptr;
    return;
  }
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto* reply = xcb_get_keyboard_mapping_reply(
      c_,
      xcb_get_keyboard_mapping(
          c_, setup->min_keycode,
          static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  if (!reply) return;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  xkb_->syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  xkb_->per = reply->keysyms_per_keycode;
  xkb_->min = setup->min_keycode;
  std::free(reply);
}

// Body of the event thread. It empties the queue, then waits at most 20 ms, so that a stop is
// noticed even when no event comes.
void RecordingWindow::loop() {
  const int fd = xcb_get_file_descriptor(c_);
  while (!stop_) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      // The top bit marks events made by a client with SendEvent. It is masked off so that the
      // message drained() sends is recognised by its plain type.
      const std::uint8_t type = e->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY || (xkb_event_ != 0 && type == xkb_event_)) {
        // As toolkits do: the new mapping is read when a key next needs it.
        xkb_->stale = true;
      } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        // The keymap is refreshed before decoding, so a key that follows a mapping change in the
        // queue is not decoded with the old symbols.
        if (xkb_->stale) reload_keymap();
        Event event{type == XCB_KEY_PRESS ? Event::key_press : Event::key_release,
                    0,
                    k->detail,
                    k->state,
                    0,
                    0,
                    {},
                    k->time};
        decode(k, event);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
      } else if (type == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        // Events are handled in queue order on this one thread, so by the time a mark is stored,
        // the input events ahead of it are already in events_. drained() relies on this.
        if (m->format == 32 && m->data.data32[1] == kDrainMark) {
          marks_seen_.store(m->data.data32[0]);
        }
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        std::lock_guard lock(mutex_);
        events_.push_back(
            Event{type == XCB_BUTTON_PRESS ? Event::button_press : Event::button_release,
                  0,
                  b->detail,
                  b->state,
                  b->event_x,
                  b->event_y,
                  {},
                  b->time});
      }
      std::free(e);
      // Plays a slow client by pausing after each event. The mutex is free by now, so readers are
      // not held up.
      if (options_.stall.count() > 0) std::this_thread::sleep_for(options_.stall);
    }
    wait_readable(fd, 20);
  }
}

// Fills in the symbol and, in XKB mode, the text. For example, state 0x2001 splits into modifiers
// 0x01, which is Shift, and group (0x2001 >> 13) & 3 = 1, the second group. The event's state is
// used instead of a tracked one, so missed events cannot skew the result.
void RecordingWindow::decode(const void* key_event, Event& out) {
  const auto* k = static_cast<const xcb_key_press_event_t*>(key_event);
  if (options_.xkb) {
    if (!xkb_->state) return;
    // The event's own state: its modifiers and, in bits 13 and 14, its group.
    xkb_state_update_mask(xkb_->state, k->state & 0xff, 0, 0, 0, 0, (k->state >> 13) & 3);
    out.keysym = xkb_state_key_get_one_sym(xkb_->state, k->detail);
    char buf[64] = {};
    if (xkb_state_key_get_utf8(xkb_->state, k->detail, buf, sizeof buf) > 0) out.text = buf;
    return;
  }
  // The symbol the mapping of this moment gives the keycode under the event's Shift.
  const std::size_t row = std::size_t{k->detail - xkb_->min} * xkb_->per;
  // Checks that the row's first two columns exist. With min 8 and 7 symbols per keycode, keycode
  // 38 starts at (38 - 8) * 7 = 210, and its shifted symbol is at 211.
  if (row + 1 < xkb_->syms.size() && xkb_->per >= 2) {
    const bool shift = (k->state & XCB_MOD_MASK_SHIFT) != 0;
    out.keysym = xkb_->syms[row + (shift ? 1 : 0)];
    // An empty shifted column means the key has the same symbol with and without Shift.
    if (out.keysym == 0) out.keysym = xkb_->syms[row];
  }
}

// Colours go top left, top right, bottom left, bottom right: q % 2 picks the column and q / 2 the
// row. On a 1920x1080 screen, q = 3 starts at (960, 540). Sizes come from the screen, not from the
// window.
void RecordingWindow::paint_quadrants(const std::uint32_t colours[4]) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  const std::int16_t w = static_cast<std::int16_t>(screen->width_in_pixels / 2);
  const std::int16_t h = static_cast<std::int16_t>(screen->height_in_pixels / 2);
  for (int q = 0; q < 4; ++q) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t fg = colours[q];
    xcb_create_gc(c_, gc, window_, XCB_GC_FOREGROUND, &fg);
    const xcb_rectangle_t r{static_cast<std::int16_t>((q % 2) * w),
                            static_cast<std::int16_t>((q / 2) * h), static_cast<std::uint16_t>(w),
                            static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, window_, gc, 1, &r);
    xcb_free_gc(c_, gc);
  }
  // Waits for a reply so that the server has handled the drawing requests before the caller looks
  // at the screen.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// Counts everything recorded since the start or the last clear(), not just new events. It can
// return more than n, or fewer once the guard runs out, so callers must check the size.
std::vector<Event> RecordingWindow::wait_events(std::size_t n, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (events_.size() >= n || std::chrono::steady_clock::now() >= until) return events_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool RecordingWindow::drained(std::chrono::milliseconds guard) {
  // Marks are numbered upwards, so one that arrives late from a call that timed out cannot satisfy
  // a later call.
  const std::uint32_t mark = ++marks_sent_;
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = window_;
  m.type = XCB_ATOM_NONE;
  m.data.data32[0] = mark;
  m.data.data32[1] = kDrainMark;
  // With no event mask the server hands the message to the window's own client, in order with
  // the input events it made before.
  xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  xcb_flush(c_);
  const auto until = std::chrono::steady_clock::now() + guard;
  while (marks_seen_.load() < mark) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<Event> RecordingWindow::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingWindow::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Rebuilds the text from presses alone. Return and Tab are matched by symbol first, because the
// text XKB gives for Return is a carriage return, not the '\n' the tests compare with. Events of a
// core window carry no text, so their symbol is converted here.
std::string RecordingWindow::typed(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (e.kind != Event::key_press) continue;
    if (e.keysym == XKB_KEY_Return) {
      out += '\n';
    } else if (e.keysym == XKB_KEY_Tab) {
      out += '\t';
    } else if (e.keysym >= XKB_KEY_Shift_L && e.keysym <= XKB_KEY_Hyper_R) {
      continue;  // modifier keys type nothing
    } else if (!e.text.empty()) {
      out += e.text;
    } else {
      char buf[8] = {};
      if (xkb_keysym_to_utf8(e.keysym, buf, sizeof buf) > 0) {
        out += buf;
      } else {
        // A visible placeholder makes a comparison fail where silently dropping the key could hide
        // the error.
        out += "<?>";
      }
    }
  }
  return out;
}

// Waits by characters because the number of events per character varies: a capital typed with
// Shift makes four events but one character. On a timeout it returns what has come so far.
std::vector<Event> wait_typed(RecordingWindow& window, std::size_t chars,
                              std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  std::vector<Event> got;
  do {
    got = window.wait_events(1, std::chrono::milliseconds(100));
  } while (platform::text::count_code_points(RecordingWindow::typed(got)) < chars &&
           std::chrono::steady_clock::now() < until);
  return got;
}

std::vector<std::uint32_t> keyboard_mapping() {
  xcb_connection_t* c = connect();
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto* reply = xcb_get_keyboard_mapping_reply(
      c,
      xcb_get_keyboard_mapping(
          c, setup->min_keycode,
          static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  std::vector<std::uint32_t> out;
  if (reply) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    // The row width is part of the result, so two mappings with the same symbols but different
    // widths do not compare equal. A failed request gives an empty vector.
    out.push_back(reply->keysyms_per_keycode);
    std::free(reply);
  }
  xcb_disconnect(c);
  return out;
}

// Gets the server's clock by changing a property on a window of its own, since the PropertyNotify
// that follows carries a server timestamp. It can be compared with the times in key events.
// Returns 0 if no event comes within 5 seconds.
std::uint32_t server_time() {
  xcb_connection_t* c = connect();
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  const char value = 't';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 1, &value);
  xcb_flush(c);
  std::uint32_t time = 0;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (time == 0 && std::chrono::steady_clock::now() < guard) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (e == nullptr) {
      wait_readable(xcb_get_file_descriptor(c), 50);
      continue;
    }
    if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      time = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
    }
    std::free(e);
  }
  xcb_disconnect(c);
  return time;
}

// The string reaches the shell as it is, so it may carry further options: "us -variant dvorak"
// sets both layout and variant. Returns after setxkbmap has exited.
bool set_layout(const std::string& setxkbmap_args) {
  return std::system(("setxkbmap -layout " + setxkbmap_args).c_str()) == 0;
}

// With -print, setxkbmap only writes out a keymap description; xkbcomp compiles it and loads it
// into the server. The result is the exit status of xkbcomp, the last command of the pipe.
bool load_keymap_with_xkbcomp(const std::string& setxkbmap_args) {
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  return std::system(("setxkbmap -print -layout " + setxkbmap_args + " | xkbcomp -w 0 - " +
                      display + " 2>/dev/null")
                         .c_str()) == 0;
}

void write_key_row(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
  xcb_connection_t* c = connect();
  const xcb_keysym_t syms[2] = {lower, upper};
  // The checked request waits for the server's answer, so the new symbols are in place when this
  // returns.
  std::free(xcb_request_check(c, xcb_change_keyboard_mapping_checked(c, 1, keycode, 2, syms)));
  xcb_disconnect(c);
}

// The first two columns of the key's row, unshifted and shifted. A column that does not exist, or
// a failed request, reads as 0.
std::pair<std::uint32_t, std::uint32_t> key_row(std::uint8_t keycode) {
  xcb_connection_t* c = connect();
  std::pair<std::uint32_t, std::uint32_t> out{0, 0};
  if (auto* r =
          xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr)) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    const int n = xcb_get_keyboard_mapping_keysyms_length(r);
    if (n > 0) out.first = syms[0];
    if (n > 1) out.second = syms[1];
    std::free(r);
  }
  xcb_disconnect(c);
  return out;
}

std::vector<std::uint8_t> keys_down() {
  xcb_connection_t* c = connect();
  std::vector<std::uint8_t> out;
  if (auto* r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
    // The reply is a bitmap with one bit per keycode: keycode 38 is bit 6 of byte 4. X keycodes
    // start at 8, and the result is in ascending order.
    for (int kc = 8; kc < 256; ++kc) {
      if ((r->keys[kc / 8] >> (kc % 8)) & 1) out.push_back(static_cast<std::uint8_t>(kc));
    }
    std::free(r);
  }
  xcb_disconnect(c);
  return out;
}

void lock_group(std::uint8_t group) {
  xcb_connection_t* c = connect();
  // The server refuses XKB requests on a connection that has not first announced its use of the
  // extension.
  std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  std::free(xcb_request_check(
      c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0)));
  xcb_disconnect(c);
}

std::uint8_t keyboard_group() {
  xcb_connection_t* c = connect();
  std::uint8_t group = 0;
  std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  if (auto* r =
          xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr)) {
    // This is the effective group, with latched and held group changes included, not just the
    // locked one. A failed request reads as 0, the first group.
    group = r->group;
    std::free(r);
  }
  xcb_disconnect(c);
  return group;
}

KeyboardState keyboard_state() {
  xcb_connection_t* c = connect();
  KeyboardState out;
  std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  if (auto* r =
          xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr)) {
    // Base modifiers are those held by keys that are down, so 0 here means no modifier key is
    // pressed. Locks such as Caps Lock are reported separately.
    out.base = r->baseMods;
    out.locked = r->lockedMods;
    std::free(r);
  }
  xcb_disconnect(c);
  return out;
}

}  // namespace zz::platform::desktop::testing_x11
