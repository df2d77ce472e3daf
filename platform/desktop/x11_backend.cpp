#include "platform/desktop/x11_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "platform/desktop/portal_screenshot.hpp"
#include "platform/desktop/wayland_outputs.hpp"
#include "platform/desktop/x11_focus.hpp"
#include "platform/desktop/x11_screen.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::desktop {

namespace {

constexpr std::uint8_t x_button(MouseButton b) {
  switch (b) {
    case MouseButton::left:
      return 1;
    case MouseButton::right:
      return 3;
    case MouseButton::middle:
      return 2;
  }
  return 1;
}

// A key or button pressed twice is held once, at its last press; a release forgets it.
template <class T>
void note_press(std::mutex& m, std::vector<T>& held, const T& value, bool down) {
  std::lock_guard lock(m);
  std::erase(held, value);
  if (down) held.push_back(value);
}

}  // namespace

X11Backend::X11Backend(SessionKind session, InputOpener open_input)
    : session_(session), open_input_(open_input), screen_(std::make_unique<X11Screen>()) {}

X11Backend::~X11Backend() = default;

Result<std::vector<MonitorEntry>, std::string> X11Backend::list() {
  auto raw = screen_->monitors();
  if (!raw) return zz::err("cannot list monitors: " + std::move(raw).error());
  // XWayland's monitors all say scale 1: the compositor's outputs tell each one's own. A
  // compositor that cannot be asked leaves the scales as the X server has them.
  if (session_ == SessionKind::wayland) {
    if (auto outputs = wayland_outputs()) {
      for (RawMonitor& m : *raw) {
        if (auto s = scale_for(*outputs, m.name.value_or(std::string()), m.w.value_or(0),
                               m.h.value_or(0))) {
          m.scale = s;
        }
      }
    }
  }
  return order_monitors(std::move(raw).value());
}

ComputerInfo X11Backend::info() { return session_report(session_, display_variable_set()); }

Result<std::vector<MonitorInfo>, std::string> X11Backend::monitors() {
  auto listed = list();
  if (!listed) return zz::err(std::move(listed).error());
  std::vector<MonitorInfo> out;
  out.reserve(listed->size());
  for (MonitorEntry& e : *listed) out.push_back(std::move(e.info));
  return out;
}

Result<RgbaImage, std::string> X11Backend::capture(const MonitorInfo& monitor) {
  return capture_with(monitor, nullptr);
}

Result<RgbaImage, std::string> X11Backend::capture_rows(const MonitorInfo& monitor,
                                                        CaptureRows& rows) {
  return capture_with(monitor, &rows);
}

Result<RgbaImage, std::string> X11Backend::capture_with(const MonitorInfo& monitor,
                                                        CaptureRows* rows) {
  auto listed = list();
  if (!listed) return zz::err(std::move(listed).error());
  for (const MonitorEntry& e : *listed) {
    if (e.info.index == monitor.index && e.info.name == monitor.name) {
      auto image = session_ == SessionKind::wayland ? capture_wayland_monitor(e, *listed)
                                                    : screen_->capture(e, rows);
      if (!image) return zz::err("screen capture failed: " + std::move(image).error());
      return std::move(image).value();
    }
  }
  return zz::err(
      fmt::format("monitor {} \"{}\" is no longer connected", monitor.index, monitor.name));
}

InputResult<void> X11Backend::open_locked() {
  if (input_) return {};
  auto opened = open_input_();
  if (!opened) {
    return input_error(InputErrorKind::unavailable,
                       "cannot open the input backend: " + std::move(opened).error());
  }
  input_ = std::move(opened).value();
  return {};
}

template <class Op>
auto X11Backend::with_input(Op op) -> InputResult<ConnectionValue<Op>> {
  if (auto unavailable = session_input(); !unavailable)
    return zz::err(std::move(unavailable).error());
  std::lock_guard lock(input_mutex_);
  if (auto opened = open_locked(); !opened) return zz::err(std::move(opened).error());
  auto result = op(*input_);
  if (!result) {
    return input_error(InputErrorKind::failed, "input failed: " + std::move(result).error());
  }
  if constexpr (std::is_void_v<ConnectionValue<Op>>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

InputResult<void> X11Backend::session_input() const {
  auto reason = input_unavailable_reason(session_);
  if (!reason) return input_error(InputErrorKind::unavailable, std::move(reason).error());
  return {};
}

InputResult<PhysicalPoint> X11Backend::cursor_position() {
  return with_input([](InputConnection& c) { return c.pointer(); });
}

InputResult<void> X11Backend::move_mouse(std::int32_t x, std::int32_t y) {
  return with_input([&](InputConnection& c) { return c.motion(x, y); });
}

InputResult<void> X11Backend::button(MouseButton b, bool down) {
  auto r = with_input([&](InputConnection& c) { return c.button(x_button(b), down); });
  if (r) note_press(buttons_mutex_, held_buttons_, b, down);
  return r;
}

InputResult<void> X11Backend::scroll(ScrollDirection direction, std::int32_t amount) {
  const bool vertical = direction == ScrollDirection::up || direction == ScrollDirection::down;
  const bool negative_dir = direction == ScrollDirection::up || direction == ScrollDirection::left;
  const std::int64_t count = negative_dir ? -std::int64_t{amount} : std::int64_t{amount};
  if (count == 0) return {};
  const std::uint8_t x = vertical ? (count < 0 ? 4 : 5) : (count < 0 ? 6 : 7);
  const std::int64_t clicks = count < 0 ? -count : count;
  const std::uint64_t releases = releases_.load();
  return with_input([&](InputConnection& c) -> Result<void, std::string> {
    for (std::int64_t i = 0; i < clicks; ++i) {
      // A release of all input ends the scrolling between clicks.
      if (releases_.load() != releases) return {};
      if (auto r = c.button(x, true); !r) return r;
      if (auto r = c.button(x, false); !r) return r;
    }
    return {};
  });
}

bool X11Backend::wait_or_release(std::chrono::steady_clock::time_point until,
                                 std::uint64_t releases,
                                 const platform::runtime::CancelToken* stop) {
  std::optional<platform::runtime::CancelRegistration> wake;
  if (stop != nullptr) {
    wake.emplace(stop->on_cancel([this] {
      std::lock_guard lock(wake_mutex_);
      wake_.notify_all();
    }));
  }
  const auto ended = [&] {
    return releases_.load() != releases || (stop != nullptr && stop->is_cancelled());
  };
  bool early;
  {
    std::unique_lock lock(wake_mutex_);
    ++spare_waits_;
    early = wake_.wait_until(lock, until, ended);
    --spare_waits_;
  }
  return early;
}

InputResult<void> X11Backend::key(const Key& k, bool down) {
  const std::uint64_t releases = releases_.load();
  for (;;) {
    auto r = with_input([&](InputConnection& c) { return c.key(key_keysym(k), down); });
    if (!r) return zz::err(std::move(r).error());
    if (!*r) break;
    // Waits without holding the input, so an emergency stop is not held up; the stop's release
    // of all input ends the wait at once.
    if (wait_or_release(**r, releases, nullptr)) {
      return input_error(InputErrorKind::stopped,
                         "input failed: key stopped by a release of all input");
    }
  }
  note_press(keys_mutex_, held_keys_, k, down);
  return {};
}

InputResult<std::size_t> X11Backend::type_text(std::string_view text,
                                               const platform::runtime::CancelToken& stop) {
  if (text.empty()) return std::size_t{0};
  const std::uint64_t releases = releases_.load();
  // Asked before every key press: the input lock is given up within one key event of a stop,
  // so the stop's release goes next.
  const StopCheck stopped = [&] { return releases_.load() != releases || stop.is_cancelled(); };
  std::size_t done = 0;
  const auto chars = [&] { return platform::text::count_code_points(text.substr(0, done)); };
  for (;;) {
    if (stopped()) return chars();
    auto part =
        with_input([&](InputConnection& c) { return c.type_text(text.substr(done), stopped); });
    if (!part) return zz::err(std::move(part).error());
    done += part->bytes;
    if (done >= text.size() || part->stopped) return chars();
    // Waits for a spare key without holding the input; a stop ends the wait at once.
    if (wait_or_release(part->resume_at, releases, &stop)) return chars();
  }
}

InputResult<void> X11Backend::release_all() {
  releases_.fetch_add(1);
  {
    std::lock_guard lock(wake_mutex_);
    wake_.notify_all();
  }
  std::vector<Key> keys;
  std::vector<MouseButton> buttons;
  {
    std::lock_guard lock(keys_mutex_);
    keys.swap(held_keys_);
  }
  {
    std::lock_guard lock(buttons_mutex_);
    buttons.swap(held_buttons_);
  }
  if (auto unavailable = session_input(); !unavailable) return unavailable;
  // Typing that holds the lock sees the count above before its next key press and lets go.
  std::lock_guard lock(input_mutex_);
  if (auto opened = open_locked(); !opened) return opened;
  // The releases go without the delay between events, so all of them reach the server at once.
  input_->send_at_once(true);
  // Single failures are passed over so that everything else still gets released.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) (void)input_->key(key_keysym(*it), false);
  for (KeyKind m : {KeyKind::Ctrl, KeyKind::Shift, KeyKind::Alt, KeyKind::Super}) {
    (void)input_->key(key_keysym(Key::of(m)), false);
  }
  for (MouseButton b : buttons) (void)input_->button(x_button(b), false);
  // Whatever is still down through the connection goes up too, on the keycode it went down on:
  // a key whose press the lists missed, or one a failed release left down.
  input_->release_pressed();
  input_->send_at_once(false);
  return {};
}

InputResult<void> X11Backend::focus_for_typing() {
  if (auto unavailable = session_input(); !unavailable) return unavailable;
  auto focused = ensure_typing_focus(session_);
  if (!focused) return input_error(InputErrorKind::failed, std::move(focused).error());
  return {};
}

std::vector<WindowInfo> X11Backend::windows() { return list_x11_windows(); }

std::vector<Key> X11Backend::held_keys() const {
  std::lock_guard lock(keys_mutex_);
  return held_keys_;
}

std::vector<MouseButton> X11Backend::held_buttons() const {
  std::lock_guard lock(buttons_mutex_);
  return held_buttons_;
}

}  // namespace zz::platform::desktop
