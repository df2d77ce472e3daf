// The file tools while the files change underneath them: a target or a folder on its way
// swapped for a link to outside between the approval and the execution, a folder flipping
// between a real one and a link while writes run, files with several hard links, and the
// attributes an overwrite must keep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/os/fd.hpp"
#include "platform/os/files.hpp"
#include "tools/fs_list.hpp"
#include "tools/fs_read.hpp"
#include "tools/fs_search.hpp"
#include "tools/fs_write.hpp"
#include "tools/search_confinement.hpp"
#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::text_of;
using testing::write_file;
namespace fs = std::filesystem;

// Each test takes an approval from preflight, changes the tree under `w`, and then hands that same
// approval to execute. Relative tool paths resolve inside `w`, the workspace; `out` is its sibling
// and stands for everything outside. googletest builds a new fixture for each test, so the tools
// and both trees start afresh every time, while cases within one test share them.
class FsConfinementTest : public testing::FsToolTest {
 protected:
  // The layout is the same on both sides, so `sub/file.txt` still names an existing file once
  // `w/sub` is a link to `out`. Both texts contain "SIDE", so a search or edit that slipped
  // through would find its match there and show up, instead of failing for lack of one.
  FsConfinementTest() {
    write_file(tmp_ / "w/sub/file.txt", "INSIDE\n");
    write_file(tmp_ / "out/file.txt", "OUTSIDE\n");
  }

  // Every file under out/ with its content, to see that nothing there was read or changed.
  std::map<std::string, std::string> outside_tree() const {
    // The map is keyed by full path, so comparing two snapshots shows added, removed and changed
    // entries alike.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(tmp_ / "out")) {
      // Folders are entered with an empty text, so a folder newly made under `out` changes the map
      // too.
      files[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "";
    }
    return files;
  }

  FsReadTool read_;
  FsListTool list_;
  FsSearchTool search_;
  FsWriteTool write_;
  FsEditTool edit_;
};

// Every case runs the same sequence: rebuild `w/sub`, get the approval, swap, execute with the
// approval that is now stale. The refusal must name where the path leads now, must not quote the
// outside text, and must leave `out` as it was.
TEST_F(FsConfinementTest, SwapAfterApprovalIsRefusedAndTouchesNothingOutside) {
  // With `target` the last path component becomes a link. With `parent` the folder above it does,
  // and the last component is then an ordinary file, so looking only at the final name for a link
  // would not notice.
  enum class Swap { target, parent };
  struct Case {
    const char* name;
    // A reference to a tool held by the fixture, which outlives the table.
    const Tool& tool;
    json args;
    Swap swap;
    // The word that ends the refusal, which differs by tool: "not read", "not listed", "not
    // written" and so on.
    const char* verb;
  };
  // The tools that work on a file appear with both kinds of swap; fs_list has only the folder one.
  // The new file case matters separately: `out/new.txt` does not exist, so a write that escaped
  // would create an entry there, which the snapshot comparison catches.
  const Case cases[] = {
      {"fs_read, file", read_, {{"path", "sub/file.txt"}}, Swap::target, "read"},
      {"fs_read, folder", read_, {{"path", "sub/file.txt"}}, Swap::parent, "read"},
      {"fs_list", list_, {{"path", "sub"}}, Swap::parent, "listed"},
      {"fs_search, folder",
       search_,
       {{"path", "sub"}, {"regex", "SIDE"}},
       Swap::parent,
       "searched"},
      {"fs_search, file",
       search_,
       {{"path", "sub/file.txt"}, {"regex", "SIDE"}},
       Swap::target,
       "searched"},
      {"fs_write, file",
       write_,
       {{"path", "sub/file.txt"}, {"content", "NEW\n"}, {"mode", "overwrite"}},
       Swap::target,
       "written"},
      {"fs_write, folder",
       write_,
       {{"path", "sub/file.txt"}, {"content", "NEW\n"}, {"mode", "append"}},
       Swap::parent,
       "written"},
      {"fs_write, new file in folder",
       write_,
       {{"path", "sub/new.txt"}, {"content", "NEW\n"}},
       Swap::parent,
       "written"},
      {"fs_edit, file",
       edit_,
       {{"path", "sub/file.txt"}, {"old", "SIDE"}, {"new", "EDIT"}},
       Swap::target,
       "edited"},
      {"fs_edit, folder",
       edit_,
       {{"path", "sub/file.txt"}, {"old", "SIDE"}, {"new", "EDIT"}},
       Swap::parent,
       "edited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and does not follow it, so clearing `w/sub` cannot
    // empty `out`, even when the previous case left a link there.
    fs::remove_all(tmp_ / "w/sub");
    write_file(tmp_ / "w/sub/file.txt", "INSIDE\n");
    auto approved = c.tool.preflight(c.args, ctx_);
    ASSERT_TRUE(approved) << approved.error();
    // The approval has to be for an inside path; otherwise the refusal below could come from
    // something other than the swap.
    ASSERT_FALSE(approved->outside_workspace);
    // Taken before the swap, so it holds the state that execute must preserve.
    const auto before = outside_tree();
    if (c.swap == Swap::target) {
      fs::remove(tmp_ / "w/sub/file.txt");
      fs::create_symlink(tmp_ / "out/file.txt", tmp_ / "w/sub/file.txt");
    } else {
      fs::remove_all(tmp_ / "w/sub");
      fs::create_directory_symlink(tmp_ / "out", tmp_ / "w/sub");
    }
    const ToolResult r = c.tool.execute(c.args, ctx_, stop_, *approved);
    EXPECT_TRUE(r.is_error) << text_of(r);
    const std::string text = text_of(r);
    // The approved path stands before this fragment and is not compared. The fragment ends at
    // `out` with no closing bracket because the new destination varies: `out` itself for fs_list,
    // `out/file.txt` or `out/new.txt` for others.
    EXPECT_NE(text.find(" changed after it was approved (it now leads to " + t("out")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("); not ") + c.verb), std::string::npos) << text;
    // The outside file's text is upper case and the folder name `out` lower case, so naming the
    // folder in the message does not trip this check.
    EXPECT_EQ(text.find("OUTSIDE"), std::string::npos) << text;
    EXPECT_EQ(outside_tree(), before);
    fs::remove_all(tmp_ / "w/sub");
  }
}

// Only the flag differs here: the path, the file and the tree stay the same between preflight and
// execute. It shows that execute compares the inside or outside verdict as well as the
// destination.
TEST_F(FsConfinementTest, RefusesWhenTheInsideFlagChanged) {
  // Approved as outside, and the same path now counts as inside: not the approved target.
  const json args = {{"path", t("w/sub/file.txt")}};
  auto approved = read_.preflight(args, ctx_);
  ASSERT_TRUE(approved);
  // Set by hand, which gives the mismatch without moving any file.
  approved->outside_workspace = true;
  const ToolResult r = read_.execute(args, ctx_, stop_, *approved);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), t("w/sub/file.txt") +
                            " now lies inside the workspace roots, but was approved as outside "
                            "them; not read");
}

// A folder on the way flips between a real folder and a link to outside while writes run: the
// check and the open can never be split, so nothing ever lands outside.
TEST_F(FsConfinementTest, FlippingFolderNeverLetsAWriteOut) {
  // The two names to be exchanged: `flip` starts as the real folder and `flip_other` as the link
  // to `out`.
  fs::create_directory(tmp_ / "w/flip");
  fs::create_directory_symlink(tmp_ / "out", tmp_ / "w/flip_other");
  // Append mode with a single byte makes the file its own counter: each successful write adds
  // exactly one byte, so 37 successes must leave 37 bytes.
  const json args = {{"path", "flip/x.txt"}, {"content", "x"}, {"mode", "append"}};
  // Approved before the flipping thread starts, while `flip` is surely the real folder. All the
  // writes reuse this one approval.
  auto approved = write_.preflight(args, ctx_);
  ASSERT_TRUE(approved);
  ASSERT_FALSE(approved->outside_workspace);

  std::atomic<bool> done{false};
  std::thread flipper([&] {
    const std::string a = t("w/flip");
    const std::string b = t("w/flip_other");
    // RENAME_EXCHANGE swaps the two names in one atomic step, so neither name is ever missing. At
    // any instant `flip` is either the real folder or the link.
    while (!done.load()) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  });
  int written = 0;
  for (int i = 0; i < 10000; ++i) {
    // A refusal is a normal result here, since the call may meet the link. Only successes are
    // counted, for the size check at the end.
    if (!write_.execute(args, ctx_, stop_, *approved).is_error) ++written;
    // One escaped write settles the test. It leaves the loop by break, not by a fatal assertion,
    // because the thread must still be joined: destroying a joinable std::thread ends the process.
    if (fs::exists(tmp_ / "out/x.txt")) break;
  }
  // The flag has to be set before the join, or the join would never return. After the join the
  // names stand still, so the checks below see a settled tree.
  done = true;
  flipper.join();
  EXPECT_FALSE(fs::exists(tmp_ / "out/x.txt"));
  // Whatever was written went into the real folder, wherever its name stands now.
  const fs::path real = fs::is_symlink(tmp_ / "w/flip") ? tmp_ / "w/flip_other" : tmp_ / "w/flip";
  // With no success x.txt may not exist, and file_size throws for a missing file, hence the
  // separate zero. Equality also catches a write reported as an error that still added its byte,
  // and a success that added none.
  EXPECT_EQ(written == 0 ? 0u : fs::file_size(real / "x.txt"),
            static_cast<std::uintmax_t>(written));
}

// The path lies under `w` and is no symbolic link, yet its inode is also `out/file.txt`. Preflight
// must therefore flag it as outside and set the guard text, and an approved write must reach the
// shared inode.
TEST_F(FsConfinementTest, FileWithSeveralHardLinksCountsAsOutside) {
  ASSERT_EQ(::link((tmp_ / "out/file.txt").c_str(), (tmp_ / "w/linked.txt").c_str()), 0);
  struct Case {
    const char* name;
    const Tool& tool;
    json args;
    // The cases build on one another, so their order matters: the overwrite leaves "A", the append
    // makes it "A" and "B", and the edit turns that "B" into "C".
    std::string after;
  };
  const Case cases[] = {
      {"overwrite",
       write_,
       {{"path", "linked.txt"}, {"content", "A\n"}, {"mode", "overwrite"}},
       "A\n"},
      {"append",
       write_,
       {{"path", "linked.txt"}, {"content", "B\n"}, {"mode", "append"}},
       "A\nB\n"},
      {"edit", edit_, {{"path", "linked.txt"}, {"old", "B"}, {"new", "C"}}, "A\nC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.tool.preflight(c.args, ctx_);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->outside_workspace);
    EXPECT_EQ(p->hard_guard, "write outside the workspace roots: " + t("w/linked.txt"));
    // Once the user approved it, the shared file itself is written: both names see it.
    const ToolResult r = c.tool.execute(c.args, ctx_, stop_, *p);
    EXPECT_FALSE(r.is_error) << text_of(r);
    EXPECT_EQ(read_file(tmp_ / "out/file.txt"), c.after);
    // A count still at 2 means the file was written in place. Writing a new file and renaming it
    // over the name would drop the count to 1 and leave `out/file.txt` with its old text.
    EXPECT_EQ(fs::hard_link_count(tmp_ / "w/linked.txt"), 2u);
  }
}

// The counterpart of the case above: the approval is given while the file has a single name, and
// the second name appears only afterwards. The path resolves to the same place as before, so
// comparing paths alone would find no change.
TEST_F(FsConfinementTest, HardLinkMadeAfterApprovalIsRefused) {
  struct Case {
    const char* name;
    const Tool& tool;
    json args;
    const char* verb;
  };
  const Case cases[] = {
      {"overwrite",
       write_,
       {{"path", "plain.txt"}, {"content", "A\n"}, {"mode", "overwrite"}},
       "written"},
      {"append",
       write_,
       {{"path", "plain.txt"}, {"content", "B\n"}, {"mode", "append"}},
       "written"},
      {"edit", edit_, {{"path", "plain.txt"}, {"old", "OUT"}, {"new", "IN"}}, "edited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the name first matters: from the second case on it is a hard link to
    // `out/file.txt`, and writing through it would change the outside file. On the first pass
    // there is nothing to remove, which fs::remove reports as false without an error.
    fs::remove(tmp_ / "w/plain.txt");
    // The same text as the outside file, so the content gives no hint of the exchange, and the
    // edit's "OUT" would be found in either.
    write_file(tmp_ / "w/plain.txt", "OUTSIDE\n");
    auto p = c.tool.preflight(c.args, ctx_);
    ASSERT_TRUE(p) << p.error();
    ASSERT_FALSE(p->outside_workspace);
    fs::remove(tmp_ / "w/plain.txt");
    ASSERT_EQ(::link((tmp_ / "out/file.txt").c_str(), (tmp_ / "w/plain.txt").c_str()), 0);
    const ToolResult r = c.tool.execute(c.args, ctx_, stop_, *p);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), t("w/plain.txt") +
                              " now lies outside the workspace roots, but was approved as "
                              "inside them; not " +
                              c.verb);
    EXPECT_EQ(read_file(tmp_ / "out/file.txt"), "OUTSIDE\n");
  }
}

TEST_F(FsConfinementTest, AReadOfAFileWithOtherHardLinksIsAsked) {
  // Another name of an outside file, inside the root: reading it reads the outside file.
  ASSERT_EQ(::link((tmp_ / "out/file.txt").c_str(), (tmp_ / "w/linked.txt").c_str()), 0);
  const json args = {{"path", "linked.txt"}};
  // The answer is flagged as outside although the key still shows the name inside the workspace,
  // which is the name that was asked for.
  auto p = read_.preflight(args, ctx_);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->outside_workspace);
  EXPECT_EQ(p->key, t("w/linked.txt"));
  // Once the user approved it, it is read.
  EXPECT_EQ(text_of(read_.execute(args, ctx_, stop_, *p)), "OUTSIDE\n");

  // Approved while it had one name, linked to the outside file afterwards: refused.
  write_file(tmp_ / "w/plain.txt", "INSIDE\n");
  auto inside = read_.preflight({{"path", "plain.txt"}}, ctx_);
  ASSERT_TRUE(inside);
  ASSERT_FALSE(inside->outside_workspace);
  fs::remove(tmp_ / "w/plain.txt");
  ASSERT_EQ(::link((tmp_ / "out/file.txt").c_str(), (tmp_ / "w/plain.txt").c_str()), 0);
  // The approval in `inside` dates from the file with one name; the name now belongs to the
  // outside inode.
  const ToolResult r = read_.execute({{"path", "plain.txt"}}, ctx_, stop_, *inside);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), t("w/plain.txt") +
                            " now lies outside the workspace roots, but was approved as inside "
                            "them; not read");
}

// Here both destinations lie inside the workspace, so the inside flag is the same before and
// after. Only the comparison of the resolved path can tell that `link` was turned to another
// folder.
TEST_F(FsConfinementTest, ARetargetToANameThatShowsAlikeIsRefused) {
  // Both folder names are invalid UTF-8 and differ only in those bytes: a lossy display would
  // show them alike, so the approval must be checked against what they really are.
  const std::string approved_dir = "dir\xff";
  const std::string other_dir = "dir\xfe";
  // A precondition of the test: the refusal shows both paths, and its expected text proves nothing
  // unless the two names are displayed differently.
  ASSERT_NE(display_path(approved_dir), display_path(other_dir));
  struct Case {
    const char* name;
    const Tool& tool;
    json args;
    const char* verb;
  };
  const Case cases[] = {
      {"fs_read", read_, {{"path", "link/f.txt"}}, "read"},
      {"fs_write overwrite",
       write_,
       {{"path", "link/f.txt"}, {"content", "NEW\n"}, {"mode", "overwrite"}},
       "written"},
      {"fs_write append",
       write_,
       {{"path", "link/f.txt"}, {"content", "NEW\n"}, {"mode", "append"}},
       "written"},
      {"fs_edit", edit_, {{"path", "link/f.txt"}, {"old", "ONE"}, {"new", "NEW"}}, "edited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp_ / "w" / approved_dir / "f.txt", "ONE\n");
    write_file(tmp_ / "w" / other_dir / "f.txt", "ONE, the other\n");
    // Removes the link and not the folder it points to. The first pass finds none, which is no
    // error.
    fs::remove(tmp_ / "w/link");
    // The target is relative, so it is resolved from the folder holding the link: `w/link` leads
    // to `w/dir\xff`.
    fs::create_directory_symlink(approved_dir, tmp_ / "w/link");
    auto approved = c.tool.preflight(c.args, ctx_);
    ASSERT_TRUE(approved) << approved.error();
    ASSERT_FALSE(approved->outside_workspace);
    fs::remove(tmp_ / "w/link");
    fs::create_directory_symlink(other_dir, tmp_ / "w/link");
    const ToolResult r = c.tool.execute(c.args, ctx_, stop_, *approved);
    EXPECT_TRUE(r.is_error);
    // The whole message is compared, with the approved path first and the present one in the
    // brackets, so mixing up the two would fail.
    EXPECT_EQ(text_of(r), display_path(tmp_ / "w" / approved_dir / "f.txt") +
                              " changed after it was approved (it now leads to " +
                              display_path(tmp_ / "w" / other_dir / "f.txt") + "); not " + c.verb);
    EXPECT_EQ(read_file(tmp_ / "w" / approved_dir / "f.txt"), "ONE\n");
    // Neither file may change: not the approved one, and not the one the link leads to now.
    EXPECT_EQ(read_file(tmp_ / "w" / other_dir / "f.txt"), "ONE, the other\n");
  }
  // Left where the approval saw it, the same call goes ahead.
  fs::remove(tmp_ / "w/link");
  fs::create_directory_symlink(approved_dir, tmp_ / "w/link");
  const json edit = {{"path", "link/f.txt"}, {"old", "ONE"}, {"new", "NEW"}};
  auto approved = edit_.preflight(edit, ctx_);
  ASSERT_TRUE(approved);
  EXPECT_FALSE(edit_.execute(edit, ctx_, stop_, *approved).is_error);
  EXPECT_EQ(read_file(tmp_ / "w" / approved_dir / "f.txt"), "NEW\n");
}

// The binary form of a POSIX access ACL: the owner, one named user, the group, the mask and
// others.
std::string access_acl(uid_t named_user) {
  // One entry takes 8 bytes: a 2-byte tag, 2 bytes of permission bits and a 4-byte id. memcpy puts
  // the fields at offsets 0, 2 and 4 without relying on a struct's padding.
  auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    std::memcpy(e.data(), &tag, 2);
    std::memcpy(e.data() + 2, &perm, 2);
    std::memcpy(e.data() + 4, &id, 4);
    return e;
  };
  // The value opens with a 4-byte version, and the five entries follow, 4 + 5 * 8 = 44 bytes in
  // all.
  const std::uint32_t version = 2;
  std::string acl(4, '\0');
  std::memcpy(acl.data(), &version, 4);
  // Linux wants the entries in this order of tags and refuses the value otherwise. The id has a
  // meaning only for the named user; the others carry all ones.
  acl += entry(0x01, 6, 0xFFFFFFFF);  // owner rw
  acl += entry(0x02, 4, named_user);  // a named user r
  acl += entry(0x04, 4, 0xFFFFFFFF);  // group r
  // An ACL with a named user must have a mask. It caps what the named user and the group get, and
  // it is what the group bits of the file mode show.
  acl += entry(0x10, 4, 0xFFFFFFFF);  // mask r
  acl += entry(0x20, 0, 0xFFFFFFFF);  // others nothing
  return acl;
}

std::optional<std::string> xattr_of(const fs::path& p, const char* name) {
  // A call with size 0 returns only the length of the value. A negative result, such as for an
  // absent attribute, becomes nullopt, which differs from an attribute that is present but empty.
  const ssize_t n = ::getxattr(p.c_str(), name, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<std::size_t>(n), '\0');
  // The second call must return the same length, so a value that changed size in between is not
  // passed on.
  if (::getxattr(p.c_str(), name, v.data(), v.size()) != n) return std::nullopt;
  return v;
}

// An overwrite and an edit run on a file with a user attribute and an ACL, and both must still be
// there afterwards along with the mode. A file system that supports neither leads to a skip, not a
// failure.
TEST_F(FsConfinementTest, OverwriteAndEditKeepExtendedAttributesAndAcls) {
  const fs::path f = tmp_ / "w/attrs.txt";
  write_file(f, "one\n");
  if (::setxattr(f.c_str(), "user.zz.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "the file system of " << tmp_.path()
                 << " takes no user extended attributes: " << std::strerror(errno);
  }
  const std::string acl = access_acl(65534);
  if (::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the file system of " << tmp_.path()
                 << " takes no POSIX ACLs: " << std::strerror(errno);
  }
  struct stat before {};
  // Read after the ACL is set, because setting an access ACL also rewrites the permission bits of
  // the mode.
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  // Read back instead of reusing `acl`, so the later comparison is between two values the kernel
  // returned.
  const auto acl_before = xattr_of(f, "system.posix_acl_access");
  ASSERT_TRUE(acl_before);

  struct Case {
    const char* name;
    const Tool& tool;
    json args;
    std::string after;
  };
  // The edit looks for the "two" that the overwrite left, so the cases must stay in this order.
  const Case cases[] = {
      {"overwrite",
       write_,
       {{"path", "attrs.txt"}, {"content", "two\n"}, {"mode", "overwrite"}},
       "two\n"},
      {"edit", edit_, {{"path", "attrs.txt"}, {"old", "two"}, {"new", "three"}}, "three\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = call(c.tool, c.args);
    ASSERT_FALSE(r.is_error) << text_of(r);
    EXPECT_EQ(read_file(f), c.after);
    EXPECT_EQ(xattr_of(f, "user.zz.note"), "kept");
    EXPECT_EQ(xattr_of(f, "system.posix_acl_access"), acl_before);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, before.st_mode);
  }
}

// A loop of symbolic links (a -> b -> a) is said to be one, in the same words by every tool,
// whether the path ends at the loop or goes on through it.
TEST_F(FsConfinementTest, ALinkLoopGetsOneTextFromEveryTool) {
  // A symbolic link may point to a name that does not exist yet, so `a` can be made before `b`.
  fs::create_symlink(tmp_ / "w/b", tmp_ / "w/a");
  fs::create_symlink(tmp_ / "w/a", tmp_ / "w/b");
  // The shortest loop: the relative target "self" resolves to the link itself.
  fs::create_symlink("self", tmp_ / "w/self");
  struct Call {
    const char* name;
    const Tool& tool;
    json args;  // besides path
  };
  const Call calls[] = {
      {"fs_read", read_, json::object()},
      {"fs_list", list_, json::object()},
      {"fs_search", search_, {{"regex", "x"}}},
      {"fs_write create", write_, {{"content", "x"}}},
      {"fs_write overwrite", write_, {{"content", "x"}, {"mode", "overwrite"}}},
      {"fs_write append", write_, {{"content", "x"}, {"mode", "append"}}},
      {"fs_edit", edit_, {{"old", "a"}, {"new", "b"}}},
  };
  struct Path {
    const char* text;
    const char* link;  // the link named in the text
  };
  // For `a/inner.txt` the text must name `w/a`, the link where the loop is met, and not the longer
  // path that was asked for.
  const Path paths[] = {{"a", "w/a"}, {"a/inner.txt", "w/a"}, {"self", "w/self"}};
  for (const Path& p : paths) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.name) + " " + p.text);
      // A copy, because each table entry is used again with the next path.
      json args = c.args;
      args["path"] = p.text;
      const ToolResult r = call(c.tool, args);
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(text_of(r), t(p.link) +
                                " is a symbolic link in a loop: following it leads round without "
                                "reaching a file or folder");
    }
  }
  // `out` holds just file.txt, so one entry means that none of the calls made anything there.
  EXPECT_EQ(outside_tree().size(), 1u);
}

// The first half checks the path rule alone, on paths that need not exist; the second checks that
// an open descriptor yields the path of the real file.
TEST(SearchConfinement, AllowsOnlyWhatLiesUnderAnAllowedFolder) {
  const SearchConfinement c({"/w", "/data/out/dir"});
  struct Case {
    const char* path;
    bool allowed;
  };
  // An allowed folder matches itself and what lies below it, by whole components: `/w2/a` and
  // `/data/out/dirx` merely begin with the same letters. A parent of an allowed folder, such as
  // `/data/out`, is not allowed.
  const Case cases[] = {
      {"/w", true},         {"/w/a/b.txt", true},      {"/w2/a", false},          {"/", false},
      {"/data/out", false}, {"/data/out/dir/x", true}, {"/data/out/dirx", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(c.allows(k.path), k.allowed);
  }
  testing::TempDir tmp;
  write_file(tmp / "f.txt", "x");
  fs::create_symlink(tmp / "f.txt", tmp / "link");
  // open follows the link, so the descriptor belongs to f.txt and the path obtained from it must
  // be that of f.txt, not the name used to open it.
  const platform::os::Fd fd(::open((tmp / "link").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(platform::os::real_path_of(fd.get()), (tmp / "f.txt").string());
}

}  // namespace
}  // namespace zz::tools
