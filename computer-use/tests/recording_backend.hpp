// A desktop that records every input call as one line ("move 10 5", "button left down",
// "key Ctrl up", "type Hello", "scroll down 3", "release_all") and can fail a chosen call, with
// a fixed monitor list, a solid-colour capture, a pointer and a window list the test sets.
// Where no X server can say what arrived in which order, this is what the sequences are
// checked against.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "computer-use/computer_action.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/desktop/keys.hpp"
#include "platform/text/utf8.hpp"

namespace zz::computer_use::testing {

using namespace platform::desktop;

inline std::string button_name(MouseButton b) {
  switch (b) {
    case MouseButton::left:
      return "left";
    case MouseButton::right:
      return "right";
    case MouseButton::middle:
      return "middle";
  }
  return "?";
}

class RecordingBackend : public DesktopBackend {
 public:
  RecordingBackend() {
    info_.session = SessionKind::x11;
    info_.backend = "X11 (test)";
    info_.screenshot = SupportLevel::full;
    info_.input = SupportLevel::full;
    info_.takeover_guard = true;
    monitors_ = {MonitorInfo{0, "TEST-1", {0, 0, 1920, 1080}, 1.0f, true}};
  }

  ComputerInfo info() override {
    std::lock_guard lock(mu_);
    return info_;
  }
  Result<std::vector<MonitorInfo>, std::string> monitors() override {
    std::lock_guard lock(mu_);
    if (monitors_error_) return zz::err(*monitors_error_);
    return monitors_;
  }
  Result<RgbaImage, std::string> capture(const MonitorInfo& m) override {
    std::lock_guard lock(mu_);
    ++captures_;
    for (const MonitorInfo& have : monitors_) {
      if (have.index == m.index && have.name == m.name) {
        RgbaImage image;
        image.width = capture_size_ ? capture_size_->first : have.rect.w;
        image.height = capture_size_ ? capture_size_->second : have.rect.h;
        image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0x80);
        return image;
      }
    }
    return zz::err(fmt::format("monitor {} \"{}\" is no longer connected", m.index, m.name));
  }
  InputResult<PhysicalPoint> cursor_position() override {
    std::lock_guard lock(mu_);
    return pointer_;
  }
  InputResult<void> move_mouse(std::int32_t x, std::int32_t y) override {
    auto r = record(fmt::format("move {} {}", x, y));
    if (r) {
      std::lock_guard lock(mu_);
      pointer_ = {x, y};
    }
    return r;
  }
  InputResult<void> button(MouseButton b, bool down) override {
    return record(fmt::format("button {} {}", button_name(b), down ? "down" : "up"));
  }
  InputResult<void> scroll(ScrollDirection d, std::int32_t amount) override {
    return record(fmt::format("scroll {} {}", scroll_direction_name(d), amount));
  }
  InputResult<void> key(const Key& k, bool down) override {
    return record(fmt::format("key {} {}", key_label(k), down ? "down" : "up"));
  }
  InputResult<std::size_t> type_text(std::string_view text,
                                     const platform::runtime::CancelToken&) override {
    if (auto r = record(fmt::format("type {}", text)); !r) return zz::err(std::move(r).error());
    return platform::text::count_code_points(text);
  }
  InputResult<void> release_all() override { return record("release_all"); }
  std::vector<WindowInfo> windows() override {
    std::lock_guard lock(mu_);
    return windows_;
  }

  // ---- What the test sets ----

  void set_info(ComputerInfo info) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
  }
  void set_monitors(std::vector<MonitorInfo> monitors) {
    std::lock_guard lock(mu_);
    monitors_ = std::move(monitors);
  }
  void fail_monitors(std::string error) {
    std::lock_guard lock(mu_);
    monitors_error_ = std::move(error);
  }
  void set_pointer(PhysicalPoint p) {
    std::lock_guard lock(mu_);
    pointer_ = p;
  }
  void set_windows(std::vector<WindowInfo> windows) {
    std::lock_guard lock(mu_);
    windows_ = std::move(windows);
  }
  // Captures come back in this size instead of the monitor's (a scaled session).
  void set_capture_size(std::uint32_t w, std::uint32_t h) {
    std::lock_guard lock(mu_);
    capture_size_ = std::pair{w, h};
  }
  // Called after each recorded call, on the calling thread, with the line.
  void on_record(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // The call recorded as `line` (its nth occurrence, from 1) fails with "input failed: {line}".
  void fail_call(std::string line, int nth = 1) {
    std::lock_guard lock(mu_);
    failures_[line] = nth;
  }
  // Every recorded call waits until `release_gate` is called once `line` has been recorded.
  void gate_after(std::string line) {
    std::lock_guard lock(mu_);
    gate_line_ = std::move(line);
  }
  void release_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }
  // Waits until `line` was recorded (true) or the guard passes.
  bool wait_for(const std::string& line, std::chrono::milliseconds guard) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] {
      for (const auto& c : calls_) {
        if (c == line) return true;
      }
      return false;
    });
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  int captures() const {
    std::lock_guard lock(mu_);
    return captures_;
  }

 private:
  InputResult<void> record(std::string line) {
    std::unique_lock lock(mu_);
    if (gate_line_) {
      bool seen = false;
      for (const auto& c : calls_) seen = seen || c == *gate_line_;
      if (seen) cv_.wait(lock, [&] { return gate_open_; });
    }
    calls_.push_back(line);
    cv_.notify_all();
    bool failed = false;
    if (auto it = failures_.find(line); it != failures_.end() && --it->second == 0) failed = true;
    auto hook = hook_;
    lock.unlock();
    if (hook) hook(line);
    if (failed) return input_error(InputErrorKind::failed, "input failed: " + line);
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  ComputerInfo info_;
  std::vector<MonitorInfo> monitors_;
  std::optional<std::string> monitors_error_;
  PhysicalPoint pointer_;
  std::vector<WindowInfo> windows_;
  std::map<std::string, int> failures_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> capture_size_;
  std::function<void(const std::string&)> hook_;
  std::optional<std::string> gate_line_;
  bool gate_open_ = false;
  std::vector<std::string> calls_;
  int captures_ = 0;
};

}  // namespace zz::computer_use::testing
