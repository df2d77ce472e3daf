// Pieces the file tools share: argument access, system error texts, file descriptors, and
// reading a file's current text.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/result.hpp"

namespace zz::tools {

// "{system message} (os error {n})", the form file errors take in results.
std::string os_error_text(int err);

// The "path" argument: "missing `path`" when absent or not a string; a text holding a NUL is
// refused, since the system would only see the part before it.
Result<std::string, std::string> path_argument(const nlohmann::json& args);

// The named member when it is a string; otherwise nothing.
const std::string* string_argument(const nlohmann::json& args, std::string_view name);

// True when the arguments are an object with that member (any value).
bool has_argument(const nlohmann::json& args, std::string_view name);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Opens a file for reading (following links) only when it is a regular file: O_NONBLOCK keeps a
// pipe or device from blocking the open, and the kind is checked on the open descriptor.
struct OpenedFile {
  Fd fd;
  struct stat st {};
};
enum class OpenFailure { system, not_regular };
struct OpenError {
  OpenFailure kind;
  int err = 0;  // errno for kind system
};
Result<OpenedFile, OpenError> open_regular_for_reading(const std::filesystem::path& p);

// Reads from fd until end of file; false with errno on a read error.
bool read_all(int fd, std::string& out);

// Writes every byte; false with errno on failure.
bool write_all(int fd, std::string_view data);

// The current text of a file, as the writing tools see it before and while they change it.
struct CurrentText {
  enum class State {
    text,         // read, valid UTF-8: `bytes` holds it
    not_utf8,     // read, but not valid UTF-8: `bytes` holds the raw bytes
    missing,      // nothing there (or a dangling link, or a parent that is not a folder)
    not_regular,  // a folder, device, pipe or socket: not opened for reading
    unreadable,   // something is there but could not be read
  };
  State state = State::missing;
  std::string bytes;
  std::string error;  // the failure text: the system's description, or the UTF-8 complaint
};
CurrentText read_current_text(const std::filesystem::path& p);

}  // namespace zz::tools
