/*
 * Checks the text that the folder listing tool returns: order, depth, the entry limit, the quoting
 * of odd names, and the answers for folders that are empty, missing or unreadable. Most tests
 * build a tree under `w`, call the tool through the fixture's `list` helper and compare the whole
 * text, so a stray or missing line fails. The last test runs a second time as an unprivileged
 * user, because permission bits do not hold back root.
 */
#include "tools/fs_list.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::approval_for;
using testing::text_of;
using testing::write_file;

class FsListTest : public testing::FsToolTest {
 protected:
  // Returns only the text, for successes and errors alike, so error cases can be compared in the
  // same way.
  std::string list(const json& args) const { return text_of(call(tool_, args)); }
  FsListTool tool_;
};

// `.git` and `node_modules` get their own line but are not entered, even at depth 3. `linkdir`
// points to a folder, yet has no trailing slash and is not entered either.
TEST_F(FsListTest, DepthOrderAndSkippedFolders) {
  write_file(tmp_ / "w/b.txt", "");
  write_file(tmp_ / "w/a/x.txt", "");
  write_file(tmp_ / "w/a/deeper/more/y.txt", "");
  write_file(tmp_ / "w/.git/HEAD", "");
  write_file(tmp_ / "w/node_modules/m/index.js", "");
  write_file(tmp_ / "w/B", "");
  fs::create_directory_symlink(tmp_ / "w/a", tmp_ / "w/linkdir");
  // Names sort by bytes: "." (0x2E) < "B" (0x42) < "a" (0x61). A link to a folder is no folder.
  const std::string one = ".git/\nB\na/\nb.txt\nlinkdir\nnode_modules/";
  // Children follow directly after their folder, and within it folders and files sort together:
  // `a/deeper/` comes before `a/x.txt` because "d" sorts before "x".
  const std::string two = ".git/\nB\na/\na/deeper/\na/x.txt\nb.txt\nlinkdir\nnode_modules/";
  const std::string three =
      ".git/\nB\na/\na/deeper/\na/deeper/more/\na/x.txt\nb.txt\nlinkdir\nnode_modules/";
  struct Case {
    std::string name;
    json depth;  // null: absent
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default depth", nullptr, one},
      {"depth 1", 1, one},
      {"depth 2", 2, two},
      {"depth 3", 3, three},
      {"depth 0 counts as 1", 0, one},
      {"depth above 3 counts as 3", 9, three},
      {"negative depth counts as 1", -2, one},
      {"fractional depth counts as 1", 2.5, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"path", t("w")}};
    // A null stands for a call without the member, which is not the same as passing null.
    if (!c.depth.is_null()) args["depth"] = c.depth;
    EXPECT_EQ(list(args), c.expected);
  }
}

// The marker appears as soon as 1000 entries are listed, even if the folder holds exactly 1000 and
// nothing was cut.
TEST_F(FsListTest, EntryLimitBoundary) {
  for (const int count : {999, 1000, 1001}) {
    SCOPED_TRACE(count);
    const fs::path dir = tmp_ / ("w/n" + std::to_string(count));
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
      // Padding to four digits makes byte order equal to number order, so the last name shown can
      // be predicted.
      write_file(dir / fmt::format("f{:04}", i), "");
    }
    const std::string out = list({{"path", dir.string()}});
    const bool marked = out.ends_with("\n[truncated at 1000 entries]");
    EXPECT_EQ(marked, count >= 1000);
    // The marker with its leading line feed is 28 bytes long.
    const std::string body = marked ? out.substr(0, out.size() - 28) : out;
    // Line feeds separate the entries and none ends the text, so there is one entry more than line
    // feeds.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n') + 1, std::min(count, 1000));
    // Numbering starts at 0: 999 files end at f0998, while both 1000 and 1001 files end at f0999.
    EXPECT_TRUE(body.ends_with(fmt::format("f{:04}", std::min(count, 1000) - 1)));
  }
}

TEST_F(FsListTest, LimitStopsEveryLevel) {
  // 10 folders of 150 files at depth 2: the walk ends inside the 7th folder.
  for (int d = 0; d < 10; ++d) {
    for (int i = 0; i < 150; ++i) write_file(tmp_ / fmt::format("w/d{}/f{:03}", d, i), "");
  }
  const std::string out = list({{"path", "."}, {"depth", 2}});
  ASSERT_TRUE(out.ends_with("\n[truncated at 1000 entries]"));
  const std::string body = out.substr(0, out.size() - 28);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n') + 1, 1000);
  EXPECT_TRUE(body.ends_with("d6/f092"));  // 7 folder lines + 6 * 150 files + 93 = 1000
}

TEST_F(FsListTest, EmptyNotAFolderAndInvalidNames) {
  fs::create_directory(tmp_ / "w/empty");
  write_file(tmp_ / "w/file.txt", "");
  write_file(tmp_ / std::string("w/odd/bad\xFFname"), "");
  EXPECT_EQ(list({{"path", "empty"}}), "(empty directory)");
  EXPECT_EQ(list({{"path", "file.txt"}}), t("w/file.txt") + " is not a directory");
  EXPECT_EQ(list({{"path", "missing"}}), t("w/missing") + " is not a directory");
  EXPECT_EQ(list({{"path", "odd"}}), "$'bad\\xffname'");
  EXPECT_EQ(list(json::object()), "missing `path`");
  auto p = tool_.preflight({{"path", "empty"}}, ctx_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->summary, "List " + t("w/empty"));
  EXPECT_EQ(p->tool, "fs_list");
}

// A name cannot pass for two entries, two names cannot pass for one, and a folder's shown name
// ends before its "/".
TEST_F(FsListTest, NamesThatWouldForgeEntriesAreShownQuoted) {
  // The last name looks like the quoted form itself, so it must be quoted again or it could pass
  // for a file named "q". Colons are escaped only where the name needs quoting in the result, as
  // in the one made to look like a line number; "plain" stays bare.
  for (const char* name : {"a\nb", "x\xFF", "x\xFE", "f.txt:9: forged", "plain", "$'q'"}) {
    write_file(tmp_ / "w/n" / name, "");
  }
  // The folder and the file in it are quoted separately, which keeps the slash between them
  // outside both quotes.
  write_file(tmp_ / "w/n/d\n/e\tf", "");
  EXPECT_EQ(list({{"path", "n"}, {"depth", 2}}),
            "$'$\\'q\\''\n"
            "$'a\\nb'\n"
            "$'d\\n'/\n"
            "$'d\\n'/$'e\\tf'\n"
            "$'f.txt\\x3a9\\x3a forged'\n"
            "plain\n"
            "$'x\\xfe'\n"
            "$'x\\xff'");
}

TEST_F(FsListTest, UnreadableSubfolderShowsOnlyItsLineAsNobody) {
  // The test has two roles. The parent run prepares the tree and starts this same test again as
  // nobody; the child run takes this branch, makes the call and returns.
  if (testing::running_as_nobody_child()) {
    const auto [dir, ctx] = nobody_workspace();
    const ToolResult r = tool_.execute({{"path", "."}, {"depth", 3}}, ctx, stop_,
                                       approval_for(tool_, {{"path", "."}, {"depth", 3}}, ctx));
    EXPECT_FALSE(r.is_error);
    // A folder that cannot be opened keeps its line and does not turn the listing into an error.
    EXPECT_EQ(text_of(r), "locked/");
    return;
  }
  // The child must be able to pass through the temporary folder and `w`; only `locked` is closed
  // to it.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  write_file(tmp_ / "w/locked/inside.txt", "");
  ASSERT_EQ(::chmod((tmp_ / "w").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "w/locked").c_str(), 0700), 0);
  // The test is named by a string here, so renaming it means changing both places.
  EXPECT_EQ(rerun_as_nobody("FsListTest.UnreadableSubfolderShowsOnlyItsLineAsNobody"), 0);
}

}  // namespace
}  // namespace zz::tools
