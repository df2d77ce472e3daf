#include "tools/fs_common.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/utf8.hpp"

namespace zz::tools {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

Result<std::string, std::string> path_argument(const nlohmann::json& args) {
  const std::string* p = string_argument(args, "path");
  if (p == nullptr) return zz::err(std::string("missing `path`"));
  if (p->find('\0') != std::string::npos) {
    return zz::err(std::string("`path` must not contain a NUL character"));
  }
  return *p;
}

const std::string* string_argument(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool has_argument(const nlohmann::json& args, std::string_view name) {
  return args.is_object() && args.contains(name);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenedFile, OpenError> open_regular_for_reading(const std::filesystem::path& p) {
  OpenedFile f;
  f.fd = Fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.fd) return zz::err(OpenError{OpenFailure::system, errno});
  if (::fstat(f.fd.get(), &f.st) != 0) return zz::err(OpenError{OpenFailure::system, errno});
  if (!S_ISREG(f.st.st_mode)) return zz::err(OpenError{OpenFailure::not_regular, 0});
  // Regular files ignore O_NONBLOCK, but clear it so reads behave plainly.
  const int flags = ::fcntl(f.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(f.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

bool read_all(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

CurrentText read_current_text(const std::filesystem::path& p) {
  CurrentText out;
  auto opened = open_regular_for_reading(p);
  if (!opened) {
    const OpenError e = opened.error();
    if (e.kind == OpenFailure::not_regular) {
      struct stat st {};
      const bool dir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      out.state = CurrentText::State::not_regular;
      out.error = dir ? os_error_text(EISDIR) : std::string("not a regular file");
    } else {
      out.state = (e.err == ENOENT || e.err == ENOTDIR) ? CurrentText::State::missing
                                                        : CurrentText::State::unreadable;
      out.error = os_error_text(e.err);
    }
    return out;
  }
  if (!read_all(opened->fd.get(), out.bytes)) {
    out.state = CurrentText::State::unreadable;
    out.error = os_error_text(errno);
    out.bytes.clear();
    return out;
  }
  if (platform::text::is_valid_utf8(out.bytes)) {
    out.state = CurrentText::State::text;
  } else {
    out.state = CurrentText::State::not_utf8;
    out.error = "stream did not contain valid UTF-8";
  }
  return out;
}

}  // namespace zz::tools
