// Writes that race each other and writes on mounts where a rename cannot do the job: two edits
// of one file at once, in threads and in processes; a large sparse file; a file mounted over its
// name; a folder that only lets entries be added; a folder with a default ACL. Each write lands
// whole or is refused, says which, and leaves nothing of its own behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <latch>
#include <thread>

#include "tools/fs_write.hpp"
#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::text_of;
using testing::write_file;

// Every name in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename());
  std::sort(seen.begin(), seen.end());
  return seen;
}

// Bytes this process has read through read calls so far (/proc/self/io, rchar).
std::uint64_t bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A POSIX ACL in its extended-attribute form: the owner, group and others with `base` bits each
// (rwx as 7 etc.), a named user with `user_bits`, and a mask.
std::string acl_xattr(std::uint16_t owner, std::uint16_t group, std::uint16_t other,
                      uid_t named_user, std::uint16_t user_bits, std::uint16_t mask) {
  auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    std::memcpy(e.data(), &tag, 2);
    std::memcpy(e.data() + 2, &perm, 2);
    std::memcpy(e.data() + 4, &id, 4);
    return e;
  };
  const std::uint32_t version = 2;
  std::string acl(4, '\0');
  std::memcpy(acl.data(), &version, 4);
  acl += entry(0x01, owner, 0xFFFFFFFF);
  acl += entry(0x02, user_bits, named_user);
  acl += entry(0x04, group, 0xFFFFFFFF);
  acl += entry(0x10, mask, 0xFFFFFFFF);
  acl += entry(0x20, other, 0xFFFFFFFF);
  return acl;
}

std::optional<std::string> xattr_of(const fs::path& p, const char* name) {
  const ssize_t n = ::getxattr(p.c_str(), name, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<std::size_t>(n), '\0');
  if (::getxattr(p.c_str(), name, v.data(), v.size()) != n) return std::nullopt;
  return v;
}

// A file bind-mounted over another one's name for one case, unmounted at the end.
class BoundFile {
 public:
  BoundFile(const fs::path& from, const fs::path& over) : over_(over) {
    if (::mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = fmt::format("cannot bind-mount {} over {}: {}", from.string(), over.string(),
                         std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~BoundFile() {
    if (mounted_) ::umount2(over_.c_str(), MNT_DETACH);
  }
  BoundFile(const BoundFile&) = delete;
  BoundFile& operator=(const BoundFile&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path over_;
  bool mounted_ = false;
  std::string why_;
};

// Sets or clears inode flags (chattr) on a path; the errno of a failure, or 0.
int set_flags(const fs::path& p, int add, int remove) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (rc == 0) {
    flags = (flags | add) & ~remove;
    rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  const int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// Clears a flag set by set_flags at the end of a case, however it ends.
struct FlagSet {
  fs::path at;
  int flag;
  ~FlagSet() {
    if (!at.empty()) set_flags(at, 0, flag);
  }
};

class FsWriteMountsTest : public testing::FsToolTest {
 protected:
  FsWriteTool write_;
  FsEditTool edit_;
};

// Two approved edits of one file run at once. Each that reports success has its change in the
// file; the other finds the file changed and is refused. Threads and processes alike.
TEST_F(FsWriteMountsTest, TwoEditsAtOnceNeverBothReportSuccess) {
  const std::string before = "alpha = 1\nbeta = 1\n";
  const json edits[2] = {{{"path", "cfg.txt"}, {"old", "alpha = 1"}, {"new", "alpha = 2"}},
                         {{"path", "cfg.txt"}, {"old", "beta = 1"}, {"new", "beta = 2"}}};
  const std::string changed[2] = {"alpha = 2", "beta = 2"};
  // Checks one round's outcome; `ok` says which edit reported success.
  auto check = [&](const bool ok[2], int round) {
    SCOPED_TRACE(round);
    const std::string after = read_file(tmp_ / "w/cfg.txt");
    EXPECT_TRUE(ok[0] || ok[1]) << "both refused";
    for (int i = 0; i < 2; ++i) {
      if (ok[i]) {
        EXPECT_NE(after.find(changed[i]), std::string::npos) << "success without its change";
      }
    }
    EXPECT_EQ(names_in(tmp_ / "w"), std::vector<std::string>{"cfg.txt"});
  };
  struct Kind {
    const char* name;
    int rounds;
    bool processes;
  };
  for (const Kind k : {Kind{"threads", 200, false}, Kind{"processes", 40, true}}) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < k.rounds; ++round) {
      write_file(tmp_ / "w/cfg.txt", before);
      std::optional<ToolPreflight> approved[2];
      for (int i = 0; i < 2; ++i) {
        auto p = edit_.preflight(edits[i], ctx_);
        ASSERT_TRUE(p) << p.error();
        approved[i] = std::move(*p);
      }
      bool ok[2] = {false, false};
      if (!k.processes) {
        std::latch start(2);
        std::vector<std::thread> runs;
        for (int i = 0; i < 2; ++i) {
          runs.emplace_back([&, i] {
            start.arrive_and_wait();
            ok[i] = !edit_.execute(edits[i], ctx_, stop_, *approved[i]).is_error;
          });
        }
        for (auto& r : runs) r.join();
      } else {
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        pid_t pids[2];
        for (int i = 0; i < 2; ++i) {
          pids[i] = ::fork();
          ASSERT_GE(pids[i], 0);
          if (pids[i] == 0) {
            ::close(go[1]);
            char c;
            (void)!::read(go[0], &c, 1);  // the end of the pipe starts both at once
            ::_exit(edit_.execute(edits[i], ctx_, stop_, *approved[i]).is_error ? 1 : 0);
          }
        }
        ::close(go[0]);
        ::close(go[1]);
        for (int i = 0; i < 2; ++i) {
          int status = 0;
          ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
          ASSERT_TRUE(WIFEXITED(status));
          ok[i] = WEXITSTATUS(status) == 0;
        }
      }
      check(ok, round);
      if (HasFailure()) return;
    }
  }
}

// An overwrite of a file too large to diff reads none of it, in the preflight or the execute:
// its identity stands for it, and a change made after the approval is still found.
TEST_F(FsWriteMountsTest, AnOverwriteOfALargeFileReadsNoneOfIt) {
  const fs::path big = tmp_ / "w/sparse.bin";
  constexpr std::uint64_t kSize = 1ULL << 30;
  struct Case {
    const char* name;
    bool change_after_approval;
  };
  for (const Case c : {Case{"unchanged", false}, Case{"one byte changed in place", true}}) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream(big.string()).close();
      fs::resize_file(big, kSize);
    }
    const json args = {{"path", "sparse.bin"}, {"content", "new text\n"}, {"mode", "overwrite"}};
    const std::uint64_t before = bytes_read_so_far();
    auto p = write_.preflight(args, ctx_);
    ASSERT_TRUE(p) << p.error();
    if (c.change_after_approval) {
      const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "x", 1, kSize / 2), 1);
      ::close(fd);
    }
    const ToolResult r = write_.execute(args, ctx_, stop_, *p);
    const std::uint64_t read = bytes_read_so_far() - before;
    EXPECT_LT(read, 1024U * 1024U) << "bytes read for the call";
    if (c.change_after_approval) {
      EXPECT_TRUE(r.is_error);
      EXPECT_NE(text_of(r).find("changed since it was approved"), std::string::npos) << text_of(r);
      EXPECT_EQ(fs::file_size(big), kSize);
    } else {
      EXPECT_FALSE(r.is_error) << text_of(r);
      EXPECT_EQ(read_file(big), "new text\n");
    }
    fs::remove(big);
  }
}

// Where a rename cannot replace the file (a file mounted over its name, a folder whose entries
// may only be added), overwrite and edit write in place under the in-place rules, and nothing
// of theirs is left in the folder; a file too large for that is refused, unchanged.
TEST_F(FsWriteMountsTest, WhereARenameCannotReplaceTheFileItIsChangedInPlace) {
  enum class Setting { bind_mount, append_only_folder };
  struct Case {
    const char* name;
    Setting setting;
  };
  const Case cases[] = {{"file mounted over its name", Setting::bind_mount},
                        {"append-only folder", Setting::append_only_folder}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "w/d");
    fs::create_directories(tmp_ / "w/d");
    const fs::path file = tmp_ / "w/d/f.txt";
    const fs::path outer = tmp_ / "out/outer.txt";
    write_file(file, "one = 1\n");
    write_file(outer, "one = 1\n");
    std::optional<BoundFile> bound;
    FlagSet flagged{{}, FS_APPEND_FL};
    if (c.setting == Setting::bind_mount) {
      bound.emplace(outer, file);
      if (!bound->mounted()) GTEST_SKIP() << bound->why();
    } else {
      if (const int e = set_flags(tmp_ / "w/d", FS_APPEND_FL, 0); e != 0) {
        GTEST_SKIP() << "cannot make " << (tmp_ / "w/d") << " append-only: " << std::strerror(e);
      }
      flagged.at = tmp_ / "w/d";
    }
    // What the file's name shows: the bound file where one is mounted.
    const fs::path seen = file;
    const ToolResult w =
        call(write_, {{"path", "d/f.txt"}, {"content", "one = 2\n"}, {"mode", "overwrite"}});
    EXPECT_FALSE(w.is_error) << text_of(w);
    EXPECT_EQ(read_file(seen), "one = 2\n");
    const ToolResult e = call(edit_, {{"path", "d/f.txt"}, {"old", "2"}, {"new", "3"}});
    EXPECT_FALSE(e.is_error) << text_of(e);
    EXPECT_EQ(read_file(seen), "one = 3\n");
    // Too large to change in place with its old bytes held for a failure: refused, unchanged.
    const std::string large(5 * 1024 * 1024, 'x');
    write_file(seen, large);
    const ToolResult too_large =
        call(write_, {{"path", "d/f.txt"}, {"content", "small\n"}, {"mode", "overwrite"}});
    EXPECT_TRUE(too_large.is_error);
    EXPECT_NE(text_of(too_large).find("can only be changed in place"), std::string::npos)
        << text_of(too_large);
    EXPECT_EQ(fs::file_size(seen), large.size());
    EXPECT_EQ(names_in(tmp_ / "w/d"), std::vector<std::string>{"f.txt"});
    if (c.setting == Setting::bind_mount) {
      EXPECT_EQ(fs::file_size(outer), large.size()) << "the mounted file itself was written";
    }
  }
}

// A replaced file keeps exactly its own ACL, none at all included: not the default ACL of its
// folder, which a new file there would get.
TEST_F(FsWriteMountsTest, AReplacedFileKeepsExactlyItsOwnAcl) {
  const fs::path dir = tmp_ / "w/shared";
  fs::create_directories(dir);
  const std::string default_acl = acl_xattr(7, 5, 5, 2000, 7, 7);
  if (::setxattr(dir.c_str(), "system.posix_acl_default", default_acl.data(), default_acl.size(),
                 0) != 0) {
    GTEST_SKIP() << "the file system of " << tmp_.path()
                 << " takes no POSIX ACLs: " << std::strerror(errno);
  }
  const std::string own_acl = acl_xattr(6, 4, 0, 65534, 4, 4);
  struct Case {
    const char* name;
    std::optional<std::string> acl;  // the file's own access ACL; none: mode bits only
    mode_t mode;
  };
  const Case cases[] = {{"no ACL, 0600", std::nullopt, 0600}, {"an ACL of its own", own_acl, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir / "f.txt";
    fs::remove(f);
    write_file(f, "one\n");
    if (c.acl) {
      ASSERT_EQ(::setxattr(f.c_str(), "system.posix_acl_access", c.acl->data(), c.acl->size(), 0),
                0);
    } else {
      ::removexattr(f.c_str(), "system.posix_acl_access");  // what the default gave it
      ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(f.c_str(), &before), 0);
    const auto acl_before = xattr_of(f, "system.posix_acl_access");
    ASSERT_EQ(acl_before.has_value(), c.acl.has_value());
    const ToolResult w =
        call(write_, {{"path", "shared/f.txt"}, {"content", "two\n"}, {"mode", "overwrite"}});
    ASSERT_FALSE(w.is_error) << text_of(w);
    const ToolResult e = call(edit_, {{"path", "shared/f.txt"}, {"old", "two"}, {"new", "3"}});
    ASSERT_FALSE(e.is_error) << text_of(e);
    EXPECT_EQ(read_file(f), "3\n");
    EXPECT_EQ(xattr_of(f, "system.posix_acl_access"), acl_before);
    struct stat after {};
    ASSERT_EQ(::stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.txt"});
  }
}

}  // namespace
}  // namespace zz::tools
