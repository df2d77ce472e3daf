// Ends the process groups of running commands when this program ends, however it ends (a
// crash or SIGKILL included), so no command outlives the program and keeps acting on the
// user's files.
#pragma once

#include <sys/types.h>

namespace zz::tools {

// A small process, forked once, holds one end of a socket pair whose other end only this
// program holds. Groups are registered through the pipe while their commands run; when the program
// dies the kernel closes its end, the reaper reads end of file, kills every group still
// registered and exits. Forgetting a group must happen after it was killed and before its
// leader is reaped, so that its id cannot meanwhile belong to anyone else.
class GroupReaper {
 public:
  // The program's reaper, started on first use; false from watch when none could be started.
  static GroupReaper& instance();

  bool watch(pid_t group);
  void forget(pid_t group);

  // The reaper's own process id (for tests); -1 when it could not be started.
  pid_t pid() const { return pid_; }

 private:
  GroupReaper();
  void send(int message);

  int write_fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace zz::tools
