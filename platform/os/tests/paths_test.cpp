/*
 * Runs descriptor-relative lookups and folder creation against a small real tree, built afresh for
 * each test under the temporary folder. The fixture holds the tree's root both as a path and as a
 * descriptor; the table tests pass the descriptor with relative names and compare the errno that
 * comes back. Rows of one table share one tree, so what a row creates is still there for the next.
 */
#include "platform/os/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zz::platform::os {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  PathsTest() {
    std::string t = (fs::temp_directory_path() / "zz-os-XXXXXX").string();
    // mkdtemp replaces the X's inside t itself, so root_ can be taken from t only after this call.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    root_ = t;
    fs::create_directories(root_ / "a/b");
    fs::create_directories(root_ / "out");
    std::ofstream(root_ / "a/b/c.txt") << "inside";
    std::ofstream(root_ / "out/secret.txt") << "outside";
    fs::create_directory_symlink(root_ / "out", root_ / "a/link");
    fs::create_symlink(root_ / "out/secret.txt", root_ / "a/b/lnk.txt");
    fs::create_symlink(root_ / "out/none.txt", root_ / "a/b/dangling.txt");
    // O_PATH gives a descriptor that serves as a starting point for lookups but cannot be read
    // from.
    dir_ = Fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ~PathsTest() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor, and links are removed without touching their targets.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  Fd dir_;
};

TEST_F(PathsTest, OpenBeneathNeverFollowsALink) {
  struct Case {
    const char* name;
    const char* rel;
    int flags;
    int err;  // 0: opens
  };
  // The dot-dot row resolves to out/secret.txt, still inside the root, and yet expects EXDEV: the
  // component itself is refused, not just an escape.
  const Case cases[] = {
      {"plain file", "a/b/c.txt", O_RDONLY, 0},
      {"the folder itself", "", O_RDONLY | O_DIRECTORY, 0},
      {"repeated separators", "a//b/./c.txt", O_RDONLY, 0},
      {"link to a folder on the way", "a/link/secret.txt", O_RDONLY, ELOOP},
      {"link as the last component", "a/b/lnk.txt", O_RDONLY, ELOOP},
      {"link as the last component, path descriptor", "a/b/lnk.txt", O_PATH, ELOOP},
      {"dot-dot", "a/../out/secret.txt", O_RDONLY, EXDEV},
      {"missing", "a/b/none.txt", O_RDONLY, ENOENT},
      {"exclusive create over a dangling link", "a/b/dangling.txt", O_WRONLY | O_CREAT | O_EXCL,
       EEXIST},
      {"a file on the way", "a/b/c.txt/x", O_RDONLY, ENOTDIR},
  };
  // Both lookups must give the same errno for each row. No row is expected to create anything, so
  // the second pass meets the same tree.
  for (const Lookup walk : {Lookup::automatic, Lookup::per_component}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk == Lookup::automatic ? " (auto)" : " (walk)"));
      auto fd = open_beneath(dir_.get(), c.rel, c.flags, 0644, walk);
      if (c.err == 0) {
        ASSERT_TRUE(fd) << os_error_text(fd.error());
        EXPECT_GE(fd->get(), 0);
      } else {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error(), c.err) << os_error_text(fd.error());
      }
    }
  }
  // A create that followed dangling.txt would have left this file behind.
  EXPECT_FALSE(fs::exists(root_ / "out/none.txt"));
}

TEST_F(PathsTest, MakeFoldersAtCreatesAndStopsAtLinksAndFiles) {
  struct Case {
    const char* name;
    const char* rel;
    Links links;
    int err;
    const char* failed;  // the folder named in the error, relative to the root
  };
  // The same a/link/x is refused first and then followed, which creates out/x. For a/b/c.txt/sub
  // the error names the file that blocked the way, not sub.
  const Case cases[] = {
      {"new nested folders", "a/new/deeper", Links::refuse, 0, ""},
      {"existing folders", "a/b", Links::refuse, 0, ""},
      {"a link on the way, refused", "a/link/x", Links::refuse, ELOOP, "a/link"},
      {"a link on the way, followed", "a/link/x", Links::follow, 0, ""},
      {"a file as the last folder", "a/b/c.txt", Links::refuse, EEXIST, "a/b/c.txt"},
      {"a file on the way", "a/b/c.txt/sub", Links::refuse, ENOTDIR, "a/b/c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_folders_at(dir_.get(), c.rel, 0777, c.links, root_);
    if (c.err == 0) {
      ASSERT_TRUE(made) << os_error_text(made.error().err);
      EXPECT_TRUE(fs::is_directory(root_ / c.rel));
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().err, c.err) << os_error_text(made.error().err);
      EXPECT_EQ(made.error().folder, root_ / c.failed);
    }
  }
  EXPECT_TRUE(fs::is_directory(root_ / "out/x"));  // only where links were followed
}

TEST_F(PathsTest, MakeFoldersByPathUsesTheModeAndAcceptsExistingFolders) {
  const fs::path p = root_ / "data/zz/app";
  ASSERT_TRUE(make_folders(p, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(make_folders(p, 0700));
  // Unlike the descriptor lookup above, the call by path accepts dot-dot.
  EXPECT_TRUE(make_folders(root_ / "data/../data/zz", 0700));
  auto bad = make_folders(root_ / "a/b/c.txt/sub", 0700);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().err, ENOTDIR);
}

TEST(OsErrorText, NamesTheMessageAndTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_message(ENOTDIR), "Not a directory");
}

}  // namespace
}  // namespace zz::platform::os
