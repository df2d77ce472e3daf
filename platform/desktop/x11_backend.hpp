// The desktop backend of X11 sessions and of Wayland sessions with XWayland: input through
// XTest on a connection of its own, screens and windows through XCB with RandR (and the
// desktop portal for Wayland screenshots).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/desktop/desktop_backend.hpp"

namespace zz::platform::desktop {

class X11Screen;

// How far one typing pass got: the bytes of the text typed and, when it stopped short of the
// end, whether a stop ended it or else when the next character can go (its key is still needed
// for earlier events).
struct TypedPart {
  std::size_t bytes = 0;
  std::chrono::steady_clock::time_point resume_at{};
  bool stopped = false;
};

// Asked before every key press of typing: true once the typing is to stop.
using StopCheck = std::function<bool()>;

// The synthetic-input connection to the X display: XTest events, the pointer query and typing
// of any character whatever the keyboard layout. Opened on the first input operation.
class InputConnection {
 public:
  virtual ~InputConnection() = default;
  // Sends the key event; or sends nothing and answers when to try again, when the key needs a
  // spare keycode and every one is still needed for earlier events.
  virtual Result<std::optional<std::chrono::steady_clock::time_point>, std::string> key(
      std::uint32_t keysym, bool down) = 0;
  virtual Result<void, std::string> button(std::uint8_t x_button, bool down) = 0;
  virtual Result<void, std::string> motion(std::int32_t x, std::int32_t y) = 0;
  virtual Result<PhysicalPoint, std::string> pointer() = 0;
  // Types from the start of `text` as far as it can go now, or until `stopped` says so.
  virtual Result<TypedPart, std::string> type_text(std::string_view text,
                                                   const StopCheck& stopped) = 0;
  // While on, events go to the server without the delay between them (the releases of a stop).
  virtual void send_at_once(bool on) = 0;
  // Lets go of every key and button still down through this connection, whatever the keyboard
  // map says now (the last step of a release of all input). One that tracks nothing held has
  // nothing more to release.
  virtual void release_pressed() {}
};

// Opens the input connection to the display named by DISPLAY, or the library's description of
// why it cannot.
Result<std::unique_ptr<InputConnection>, std::string> open_x11_input();
// Lets go of these keys and buttons on a connection of its own to DISPLAY, as the program's
// reaper asks for what the agent held when the program died.
Result<void, std::string> release_x11_input(const std::vector<std::uint8_t>& keycodes,
                                            const std::vector<std::uint8_t>& buttons);

class X11Backend final : public DesktopBackend {
 public:
  using InputOpener = Result<std::unique_ptr<InputConnection>, std::string> (*)();

  // `open_input` is how the input connection is opened (the X11 one unless a test gives its own).
  explicit X11Backend(SessionKind session, InputOpener open_input = &open_x11_input);
  ~X11Backend() override;

  ComputerInfo info() override;
  Result<std::vector<MonitorInfo>, std::string> monitors() override;
  Result<RgbaImage, std::string> capture(const MonitorInfo& monitor) override;
  Result<RgbaImage, std::string> capture_rows(const MonitorInfo& monitor,
                                              CaptureRows& rows) override;
  InputResult<PhysicalPoint> cursor_position() override;
  InputResult<void> move_mouse(std::int32_t x, std::int32_t y) override;
  InputResult<void> button(MouseButton button, bool down) override;
  InputResult<void> scroll(ScrollDirection direction, std::int32_t amount) override;
  InputResult<void> key(const Key& key, bool down) override;
  InputResult<std::size_t> type_text(std::string_view text,
                                     const platform::runtime::CancelToken& stop) override;
  InputResult<void> release_all() override;
  InputResult<void> focus_for_typing() override;
  std::vector<WindowInfo> windows() override;

  // What the backend holds pressed, in press order.
  std::vector<Key> held_keys() const;
  // How many calls wait now for a spare keycode to rest (a release of all input ends them).
  std::size_t waiting_for_spare() const { return spare_waits_.load(); }
  std::vector<MouseButton> held_buttons() const;

 private:
  // What op(connection) gives on success.
  template <class Op>
  using ConnectionValue = typename std::invoke_result_t<Op&, InputConnection&>::value_type;
  // Runs op(connection) under the input lock after the session check and the opening of the
  // connection; the library's failures come back as "input failed: {}".
  template <class Op>
  auto with_input(Op op) -> InputResult<ConnectionValue<Op>>;
  // Unavailable with the session's reason when it has no input.
  InputResult<void> session_input() const;
  InputResult<void> open_locked();
  // capture and capture_rows; `rows` may be null.
  Result<RgbaImage, std::string> capture_with(const MonitorInfo& monitor, CaptureRows* rows);
  // The monitors in their order, over the kept screen connection.
  Result<std::vector<MonitorEntry>, std::string> list();

  const SessionKind session_;
  const InputOpener open_input_;
  const std::unique_ptr<X11Screen> screen_;
  std::mutex input_mutex_;
  // Waits until `until`, a release of all input after `releases` or the token; true when the
  // wait ended early.
  bool wait_or_release(std::chrono::steady_clock::time_point until, std::uint64_t releases,
                       const platform::runtime::CancelToken* stop);

  // Counts release_all calls, so typing and keys stop at one.
  std::atomic<std::uint64_t> releases_{0};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<std::size_t> spare_waits_{0};
  std::unique_ptr<InputConnection> input_;
  mutable std::mutex keys_mutex_;
  std::vector<Key> held_keys_;
  mutable std::mutex buttons_mutex_;
  std::vector<MouseButton> held_buttons_;
};

}  // namespace zz::platform::desktop
