// A command and every process it starts, however they detach. The command runs under a small
// supervisor process of its own that is a child subreaper: a descendant that leaves its parent
// (setsid, a double fork, nohup, disown, a new process group) is handed to the supervisor
// rather than to init, so the supervisor can still find it. Ending the tree (at the command's
// end, at a stop, at the program's end) kills every process below the supervisor, and the
// supervisor does the same by itself when the program is gone, however it died.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/os/fd.hpp"
#include "platform/text/result.hpp"

namespace zz::tools {

struct CommandSpec {
  const char* path;   // the program to run, already found on PATH
  char* const* argv;  // null-terminated
  char* const* envp;  // null-terminated
  const char* cwd;    // the command's working directory
  int stdout_fd;      // become the command's descriptors 1 and 2; stdin is the null device
  int stderr_fd;
};

class CommandTree {
 public:
  // Starts the supervisor and the command under it. The error is an errno value: the
  // supervisor could not be started, or the command could not (its folder, its program).
  static Result<std::unique_ptr<CommandTree>, int> start(const CommandSpec& spec);

  // Ends the tree (end()) if that was not done.
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  // Readable once the command's own process has exited (or the supervisor is gone).
  int exit_fd() const { return status_.get(); }
  // After exit_fd became readable: the raw wait status of the command, or why there is none.
  Result<int, std::string> exit_status();
  // Kills every process of the tree and waits (bounded) until the supervisor has reaped them
  // and ended. Idempotent.
  void end();

  pid_t command_pid() const { return command_; }
  pid_t supervisor_pid() const { return supervisor_; }

 private:
  CommandTree(pid_t supervisor, platform::os::Fd supervisor_fd, platform::os::Fd control,
              platform::os::Fd status)
      : supervisor_(supervisor),
        supervisor_fd_(std::move(supervisor_fd)),
        control_(std::move(control)),
        status_(std::move(status)) {}

  pid_t supervisor_;
  platform::os::Fd supervisor_fd_;  // a pidfd of the supervisor
  platform::os::Fd control_;        // closed to end the tree
  platform::os::Fd status_;         // the supervisor's reports
  pid_t command_ = -1;
  bool ended_ = false;
};

// The executable `name` is found at, on the PATH of this program's environment (as execvp
// would search it); empty when there is none.
std::string find_on_path(const std::string& name);

}  // namespace zz::tools
