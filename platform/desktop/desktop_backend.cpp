/*
 * Supplies the fallback answers of the desktop interface, the first-come-first-served lock around
 * desktop actions, the construction of the shared state, and the small jobs that drive a backend.
 * A backend that overrides nothing optional reports input and capture as unsupported, while its
 * window list is merely empty. The lock hands out a movable guard whose destruction frees it and
 * wakes the waiters. The jobs call the backend through its virtual methods and pass its errors on
 * unchanged.
 */
#include "platform/desktop/desktop_backend.hpp"

#include "platform/desktop/x11_backend.hpp"

namespace zz::platform::desktop {

namespace rt = platform::runtime;

namespace {
Err<std::string> not_supported() { return zz::err(std::string(kNotSupported)); }
Err<InputError> no_input() {
  return input_error(InputErrorKind::unavailable, std::string(kNotSupported));
}
}  // namespace

Result<RgbaImage, std::string> DesktopBackend::capture(const MonitorInfo&) {
  return not_supported();
}
Result<RgbaImage, std::string> DesktopBackend::capture_rows(const MonitorInfo& monitor,
                                                            CaptureRows&) {
  // Goes through the virtual call, so a backend that overrides only capture serves both entry
  // points.
  return capture(monitor);
}
InputResult<PhysicalPoint> DesktopBackend::cursor_position() { return no_input(); }
InputResult<void> DesktopBackend::move_mouse(std::int32_t, std::int32_t) { return no_input(); }
InputResult<void> DesktopBackend::button(MouseButton, bool) { return no_input(); }
InputResult<void> DesktopBackend::scroll(ScrollDirection, std::int32_t) { return no_input(); }
InputResult<void> DesktopBackend::key(const Key&, bool) { return no_input(); }
InputResult<std::size_t> DesktopBackend::type_text(std::string_view,
                                                   const platform::runtime::CancelToken&) {
  return no_input();
}
InputResult<void> DesktopBackend::focus_for_typing() { return {}; }
std::vector<WindowInfo> DesktopBackend::windows() { return {}; }

std::optional<WindowInfo> DesktopBackend::foreground_window() {
  for (WindowInfo& w : windows()) {
    if (w.focused) return std::move(w);
  }
  return std::nullopt;
}

// ---- ActionLock ----

ActionLock::Guard& ActionLock::Guard::operator=(Guard&& other) noexcept {
  // Without this check a self-move would release the lock the guard still stands for.
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void ActionLock::Guard::release() {
  // The pointer is cleared before unlocking, so a repeated release, or the destructor after one,
  // does nothing.
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
}

Result<ActionLock::Guard, rt::WaitOutcome> ActionLock::acquire(rt::Deadline deadline,
                                                               const rt::CancelToken& token) {
  // Declared before the lock, so it is destroyed only after the mutex has been released.
  rt::detail::CancelWake wake(token, mutex_, cv_);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  // Both conditions matter: with tickets 5 and 6 queued and the lock free, 6 keeps waiting until 5
  // has left the queue, even if it wakes first.
  const rt::WaitOutcome outcome = rt::detail::wait_locked(
      lock, cv_, deadline, token, [&] { return !held_ && queue_.front() == ticket; });
  if (outcome != rt::WaitOutcome::Ready) {
    // Leave the queue; the waiter behind may now be first.
    std::erase(queue_, ticket);
    lock.unlock();
    cv_.notify_all();
    return zz::err(outcome);
  }
  // The front is this caller's ticket, as the wait just established; from here waiting() no longer
  // counts it.
  queue_.pop_front();
  held_ = true;
  return Guard(this);
}

std::size_t ActionLock::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ActionLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Wakes all waiters because only the front ticket may proceed; waking a single other one could
  // leave the lock idle.
  cv_.notify_all();
}

// ---- ComputerState ----

std::shared_ptr<ComputerState> make_computer_state(std::shared_ptr<DesktopBackend> backend,
                                                   rt::Runtime* runtime) {
  auto state = std::make_shared<ComputerState>();
  state->backend = std::move(backend);
  state->runtime = runtime;
  if (runtime == nullptr) state->own_runtime = std::make_unique<rt::Runtime>();
  return state;
}

std::shared_ptr<ComputerState> create_computer_state(rt::Runtime* runtime) {
  return make_computer_state(std::make_shared<X11Backend>(detect_session()), runtime);
}

// ---- Job bodies ----

WindowState window_state_job(DesktopBackend& backend) {
  WindowState out;
  out.foreground = backend.foreground_window();
  out.windows = backend.windows();
  return out;
}

ScreenInfo screen_info_job(DesktopBackend& backend) {
  auto monitors = backend.monitors();
  auto cursor = backend.cursor_position();
  // Each result keeps its own error, so a failed pointer query does not hide the monitors.
  return ScreenInfo{std::move(monitors), std::move(cursor)};
}

InputResult<void> click_job(DesktopBackend& backend, MouseButton button, int count) {
  // A count of 2 sends down, up, down, up; zero or less sends nothing and succeeds.
  for (int i = 0; i < count; ++i) {
    if (auto r = backend.button(button, true); !r) return r;
    if (auto r = backend.button(button, false); !r) return r;
  }
  return {};
}

InputResult<void> keys_job(DesktopBackend& backend, const std::vector<Key>& keys, bool down) {
  for (const Key& k : keys) {
    if (auto r = backend.key(k, down); !r) return r;
  }
  return {};
}

InputResult<void> key_click_job(DesktopBackend& backend, const Key& key) {
  if (auto r = backend.key(key, true); !r) return r;
  return backend.key(key, false);
}

}  // namespace zz::platform::desktop
