// Lets go of the keys and mouse buttons the agent holds when this program ends, however it ends
// (a crash or SIGKILL included), so that no Shift or button stays down on the user's desktop.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zz::platform::desktop {

// The flag under which the program's own binary, started again by the reaper, only releases
// the keys ("k<keycode>") and buttons ("b<button>") named after it and ends.
inline constexpr char kReleaseHeldInputFlag[] = "--release-held-input";

// A small process, forked once, holds one end of a socket pair whose other end only this
// program holds. Every key and button the agent presses or lets go is noted there; when the
// program dies the kernel closes its end, the reaper reads end of file and, when something is
// still held and the program asked for it, starts the program's binary again under
// kReleaseHeldInputFlag, which lets go of it through an X connection of its own.
class InputReaper {
 public:
  // The program's reaper, started on first use (best before any other thread exists).
  static InputReaper& instance();

  void key(std::uint8_t keycode, bool down) { send(down ? kKeyDown : kKeyUp, keycode); }
  void button(std::uint8_t button, bool down) { send(down ? kButtonDown : kButtonUp, button); }
  // This program's binary understands kReleaseHeldInputFlag.
  void release_through_own_binary() { send(kReleaseBySelf, 0); }

  // The reaper's own process id (for tests); -1 when it could not be started.
  pid_t pid() const { return pid_; }

  enum Op : std::int32_t { kKeyDown = 1, kKeyUp, kButtonDown, kButtonUp, kReleaseBySelf };

 private:
  InputReaper();
  void send(Op op, std::int32_t value);

  int write_fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace zz::platform::desktop
