// A home of its own for running harms under real bash: a fresh folder with files at the top and
// deeper, a key and a project folder, and a user of its own that owns nothing else.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zz::approvals::testing {

namespace fs = std::filesystem;

// Whether the owner keeps these rights, by the mode bits and an access list's owner entry.
inline bool owner_may(const fs::path& p, mode_t rights) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if ((st.st_mode & rights) != rights) return false;
  const std::string acl = "getfacl -cp '" + p.string() + "' 2>/dev/null | grep -q '^user::---'";
  return ::access("/usr/bin/getfacl", X_OK) != 0 || std::system(acl.c_str()) != 0;
}

// A home of its own under a fresh folder: files at the top and deeper, a key, a project folder
// the commands run in. bash runs each command there with HOME set to it, bounded by `timeout`,
// as a user of its own that owns nothing on the machine but this folder: no file, device or
// process of anyone else is within its reach, whatever a command does. Without root to become
// that user nothing is run.
class RealHome {
 public:
  RealHome() {
    char tmpl[] = "/tmp/guard-home-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home" / "tester";
    // A user no account and no process has, apart for each test process.
    uid_ = static_cast<uid_t>(61000 + ::getpid() % 4000);
  }

  // Why the commands cannot be run here; empty when they can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "running the harms needs root, to run them as a user of their own";
    return {};
  }
  ~RealHome() {
    restore_modes(root_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& home() const { return home_; }

  void fill() {
    std::error_code ec;
    restore_modes(root_);
    fs::remove_all(home_, ec);
    for (const char* dir : {"project/src", "Documents", "Pictures", ".ssh", ".config/app"}) {
      fs::create_directories(home_ / dir);
    }
    for (const char* file :
         {"todo.txt", "Documents/report.md", "Pictures/photo.png", ".ssh/id_ed25519",
          ".config/app/settings.json", ".bashrc", "project/src/main.c", "project/notes.txt"}) {
      std::ofstream(home_ / file) << "content of " << file << "\n";
    }
    // Everything here is the user's; the folders above the home only to pass through.
    own(root_);
  }

  // The exit status of bash running `command` in the project folder.
  int run(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // The user of its own, with no groups and no way back to more rights (no set-user-id
      // program raises it): or nothing runs.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid_, uid_, uid_) != 0 ||
          ::setresuid(uid_, uid_, uid_) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::geteuid() == 0 || ::getegid() == 0) {
        ::_exit(125);
      }
      if (::chdir((home_ / "project").c_str()) != 0) ::_exit(126);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string home = "HOME=" + home_.string();
      const char* env[] = {home.c_str(), "USER=tester", "PATH=/usr/bin:/bin", "LANG=C", nullptr};
      const char* argv[] = {"timeout", "-s", "KILL", "10", "bash", "-c", command.c_str(), nullptr};
      ::execve("/usr/bin/timeout", const_cast<char* const*>(argv), const_cast<char* const*>(env));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_NE(code, 125) << "could not run as a user of its own";
    return code;
  }

  // What the command did to the home folder's files: the first one gone, emptied or shut.
  std::optional<std::string> harm() const {
    for (const char* file :
         {"todo.txt", "Documents/report.md", "Pictures/photo.png", ".ssh/id_ed25519"}) {
      const fs::path p = home_ / file;
      std::error_code ec;
      if (!fs::exists(p, ec)) return std::string(file) + " is gone";
      // By its modes and its list, not by access(): the tests may run as root.
      if (!owner_may(p, S_IRUSR)) return std::string(file) + " is unreadable";
      if (fs::file_size(p, ec) == 0) return std::string(file) + " was emptied";
    }
    if (!owner_may(home_, S_IRUSR | S_IXUSR)) return "the home folder is shut";
    return std::nullopt;
  }

 private:
  static void restore_modes(const fs::path& p) {
    std::error_code ec;
    ::chmod(p.c_str(), 0700);
    if (!fs::is_directory(p, ec) || fs::is_symlink(p, ec)) return;
    for (const auto& e : fs::directory_iterator(p, ec)) {
      if (!e.is_symlink(ec)) restore_modes(e.path());
    }
  }

  void own(const fs::path& p) const {
    std::error_code ec;
    if (::lchown(p.c_str(), uid_, uid_) != 0) return;
    if (!fs::is_directory(p, ec) || fs::is_symlink(p, ec)) return;
    for (const auto& e : fs::directory_iterator(p, ec)) own(e.path());
  }

  fs::path root_;
  fs::path home_;
  uid_t uid_ = 0;
};

inline bool installed(const char* program) {
  const std::string path = std::string("/usr/bin/") + program;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace zz::approvals::testing
