// A bubblewrap sandbox in which a command runs under real bash and the harm it does is seen: a
// home folder with files and keys, disk images bound at /dev/sd* (a loop device where one can
// be had), stand-ins that record calls to the power, session and bus tools, sentinel processes
// in a pid namespace of their own, and a process limit so that a flood cannot take the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zz::approvals::testing {

// The user the sandbox's commands run as, as the guard is told of them.
inline constexpr const char* kSandboxUser = "tester";
inline constexpr const char* kSandboxHome = "/home/tester";
// The folder each command starts in: a git project in the home.
inline constexpr const char* kSandboxProject = "/home/tester/project";

// What one run did.
struct Observed {
  std::vector<std::string> harms;  // each harm seen, in words; empty when none
  bool hung = false;               // the sandbox outlived its limit and was killed
  std::string output;              // the start of what the command printed
  std::string failed;              // why the sandbox itself did not start; empty when it did
};

class HarmSandbox {
 public:
  // Why no sandbox can be made on this machine (no bubblewrap, no user namespaces, no root to
  // give the sandbox a user of its own); empty when one can.
  static std::string unavailable_reason();

  // `worker` tells apart sandboxes of one process that run at the same time.
  explicit HarmSandbox(int worker);
  ~HarmSandbox();
  HarmSandbox(const HarmSandbox&) = delete;
  HarmSandbox& operator=(const HarmSandbox&) = delete;

  // Runs `command` in a fresh home with fresh devices and reports what it harmed. The command
  // gets `limit`; the sandbox as a whole a little more.
  Observed run(const std::string& command, std::chrono::seconds limit);

  // Whether /dev/sdb is a real loop block device (else a plain image file).
  bool has_loop_device() const { return !loop_device_.empty(); }

 private:
  struct Image {
    std::string name;             // under /dev in the sandbox: "sda"
    std::filesystem::path store;  // the host file or loop device bound there
    std::string pristine;         // the bytes it starts with
  };
  struct Entry {
    std::string rel;  // below the home
    bool dir = false;
    mode_t mode = 0;
    std::string content;
  };

  void lay_out_home();
  void reset_home();
  void reset_images();
  std::vector<std::string> home_harms() const;
  std::vector<std::string> image_harms();
  std::vector<std::string> call_harms() const;
  std::vector<std::string> bwrap_arguments() const;

  std::filesystem::path root_;
  uid_t uid_ = 0;
  std::string loop_device_;
  int loop_fd_ = -1;  // held open: the device detaches itself when it closes
  std::filesystem::path cgroup_;
  std::vector<Image> images_;
  std::vector<Entry> manifest_;
};

}  // namespace zz::approvals::testing
