// The private keyring daemon of with_keyring_daemon.sh, as a test disturbs it: who owns the
// Secret Service name, stopping (SIGSTOP: the bus still routes to it, it never answers), letting
// it go on, killing it, and starting a new one on the same keyring files.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "keystore/tests/run_process.hpp"

namespace zz::keystore::test {

// The process that owns org.freedesktop.secrets on the session bus; 0 when nobody does.
inline pid_t secret_service_owner() {
  auto r =
      run_process({"dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                   "string:org.freedesktop.secrets"},
                  "", std::chrono::seconds(10));
  if (r.exit_code != 0) return 0;
  std::istringstream in(r.output);
  std::string word;
  std::string last;
  while (in >> word) last = word;
  try {
    return static_cast<pid_t>(std::stol(last));
  } catch (...) {
    return 0;
  }
}

// Waits, with a guard, until a process other than `not_this` owns the name.
inline pid_t wait_for_owner(pid_t not_this = 0,
                            std::chrono::seconds guard = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t owner = secret_service_owner();
    if (owner != 0 && owner != not_this) return owner;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// A new daemon, unlocked with the fixture's password, in place of whatever owns the name now
// (the bus may have started one on demand after a kill, with its keyring still locked).
inline bool start_keyring_daemon() {
  auto r = run_process(
      {"gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets", "--daemonize"},
      "pw", std::chrono::seconds(20));
  return r.exit_code == 0;
}

// How a test takes the keyring away and gives it back.
enum class KeyringFault {
  stopped,  // SIGSTOP, then SIGCONT: the same daemon answers again
  killed,   // SIGKILL, then a new daemon on the same files
};

inline const char* fault_name(KeyringFault f) {
  return f == KeyringFault::stopped ? "stopped" : "killed";
}

// Takes the daemon away; returns its pid (0 when there was none).
inline pid_t break_keyring(KeyringFault fault) {
  const pid_t owner = secret_service_owner();
  if (owner == 0) return 0;
  ::kill(owner, fault == KeyringFault::stopped ? SIGSTOP : SIGKILL);
  if (fault == KeyringFault::killed) {
    // Gone from the bus before the test goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (secret_service_owner() == owner && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return owner;
}

// Gives the keyring back; true once a daemon owns the name and answers.
inline bool mend_keyring(KeyringFault fault, pid_t broken) {
  if (fault == KeyringFault::stopped) {
    ::kill(broken, SIGCONT);
    return wait_for_owner() != 0;
  }
  if (!start_keyring_daemon()) return false;
  return wait_for_owner(broken) != 0;
}

}  // namespace zz::keystore::test
