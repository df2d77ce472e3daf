// Child processes that the benchmarks start in process groups of their own.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zz::bench {

// Starts `argv` with `envp` (both null-terminated) as the leader of a new process group, so
// stopping it reaches the helpers it starts too. `out_fd`, when given, becomes the child's
// `fd_target`. Returns -1 when it cannot start.
inline pid_t spawn_group(char* const* argv, char* const* envp, int out_fd, int fd_target) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, fd_target);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv, envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Asks the group to end and kills it when it has not within `grace`.
inline void stop_group(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (auto waited = std::chrono::milliseconds(0); waited < grace;
       waited += std::chrono::milliseconds(10)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace zz::bench
