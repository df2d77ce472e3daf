// The desktop as the rest of the program sees it: one interface over the screen, pointer and
// keyboard, the application-wide ComputerState that holds it with the FIFO action lock, and
// the blocking jobs through which the computer tool reaches it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/desktop/computer_info.hpp"
#include "platform/desktop/coordinates.hpp"
#include "platform/desktop/input_error.hpp"
#include "platform/desktop/keys.hpp"
#include "platform/desktop/rgba_image.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

enum class MouseButton : std::uint8_t { left, right, middle };  // X buttons 1, 3, 2
enum class ScrollDirection : std::uint8_t { up, down, left, right };

// One top-level window; fields that cannot be read keep these defaults.
struct WindowInfo {
  std::string title;     // _NET_WM_NAME, else WM_NAME
  std::string app_name;  // the class part of WM_CLASS
  std::int32_t x = 0;    // root coordinates of the window's own top-left corner
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool focused = false;  // named by the root's _NET_ACTIVE_WINDOW
};

// Told of a capture's rows as they become final, so that work on the first rows can start while
// the rest are still being read. Calls come from the capturing thread: begin once, then ready
// with growing counts, and abandon (after begin) when the rows told of will not be the returned
// image's because the capture fails or starts over.
class CaptureRows {
 public:
  virtual ~CaptureRows() = default;
  // Offered first by a capture that reads the rows into memory of its own as packed 4-byte
  // pixels in blue, green, red, pad order: true when the listener reads them there. The capture
  // then makes no RGBA copy (the image it returns has no pixels), tells `ready` and `abandon` as
  // below, and before it returns a success calls end_words, which returns once nothing reads
  // that memory any more. False (the default): begin follows.
  virtual bool begin_words(std::uint32_t width, std::uint32_t height, const std::uint8_t* bgrx) {
    (void)width;
    (void)height;
    (void)bgrx;
    return false;
  }
  virtual void end_words() {}
  // The image being filled: its size, and the buffer the capture returns when it succeeds.
  virtual void begin(const RgbaImage& image) = 0;
  // Rows [0, rows) of that image hold their final pixels.
  virtual void ready(std::uint32_t rows) = 0;
  // Returns once nothing reads the rows told of any more: the capture then frees or reuses them.
  virtual void abandon() = 0;
};

// What the operations a backend does not offer answer.
inline constexpr std::string_view kNotSupported = "not supported by this desktop backend";

// Safe to call from several threads at once. Every operation but `info` may block on the X
// server or the portal: callers other than the emergency stop use run_backend_job. The
// operations after the first three default to "not supported by this desktop backend" (and
// `windows` to an empty list), so a test fake overrides only what it needs.
class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  // The report of the backend's session; never fails, cheap.
  virtual ComputerInfo info() = 0;
  // In monitor order; the listing's error text unchanged.
  virtual Result<std::vector<MonitorInfo>, std::string> monitors() = 0;
  // Releases every key and button the backend holds pressed, and the modifier keys. Runs on
  // the caller's thread.
  virtual InputResult<void> release_all() = 0;

  // The monitor with this index and name (listed afresh), as an image in physical pixels.
  virtual Result<RgbaImage, std::string> capture(const MonitorInfo& monitor);
  // The same, telling `rows` of the image's rows as they arrive. A backend that gets the image in
  // one piece tells nothing (the default): the caller has the image when this returns.
  virtual Result<RgbaImage, std::string> capture_rows(const MonitorInfo& monitor,
                                                      CaptureRows& rows);
  // The pointer in root-window (physical) coordinates.
  virtual InputResult<PhysicalPoint> cursor_position();
  virtual InputResult<void> move_mouse(std::int32_t x, std::int32_t y);
  virtual InputResult<void> button(MouseButton button, bool down);
  // `amount` wheel clicks; a negative amount scrolls the other way.
  virtual InputResult<void> scroll(ScrollDirection direction, std::int32_t amount);
  virtual InputResult<void> key(const Key& key, bool down);
  // Types the text exactly, whatever the keyboard layout; "" sends nothing. Answers how many
  // characters were typed: all of them, or fewer when `stop` fired or a release of all input
  // came while typing (checked before every key press).
  virtual InputResult<std::size_t> type_text(std::string_view text,
                                             const platform::runtime::CancelToken& stop);
  // Before typing: a window has the keyboard focus, given to the window under the pointer where
  // the session lets the program; otherwise the error says the text would reach no window. A
  // backend that cannot tell where keys go lets its typing answer for itself (the default).
  virtual InputResult<void> focus_for_typing();
  // Top-level windows, top-most first, minimised ones left out; never fails.
  virtual std::vector<WindowInfo> windows();
  // The first focused entry of windows().
  virtual std::optional<WindowInfo> foreground_window();
};

// A lock with one holder whose waiters are served in arrival order; a waiter that gives up
// (its token, its deadline) leaves the queue.
class ActionLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    bool holds() const { return lock_ != nullptr; }
    void release();

   private:
    friend class ActionLock;
    explicit Guard(ActionLock* lock) : lock_(lock) {}
    ActionLock* lock_ = nullptr;
  };

  // Ready with the guard, or Cancelled / TimedOut with nothing held.
  Result<Guard, platform::runtime::WaitOutcome> acquire(
      platform::runtime::Deadline deadline, const platform::runtime::CancelToken& token);

  // How many callers are waiting now.
  std::size_t waiting();

 private:
  void unlock();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of the waiters, in arrival order
};

// The shared desktop access state, created once; the application state, every computer tool,
// the computer_info command and the emergency stop hold it. `backend` is never null for a state
// made by create_computer_state.
struct ComputerState {
  std::shared_ptr<DesktopBackend> backend;
  ActionLock action_lock;
  // Where blocking jobs run: the application's runtime, or `own_runtime` when none was given.
  platform::runtime::Runtime* runtime = nullptr;
  std::unique_ptr<platform::runtime::Runtime> own_runtime;
};

// The state for this process's desktop session: the session detected from the environment and
// an X11 backend for it with no input connection yet. Never fails. Jobs run on `runtime`
// (which must outlive the state), or on a runtime of the state's own when it is null.
std::shared_ptr<ComputerState> create_computer_state(platform::runtime::Runtime* runtime = nullptr);

// A state around a given backend (tests, fakes); jobs as above.
std::shared_ptr<ComputerState> make_computer_state(std::shared_ptr<DesktopBackend> backend,
                                                   platform::runtime::Runtime* runtime = nullptr);

// ---- Blocking jobs ----

namespace detail {
template <class T>
struct is_string_result : std::false_type {};
template <class T>
struct is_string_result<Result<T, std::string>> : std::true_type {};
template <class T>
struct is_string_result<Result<T, InputError>> : std::true_type {};

// A job that gave no result, as the job's own error type.
inline std::string task_failure(std::string text, std::string*) { return text; }
inline InputError task_failure(std::string text, InputError*) {
  return InputError{InputErrorKind::failed, std::move(text)};
}
}  // namespace detail

// Runs job() on the runtime's blocking pool and waits for it. The job's own result (a
// Result<T, std::string>) comes back unchanged; a job that throws, a task the runtime refused,
// and a wait ended by `stop` or `deadline` give "backend task failed: {}". The job runs to its
// end in every case (its result is then dropped), so it must own what it uses: capture the
// backend's shared handle and copies of the arguments.
template <class F>
auto run_backend_job(ComputerState& state, F job, const platform::runtime::CancelToken& stop,
                     platform::runtime::Deadline deadline = platform::runtime::kNoDeadline)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(detail::is_string_result<R>::value,
                "a backend job returns Result<T, string> or Result<T, InputError>");
  using E = typename R::error_type;
  const auto failure = [](std::string text) {
    return zz::err(detail::task_failure(std::move(text), static_cast<E*>(nullptr)));
  };
  // The job's result, or why it gave none (nested Results would make the error side ambiguous).
  struct Outcome {
    std::optional<R> value;
    std::string failure;
  };
  platform::runtime::Runtime* rt = state.runtime ? state.runtime : state.own_runtime.get();
  auto handle = rt->spawn_blocking("desktop-job", [job = std::move(job)]() mutable {
    Outcome out;
    try {
      out.value.emplace(job());
    } catch (const std::exception& e) {
      out.failure = e.what();
    } catch (...) {
      out.failure = "unknown exception";
    }
    return out;
  });
  auto joined = handle.wait(deadline, stop);
  if (!joined) {
    return failure("backend task failed: " +
                   std::string(platform::runtime::join_error_name(joined.error())));
  }
  Outcome out = std::move(joined).value();
  if (!out.value) return failure("backend task failed: " + std::move(out.failure));
  return std::move(*out.value);
}

// What the jobs do on the pool thread, over a backend they were handed.
struct WindowState {
  std::optional<WindowInfo> foreground;
  std::vector<WindowInfo> windows;
};
WindowState window_state_job(DesktopBackend& backend);

struct ScreenInfo {
  Result<std::vector<MonitorInfo>, std::string> monitors;
  InputResult<PhysicalPoint> cursor;
};
ScreenInfo screen_info_job(DesktopBackend& backend);

// `count` presses and releases of one button, back to back; stops at the first error.
InputResult<void> click_job(DesktopBackend& backend, MouseButton button, int count);
// key(k, down) for each key in order; stops at the first error (earlier keys stay sent).
InputResult<void> keys_job(DesktopBackend& backend, const std::vector<Key>& keys, bool down);
// A press and, only when it succeeded, a release.
InputResult<void> key_click_job(DesktopBackend& backend, const Key& key);

}  // namespace zz::platform::desktop
