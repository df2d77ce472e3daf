// Writes that cannot complete, on real file systems: a small tmpfs that fills up or runs out of
// inodes, a file-size limit, a folder where no temporary file can be made, a program killed half
// way, and a file the user changed after the approval. Each such write reports an error and
// leaves the file byte for byte as it was, with nothing of its own left behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/os/file_write.hpp"
#include "tools/fs_write.hpp"
#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::text_of;
using testing::write_file;

// The user's file: 14,690 bytes of numbered lines.
std::string original_text() {
  std::string out;
  for (int i = 1; out.size() < 14690; ++i) out += fmt::format("line {:05} of the user's file\n", i);
  out.resize(14690);
  out.back() = '\n';
  return out;
}

// Every name in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename());
  std::sort(seen.begin(), seen.end());
  return seen;
}

// A tmpfs mounted over a folder for one case, unmounted at the end. Tests run as root in CI;
// where mounting is not allowed, `why` says so and the case is skipped.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0) {
      why_ = fmt::format("cannot mount a tmpfs on {}: {}", at.string(), std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Leaves room for `slack` bytes more than it holds now.
  bool fill_to(std::size_t slack) {
    struct statvfs v {};
    if (::statvfs(at_.c_str(), &v) != 0) return false;
    const std::uint64_t used = (v.f_blocks - v.f_bfree) * v.f_frsize;
    return remount(fmt::format("size={}", used + slack));
  }
  // Leaves no inode free.
  bool use_up_inodes() {
    struct statvfs v {};
    if (::statvfs(at_.c_str(), &v) != 0) return false;
    if (!remount(fmt::format("nr_inodes={}", v.f_files - v.f_ffree))) return false;
    return ::statvfs(at_.c_str(), &v) == 0 && v.f_ffree == 0;
  }

 private:
  bool remount(const std::string& options) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   options.c_str()) == 0;
  }
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

enum class Writing { overwrite, edit, append, create };

const char* name_of(Writing w) {
  switch (w) {
    case Writing::overwrite:
      return "overwrite";
    case Writing::edit:
      return "edit";
    case Writing::append:
      return "append";
    case Writing::create:
      return "create";
  }
  return "?";
}

class FsWriteFailureTest : public testing::FsToolTest {
 protected:
  // The call for a writing path: `new_bytes` bytes of new text in all.
  static json args_for(Writing w, std::size_t new_bytes) {
    const std::string big(new_bytes, 'n');
    switch (w) {
      case Writing::overwrite:
        return {{"path", "f.txt"}, {"content", big + "\n"}, {"mode", "overwrite"}};
      case Writing::edit:
        return {{"path", "f.txt"}, {"old", "line 00001 "}, {"new", big}};
      case Writing::append:
        return {{"path", "f.txt"}, {"content", big + "\n"}, {"mode", "append"}};
      case Writing::create:
        return {{"path", "new.txt"}, {"content", big + "\n"}};
    }
    return {};
  }
  const Tool& tool_for(Writing w) const {
    return w == Writing::edit ? static_cast<const Tool&>(edit_) : write_;
  }
  // What the error says about the file: it stayed as it was, or no file was made.
  static std::string kept_text(Writing w) {
    return w == Writing::create ? "no file was made" : "the file is unchanged";
  }

  FsWriteTool write_;
  FsEditTool edit_;
};

TEST_F(FsWriteFailureTest, AFullDiskOrNoInodeLeavesTheFileAsItWas) {
  enum class Failure { full_disk, no_inodes, other_owner_full_disk, hard_links_full_disk };
  struct Case {
    Writing writing;
    Failure failure;
    const char* name;
  };
  std::vector<Case> cases;
  for (Writing w : {Writing::overwrite, Writing::edit, Writing::append, Writing::create}) {
    cases.push_back({w, Failure::full_disk, "full disk"});
    // An append takes no new inode: it has no case of its own here.
    if (w != Writing::append) cases.push_back({w, Failure::no_inodes, "no inode left"});
    if (w == Writing::create) continue;
    cases.push_back({w, Failure::other_owner_full_disk, "file of another owner, full disk"});
    cases.push_back({w, Failure::hard_links_full_disk, "file with a second hard link, full disk"});
  }
  const std::string original = original_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", name_of(c.writing), c.name));
    SmallDisk disk(tmp_ / "w");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    write_file(tmp_ / "w/f.txt", original);
    std::vector<std::string> expected_names = {"f.txt"};
    if (c.failure == Failure::other_owner_full_disk) {
      ASSERT_EQ(::chown((tmp_ / "w/f.txt").c_str(), 65534, 65534), 0);
    }
    if (c.failure == Failure::hard_links_full_disk) {
      fs::create_hard_link(tmp_ / "w/f.txt", tmp_ / "w/other-name.txt");
      expected_names.push_back("other-name.txt");
    }
    if (c.failure == Failure::no_inodes) {
      ASSERT_TRUE(disk.use_up_inodes());
    } else {
      ASSERT_TRUE(disk.fill_to(8192));
    }
    const json args = args_for(c.writing, 50000);
    const ToolResult r = call(tool_for(c.writing), args);
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(text_of(r).find(kept_text(c.writing)), std::string::npos) << text_of(r);
    EXPECT_EQ(read_file(tmp_ / "w/f.txt"), original);
    if (c.failure == Failure::hard_links_full_disk) {
      EXPECT_EQ(read_file(tmp_ / "w/other-name.txt"), original);
    }
    EXPECT_EQ(names_in(tmp_ / "w"), expected_names);
  }
}

// Under a file-size limit the write is refused before it starts: the program is not ended by
// SIGXFSZ (this whole test runs in a child under the limit), and nothing is left behind.
TEST_F(FsWriteFailureTest, AFileSizeLimitRefusesTheWriteAndKeepsTheFile) {
  constexpr const char* kChildEnv = "ZZ_FSIZE_LIMIT_CHILD";
  constexpr rlim_t kLimit = 20000;
  if (std::getenv(kChildEnv) == nullptr) {
    EXPECT_EQ(testing::rerun_current_test_in_child(
                  "FsWriteFailureTest.AFileSizeLimitRefusesTheWriteAndKeepsTheFile", kChildEnv),
              0);
    return;
  }
  struct rlimit rl {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &rl), 0);
  rl.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &rl), 0);
  struct Case {
    Writing writing;
    bool hard_linked;
  };
  const Case cases[] = {
      {Writing::overwrite, false}, {Writing::edit, false},     {Writing::append, false},
      {Writing::create, false},    {Writing::overwrite, true}, {Writing::edit, true},
      {Writing::append, true},
  };
  const std::string original = original_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", name_of(c.writing), c.hard_linked ? ", hard-linked" : ""));
    fs::remove_all(tmp_ / "w");
    fs::create_directory(tmp_ / "w");
    write_file(tmp_ / "w/f.txt", original);
    std::vector<std::string> expected_names = {"f.txt"};
    if (c.hard_linked) {
      fs::create_hard_link(tmp_ / "w/f.txt", tmp_ / "w/other-name.txt");
      expected_names.push_back("other-name.txt");
    }
    const ToolResult r = call(tool_for(c.writing), args_for(c.writing, 50000));
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(text_of(r).find("passes this process's file-size limit of 20000 bytes"),
              std::string::npos)
        << text_of(r);
    EXPECT_NE(text_of(r).find(kept_text(c.writing)), std::string::npos) << text_of(r);
    EXPECT_EQ(read_file(tmp_ / "w/f.txt"), original);
    EXPECT_EQ(names_in(tmp_ / "w"), expected_names);
  }
  // Within the limit the same paths still write.
  EXPECT_FALSE(
      call(write_, {{"path", "f.txt"}, {"content", "short\n"}, {"mode", "append"}}).is_error);
  EXPECT_EQ(read_file(tmp_ / "w/f.txt"), original + "short\n");
}

// Where no temporary file can be made (a folder the user may not create in) or a rename would
// lose the file's owner (a file of another user in our folder), the file is changed in place,
// and only after the room for the new text was reserved: on a full disk nothing changes. The
// user is nobody here, so permissions hold.
TEST_F(FsWriteFailureTest, InPlaceWritesReserveRoomFirst) {
  const std::string original = original_text();
  if (testing::running_as_nobody_child()) {
    const auto [dir, ctx] = nobody_workspace();
    for (const char* folder : {"ro", "theirs"}) {
      for (Writing w : {Writing::overwrite, Writing::edit, Writing::append}) {
        SCOPED_TRACE(fmt::format("{}, {}", folder, name_of(w)));
        json args = args_for(w, 50000);
        args["path"] = std::string(folder) + "/f.txt";
        const Tool& tool = tool_for(w);
        auto p = tool.preflight(args, ctx);
        ASSERT_TRUE(p) << p.error();
        const ToolResult r = tool.execute(args, ctx, stop_, *p);
        EXPECT_TRUE(r.is_error);
        EXPECT_NE(text_of(r).find("the file is unchanged"), std::string::npos) << text_of(r);
        EXPECT_EQ(read_file(dir + "/" + folder + "/f.txt"), original);
      }
      // A text that fits is written, in place.
      const json small = {
          {"path", std::string(folder) + "/f.txt"}, {"content", "new\n"}, {"mode", "overwrite"}};
      auto p = write_.preflight(small, ctx);
      ASSERT_TRUE(p) << p.error();
      const ToolResult r = write_.execute(small, ctx, stop_, *p);
      EXPECT_FALSE(r.is_error) << text_of(r);
      EXPECT_EQ(read_file(dir + "/" + folder + "/f.txt"), "new\n");
    }
    return;
  }
  SmallDisk disk(tmp_ / "w");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // ro/: root's folder, nobody's file. theirs/: nobody's folder, root's file anyone may write.
  for (const char* folder : {"ro", "theirs"}) {
    fs::create_directory(tmp_ / "w" / folder);
    write_file(tmp_ / "w" / folder / "f.txt", original);
  }
  ASSERT_EQ(::chown((tmp_ / "w/ro/f.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((tmp_ / "w/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((tmp_ / "w/theirs/f.txt").c_str(), 0666), 0);
  ASSERT_TRUE(disk.fill_to(8192));
  EXPECT_EQ(rerun_as_nobody("FsWriteFailureTest.InPlaceWritesReserveRoomFirst"), 0);
  for (const char* folder : {"ro", "theirs"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(names_in(tmp_ / "w" / folder), std::vector<std::string>{"f.txt"});
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "w/theirs/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // still root's
}

// Runs this test program's `test` in a child with `env` added, without waiting for it.
pid_t start_child(const std::string& test, const std::vector<std::string>& env) {
  const std::string exe = fs::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<std::string> env_store = env;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The bytes the process has written so far (its wchar), or -1 once it is gone.
long long written_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Kills the child with SIGKILL once it has written `bytes`; true when it was killed (rather than
// having finished first). Guarded: a child that neither writes nor ends is killed at the limit.
bool kill_after_writing(pid_t pid, long long bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    const long long w = written_by(pid);
    if (w >= bytes) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

constexpr std::size_t kBigWrite = 48 * 1024 * 1024;
std::string big_text() { return std::string(kBigWrite - 1, 'b') + "\n"; }

// A child writes 48 MiB with fs_write and is killed with SIGKILL half way: a created file never
// shows under its name unfinished, an overwritten one keeps its old text, and nothing else is
// left in the folder.
TEST_F(FsWriteFailureTest, AKilledCreateLeavesNoFileAndAKilledOverwriteLeavesTheOldOne) {
  if (const char* mode = std::getenv("ZZ_KILLED_WRITE_MODE")) {
    const auto [dir, ctx] = nobody_workspace();
    const json args = {{"path", "big.txt"}, {"content", big_text()}, {"mode", mode}};
    auto p = write_.preflight(args, ctx);
    ASSERT_TRUE(p);
    EXPECT_FALSE(write_.execute(args, ctx, stop_, *p).is_error);
    return;
  }
  struct Case {
    const char* mode;
    bool existing;
  };
  const Case cases[] = {{"create", false}, {"overwrite", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(tmp_ / "w");
    fs::create_directory(tmp_ / "w");
    if (c.existing) write_file(tmp_ / "w/big.txt", "the old text\n");
    bool killed_half_way = false;
    // The kill must land in the middle of the write; a child that finished first is run again.
    for (int attempt = 0; attempt < 5 && !killed_half_way; ++attempt) {
      const pid_t pid = start_child(
          "FsWriteFailureTest.AKilledCreateLeavesNoFileAndAKilledOverwriteLeavesTheOldOne",
          {std::string("ZZ_KILLED_WRITE_MODE=") + c.mode, "ZZ_TOOLS_DIR=" + t("w")});
      ASSERT_GT(pid, 0);
      const long long before = written_by(pid);
      killed_half_way = kill_after_writing(pid, std::max(before, 0LL) + 8 * 1024 * 1024);
      if (!killed_half_way && c.existing) write_file(tmp_ / "w/big.txt", "the old text\n");
      if (!killed_half_way && !c.existing) fs::remove(tmp_ / "w/big.txt");
    }
    ASSERT_TRUE(killed_half_way);
    if (c.existing) {
      EXPECT_EQ(read_file(tmp_ / "w/big.txt"), "the old text\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "w/big.txt")));
    }
    // The new content was never named: nothing of the killed write is there, not even before
    // the next write.
    EXPECT_EQ(names_in(tmp_ / "w"),
              c.existing ? std::vector<std::string>{"big.txt"} : std::vector<std::string>{});
  }
}

// A write killed between naming its new content and the rename leaves that content under the
// file's own temporary name; the next write of that file removes it by that name, unless a live
// write holds it locked. Nothing else in the folder is looked at.
TEST_F(FsWriteFailureTest, ALeftoverGoesWithTheNextWriteOfItsFileAlone) {
  const std::string own = platform::os::temporary_name_for("f.txt");
  const std::string others = platform::os::temporary_name_for("g.txt");
  EXPECT_EQ(own, platform::os::temporary_name_for("f.txt"));
  EXPECT_NE(own, others);
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "held by a live write" : "left by a killed write");
    fs::remove_all(tmp_ / "w");
    fs::create_directory(tmp_ / "w");
    write_file(tmp_ / "w/f.txt", "old\n");
    for (const std::string& n : {own, others}) write_file(tmp_ / "w" / n, "complete copy\n");
    platform::os::Fd held;
    if (live) {
      held = platform::os::Fd(::open((tmp_ / "w" / own).c_str(), O_RDONLY | O_CLOEXEC));
      // A lock of another open file description stands for a write in another process.
      ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    }
    const ToolResult r =
        call(write_, {{"path", "f.txt"}, {"content", "new\n"}, {"mode", "overwrite"}});
    EXPECT_FALSE(r.is_error) << text_of(r);
    EXPECT_EQ(read_file(tmp_ / "w/f.txt"), "new\n");
    std::vector<std::string> expected = {others, "f.txt"};
    if (live) expected.push_back(own);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(tmp_ / "w"), expected);
  }
}

TEST_F(FsWriteFailureTest, AFileChangedAfterTheApprovalIsNotOverwritten) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file the approval saw (nothing: none)
    json args;
    std::optional<std::string> user_change;  // what the user leaves there meanwhile (none: removed)
    bool refused;
    std::string after;  // "" with refused: the user's change stays
  };
  const std::string text = "alpha\nbeta\ngamma\n";
  const std::vector<Case> cases = {
      {"overwrite of an edited file",
       text,
       {{"path", "f.txt"}, {"content", "mine\n"}, {"mode", "overwrite"}},
       "alpha\nbeta (the user's edit)\ngamma\n",
       true,
       ""},
      {"edit whose line moved and changed",
       text,
       {{"path", "f.txt"}, {"old", "beta"}, {"new", "BETA"}},
       "alpha\ngamma\n\n[later]\nbeta, changed\n",
       true,
       ""},
      {"overwrite of a file that appeared after a create was shown",
       std::nullopt,
       {{"path", "f.txt"}, {"content", "mine\n"}, {"mode", "overwrite"}},
       "the user's new file\n",
       true,
       ""},
      {"append to a file the user made after a create was shown",
       std::nullopt,
       {{"path", "f.txt"}, {"content", "mine\n"}, {"mode", "append"}},
       "the user's new file\n",
       true,
       ""},
      {"overwrite of a file the user removed",
       text,
       {{"path", "f.txt"}, {"content", "mine\n"}, {"mode", "overwrite"}},
       std::nullopt,
       true,
       ""},
      {"append after the user added to the end",
       text,
       {{"path", "f.txt"}, {"content", "mine\n"}, {"mode", "append"}},
       text + "delta\n",
       true,
       ""},
      {"append after the user changed only the start",
       text,
       {{"path", "f.txt"}, {"content", "mine\n"}, {"mode", "append"}},
       "ALPHA\nbeta\ngamma\n",
       false,
       "ALPHA\nbeta\ngamma\nmine\n"},
      {"overwrite of an unchanged file",
       text,
       {{"path", "f.txt"}, {"content", "mine\n"}, {"mode", "overwrite"}},
       text,
       false,
       "mine\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = tmp_ / "w/f.txt";
    fs::remove(f);
    if (c.before) write_file(f, *c.before);
    const Tool& tool = c.args.contains("old") ? static_cast<const Tool&>(edit_) : write_;
    auto approved = tool.preflight(c.args, ctx_);
    ASSERT_TRUE(approved) << approved.error();
    fs::remove(f);
    if (c.user_change) write_file(f, *c.user_change);
    const ToolResult r = tool.execute(c.args, ctx_, stop_, *approved);
    EXPECT_EQ(r.is_error, c.refused) << text_of(r);
    if (c.refused) {
      EXPECT_EQ(text_of(r),
                fmt::format("{} changed since it was approved (it no longer holds what the "
                            "approval showed); not {}",
                            f.string(), c.args.contains("old") ? "edited" : "written"));
      if (c.user_change) {
        EXPECT_EQ(read_file(f), *c.user_change);
      } else {
        EXPECT_FALSE(fs::exists(f));
      }
    } else {
      EXPECT_EQ(read_file(f), c.after);
    }
    std::vector<std::string> expected;
    if (fs::exists(f)) expected.push_back("f.txt");
    EXPECT_EQ(names_in(tmp_ / "w"), expected);
  }
}

}  // namespace
}  // namespace zz::tools
