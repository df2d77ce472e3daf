// One program per data folder: the first start holds a lock in the folder for as long as it
// runs, and listens on a socket beside it, through which a later start asks it to show its
// window. A later start while the lock is held runs no agent: it says so and ends. Two programs
// on one folder would overwrite each other's settings, and only one of them could own the
// emergency-stop shortcut.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/text/result.hpp"

namespace zz::app::shell {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";
// The exit code of a start refused because another program holds the folder.
inline constexpr int kAlreadyRunningExitCode = 3;
// How long a start waits for a program that is ending (its windows gone, its last tasks
// finishing) to let the folder go.
inline constexpr std::chrono::seconds kEndingInstanceWait{8};

// "Zov Zuvid is already running with the data folder {}; …", telling whether its window was
// brought to the front.
std::string already_running_text(const std::filesystem::path& data_dir, bool shown);

class SingleInstance {
 public:
  // Takes the folder's lock (the folder is created 0700 when missing) and opens the socket.
  // None when another program holds the lock. Any other failure (the folder cannot be made, the
  // lock file cannot be opened) is an error.
  static Result<std::optional<SingleInstance>, std::string> claim(
      const std::filesystem::path& data_dir);
  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  // The listening socket; -1 when there is none (its path did not fit, or it could not be
  // bound). Becomes readable when a later start asks.
  int listen_fd() const { return listen_fd_; }
  // Takes one waiting request and answers it; true when it asks to show the window, which the
  // caller then does.
  bool take_request();
  // Stops listening: a program that is ending shows nothing any more, and a later start waits
  // for its lock instead.
  void stop_listening();

 private:
  SingleInstance(std::filesystem::path data_dir, int lock_fd, int listen_fd);
  std::filesystem::path data_dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

// A later start: asks the program holding `data_dir` to show its window, waiting at most
// `wait`; true when it answered that it did.
bool ask_to_show(const std::filesystem::path& data_dir, std::chrono::milliseconds wait);

// What a start does about the folder: claims it, or, while another program holds it, asks that
// one to show its window. A program that is ending is waited for, up to kEndingInstanceWait.
struct InstanceClaim {
  std::optional<SingleInstance> instance;  // set: this start runs
  std::string refusal;                     // set when it does not: what to tell the user
};
Result<InstanceClaim, std::string> claim_data_folder(const std::filesystem::path& data_dir);

}  // namespace zz::app::shell
