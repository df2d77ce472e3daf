#include "platform/os/file_write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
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

std::string random_temporary_name() {
  return std::string(kTempPrefix) + text::new_uuid_v4_simple();
}

bool same_file(const struct stat& a, const struct stat& b);
bool name_still_names(int dir, const std::string& name, int fd);

// Removes `name` from `dir` when it is a temporary file of ours that a killed write left: a
// regular file of our user with one link that no live write holds locked. One lookup, and
// nothing at all when the name is free.
void clear_leftover(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return;
  // A live write holds its file locked; the lock of a killed one went with it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (name_still_names(dir, name, fd.get())) ::unlinkat(dir, name.c_str(), 0);
}

// The new content of a write: unnamed (`name` empty) where the file system has unnamed files,
// else created under a temporary name. Locked from the start, so no other write ever takes it
// for a leftover.
struct Temporary {
  Fd fd;
  std::string name;
};

// A temporary file under a name: the preferred one, or a fresh one where that is taken.
Result<Temporary, int> make_temporary_named(int dir, const std::string& preferred, mode_t mode) {
  for (const std::string& name : {preferred, random_temporary_name()}) {
    Temporary t;
    t.fd =
        Fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!t.fd && errno == EEXIST) continue;
    if (!t.fd) return zz::err(errno);
    t.name = name;
    if (::flock(t.fd.get(), LOCK_EX) != 0) {
      const int e = errno;
      ::unlinkat(dir, name.c_str(), 0);
      return zz::err(e);
    }
    return t;
  }
  return zz::err(EEXIST);
}

Result<Temporary, int> make_temporary(int dir, const std::string& preferred, mode_t mode) {
  Temporary t;
  t.fd = Fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (t.fd) {
    if (::flock(t.fd.get(), LOCK_EX) != 0) return zz::err(errno);
    return t;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return zz::err(errno);
  return make_temporary_named(dir, preferred, mode);
}

// Links the unnamed file open as `fd` under `name` in `dir`; the errno of the failure, or 0.
int link_unnamed(int fd, int dir, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int e = errno;
  // Without /proc, a privileged process can still link the descriptor itself.
  if (e == ENOENT && ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return e;
}

// Gives an unnamed temporary file its name right before the rename: the target's own
// temporary name, or a fresh one where something else holds that.
int name_temporary(Temporary& t, int dir, const std::string& preferred) {
  if (!t.name.empty()) return 0;
  for (const std::string& name : {preferred, random_temporary_name()}) {
    const int e = link_unnamed(t.fd.get(), dir, name);
    if (e == EEXIST) continue;
    if (e != 0) return e;
    t.name = name;
    return 0;
  }
  return EEXIST;
}

// Why a rename in `dir` cannot replace the file open as `fd`; Reason::none when it can. The
// device number is no sign of a mount: an overlay shows its lower layers' devices for files.
Reason rename_blocked(int dir, int fd) {
#ifndef STATX_MNT_ID
  constexpr unsigned kMntId = 0x1000U;
#else
  constexpr unsigned kMntId = STATX_MNT_ID;
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
  constexpr std::uint64_t kMountRoot = 0x2000U;
#else
  constexpr std::uint64_t kMountRoot = STATX_ATTR_MOUNT_ROOT;
#endif
  struct statx file {};
  struct statx folder {};
  const unsigned want = STATX_BASIC_STATS | kMntId;
  if (::statx(fd, "", AT_EMPTY_PATH, want, &file) == 0 &&
      ::statx(dir, "", AT_EMPTY_PATH, want, &folder) == 0) {
    if ((file.stx_attributes_mask & kMountRoot) && (file.stx_attributes & kMountRoot)) {
      return Reason::mount_point;
    }
    if ((file.stx_mask & kMntId) && (folder.stx_mask & kMntId) &&
        file.stx_mnt_id != folder.stx_mnt_id) {
      return Reason::mount_point;
    }
    const std::uint64_t fixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if (folder.stx_attributes_mask & fixed) {
      return (folder.stx_attributes & fixed) ? Reason::fixed_folder : Reason::none;
    }
  }
  // A file system that does not report the folder's flags through statx may still have them.
  Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (readable && ::ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    return Reason::fixed_folder;
  }
  return Reason::none;
}

// Holds an exclusive lock on an open file; waits a bounded time for another holder to finish.
class FileLock {
 public:
  static constexpr auto kWait = std::chrono::seconds(10);
  explicit FileLock(int fd) : fd_(fd) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // A file system without locks leaves the identity checks alone to tell a change.
      if (errno != EWOULDBLOCK) return;
      if (std::chrono::steady_clock::now() >= until) {
        fd_ = -1;
        timed_out_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool timed_out() const { return timed_out_; }

 private:
  int fd_;
  bool timed_out_ = false;
};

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

// The names of the extended attributes of `fd`; empty where the file system has none, nothing
// when they cannot be read.
std::optional<std::vector<std::string>> xattr_names(int fd) {
  std::vector<char> names(1024);
  ssize_t n = 0;
  while ((n = ::flistxattr(fd, names.data(), names.size())) < 0 && errno == ERANGE) {
    const ssize_t need = ::flistxattr(fd, nullptr, 0);
    if (need < 0) return std::nullopt;
    names.resize(static_cast<std::size_t>(need) + 1);
  }
  if (n < 0) {
    if (errno == ENOTSUP) return std::vector<std::string>();
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (ssize_t i = 0; i < n;) {
    out.emplace_back(names.data() + i);
    i += static_cast<ssize_t>(out.back().size()) + 1;
  }
  return out;
}

// Gives `to` exactly the extended attributes (ACLs among them) of `from`: each of `from`'s is
// copied, and any that `to` got on its own (a folder's default ACL) is removed. False when one
// cannot be read, set or removed.
bool copy_xattrs(int from, int to) {
  const auto have = xattr_names(from);
  const auto got = xattr_names(to);
  if (!have || !got) return false;
  for (const std::string& name : *got) {
    if (std::find(have->begin(), have->end(), name) != have->end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  std::vector<char> value;
  for (const std::string& name : *have) {
    const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got_size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (got_size < 0) return false;
    if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got_size), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Gives the temporary file what the old one carries; the reason it cannot, or none. The mode
// comes last: a change of owner clears set-id bits, and an access ACL set or removed changes
// the group bits.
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
  if (!copy_xattrs(old, tmp)) return Reason::attributes;
  if (::fchmod(tmp, st.st_mode & 07777) != 0) return Reason::attributes;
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
  // Checked last before the reservation, which itself sets the change time; the lock held
  // since keeps other writes of ours out.
  if (t.still_same && !t.still_same(t.old)) return fail(Kind::changed);
  if (new_size > 0 && ::fallocate(t.old, FALLOC_FL_KEEP_SIZE, 0, new_size) != 0) {
    const int e = errno;
    // Without reservation only a text that fits in the old one's blocks is safe.
    if (e != EOPNOTSUPP || new_size > old_size) {
      ::ftruncate(t.old, old_size);  // lets go of what a failed reservation took past the end
      if (e == EOPNOTSUPP) return fail(Kind::cannot_reserve, reason);
      return fail(e);
    }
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

std::string temporary_name_for(std::string_view name) {
  // Two 64-bit FNV-1a hashes with different offsets: stable across runs and builds, and a clash
  // only costs a fresh name.
  auto fnv = [&](std::uint64_t h) {
    for (unsigned char c : name) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    return h;
  };
  char digits[33];
  std::snprintf(digits, sizeof digits, "%016llx%016llx",
                static_cast<unsigned long long>(fnv(0xcbf29ce484222325ULL)),
                static_cast<unsigned long long>(fnv(0x84222325cbf29ce4ULL)));
  return std::string(kTempPrefix) + digits;
}

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  return id;
}

WriteResult create_file(int dir, const std::string& name, std::string_view content, mode_t mode) {
  if (auto refused = over_limit(content.size())) return zz::err(*refused);
  const std::string preferred = temporary_name_for(name);
  auto made = make_temporary(dir, preferred, mode);
  if (!made) return fail(made.error());
  Temporary tmp = std::move(*made);
  auto give_up = [&](WriteResult r) {
    if (!tmp.name.empty()) ::unlinkat(dir, tmp.name.c_str(), 0);
    return r;
  };
  if (const int e = write_and_flush(tmp.fd, content); e != 0) return give_up(fail(e));
  if (tmp.name.empty()) {
    // Unnamed until complete, and linked under its own name at once: nothing is ever left.
    const int e = link_unnamed(tmp.fd.get(), dir, name);
    if (e == 0) {
      ::fsync(dir);
      return {};
    }
    if (e == EEXIST) return fail(Kind::exists);
    if (e != ENOENT && e != EPERM && e != EOPNOTSUPP) return fail(e);
    // A file system that cannot link an unnamed file: under a temporary name, then renamed.
    clear_leftover(dir, preferred);
    made = make_temporary_named(dir, preferred, mode);
    if (!made) return fail(made.error());
    tmp = std::move(*made);
    if (const int e2 = write_and_flush(tmp.fd, content); e2 != 0) return give_up(fail(e2));
  }
  if (::renameat2(dir, tmp.name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    ::fsync(dir);
    return {};
  }
  if (errno == EEXIST) return give_up(fail(Kind::exists));
  if (errno != EINVAL && errno != ENOSYS) return give_up(fail(errno));
  // No rename that refuses to replace: a second link does the same, then the first goes.
  if (::linkat(dir, tmp.name.c_str(), dir, name.c_str(), 0) != 0) {
    return give_up(errno == EEXIST ? fail(Kind::exists) : fail(errno));
  }
  ::unlinkat(dir, tmp.name.c_str(), 0);
  ::fsync(dir);
  return {};
}

WriteResult replace_file(const ReplaceTarget& t, std::string_view content) {
  if (auto refused = over_limit(content.size())) return zz::err(*refused);
  // From here to the rename no other write of this file passes its check.
  const FileLock lock(t.old);
  if (lock.timed_out()) return fail(Kind::locked);
  if (t.still_same && !t.still_same(t.old)) return fail(Kind::changed);
  struct stat st {};
  if (::fstat(t.old, &st) != 0) return fail(errno);
  if (!name_still_names(t.dir, t.name, t.old)) return fail(Kind::changed);
  // A rename would split a file from its other names: those are changed in place.
  if (st.st_nlink > 1) return change_in_place(t, st, content, Reason::hard_links);
  if (const Reason r = rename_blocked(t.dir, t.old); r != Reason::none) {
    return change_in_place(t, st, content, r);
  }
  const std::string preferred = temporary_name_for(t.name);
  clear_leftover(t.dir, preferred);
  Temporary tmp;
  auto drop = [&] {
    if (!tmp.name.empty()) ::unlinkat(t.dir, tmp.name.c_str(), 0);
    tmp = Temporary();
  };
  // Makes the new file with the old one's attributes and the new content; nothing on success.
  auto prepare = [&](bool named) -> std::optional<WriteResult> {
    auto made = named ? make_temporary_named(t.dir, preferred, 0600)
                      : make_temporary(t.dir, preferred, 0600);
    if (!made) {
      // A folder we may not create in can still hold a file we may write; a full disk or quota
      // is no reason to write in place.
      if (made.error() == EACCES || made.error() == EPERM) {
        return change_in_place(t, st, content, Reason::no_temporary);
      }
      return fail(made.error());
    }
    tmp = std::move(*made);
    if (const Reason r = carry_over(t.old, st, tmp.fd.get()); r != Reason::none) {
      drop();
      return change_in_place(t, st, content, r);
    }
    if (const int e = write_and_flush(tmp.fd, content); e != 0) {
      drop();
      return fail(e);
    }
    return std::nullopt;
  };
  if (auto done = prepare(false)) return *done;
  struct stat now {};
  if ((t.still_same && !t.still_same(t.old)) || ::fstat(t.old, &now) != 0 ||
      identity_of(now) != identity_of(st) || !name_still_names(t.dir, t.name, t.old)) {
    drop();
    return fail(Kind::changed);
  }
  // Named only now, and renamed at once.
  if (const int e = name_temporary(tmp, t.dir, preferred); e != 0) {
    if (e != ENOENT && e != EPERM && e != EOPNOTSUPP) return fail(e);
    // An unnamed file this file system cannot link: the new content is written under a name.
    if (auto done = prepare(true)) return *done;
  }
  if (::renameat(t.dir, tmp.name.c_str(), t.dir, t.name.c_str()) != 0) {
    const int e = errno;
    drop();
    if (e == EBUSY) return change_in_place(t, st, content, Reason::mount_point);
    return fail(e);
  }
  ::fsync(t.dir);
  return {};
}

WriteResult put_private_file(int dir, const std::string& name, std::string_view content,
                             mode_t mode) {
  if (auto refused = over_limit(content.size())) return zz::err(*refused);
  const std::string preferred = temporary_name_for(name);
  // Anything under the temporary name is a leftover or planted: a name the next step must get.
  if (::unlinkat(dir, preferred.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
  Temporary tmp;
  auto drop = [&](WriteResult r) {
    if (!tmp.name.empty()) ::unlinkat(dir, tmp.name.c_str(), 0);
    return r;
  };
  auto prepare = [&](bool named) -> int {
    auto made =
        named ? make_temporary_named(dir, preferred, mode) : make_temporary(dir, preferred, mode);
    if (!made) return made.error();
    tmp = std::move(*made);
    // The umask may have taken bits away; the mode is exact either way.
    if (::fchmod(tmp.fd.get(), mode) != 0) return errno;
    return write_and_flush(tmp.fd, content);
  };
  if (const int e = prepare(false); e != 0) return drop(fail(e));
  if (const int e = name_temporary(tmp, dir, preferred); e != 0) {
    if (e != ENOENT && e != EPERM && e != EOPNOTSUPP) return fail(e);
    // An unnamed file this file system cannot link: the content is written under a name.
    if (const int e2 = prepare(true); e2 != 0) return drop(fail(e2));
  }
  if (::renameat(dir, tmp.name.c_str(), dir, name.c_str()) != 0) return drop(fail(errno));
  ::fsync(dir);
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
