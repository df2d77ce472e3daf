/*
 * Checks the write and edit tools through the two steps a call goes through: preflight returns an
 * approval with a summary, key and diff, and execute then gets the same arguments together with
 * that approval. Most cases lay out files under `w`, which counts as inside the workspace, with
 * `out` as the outside, then compare exact messages, file bytes and leftovers in the folder.
 * Between the two steps a case may swap the target, so that execute has to notice the change by
 * itself. Cases about permissions and peak memory have two roles in one body: the parent prepares
 * files and starts the same test again in a child, which runs the tools, and the parent then
 * checks the exit code and the files.
 */
#include "tools/fs_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/os/fd.hpp"
#include "tools/fs_common.hpp"
#include "tools/fs_read.hpp"
#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::approval_for;
using testing::read_file;
using testing::text_of;
using testing::write_file;

// Permission bits of the path itself: lstat does not follow a link, and the mask drops the file
// type bits. The struct starts zeroed, so a failed lstat gives 0 besides the recorded failure.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Fixture for both writing tools. It fixes the umask for the length of a case, since the modes
// expected of new files and folders depend on it.
class FsWriteTest : public testing::FsToolTest {
 protected:
  // With 022 a file asked for as 0666 comes out 0644 and a folder asked for as 0777 comes out
  // 0755, whatever the caller's shell had set. The umask belongs to the whole process, so the
  // destructor has to put the old one back for the tests that follow.
  FsWriteTest() : old_umask_(::umask(022)) {}
  ~FsWriteTest() override { ::umask(old_umask_); }

  // Returns a reference into `p`, so the preflight must outlive its use. If the detail holds
  // another alternative, the expectation records that first and std::get then throws.
  const approvals::DiffDetail& diff_of(const ToolPreflight& p) {
    EXPECT_TRUE(std::holds_alternative<approvals::DiffDetail>(p.detail));
    return std::get<approvals::DiffDetail>(p.detail);
  }
  // The folder holds nothing but these names (no temporary file left behind).
  void expect_folder_holds(const fs::path& dir, std::vector<std::string> names) {
    // Directory iteration has no defined order, so both lists are sorted before they are compared.
    // Subfolders and links count as names too, but nothing below the folder is looked at.
    std::vector<std::string> seen;
    for (const auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename());
    std::sort(seen.begin(), seen.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(seen, names);
  }

  mode_t old_umask_;
  FsWriteTool write_;
  FsEditTool edit_;
};

// With no `mode` argument the call acts as a create, and the missing folder `w/a` is made by
// execute along the way.
TEST_F(FsWriteTest, CreatesFoldersAndFile) {
  const json args = {{"path", t("w/a/b.txt")}, {"content", "hello"}};
  auto p = write_.preflight(args, ctx_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->summary, "Create " + t("w/a/b.txt"));
  // The approval key is the parent folder with a trailing slash, not the file, and it is given
  // although that folder does not exist yet.
  EXPECT_EQ(p->key, t("w/a/"));
  EXPECT_EQ(p->risk, approvals::ActionClass::write);
  EXPECT_FALSE(p->hard_guard);
  const auto& d = diff_of(*p);
  EXPECT_EQ(d.path, t("w/a/b.txt"));
  EXPECT_TRUE(d.new_file);
  // A new file is diffed against nothing: the old range is 0,0, and the new range is a bare 1
  // because a count of one line is left out. The content has no final newline, hence the marker
  // line.
  EXPECT_EQ(d.diff, "--- " + t("w/a/b.txt") + "\n+++ " + t("w/a/b.txt") +
                        "\n@@ -0,0 +1 @@\n+hello\n\\ No newline at end of file\n");
  const ToolResult r = write_.execute(args, ctx_, stop_, *p);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), "wrote 5 bytes to " + t("w/a/b.txt") + " (create)");
  EXPECT_EQ(read_file(tmp_ / "w/a/b.txt"), "hello");
  EXPECT_EQ(mode_of(tmp_ / "w/a/b.txt"), 0644u);
  EXPECT_EQ(mode_of(tmp_ / "w/a"), 0755u);
}

// Preflight does not refuse a create over an existing file. It shows the change as a modification,
// and the refusal comes from execute, which leaves the old bytes in place.
TEST_F(FsWriteTest, CreateOnAnExistingFileShowsAModificationThenFails) {
  write_file(tmp_ / "w/f.txt", "old\n");
  const json args = {{"path", "f.txt"}, {"content", "new\n"}, {"mode", "create"}};
  auto p = write_.preflight(args, ctx_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->summary, "Modify " + t("w/f.txt"));
  EXPECT_FALSE(diff_of(*p).new_file);
  EXPECT_NE(diff_of(*p).diff.find("-old\n+new\n"), std::string::npos);
  const ToolResult r = write_.execute(args, ctx_, stop_, *p);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), t("w/f.txt") + " already exists (use mode overwrite or append)");
  EXPECT_EQ(read_file(tmp_ / "w/f.txt"), "old\n");
}

// One row per way of writing, each run through preflight and execute. The row with the unknown
// mode `Append` still passes preflight and fails in execute with the file unchanged.
TEST_F(FsWriteTest, ModesTable) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    json mode;  // null: absent
    std::string content;
    std::string summary_word;
    std::string result;  // "{path}" stands for the path
    std::string after;   // file content afterwards
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"overwrite", "old\n", "overwrite", "new\n", "Modify", "wrote 4 bytes to {} (overwrite)",
       "new\n", false},
      {"overwrite with nothing", "old\n", "overwrite", "", "Modify",
       "wrote 0 bytes to {} (overwrite)", "", false},
      {"overwrite of a missing file", std::nullopt, "overwrite", "x", "Create",
       "wrote 1 bytes to {} (overwrite)", "x", false},
      {"append", "a\nlast", "append", "more\n", "Modify", "wrote 5 bytes to {} (append)",
       "a\nlastmore\n", false},
      {"append to a missing file", std::nullopt, "append", "x\n", "Create",
       "wrote 2 bytes to {} (append)", "x\n", false},
      {"mode letter case matters", "old\n", "Append", "x", "Modify", "unknown mode `Append`",
       "old\n", true},
      {"content not a string is empty", "old\n", "overwrite", "", "Modify",
       "wrote 0 bytes to {} (overwrite)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses the same name, so the file is removed first; otherwise a row without
    // `existing` would find the result of the row before it.
    const fs::path f = tmp_ / "w/m.txt";
    fs::remove(f);
    if (c.existing) write_file(f, *c.existing);
    json args = {{"path", "m.txt"}, {"content", c.content}};
    // The number 7 replaces the row's empty string here, and the expected result stays that of
    // empty content: 0 bytes written and an empty file.
    if (c.name == "content not a string is empty") args["content"] = 7;
    if (!c.mode.is_null()) args["mode"] = c.mode;
    auto p = write_.preflight(args, ctx_);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->summary, c.summary_word + " " + f.string());
    const ToolResult r = write_.execute(args, ctx_, stop_, *p);
    EXPECT_EQ(r.is_error, c.is_error);
    // The pattern is chosen at run time, so it needs fmt::runtime. Rows whose message has no
    // placeholder simply leave the path argument unused.
    EXPECT_EQ(text_of(r), fmt::format(fmt::runtime(c.result), f.string()));
    EXPECT_EQ(read_file(f), c.after);
  }
  // One check after the loop covers each row, as a temporary file left by any of them would still
  // be in the folder.
  expect_folder_holds(tmp_ / "w", {"m.txt"});
}

TEST_F(FsWriteTest, AppendPreviewJoinsTheLastLine) {
  write_file(tmp_ / "w/f.txt", "a\nlast");
  auto p = write_.preflight({{"path", "f.txt"}, {"content", "more\n"}, {"mode", "append"}}, ctx_);
  ASSERT_TRUE(p);
  // `last` has no newline, so appending `more` makes the single line `lastmore`. The diff must
  // therefore remove `last` and add the joined line; showing `+more` alone would misstate the
  // result.
  EXPECT_EQ(diff_of(*p).diff, "--- " + t("w/f.txt") + "\n+++ " + t("w/f.txt") +
                                  "\n@@ -1,2 +1,2 @@\n a\n-last\n\\ No newline at end of "
                                  "file\n+lastmore\n");
  // An unknown mode previews the plain content.
  auto q = write_.preflight({{"path", "f.txt"}, {"content", "z\n"}, {"mode", "Append"}}, ctx_);
  ASSERT_TRUE(q);
  // The old line `a` appears as removed, so the content is previewed as the whole new text. An
  // append would have kept `a` as a context line.
  EXPECT_NE(diff_of(*q).diff.find("+z\n"), std::string::npos);
  EXPECT_NE(diff_of(*q).diff.find("-a\n"), std::string::npos);
}

// The diff's header names the file as the tools show it: a line feed in the name cannot split
// the header into lines of its own, nor can invalid bytes make two names look alike.
TEST_F(FsWriteTest, TheDiffHeaderNamesAHostileFileAsShown) {
  // Printed raw, this name would end the header line after `a` and start a second `+++` line
  // naming another file. The 0xff byte is not valid UTF-8.
  const std::string name = "a\n+++ b\xff.txt";
  write_file(tmp_ / "w" / name, "old\n");
  const std::string shown = display_path((tmp_ / "w" / name).string());
  // The expected header is built with display_path itself, so the comparisons below would also
  // pass if it let the line feed through. This assertion rules that out first.
  ASSERT_EQ(shown.find('\n'), std::string::npos);
  const std::string header = "--- " + shown + "\n+++ " + shown + "\n";
  const json overwrite = {{"path", name}, {"content", "new\n"}, {"mode", "overwrite"}};
  auto w = write_.preflight(overwrite, ctx_);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(diff_of(*w).diff, header + "@@ -1 +1 @@\n-old\n+new\n");
  auto e = edit_.preflight({{"path", name}, {"old", "old"}, {"new", "new"}}, ctx_);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(diff_of(*e).diff, header + "@@ -1 +1 @@\n-old\n+new\n");
}

// The byte 0xE9 opens a multi-byte sequence in UTF-8 that the line feed then breaks off. The
// preview shows the replacement character EF BF BD for it, and the overwrite goes ahead because it
// does not need the old text; fs_edit refuses such a file.
TEST_F(FsWriteTest, NonUtf8FileIsShownAsAModification) {
  write_file(tmp_ / "w/latin1.txt", "caf\xE9\n");
  const json args = {{"path", "latin1.txt"}, {"content", "cafe\n"}, {"mode", "overwrite"}};
  auto p = write_.preflight(args, ctx_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->summary, "Modify " + t("w/latin1.txt"));
  EXPECT_FALSE(diff_of(*p).new_file);
  EXPECT_NE(diff_of(*p).diff.find("-caf\xEF\xBF\xBD\n+cafe\n"), std::string::npos);
  EXPECT_FALSE(write_.execute(args, ctx_, stop_, *p).is_error);
  EXPECT_EQ(read_file(tmp_ / "w/latin1.txt"), "cafe\n");
}

TEST_F(FsWriteTest, ParentThatIsAFile) {
  write_file(tmp_ / "w/file", "x");
  const ToolResult r = call(write_, {{"path", "file/sub/f.txt"}, {"content", "x"}});
  EXPECT_TRUE(r.is_error);
  // Here the folder `sub` would have to be made below a regular file, which gives error 20 and
  // names `sub`.
  EXPECT_EQ(text_of(r), t("w/file/sub") + ": Not a directory (os error 20)");
  const ToolResult r2 = call(write_, {{"path", "file/f.txt"}, {"content", "x"}});
  // Here the parent itself exists but is no folder, so the error is 17 and names the parent. The
  // two depths fail differently, and both messages are fixed by this case.
  EXPECT_EQ(text_of(r2), t("w/file") + ": File exists (os error 17)");
  // Folders are made before the mode is looked at.
  const ToolResult r3 = call(write_, {{"path", "made/f.txt"}, {"content", "x"}, {"mode", "bad"}});
  EXPECT_EQ(text_of(r3), "unknown mode `bad`");
  // The folder made for a call that was then refused stays behind.
  EXPECT_TRUE(fs::is_directory(tmp_ / "w/made"));
}

// Goes through the properties a replacement by rename could lose: mode, other hard links, owner,
// group and the link itself. Changing a file's owner needs privileges, so the chown steps assume
// the test runs with them.
TEST_F(FsWriteTest, KeepsPermissionsOwnerAndLinks) {
  // A plain file: replaced through a temporary file, permissions kept, nothing left over.
  write_file(tmp_ / "w/plain.txt", "old\n");
  // 0640 differs from the 0644 a new file gets under the fixture's umask, so a mode that was not
  // carried over shows up.
  ASSERT_EQ(::chmod((tmp_ / "w/plain.txt").c_str(), 0640), 0);
  EXPECT_FALSE(
      call(write_, {{"path", "plain.txt"}, {"content", "new\n"}, {"mode", "overwrite"}}).is_error);
  EXPECT_EQ(read_file(tmp_ / "w/plain.txt"), "new\n");
  EXPECT_EQ(mode_of(tmp_ / "w/plain.txt"), 0640u);

  // Another name of the same file sees the change: written in place.
  write_file(tmp_ / "w/linked.txt", "old\n");
  // Renaming a new file over `linked.txt` would give that name a new inode and leave
  // `other-name.txt` with the old text. Reading the other name is what tells the two ways of
  // writing apart.
  fs::create_hard_link(tmp_ / "w/linked.txt", tmp_ / "w/other-name.txt");
  EXPECT_FALSE(
      call(write_, {{"path", "linked.txt"}, {"content", "new\n"}, {"mode", "overwrite"}}).is_error);
  EXPECT_EQ(read_file(tmp_ / "w/other-name.txt"), "new\n");

  // Another owner keeps the file: written in place.
  write_file(tmp_ / "w/theirs.txt", "old\n");
  // A freshly created file would belong to the user running the test, so the owner is still 65534
  // afterwards only if the file was kept or its ownership restored.
  ASSERT_EQ(::chown((tmp_ / "w/theirs.txt").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(call(edit_, {{"path", "theirs.txt"}, {"old", "old"}, {"new", "new"}}).is_error);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "w/theirs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read_file(tmp_ / "w/theirs.txt"), "new\n");

  // Another group of ours is kept on a replaced file.
  write_file(tmp_ / "w/group.txt", "old\n");
  // The owner stays the running user and just the group differs, so this file can be replaced, but
  // the group has to be set on the replacement.
  ASSERT_EQ(::chown((tmp_ / "w/group.txt").c_str(), ::geteuid(), 65534), 0);
  EXPECT_FALSE(call(edit_, {{"path", "group.txt"}, {"old", "old"}, {"new", "new"}}).is_error);
  ASSERT_EQ(::stat((tmp_ / "w/group.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);

  // A link's target is the file written; the link stays a link.
  write_file(tmp_ / "w/target.txt", "old\n");
  fs::create_symlink(tmp_ / "w/target.txt", tmp_ / "w/link.txt");
  EXPECT_FALSE(
      call(write_, {{"path", "link.txt"}, {"content", "new\n"}, {"mode", "overwrite"}}).is_error);
  // A rename onto the link's own name would turn it into a regular file and leave `target.txt`
  // with its old text; this line and the next catch both effects.
  EXPECT_TRUE(fs::is_symlink(tmp_ / "w/link.txt"));
  EXPECT_EQ(read_file(tmp_ / "w/target.txt"), "new\n");
  // Seven files and links were made above, and a leftover from any of the writes would be an
  // eighth name.
  expect_folder_holds(tmp_ / "w", {"plain.txt", "linked.txt", "other-name.txt", "theirs.txt",
                                   "group.txt", "target.txt", "link.txt"});
}

TEST_F(FsWriteTest, DanglingLinkIsNeverWrittenThrough) {
  // The link sits inside the root but points out; writing through it would create
  // /t/out/created.txt although the approval saw a path inside.
  fs::create_symlink(tmp_ / "out/created.txt", tmp_ / "w/dangling");
  for (const char* mode : {"overwrite", "append"}) {
    SCOPED_TRACE(mode);
    const json args = {{"path", "dangling"}, {"content", "x"}, {"mode", mode}};
    auto p = write_.preflight(args, ctx_);
    ASSERT_TRUE(p);
    // The approval counts the path as inside because the link itself lies in `w`. That is why
    // execute has to refuse instead of relying on the flag.
    EXPECT_FALSE(p->outside_workspace);
    const ToolResult r = write_.execute(args, ctx_, stop_, *p);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), t("w/dangling") +
                              ": is a symbolic link that does not lead to an existing file; not "
                              "followed");
  }
  // Without a mode the call is a create, and the link counts as an existing name even though its
  // target is missing.
  EXPECT_EQ(text_of(call(write_, {{"path", "dangling"}, {"content", "x"}})),
            t("w/dangling") + " already exists (use mode overwrite or append)");
  EXPECT_FALSE(fs::exists(tmp_ / "out/created.txt"));
}

// Execute resolves the path again and compares where it leads with the `outside_workspace` flag of
// the approval. An approval given for inside does not cover a path that has come to lead outside.
TEST_F(FsWriteTest, InsideFlagIsCheckedAgainstTheApprovedOne) {
  fs::create_directory(tmp_ / "w/dir");
  const json args = {{"path", "dir/f.txt"}, {"content", "x"}};
  auto approved = write_.preflight(args, ctx_);
  ASSERT_TRUE(approved);
  ASSERT_FALSE(approved->outside_workspace);
  // Between approval and execution the folder becomes a link to somewhere outside.
  fs::remove(tmp_ / "w/dir");
  // The path text stays `w/dir/f.txt`, but it now resolves to `out/f.txt`.
  fs::create_directory_symlink(tmp_ / "out", tmp_ / "w/dir");
  const ToolResult r = write_.execute(args, ctx_, stop_, *approved);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), t("w/dir/f.txt") + " changed after it was approved (it now leads to " +
                            t("out/f.txt") + "); not written");
  EXPECT_FALSE(fs::exists(tmp_ / "out/f.txt"));
  write_file(tmp_ / "out/e.txt", "a\n");
  auto edit_approved = edit_.preflight({{"path", t("w/e.txt")}, {"old", "a"}, {"new", "b"}}, ctx_);
  EXPECT_FALSE(edit_approved);  // missing inside
  // No preflight can give this approval for the edit, so it is built by hand with the one field
  // that matters here. The edit goes through the swapped folder to a file that exists and contains
  // `a`, so neither a missing file nor a missing match explains the refusal.
  ToolPreflight inside_approval;
  inside_approval.outside_workspace = false;
  EXPECT_TRUE(edit_
                  .execute({{"path", "dir/e.txt"}, {"old", "a"}, {"new", "b"}}, ctx_, stop_,
                           inside_approval)
                  .is_error);
  EXPECT_EQ(read_file(tmp_ / "out/e.txt"), "a\n");

  // A write the user approved outside goes ahead.
  auto outside = write_.preflight({{"path", t("out/g.txt")}, {"content", "x"}}, ctx_);
  ASSERT_TRUE(outside);
  // Outside the roots, preflight sets the flag and a hard guard with its reason instead of
  // failing. Execute then finds the path outside as approved, and writes.
  EXPECT_TRUE(outside->outside_workspace);
  EXPECT_EQ(outside->hard_guard, "write outside the workspace roots: " + t("out/g.txt"));
  EXPECT_FALSE(
      write_.execute({{"path", t("out/g.txt")}, {"content", "x"}}, ctx_, stop_, *outside).is_error);
}

// Each row runs preflight and execute and expects the same verdict from both. An edit succeeds
// only when the number of matches equals `count`, which is 1 when it is absent.
TEST_F(FsWriteTest, EditTable) {
  struct Case {
    std::string name;
    std::string content;
    json args;  // besides path
    std::string result;
    std::string after;
    bool is_error;
  };
  // In the `yx` row the new text contains the old one, and three matches still give three
  // replacements. A count of 1.5 or -1 falls back to 1: the first then fails on two matches, the
  // second succeeds on one.
  const std::vector<Case> cases = {
      {"one occurrence",
       "a b c\n",
       {{"old", "b"}, {"new", "B"}},
       "edited {} (1 replacement(s))",
       "a B c\n",
       false},
      {"count must match",
       "x x x\n",
       {{"old", "x"}, {"new", "y"}, {"count", 2}},
       "expected 2 occurrence(s) of `old`, found 3",
       "x x x\n",
       true},
      {"all of count",
       "x x x\n",
       {{"old", "x"}, {"new", "yx"}, {"count", 3}},
       "edited {} (3 replacement(s))",
       "yx yx yx\n",
       false},
      {"same text is rewritten",
       "a\n",
       {{"old", "a"}, {"new", "a"}},
       "edited {} (1 replacement(s))",
       "a\n",
       false},
      {"line endings are bytes",
       "a\r\nb\n",
       {{"old", "a\nb"}, {"new", "z"}},
       "expected 1 occurrence(s) of `old`, found 0",
       "a\r\nb\n",
       true},
      {"empty old", "a\n", {{"old", ""}, {"new", "z"}}, "`old` must not be empty", "a\n", true},
      {"absent old", "a\n", {{"new", "z"}}, "`old` must not be empty", "a\n", true},
      {"fractional count is 1",
       "a a\n",
       {{"old", "a"}, {"new", "b"}, {"count", 1.5}},
       "expected 1 occurrence(s) of `old`, found 2",
       "a a\n",
       true},
      {"negative count is 1",
       "a\n",
       {{"old", "a"}, {"new", "b"}, {"count", -1}},
       "edited {} (1 replacement(s))",
       "b\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = tmp_ / "w/e.txt";
    write_file(f, c.content);
    json args = c.args;
    // The rows leave the path out, so it is added to a copy of their arguments.
    args["path"] = "e.txt";
    auto p = edit_.preflight(args, ctx_);
    if (c.is_error) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.result);
      // A refused preflight leaves no approval to pass on. This one lets execute run anyway, to
      // show that it makes the check itself with the same message and leaves the file alone.
      p = approval_for(edit_, args, ctx_);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->summary, "Edit " + f.string());
      EXPECT_FALSE(diff_of(*p).new_file);
      // Replacing a text with itself gives an empty diff, yet execute still reports one
      // replacement.
      if (c.content == c.after) {
        EXPECT_EQ(diff_of(*p).diff, "");
      }
    }
    const ToolResult r = edit_.execute(args, ctx_, stop_, *p);
    EXPECT_EQ(r.is_error, c.is_error);
    EXPECT_EQ(text_of(r), fmt::format(fmt::runtime(c.result), f.string()));
    EXPECT_EQ(read_file(f), c.after);
  }
  expect_folder_holds(tmp_ / "w", {"e.txt"});
}

// Failures that do not depend on the match count: a missing file, text that is not UTF-8, a
// folder, and bad or absent arguments.
TEST_F(FsWriteTest, EditFailures) {
  auto missing = edit_.preflight({{"path", "nope.txt"}, {"old", "a"}, {"new", "b"}}, ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), t("w/nope.txt") + ": No such file or directory (os error 2)");
  write_file(tmp_ / "w/bad.txt", "\xFF\n");
  auto bad = edit_.preflight({{"path", "bad.txt"}, {"old", "a"}, {"new", "b"}}, ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), t("w/bad.txt") + ": stream did not contain valid UTF-8");
  fs::create_directory(tmp_ / "w/dir");
  EXPECT_EQ(text_of(execute_only(edit_, {{"path", "dir"}, {"old", "a"}, {"new", "b"}})),
            "`" + t("w/dir") + "` is a folder, not a regular file");
  EXPECT_EQ(text_of(execute_only(edit_, {{"old", "a"}})), "missing `path`");
  // The length 3 is needed because building the string from the literal alone would stop at the
  // NUL and give just `a`.
  EXPECT_EQ(text_of(execute_only(write_, {{"path", std::string("a\0b", 3)}})),
            "`path` must not contain a NUL character");
  // A `path` that is a number is refused by preflight already.
  EXPECT_FALSE(write_.preflight({{"path", 3}}, ctx_));
}

// Tests the replacement function alone, without files. In `aaa` the match for `aa` is taken at
// offset 0 and the search goes on at offset 2, where one `a` is left, so the result is `ba`.
TEST(FsEditReplace, OccurrencesDoNotOverlap) {
  struct Case {
    std::string text, old_text, new_text;
    std::uint64_t count;
    std::string expected;
  };
  // The last row shows that an expected count of 0 with no match succeeds and returns the text
  // unchanged.
  const std::vector<Case> cases = {
      {"aaaa", "aa", "b", 2, "bb"},
      {"aaa", "aa", "b", 1, "ba"},
      {"abab", "ab", "abab", 2, "abababab"},  // replacement text is not searched again
      {"xyz", "q", "r", 0, "xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + "/" + c.old_text);
    auto r = fs_edit_replace(c.text, c.old_text, c.new_text, c.count);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
  // Overlapping matches would make 2 here, at offsets 0 and 1. Counting without overlap finds 1,
  // so the call is refused.
  EXPECT_EQ(fs_edit_replace("aaa", "aa", "b", 2).error(),
            "expected 2 occurrence(s) of `old`, found 1");
}

// Permission bits do not hold back a privileged user, so the checks run in a child as an
// unprivileged one. The parent skips this branch, sets up the files below it and starts the child.
TEST_F(FsWriteTest, PermissionCasesAsNobody) {
  if (testing::running_as_nobody_child()) {
    const auto [dir, ctx] = nobody_workspace();
    // An unreadable existing file is a modification, not a creation.
    auto p =
        write_.preflight({{"path", "secret.txt"}, {"content", "x"}, {"mode", "overwrite"}}, ctx);
    // An expectation followed by an `if`, not an assertion, lets the remaining cases run when this
    // one fails.
    EXPECT_TRUE(p);
    if (p) {
      EXPECT_EQ(p->summary, "Modify " + dir + "/secret.txt");
      EXPECT_FALSE(std::get<approvals::DiffDetail>(p->detail).new_file);
    }
    const ToolResult w =
        write_.execute({{"path", "new.txt"}, {"content", "x"}}, ctx, stop_,
                       approval_for(write_, {{"path", "new.txt"}, {"content", "x"}}, ctx));
    // The folder is 0755 and not owned by the child's user, so creating a name in it fails with
    // error 13, as does making `sub` further down.
    EXPECT_EQ(text_of(w), dir + "/new.txt: Permission denied (os error 13)");
    const ToolResult e = edit_.execute(
        {{"path", "secret.txt"}, {"old", "s"}, {"new", "t"}}, ctx, stop_,
        approval_for(edit_, {{"path", "secret.txt"}, {"old", "s"}, {"new", "t"}}, ctx));
    EXPECT_EQ(text_of(e), dir + "/secret.txt: Permission denied (os error 13)");
    const ToolResult m =
        write_.execute({{"path", "sub/f.txt"}, {"content", "x"}}, ctx, stop_,
                       approval_for(write_, {{"path", "sub/f.txt"}, {"content", "x"}}, ctx));
    EXPECT_EQ(text_of(m), dir + "/sub: Permission denied (os error 13)");
    // A writable file in a folder we may not create in is still written (in place).
    const json shared = {{"path", "shared.txt"}, {"content", "new"}, {"mode", "overwrite"}};
    const ToolResult o = write_.execute(shared, ctx, stop_, approval_for(write_, shared, ctx));
    // The file is 0666 but its folder takes no new names, so there is no room for a temporary file
    // and the write has to go into the existing one.
    EXPECT_FALSE(o.is_error) << text_of(o);
    return;
  }
  // The child's user must be able to pass through both folders to reach the files, or each case
  // would fail with error 13 for the wrong reason. 0755 gives that without the right to create
  // entries.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "w").c_str(), 0755), 0);
  write_file(tmp_ / "w/secret.txt", "s\n");
  ASSERT_EQ(::chmod((tmp_ / "w/secret.txt").c_str(), 0600), 0);
  write_file(tmp_ / "w/shared.txt", "old");
  // Set explicitly, because the umask of 022 would take the write bit for others away from a newly
  // made file.
  ASSERT_EQ(::chmod((tmp_ / "w/shared.txt").c_str(), 0666), 0);
  EXPECT_EQ(rerun_as_nobody("FsWriteTest.PermissionCasesAsNobody"), 0);
  // The parent reads the results itself, since `secret.txt` is 0600 and the child could not check
  // that it stayed the same.
  EXPECT_EQ(read_file(tmp_ / "w/shared.txt"), "new");
  EXPECT_EQ(read_file(tmp_ / "w/secret.txt"), "s\n");
}

// What stands at the target when it is not a regular file: made fresh for each case.
enum class Special { fifo, fifo_with_reader, socket, char_device, folder };

// Makes one object of the given kind at the path and removes it when the case ends. Making it can
// fail, as a device node needs privileges, so callers ask made() before they rely on it.
class SpecialTarget {
 public:
  SpecialTarget(const fs::path& p, Special kind) : path_(p) {
    switch (kind) {
      case Special::fifo:
      case Special::fifo_with_reader:
        made_ = ::mkfifo(p.c_str(), 0666) == 0;
        // A non-blocking open for writing fails on a FIFO that nobody reads but succeeds when
        // there is a reader. This variant therefore catches a tool that would get as far as
        // writing.
        if (made_ && kind == Special::fifo_with_reader) {
          // O_NONBLOCK lets the read end open at once; without it the open would wait for a writer
          // that never comes.
          reader_ = platform::os::Fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
          made_ = static_cast<bool>(reader_);
        }
        break;
      case Special::socket: {
        socket_ = platform::os::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds, and the zeroed struct supplies the
        // terminating NUL.
        std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
        // bind creates the name in the file system, and listen makes it a socket that could take a
        // connection. Each step runs only if the one before it worked.
        made_ = socket_ &&
                ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(socket_.get(), 1) == 0;
        break;
      }
      case Special::char_device:
        // Like /dev/null: every write into it would be taken and lost.
        made_ = ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        break;
      case Special::folder:
        made_ = ::mkdir(p.c_str(), 0755) == 0;
        break;
    }
  }
  ~SpecialTarget() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // remove_all handles a folder as well as single nodes.
    fs::remove_all(path_, ec);
  }
  bool made() const { return made_; }
  // Nothing reached the pipe's reader.
  bool reader_got_nothing() const {
    // Kinds without a reader have nothing to check and count as fine. With one, read returns 0
    // when no writer has the pipe open, or -1 when one does but sent nothing; a positive result
    // means that a byte arrived.
    if (!reader_) return true;
    char c;
    return ::read(reader_.get(), &c, 1) <= 0;
  }

 private:
  fs::path path_;
  bool made_ = false;
  // Held for the life of the object so that the pipe keeps its reader and the socket its listener
  // while the tools run.
  platform::os::Fd reader_;
  platform::os::Fd socket_;
};

// Runs each kind of target against each call, 7 less 2 kinds times 5 calls, or 25 combinations
// where all kinds can be made.
TEST_F(FsWriteTest, TargetsThatAreNotRegularFilesAreRefusedByEveryTool) {
  struct Kind {
    Special kind;
    const char* name;
    const char* what;
  };
  const Kind kinds[] = {
      {Special::fifo, "FIFO without a reader", "a FIFO"},
      {Special::fifo_with_reader, "FIFO with a reader", "a FIFO"},
      {Special::socket, "socket", "a socket"},
      {Special::char_device, "character device", "a character device"},
      {Special::folder, "folder", "a folder"},
  };
  struct Call {
    const char* name;
    // A reference to the common base lets one loop drive the write, edit and read tools. The tools
    // must outlive the table, which they do as fixture members and as the local `read`.
    const Tool& tool;
    json args;  // besides path
  };
  FsReadTool read;
  const Call calls[] = {
      {"fs_write create", write_, {{"content", "four"}}},
      {"fs_write overwrite", write_, {{"content", "four"}, {"mode", "overwrite"}}},
      {"fs_write append", write_, {{"content", "four"}, {"mode", "append"}}},
      {"fs_edit", edit_, {{"old", "a"}, {"new", "b"}}},
      {"fs_read", read, json::object()},
  };
  const fs::path p = tmp_ / "w/p";
  for (const Kind& k : kinds) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      // Made anew for each call, so nothing one tool did to the object can affect the next.
      SpecialTarget target(p, k.kind);
      if (!target.made()) {
        std::printf("cannot make a %s here; its cases are left out\n", k.name);
        // The destructor still runs on this path and clears the name for the next combination.
        continue;
      }
      json args = c.args;
      args["path"] = "p";
      const std::string refusal = fmt::format("`{}` is {}, not a regular file", p.string(), k.what);
      auto pre = c.tool.preflight(args, ctx_);
      // The tool is recognised by its address, as the read tool alone follows another rule: its
      // preflight passes and its message differs.
      if (&c.tool == &read) {
        // A read asks nothing of a kind it never opens: it refuses when it runs.
        ASSERT_TRUE(pre);
        EXPECT_EQ(text_of(c.tool.execute(args, ctx_, stop_, *pre)), p.string() + " is not a file");
        continue;
      }
      // Never shown as a new file: the preflight itself refuses.
      ASSERT_FALSE(pre);
      EXPECT_EQ(pre.error(), refusal);
      // An approval made before the target changed kind: the execute refuses too.
      const ToolResult r = c.tool.execute(args, ctx_, stop_, approval_for(c.tool, args, ctx_));
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(text_of(r), refusal);
      EXPECT_TRUE(target.reader_got_nothing());
    }
  }
}

// Files larger than the current-text bound: the preflights read none of them and show a summary,
// an append streams, an edit is refused. The peak memory is measured in a fresh child process
// (whose baseline is small and known) over the whole sequence.
TEST_F(FsWriteTest, FilesAboveTheSizeBoundAreSummarizedAndBoundedInMemory) {
  constexpr const char* kChildEnv = "ZZ_FS_WRITE_MEMORY_CHILD";
  constexpr std::size_t kLargeBytes = 6 * kMaxCurrentTextBytes;  // 24 MiB of text lines
  // What the whole sequence may add to the peak: a few buffers, far below one read of the file.
  constexpr std::size_t kPeakGrowthBound = 16 * 1024 * 1024;
  // The variable marks the child that is to be measured. The part after this block runs in the
  // parent, which builds the file and then starts the child.
  if (std::getenv(kChildEnv) != nullptr) {
    const std::string dir = std::getenv("ZZ_TOOLS_DIR");
    const ToolContext ctx = ToolContext::create({dir}, {});
    const std::string big = dir + "/big.log";
    // Taken before the first tool call. A peak never falls, so the later difference covers the
    // whole sequence, including memory freed in between.
    const std::size_t before = testing::peak_memory_bytes();
    ASSERT_GT(before, 0u);

    const json append = {{"path", "big.log"}, {"content", "tail line\n"}, {"mode", "append"}};
    auto p = write_.preflight(append, ctx);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->summary, "Modify " + big);
    // `tail line` and its newline make the 10 bytes named here. The size shown is the one before
    // the append, as nothing is written yet.
    EXPECT_EQ(diff_of(*p).diff, fmt::format("--- {0}\n+++ {0}\n\\ {0} is {1} bytes, too large to "
                                            "show as a diff\n\\ the call adds 10 bytes at its "
                                            "end:\n+tail line\n",
                                            big, kLargeBytes));
    EXPECT_FALSE(diff_of(*p).new_file);
    const ToolResult w = write_.execute(append, ctx, stop_, *p);
    EXPECT_EQ(text_of(w), "wrote 10 bytes to " + big + " (append)");

    const json overwrite = {{"path", "big.log"}, {"content", "x\n"}, {"mode", "overwrite"}};
    // The overwrite is previewed but never executed; the edit below needs the file as the append
    // left it.
    auto o = write_.preflight(overwrite, ctx);
    ASSERT_TRUE(o);
    EXPECT_NE(diff_of(*o).diff.find("the call replaces all of its text with 2 bytes:\n+x\n"),
              std::string::npos);

    // The append has run by now, so the size in the message is 10 bytes larger than in the first
    // preview.
    const std::string too_large = fmt::format(
        "{} is {} bytes; fs_edit changes files of at most 4 MiB", big, kLargeBytes + 10);
    const json edit = {{"path", "big.log"}, {"old", "tail line"}, {"new", "last line"}};
    auto e = edit_.preflight(edit, ctx);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), too_large);
    EXPECT_EQ(text_of(edit_.execute(edit, ctx, stop_, approval_for(edit_, edit, ctx))), too_large);

    const std::size_t growth = testing::peak_memory_bytes() - before;
    std::printf("peak memory growth over a %zu-byte file: %zu bytes (bound %zu)\n", kLargeBytes,
                growth, kPeakGrowthBound);
    EXPECT_LT(growth, kPeakGrowthBound);
    return;
  }
  std::string content;
  content.reserve(kLargeBytes);
  // Each line is 63 bytes, because the request number is padded to 7 digits and the time to 2.
  // Stopping when fewer than 64 bytes are left means the file never passes its size, and the
  // subtraction after the loop cannot wrap.
  for (std::size_t i = 0; content.size() + 64 <= kLargeBytes; ++i) {
    content += fmt::format("2026-12-15T21:00:00Z worker-{} handled request {:07} in {:2} ms\n",
                           i % 8, i, i % 97);
  }
  // Fills the rest, less than 64 bytes, so the size is exact; the messages in the child name it to
  // the byte.
  content.append(kLargeBytes - content.size(), '.');
  write_file(tmp_ / "w/big.log", content);
  content.clear();
  // clear alone keeps the buffer, so this asks for the 24 MiB to be given back before the child
  // starts.
  content.shrink_to_fit();
  EXPECT_EQ(testing::rerun_current_test_in_child(
                "FsWriteTest.FilesAboveTheSizeBoundAreSummarizedAndBoundedInMemory", kChildEnv,
                {"ZZ_TOOLS_DIR=" + t("w")}),
            0);
  // Growth by exactly 10 bytes shows that the append ran once and that neither the previewed
  // overwrite nor the refused edit changed the size.
  EXPECT_EQ(fs::file_size(tmp_ / "w/big.log"), kLargeBytes + 10);
}

// The bound includes its own value: a file of exactly kMaxCurrentTextBytes still gets a full diff.
TEST_F(FsWriteTest, AFileAtTheSizeBoundIsStillDiffed) {
  std::string content;
  while (content.size() + 64 <= kMaxCurrentTextBytes - 5) content += std::string(63, 'a') + "\n";
  // The loop stops 64 bytes short of the bound, so this adds 58 bytes. The 6 bytes of the closing
  // `last` line then bring the size to the bound exactly.
  content.append(kMaxCurrentTextBytes - 6 - content.size(), 'b');
  content += "\nlast\n";
  ASSERT_EQ(content.size(), kMaxCurrentTextBytes);
  write_file(tmp_ / "w/f.txt", content);
  auto p = edit_.preflight({{"path", "f.txt"}, {"old", "last"}, {"new", "LAST"}}, ctx_);
  ASSERT_TRUE(p) << p.error();
  EXPECT_NE(diff_of(*p).diff.find("-last\n+LAST\n"), std::string::npos);
  // The appended text would take the file one byte past the bound, yet it is still diffed, since
  // it is the existing text that is measured. `last` ends in a newline here, so it stays a context
  // line.
  auto a = write_.preflight({{"path", "f.txt"}, {"content", "x"}, {"mode", "append"}}, ctx_);
  ASSERT_TRUE(a);
  EXPECT_NE(diff_of(*a).diff.find(" last\n+x\n\\ No newline at end of file\n"), std::string::npos);
}

// Write permission on the file decides, even where its folder would allow a replacement. The
// parent builds that setting and the child tries the three calls as the file's owner.
TEST_F(FsWriteTest, AFileTheUserCannotWriteIsRefusedByEveryWritingTool) {
  const std::vector<std::pair<const char*, json>> calls = {
      {"overwrite", {{"content", "new\n"}, {"mode", "overwrite"}}},
      {"append", {{"content", "new\n"}, {"mode", "append"}}},
      {"fs_edit", {{"old", "old"}, {"new", "new"}}},
  };
  if (testing::running_as_nobody_child()) {
    const auto [dir, ctx] = nobody_workspace();
    for (const auto& [name, extra] : calls) {
      SCOPED_TRACE(name);
      json args = extra;
      args["path"] = "ro/f.txt";
      // The two tools have different types, so one side is cast to the base for the conditional to
      // have a common type. The key `old` appears only in the edit's arguments.
      const Tool& tool = args.contains("old") ? static_cast<const Tool&>(edit_) : write_;
      auto p = tool.preflight(args, ctx);
      // Mode 0400 lets the owner read, so the preview works, and the refusal has to come from
      // execute.
      ASSERT_TRUE(p) << p.error();
      const ToolResult r = tool.execute(args, ctx, stop_, *p);
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(text_of(r), dir + "/ro/f.txt: Permission denied (os error 13)");
    }
    return;
  }
  // The folder is nobody's, so a temporary file renamed over the file would be allowed.
  fs::create_directory(tmp_ / "w/ro");
  write_file(tmp_ / "w/ro/f.txt", "old\n");
  for (const char* p : {"w/ro", "w/ro/f.txt"})
    ASSERT_EQ(::chown((tmp_ / p).c_str(), 65534, 65534), 0);
  // Set after the content is written. The owner keeps read access and loses write access, which is
  // the one right this case is about.
  ASSERT_EQ(::chmod((tmp_ / "w/ro/f.txt").c_str(), 0400), 0);
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "w").c_str(), 0755), 0);
  EXPECT_EQ(rerun_as_nobody("FsWriteTest.AFileTheUserCannotWriteIsRefusedByEveryWritingTool"), 0);
  EXPECT_EQ(read_file(tmp_ / "w/ro/f.txt"), "old\n");
  // A replacement would show here as a changed mode or above as changed text, and the check below
  // finds a temporary file left by a refused call.
  EXPECT_EQ(mode_of(tmp_ / "w/ro/f.txt"), 0400u);
  expect_folder_holds(tmp_ / "w/ro", {"f.txt"});
}

}  // namespace
}  // namespace zz::tools
