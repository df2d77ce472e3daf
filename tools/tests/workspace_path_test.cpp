/*
 * Checks how a text typed as a path becomes an absolute path and a verdict on whether it lies
 * inside the workspace roots, and how that result feeds the preflight of the file tools. The
 * fixture builds a small tree with links that leave the roots, and its tests share that tree and
 * the root list. Most expectations go through resolve_workspace_path first, then hand its result
 * to preflight_for_path or preflight_for_write. The deep-folder test runs the read and write tools
 * end to end, passing each preflight result on to execute. The last test covers how paths are
 * displayed and needs no tree.
 */
#include "tools/workspace_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tools/fs_read.hpp"
#include "tools/fs_write.hpp"
#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// A tree with two roots, a link inside the first root that points out of both, and a link
// into a deeper outside folder: /t/w, /t/x, /t/out/deep, /t/w/link -> /t/out,
// /t/w/deeplink -> /t/out/deep, /t/w/dangling -> /t/nowhere.
class WorkspacePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "w" / "sub");
    fs::create_directories(tmp_ / "x");
    // Shares the prefix "w" with the first root but is not a root, so a plain string comparison
    // would wrongly place w2/f inside.
    fs::create_directories(tmp_ / "w2");
    fs::create_directories(tmp_ / "out" / "deep");
    testing::write_file(tmp_ / "out" / "secret.txt", "s");
    fs::create_directory_symlink(tmp_ / "out", tmp_ / "w" / "link");
    fs::create_directory_symlink(tmp_ / "out" / "deep", tmp_ / "w" / "deeplink");
    // The target is never created, so this link has nothing to resolve to.
    fs::create_symlink(tmp_ / "nowhere", tmp_ / "w" / "dangling");
    // Order matters: relative texts and empty texts resolve against the first entry, w, while x
    // only widens what counts as inside.
    roots_ = {tmp_ / "w", tmp_ / "x"};
  }

  // Expected values are built here and compared with fully resolved paths, so the temporary
  // folder's own path must contain no links.
  std::string t(const std::string& rel) const { return (tmp_.path() / rel).string(); }

  TempDir tmp_;
  std::vector<fs::path> roots_;
};

TEST_F(WorkspacePathTest, ResolvesTextsAgainstRootsAndLinks) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
    // Judged on the resolved path, not on the text: w/link/f is spelled under a root but resolves
    // to out/f, so it is false.
    bool inside;
  };
  // Dot-dot is removed from the text before links are followed: w/deeplink/.. becomes w, whereas
  // following the link first would give out. At the file-system root, dot-dot has no effect, so
  // "/../../" followed by the path of w without its leading slash is w again.
  const std::vector<Case> cases = {
      {"empty text is the first root", "", t("w"), true},
      {"blanks only", " \t\n ", t("w"), true},
      {"unicode blanks are trimmed", "\xC2\xA0sub/f\xE2\x80\x83", t("w/sub/f"), true},
      {"relative with dot-dot", "a/../b", t("w/b"), true},
      {"relative climbing out", "../out/secret.txt", t("out/secret.txt"), false},
      {"second root", t("x/y/z"), t("x/y/z"), true},
      {"missing folders resolve through existing ones", t("w/new/dir/file.txt"),
       t("w/new/dir/file.txt"), true},
      {"link inside pointing out", t("w/link/f"), t("out/f"), false},
      {"link to an existing file outside", t("w/link/secret.txt"), t("out/secret.txt"), false},
      {"dot-dot applies to the text before links", t("w/deeplink/.."), t("w"), true},
      {"repeated separators and dots", t("w//sub/./f"), t("w/sub/f"), true},
      {"trailing separator", t("w/sub/"), t("w/sub"), true},
      {"sibling with a root as name prefix", t("w2/f"), t("w2/f"), false},
      {"tilde is a plain name", "~/notes", t("w/~/notes"), true},
      {"dot-dot at the file-system root", "/../../" + t("w").substr(1), t("w"), true},
      {"dangling link stays the link's own path", t("w/dangling"), t("w/dangling"), true},
      {"the file-system root", "/", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedPath r = resolve_workspace_path(roots_, c.text);
    EXPECT_EQ(r.path.string(), c.expected);
    EXPECT_EQ(r.inside, c.inside);
  }
}

TEST_F(WorkspacePathTest, NoRootsResolvesAgainstTheCurrentFolderAndIsNeverInside) {
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is restored before the checks below and
  // later tests do not run from inside a temporary tree.
  fs::current_path(tmp_.path() / "x");
  const ResolvedPath rel = resolve_workspace_path({}, "y/../z");
  const ResolvedPath abs = resolve_workspace_path({}, t("w/sub"));
  fs::current_path(before);
  EXPECT_EQ(rel.path.string(), t("x/z"));
  EXPECT_FALSE(rel.inside);
  EXPECT_EQ(abs.path.string(), t("w/sub"));
  EXPECT_FALSE(abs.inside);
}

TEST_F(WorkspacePathTest, ATextHoldingNulIsNeverResolvedNorInside) {
  // The system call would only see the part before the NUL: /t/w/link, which leads outside.
  const std::string text = t("w/link") + std::string(1, '\0') + "x";
  const ResolvedPath r = resolve_workspace_path(roots_, text);
  EXPECT_FALSE(r.inside);
  // The text comes back unchanged, including the bytes after the NUL, so the result cannot pass
  // for the shorter path.
  EXPECT_EQ(r.path.native(), text);
  EXPECT_FALSE(canonical_path(r.path));
}

TEST_F(WorkspacePathTest, RootsCompareAsTheyStand) {
  // A root given through a link (not canonicalized) matches texts spelled the same way only
  // before resolution; after resolution the path is the link's target.
  const std::vector<fs::path> roots = {tmp_.path() / "w" / "link"};
  const ResolvedPath r = resolve_workspace_path(roots, t("w/link/f"));
  EXPECT_EQ(r.path.string(), t("out/f"));
  EXPECT_FALSE(r.inside);
  // The comparison goes by whole path components: a trailing or doubled separator makes no
  // difference, while /a/bc is not below /a/b.
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b/"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a//b"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(path_starts_with("a/b", "/a"));
  EXPECT_TRUE(path_starts_with("/anything", "/"));
}

TEST_F(WorkspacePathTest, PreflightForPathAndForWrite) {
  const ResolvedPath inside = resolve_workspace_path(roots_, "a/b.txt");
  const auto read = preflight_for_path("fs_read", inside);
  EXPECT_EQ(read.tool, "fs_read");
  EXPECT_EQ(read.key, t("w/a/b.txt"));
  EXPECT_FALSE(read.outside_workspace);
  EXPECT_EQ(read.risk, approvals::ActionClass::read_only);
  EXPECT_FALSE(read.hard_guard || read.domain || read.qualifier || read.ask_reason);

  const auto write = preflight_for_write("fs_write", inside);
  // A write is keyed by the containing folder with a trailing slash, so w/a/b.txt gives w/a/,
  // while the read above is keyed by the file itself.
  EXPECT_EQ(write.key, t("w/a/"));
  EXPECT_FALSE(write.hard_guard);
  EXPECT_FALSE(write.outside_workspace);
  EXPECT_EQ(write.risk, approvals::ActionClass::write);

  // Outside the roots a write also gets a hard guard naming the path; the outside read at the end
  // of this test is only flagged. The expected key relies on /etc being a real folder, not a link.
  const auto hosts = preflight_for_write("fs_write", resolve_workspace_path(roots_, "/etc/hosts"));
  EXPECT_EQ(hosts.key, "/etc/");
  EXPECT_EQ(hosts.hard_guard, "write outside the workspace roots: /etc/hosts");
  EXPECT_TRUE(hosts.outside_workspace);

  const auto root = preflight_for_write("fs_write", resolve_workspace_path(roots_, "/"));
  // The file-system root has no containing folder to use as a key, so the key stays empty.
  EXPECT_FALSE(root.key);

  const auto outside_read = preflight_for_path("fs_read", resolve_workspace_path(roots_, "/etc"));
  EXPECT_TRUE(outside_read.outside_workspace);
  EXPECT_FALSE(outside_read.hard_guard);
}

// A path through 2,500 folders, about 5 KB: longer than one system call takes, and costly when
// each folder on the way costs the whole prefix again.
TEST_F(WorkspacePathTest, APathThroughThousandsOfFoldersResolvesToItsFile) {
  constexpr int kDepth = 2500;
  testing::FolderChain chain(tmp_ / "w", kDepth, "deep\n");
  // Entered through a link at the top, whose target is relative.
  fs::create_directory_symlink("d", tmp_ / "w" / "top");
  // The link already stands for the first folder, so kDepth - 1 further folders, 2499 of them,
  // lead to the same file.
  const std::string below_top = chain.folders(kDepth - 1) + "/f.txt";
  const std::string expected = t("w/" + chain.file());
  // Stops the test if the path turns out short, since the checks below would then pass without
  // exercising long paths.
  ASSERT_GT(expected.size(), 5000u);
  for (const std::string& text : {chain.file(), "top/" + below_top, t("w/top/" + below_top)}) {
    SCOPED_TRACE(text.substr(0, 40));
    const ResolvedPath r = resolve_workspace_path(roots_, text);
    EXPECT_EQ(r.path.native(), expected);
    EXPECT_TRUE(r.inside);
  }
  // A missing tail stays as written below the deepest existing folder.
  EXPECT_EQ(resolve_workspace_path(roots_, "top/" + chain.folders(kDepth - 1) + "/new/x").path,
            t("w/" + chain.folders(kDepth) + "/new/x"));

  // The tools reach the file through it, and a preflight ends at the stop.
  const ToolContext ctx = ToolContext::create(roots_, {});
  FsReadTool read;
  FsWriteTool write;
  const json args = {{"path", "top/" + below_top}};
  platform::runtime::CancelToken run;
  auto p = read.preflight(args, ctx, run);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->key, expected);
  EXPECT_FALSE(p->outside_workspace);
  const ToolResult r = read.execute(args, ctx, run, *p);
  EXPECT_FALSE(r.is_error) << testing::text_of(r);
  EXPECT_EQ(testing::text_of(r), "deep\n");
  const json append = {{"path", "top/" + below_top}, {"content", "more\n"}, {"mode", "append"}};
  auto w = write.preflight(append, ctx, run);
  ASSERT_TRUE(w) << w.error();
  // The count covers the appended text only: "more\n" is 5 bytes.
  EXPECT_EQ(testing::text_of(write.execute(append, ctx, run, *w)),
            "wrote 5 bytes to " + expected + " (append)");
  EXPECT_EQ(testing::text_of(read.execute(args, ctx, run, *p)), "deep\nmore\n");

  platform::runtime::CancelToken stopped;
  stopped.cancel();
  // The casts give both list elements one type, which the loop needs to deduce the list.
  for (const Tool* tool : {static_cast<const Tool*>(&read), static_cast<const Tool*>(&write)}) {
    SCOPED_TRACE(tool->definition().name);
    // Both tools get the append arguments, and the cancelled token must decide the error for each.
    auto cancelled = tool->preflight(append, ctx, stopped);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
  }
  fs::remove(tmp_ / "w" / "top");
}

TEST(DisplayPath, InvalidBytesAreShownQuotedAndDistinct) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" would be
  // read as part of it.
  EXPECT_EQ(display_path(fs::path(std::string("/w/a\xFF"
                                              "b"))),
            "/w/$'a\\xffb'");
  EXPECT_NE(display_path(fs::path(std::string("/w/a\xFF"))),
            display_path(fs::path(std::string("/w/a\xFE"))));
  // Valid UTF-8 is shown as it is, without quotes or escapes.
  EXPECT_EQ(display_path(fs::path("/w/\xC3\xA9")), "/w/\xC3\xA9");
}

}  // namespace
}  // namespace zz::tools
