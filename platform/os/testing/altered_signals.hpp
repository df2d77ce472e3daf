// Test support: a thread whose signal state a started command must not inherit, for the tests
// that check a command starts with default dispositions and an empty mask.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace zz::platform::os::testing {

// While alive, the calling thread blocks SIGUSR1 and the process ignores SIGUSR2 and the C
// library's own two signals (32 and 33), as a launcher may leave them: its sigaction cannot
// touch those two, so only the raw call sets and restores them.
class AlteredSignals {
 public:
  AlteredSignals() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    if (::pthread_sigmask(SIG_BLOCK, &block, &old_mask_) != 0) fail("pthread_sigmask");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGUSR2, &ignore, &old_usr2_) != 0) fail("sigaction");
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t ign[4] = {reinterpret_cast<std::uint64_t>(SIG_IGN), 0, 0, 0};
      if (::syscall(SYS_rt_sigaction, 32 + i, ign, kept_[i], sizeof(std::uint64_t)) != 0) {
        fail("rt_sigaction");
      }
    }
  }
  ~AlteredSignals() {
    for (int i = 0; i < 2; ++i) {
      ::syscall(SYS_rt_sigaction, 32 + i, kept_[i], nullptr, sizeof(std::uint64_t));
    }
    ::sigaction(SIGUSR2, &old_usr2_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  AlteredSignals(const AlteredSignals&) = delete;
  AlteredSignals& operator=(const AlteredSignals&) = delete;

 private:
  [[noreturn]] static void fail(const char* call) {
    throw std::runtime_error(std::string(call) + " failed");
  }

  sigset_t old_mask_{};
  struct sigaction old_usr2_ {};
  std::uint64_t kept_[2][4] = {};
};

// What `grep -E '^Sig(Blk|Ign):' /proc/self/status` prints in a command that inherited none of
// it.
inline constexpr const char* kResetSignalStatus =
    "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

}  // namespace zz::platform::os::testing
