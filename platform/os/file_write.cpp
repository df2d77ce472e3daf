#include "platform/os/file_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/os/fd.hpp"
#include "platform/os/files.hpp"
#include "platform/text/ids.hpp"

namespace zz::platform::os {
namespace {

using Kind = WriteFailure::Kind;
using Reason = WriteFailure::InPlaceReason;

WriteResult fail(int err) { return zz::err(WriteFailure{Kind::system, err}); }
WriteResult fail(Kind kind, Reason reason = Reason::none) {
  WriteFailure f;
  f.kind = kind;
  f.reason = reason;
  return zz::err(f);
}

// Refuses a new size past the file-size limit before anything is written, so a write never
// stops half way at the limit.
std::optional<WriteFailure> over_limit(std::uint64_t new_size) {
  ignore_file_size_signal();
  const auto limit = file_size_limit();
  if (!limit || new_size <= *limit) return std::nullopt;
  WriteFailure f;
  f.kind = Kind::size_limit;
  f.err = EFBIG;
  f.size = new_size;
  f.limit = *limit;
  return f;
}

std::string temporary_name() { return std::string(kTempPrefix) + text::new_uuid_v4_simple(); }

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 32) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A named temporary file in `dir`, locked from the start so that a sweep in another write never
// takes it for a leftover. Through an unnamed file linked under its name where the file system
// has them, so it is never seen unlocked; else created under its name and locked at once.
Result<Fd, int> make_temporary(int dir, const std::string& name, mode_t mode) {
  Fd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (fd) {
    if (::flock(fd.get(), LOCK_EX) != 0) return zz::err(errno);
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    const int e = errno;
    if (e != ENOENT && e != EPERM && e != EOPNOTSUPP) return zz::err(e);
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return zz::err(errno);
  }
  fd = Fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return zz::err(errno);
  if (::flock(fd.get(), LOCK_EX) != 0) {
    const int e = errno;
    ::unlinkat(dir, name.c_str(), 0);
    return zz::err(e);
  }
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` in `dir` is still the file open as `fd`.
bool name_still_names(int dir, const std::string& name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &by_fd) == 0 && same_file(by_name, by_fd);
}

// Writes, flushes and closes `fd`; the errno of the first step that failed, or 0.
int write_and_flush(Fd& fd, std::string_view content) {
  if (!write_all(fd.get(), content)) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// Copies every extended attribute (ACLs among them) of `from` onto `to`; false when one cannot
// be read or set.
bool copy_xattrs(int from, int to) {
  std::vector<char> names(1024);
  ssize_t n = 0;
  while ((n = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
    const ssize_t need = ::flistxattr(from, nullptr, 0);
    if (need < 0) return false;
    names.resize(static_cast<std::size_t>(need) + 1);
  }
  if (n < 0) return errno == ENOTSUP;  // a file system without them has none to keep
  std::vector<char> value;
  for (ssize_t i = 0; i < n;) {
    const char* name = names.data() + i;
    i += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
    if (got < 0) return false;
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) return false;
  }
  return true;
}

// Gives the temporary file what the old one carries; the reason it cannot, or none.
Reason carry_over(int old, const struct stat& st, int tmp) {
  struct stat tst {};
  if (::fstat(tmp, &tst) != 0) return Reason::attributes;
  if (tst.st_uid != st.st_uid || tst.st_gid != st.st_gid) {
    // Another owner can only be kept by a privileged process; another group of ours always.
    const uid_t uid = tst.st_uid != st.st_uid ? st.st_uid : static_cast<uid_t>(-1);
    if (::fchown(tmp, uid, st.st_gid) != 0) {
      return tst.st_uid != st.st_uid ? Reason::owner : Reason::attributes;
    }
  }
  if (::fchmod(tmp, st.st_mode & 07777) != 0) return Reason::attributes;
  if (!copy_xattrs(old, tmp)) return Reason::attributes;
  return Reason::none;
}

// Changes the file open as `fd` in place: room for the new size is reserved first, so the
// write cannot run out of space half way, and on any failure the old bytes are written back and
// the old size restored.
WriteResult change_in_place(const ReplaceTarget& t, const struct stat& st, std::string_view content,
                            Reason reason) {
  if (!t.old_bytes || t.old_bytes->size() != static_cast<std::uint64_t>(st.st_size)) {
    return fail(Kind::in_place_too_large, reason);
  }
  if (!t.writable) return fail(ETXTBSY);
  const auto old_size = static_cast<off_t>(st.st_size);
  const auto new_size = static_cast<off_t>(content.size());
  if (new_size > 0 && ::fallocate(t.old, FALLOC_FL_KEEP_SIZE, 0, new_size) != 0) {
    const int e = errno;
    // Without reservation only a text that fits in the old one's blocks is safe.
    if (e != EOPNOTSUPP || new_size > old_size) {
      ::ftruncate(t.old, old_size);  // lets go of what a failed reservation took past the end
      if (e == EOPNOTSUPP) return fail(Kind::cannot_reserve, reason);
      return fail(e);
    }
  }
  if (t.still_same && !t.still_same(t.old)) {
    ::ftruncate(t.old, old_size);
    return fail(Kind::changed);
  }
  auto put_back = [&](int err) -> WriteResult {
    if (write_all_at(t.old, *t.old_bytes, 0) && ::ftruncate(t.old, old_size) == 0 &&
        ::fsync(t.old) == 0) {
      return fail(err);
    }
    WriteFailure f;
    f.kind = Kind::not_restored;
    f.err = err;
    return zz::err(f);
  };
  if (!write_all_at(t.old, content, 0)) return put_back(errno);
  if (::ftruncate(t.old, new_size) != 0) return put_back(errno);
  if (::fsync(t.old) != 0) return put_back(errno);
  return {};
}

}  // namespace

void ignore_file_size_signal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGXFSZ, SIG_IGN); });
}

std::optional<std::uint64_t> file_size_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

void remove_leftover_temporaries(int dir) {
  auto entries = list_folder(dir);
  if (!entries) return;  // a folder we may not read holds nothing we could have made
  for (const FolderEntry& e : *entries) {
    if (!is_temporary_name(e.name)) continue;
    Fd fd(::openat(dir, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) continue;
    // A live write holds its file locked; the lock of a killed one went with it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (name_still_names(dir, e.name, fd.get())) ::unlinkat(dir, e.name.c_str(), 0);
  }
}

WriteResult create_file(int dir, const std::string& name, std::string_view content, mode_t mode) {
  if (auto refused = over_limit(content.size())) return zz::err(*refused);
  remove_leftover_temporaries(dir);
  // Unnamed until complete: a crash leaves nothing at all behind.
  Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd) {
    if (const int e = write_and_flush(fd, content); e != 0) return fail(e);
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      ::fsync(dir);
      return {};
    }
    const int e = errno;
    if (e == EEXIST) return fail(Kind::exists);
    if (e != ENOENT && e != EPERM && e != EOPNOTSUPP) return fail(e);
    // No /proc to link through: the named way below.
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return fail(errno);
  }
  const std::string tmp = temporary_name();
  auto made = make_temporary(dir, tmp, mode);
  if (!made) return fail(made.error());
  fd = std::move(*made);
  auto give_up = [&](WriteResult r) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return r;
  };
  if (const int e = write_and_flush(fd, content); e != 0) return give_up(fail(e));
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    ::fsync(dir);
    return {};
  }
  if (errno == EEXIST) return give_up(fail(Kind::exists));
  if (errno != EINVAL && errno != ENOSYS) return give_up(fail(errno));
  // No rename that refuses to replace: a second link does the same, then the first goes.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) {
    return give_up(errno == EEXIST ? fail(Kind::exists) : fail(errno));
  }
  ::unlinkat(dir, tmp.c_str(), 0);
  ::fsync(dir);
  return {};
}

WriteResult replace_file(const ReplaceTarget& t, std::string_view content) {
  if (auto refused = over_limit(content.size())) return zz::err(*refused);
  struct stat st {};
  if (::fstat(t.old, &st) != 0) return fail(errno);
  remove_leftover_temporaries(t.dir);
  // A rename would split a file from its other names: those are changed in place.
  if (st.st_nlink > 1) return change_in_place(t, st, content, Reason::hard_links);
  const std::string tmp = temporary_name();
  auto made = make_temporary(t.dir, tmp, 0600);
  if (!made) {
    // A folder we may not create in can still hold a file we may write; a full disk or quota
    // is no reason to write in place.
    if (made.error() == EACCES || made.error() == EPERM || made.error() == EROFS) {
      if (made.error() == EROFS) return fail(EROFS);
      return change_in_place(t, st, content, Reason::no_temporary);
    }
    return fail(made.error());
  }
  Fd fd = std::move(*made);
  auto drop = [&] { ::unlinkat(t.dir, tmp.c_str(), 0); };
  if (const Reason r = carry_over(t.old, st, fd.get()); r != Reason::none) {
    fd = Fd();
    drop();
    return change_in_place(t, st, content, r);
  }
  if (const int e = write_and_flush(fd, content); e != 0) {
    drop();
    return fail(e);
  }
  if ((t.still_same && !t.still_same(t.old)) || !name_still_names(t.dir, t.name, t.old)) {
    drop();
    return fail(Kind::changed);
  }
  if (::renameat(t.dir, tmp.c_str(), t.dir, t.name.c_str()) != 0) {
    const int e = errno;
    drop();
    return fail(e);
  }
  ::fsync(t.dir);
  return {};
}

WriteResult append_file(int fd, std::string_view content) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  const auto old_size = static_cast<std::uint64_t>(st.st_size);
  if (auto refused = over_limit(old_size + content.size())) return zz::err(*refused);
  if (write_all(fd, content) && ::fsync(fd) == 0) return {};
  const int e = errno;
  if (::ftruncate(fd, static_cast<off_t>(old_size)) == 0) return fail(e);
  WriteFailure f;
  f.kind = Kind::not_restored;
  f.err = e;
  return zz::err(f);
}

}  // namespace zz::platform::os
