// Running a program as a supervised process tree: a command and every process it starts, however
// they detach. The command runs under a small supervisor process of its own that is a child
// subreaper: a descendant that leaves its parent (setsid, a double fork, nohup, disown, a new
// process group) is handed to the supervisor rather than to init, so the supervisor can still
// find it. Ending the tree (at the command's
// end, at a stop, at the program's end) kills every process below the supervisor, and the
// supervisor does the same by itself when the program is gone, however it died.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/os/fd.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/wait.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::os {

// What to run. The command starts in a group of its own with default signal dispositions (all
// of 1 to 64) and an empty mask, whatever the starting thread has, stdin the null device and no
// descriptor of the program's beyond the three standard ones.
struct ProcessSpec {
  std::string path;               // the program to run, already found on PATH (find_on_path)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value", the command's whole environment
  std::string cwd;                // the command's working directory
  int stdout_fd = -1;             // become the command's descriptors 1 and 2
  int stderr_fd = -1;
};

// How a wait for the command ended.
struct ProcessWait {
  enum class End { exited, wait_failed, timed_out, stopped };
  End end = End::timed_out;
  int status = 0;     // for exited: the raw wait status
  std::string error;  // for wait_failed: why
};

// A pipe whose two ends close at exec; the error is an errno value.
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe, int> make_pipe();

class ProcessTree {
 public:
  // Starts the supervisor and the command under it. The error is an errno value: the
  // supervisor could not be started, or the command could not (its folder, its program).
  static Result<std::unique_ptr<ProcessTree>, int> start(const ProcessSpec& spec);

  // Ends the tree (end()) if that was not done.
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Readable once the command's own process has exited (or the supervisor is gone).
  int exit_fd() const { return status_.get(); }
  // After exit_fd became readable: the raw wait status of the command, or why there is none.
  Result<int, std::string> exit_status();
  // Waits for the first of the command's own exit, the stop and the deadline. The tree is left
  // as it is: end() kills what is still running.
  ProcessWait wait(runtime::Deadline deadline, const runtime::CancelToken& stop);
  // Kills every process of the tree and waits (bounded) until the supervisor has reaped them
  // and ended. Idempotent.
  void end();

  pid_t command_pid() const { return command_; }
  pid_t supervisor_pid() const { return supervisor_; }

 private:
  ProcessTree(pid_t supervisor, Fd supervisor_fd, Fd control, Fd status)
      : supervisor_(supervisor),
        supervisor_fd_(std::move(supervisor_fd)),
        control_(std::move(control)),
        status_(std::move(status)) {}

  pid_t supervisor_;
  Fd supervisor_fd_;  // a pidfd of the supervisor
  Fd control_;        // closed to end the tree
  Fd status_;         // the supervisor's reports
  pid_t command_ = -1;
  bool ended_ = false;
};

// The executable `name` is found at, on the PATH of this program's environment (as execvp
// would search it); empty when there is none.
std::string find_on_path(const std::string& name);

}  // namespace zz::platform::os
