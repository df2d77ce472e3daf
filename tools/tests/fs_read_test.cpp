/*
 * Checks what the file reading tool returns for whole files and for windows chosen with offset and
 * limit, and when it refuses: too large, binary, not a regular file, not permitted, or cancelled.
 * Most tests write a file under `w`, call the tool through the fixture's `read` helper and compare
 * the exact text. Others look at the cost and timing of a read: how many bytes it takes from a
 * huge sparse file, and whether a blocked read ends at a stop. That last test also covers the
 * preflights of the writing tools, since they read the current text.
 */
#include "tools/fs_read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/os/fd.hpp"
#include "tools/fs_write.hpp"
#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::approval_for;
using testing::text_of;
using testing::write_file;

class FsReadTest : public testing::FsToolTest {
 protected:
  ToolResult read(const json& args) const { return call(tool_, args); }
  FsReadTool tool_;
};

TEST_F(FsReadTest, DefinitionMatchesWhatTheModelIsTold) {
  const ToolDefinition d = tool_.definition();
  EXPECT_EQ(d.name, "fs_read");
  // Compared as a serialized string. nlohmann::json keeps object keys sorted, so the text does not
  // depend on the order in which the definition adds them.
  EXPECT_EQ(
      d.parameters.dump(),
      R"({"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},)"
      R"("offset":{"minimum":1,"type":"integer"},"path":{"description":"File path, relative )"
      R"(to the workspace or absolute","type":"string"}},"required":["path"],"type":"object"})");
}

TEST_F(FsReadTest, PreflightDescribesAReadAndFollowsLinks) {
  write_file(tmp_ / "w/real.txt", "hello\n");
  fs::create_symlink(tmp_ / "w/real.txt", tmp_ / "w/link.txt");
  const json args = {{"path", "link.txt"}};
  auto p = tool_.preflight(args, ctx_);
  ASSERT_TRUE(p);
  // Summary and key both name the file behind the link, so the approval is for what will really be
  // read.
  EXPECT_EQ(p->summary, "Read " + t("w/real.txt"));
  EXPECT_EQ(p->key, t("w/real.txt"));
  EXPECT_FALSE(p->outside_workspace);
  EXPECT_EQ(p->risk, approvals::ActionClass::read_only);
  ASSERT_TRUE(std::holds_alternative<approvals::GenericDetail>(p->detail));
  EXPECT_EQ(std::get<approvals::GenericDetail>(p->detail).args, args);
  EXPECT_EQ(text_of(read(args)), "hello\n");

  // `out/x` does not exist. Preflight still succeeds and flags it as outside; a missing file is
  // reported only by the read.
  auto outside = tool_.preflight(json{{"path", t("out/x")}}, ctx_);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->outside_workspace);
}

TEST_F(FsReadTest, ContentTable) {
  struct Case {
    std::string name;
    std::string content;
    json window;  // extra members
    std::string expected;
  };
  const std::string five = "l1\nl2\nl3\nl4\nl5\n";
  // Offsets count lines from 1, so offset 3 with limit 2 gives l3 and l4. A last line without a
  // line feed gets one, as "b" does in the first case, while an empty file stays empty. Values out
  // of form fall back to the default and are no error.
  const std::vector<Case> cases = {
      {"carriage returns before line feeds go", "a\r\nb", json::object(), "a\nb\n"},
      {"lone carriage return stays", "a\rb\n", json::object(), "a\rb\n"},
      {"final carriage return without line feed stays", "a\r", json::object(), "a\r\n"},
      {"empty file", "", json::object(), ""},
      {"window in the middle", five, {{"offset", 3}, {"limit", 2}}, "l3\nl4\n"},
      {"window past the end", five, {{"offset", 9}}, ""},
      {"offset zero skips nothing", five, {{"offset", 0}, {"limit", 1}}, "l1\n"},
      {"limit only", five, {{"limit", 2}}, "l1\nl2\n"},
      {"offset of another form counts as 1", five, {{"offset", -2}, {"limit", 1}}, "l1\n"},
      {"limit of another form means none", five, {{"offset", 4}, {"limit", "x"}}, "l4\nl5\n"},
      {"invalid UTF-8 is replaced",
       "a\xFF"
       "b\n",
       json::object(),
       "a\xEF\xBF\xBD"
       "b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp_ / "w/f.txt", c.content);
    json args = c.window;
    args["path"] = "f.txt";
    const ToolResult r = read(args);
    EXPECT_FALSE(r.is_error) << text_of(r);
    EXPECT_EQ(text_of(r), c.expected);
  }
}

TEST_F(FsReadTest, SizeLimitBoundary) {
  // 262143 letters and a line feed make exactly 262144 bytes, the largest file that is returned
  // whole.
  const std::string exact = std::string(FsReadTool::kSizeLimit - 1, 'a') + "\n";
  write_file(tmp_ / "w/exact.txt", exact);
  const ToolResult ok = read({{"path", "exact.txt"}});
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(text_of(ok), exact);

  // One byte more than the limit, so it is refused when no window is asked for.
  write_file(tmp_ / "w/over.txt", std::string(FsReadTool::kSizeLimit, 'b') + "\n");
  const ToolResult refused = read({{"path", "over.txt"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(text_of(refused),
            t("w/over.txt") + " is 262145 bytes (> 256 KB); read it in parts with offset/limit");
  // Any value of a window member counts as asking for a window; the one line just fits.
  for (const json& window : {json{{"offset", 1}}, json{{"limit", nullptr}}}) {
    // A null limit sets no limit, but its presence alone lifts the refusal by size. The line is
    // 262144 bytes without its line feed, and the cap is checked before that line feed is added,
    // so 262145 bytes come back without a marker.
    json args = window;
    args["path"] = "over.txt";
    const ToolResult r = read(args);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(text_of(r), std::string(FsReadTool::kSizeLimit, 'b') + "\n");
  }
  // A first selected line longer than the cap gives the marker alone.
  write_file(tmp_ / "w/long.txt", "short\n" + std::string(FsReadTool::kSizeLimit + 1, 'c'));
  // The marker brings its own leading line feed, even when no line stands before it.
  EXPECT_EQ(text_of(read({{"path", "long.txt"}, {"offset", 2}})), "\n[truncated at 256 KB]");
}

TEST_F(FsReadTest, BinaryProbeBoundary) {
  std::string at_8191(9000, 'x');
  // The probe covers the first 8192 bytes, so index 8191 is the last place where a NUL makes the
  // file binary.
  at_8191[8191] = '\0';
  write_file(tmp_ / "w/bin.dat", at_8191);
  const ToolResult bin = read({{"path", "bin.dat"}});
  EXPECT_TRUE(bin.is_error);
  EXPECT_EQ(text_of(bin), t("w/bin.dat") + " looks binary (9000 bytes); not shown");

  std::string at_8192(9000, 'x');
  // One byte past the probe: the file counts as text, and the NUL comes back unchanged in the
  // output.
  at_8192[8192] = '\0';
  write_file(tmp_ / "w/text.dat", at_8192);
  const ToolResult text = read({{"path", "text.dat"}, {"offset", 1}});
  EXPECT_FALSE(text.is_error);
  EXPECT_EQ(text_of(text), at_8192 + "\n");

  // The length is given because a plain literal would end at the NUL. A file shorter than the
  // probe is judged by the bytes it has.
  write_file(tmp_ / "w/short.dat", std::string("ab\0", 3));
  EXPECT_EQ(text_of(read({{"path", "short.dat"}})),
            t("w/short.dat") + " looks binary (3 bytes); not shown");
}

TEST_F(FsReadTest, OutputCapKeepsWholeLinesThenTheMarker) {
  // 300 lines of 999 bytes and a line feed: the cap stops the output after 262 of them.
  std::string content;
  // The letter changes from line to line, so a line lost or repeated would show in the comparison.
  for (int i = 0; i < 300; ++i) content += std::string(999, static_cast<char>('a' + i % 26)) + "\n";
  write_file(tmp_ / "w/big.txt", content);
  const ToolResult r = read({{"path", "big.txt"}, {"limit", 1000}});
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const std::string line(999, static_cast<char>('a' + i % 26));
    if (expected.size() + line.size() > FsReadTool::kSizeLimit) {
      expected += "\n[truncated at 256 KB]";
      break;
    }
    expected += line + "\n";
  }
  EXPECT_EQ(text_of(r), expected);
  // Two line feeds: one ends the last line kept, the other belongs to the marker.
  EXPECT_TRUE(text_of(r).ends_with("\n\n[truncated at 256 KB]"));
}

TEST_F(FsReadTest, WindowOverALargeFileStreams) {
  // 6 MB: far over the limit; only the window comes back.
  std::string content;
  for (int i = 1; i <= 300000; ++i) content += "line " + std::to_string(i) + " of a large file\n";
  write_file(tmp_ / "w/large.txt", content);
  // Only two lines are left from 299999 on, so a limit of 5 ends at the end of the file without an
  // error.
  const ToolResult r = read({{"path", "large.txt"}, {"offset", 299999}, {"limit", 5}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), "line 299999 of a large file\nline 300000 of a large file\n");
}

// The read's bytes so far (rchar of this process).
long long bytes_read_by_this_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    // rchar counts the bytes returned by read calls, including those served from the page cache,
    // so the count does not depend on what is cached.
    if (key == "rchar:") return value;
  }
  return -1;
}

// A 100 GiB sparse file: 10 KB of lines, then a hole. Once the wanted line cannot fit, the answer
// is the marker, and the read stops there instead of going through the hole.
TEST_F(FsReadTest, AReadStopsOnceItsAnswerIsSettled) {
  std::string lines;
  // 2000 lines of 5 bytes fill 10000 bytes. That puts the hole's zeros beyond the 8192 bytes
  // probed for NULs, so the file is not refused as binary.
  for (int i = 1; i <= 2000; ++i) lines += fmt::format("{:04}\n", i);
  write_file(tmp_ / "w/sparse.txt", lines);
  if (::truncate((tmp_ / "w/sparse.txt").c_str(), 100LL << 30) != 0) {
    GTEST_SKIP() << "this file system holds no 100 GiB sparse file: " << std::strerror(errno);
  }
  struct Case {
    const char* name;
    json window;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the line in the hole", {{"offset", 2001}, {"limit", 1}}, "\n[truncated at 256 KB]"},
      {"from the last written line on", {{"offset", 2000}}, "2000\n\n[truncated at 256 KB]"},
      {"lines before the hole", {{"offset", 1999}, {"limit", 2}}, "1999\n2000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.window;
    args["path"] = "sparse.txt";
    const long long before = bytes_read_by_this_process();
    EXPECT_EQ(text_of(read(args)), c.expected);
    const long long read_bytes = bytes_read_by_this_process() - before;
    // What a settled answer needs: the lines, a line as long as the cap, and one chunk.
    EXPECT_LT(read_bytes, 4 * 1024 * 1024) << read_bytes;
  }
}

TEST_F(FsReadTest, Failures) {
  fs::create_directory(tmp_ / "w/dir");
  // Opening a pipe for reading waits until a writer appears, and there is none, so a tool that
  // opened it would hang here.
  ASSERT_EQ(::mkfifo((tmp_ / "w/fifo").c_str(), 0644), 0);
  struct Case {
    std::string name;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"folder", {{"path", "dir"}}, t("w/dir") + " is not a file"},
      {"pipe is not opened", {{"path", "fifo"}}, t("w/fifo") + " is not a file"},
      {"missing",
       {{"path", "nope.txt"}},
       t("w/nope.txt") + ": No such file or directory (os error 2)"},
      {"no path", json::object(), "missing `path`"},
      {"path not a string", {{"path", 5}}, "missing `path`"},
      {"NUL in the path",
       {{"path", std::string("a\0b", 3)}},
       "`path` must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = read(c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), c.expected);
    // The same text is expected from execute_only, so the refusal does not hang on which of the
    // two helpers makes the call.
    EXPECT_EQ(text_of(execute_only(tool_, c.args)), c.expected);
  }
}

TEST_F(FsReadTest, CancelledStopEndsAWindowedRead) {
  write_file(tmp_ / "w/f.txt", "a\nb\n");
  platform::runtime::CancelToken stop;
  // Cancelled before the call starts, so the result does not depend on timing.
  stop.cancel();
  const ToolResult r = tool_.execute({{"path", "f.txt"}, {"offset", 1}}, ctx_, stop,
                                     approval_for(tool_, {{"path", "f.txt"}, {"offset", 1}}, ctx_));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error_kind, ToolErrorKind::cancelled);
}

TEST_F(FsReadTest, PermissionDeniedAsNobody) {
  // The same two roles as in the listing test: the parent prepares the file and the child, running
  // as nobody, makes the call.
  if (testing::running_as_nobody_child()) {
    const auto [dir, ctx] = nobody_workspace();
    const ToolResult r = tool_.execute({{"path", "secret.txt"}}, ctx, stop_,
                                       approval_for(tool_, {{"path", "secret.txt"}}, ctx));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), dir + "/secret.txt: Permission denied (os error 13)");
    return;
  }
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "w").c_str(), 0755), 0);
  write_file(tmp_ / "w/secret.txt", "s\n");
  // Readable by its owner only, while the folders above stay open, so the refusal comes from the
  // file itself.
  ASSERT_EQ(::chmod((tmp_ / "w/secret.txt").c_str(), 0600), 0);
  EXPECT_EQ(rerun_as_nobody("FsReadTest.PermissionDeniedAsNobody"), 0);
}

// /proc/kmsg is a regular file whose read waits for the next kernel message once the ones
// waiting are read. Every call that reads it (fs_read, and the writing tools' preflights, which
// read the current text) ends soon after the stop, which a run also fires at the time limit.
TEST_F(FsReadTest, AReadThatBlocksEndsAtTheStop) {
  {
    // Tries whether this process may open the file at all, which usually needs privileges. The
    // inner block closes the descriptor before the calls begin.
    platform::os::Fd probe(::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!probe) GTEST_SKIP() << "/proc/kmsg cannot be read here";
  }
  FsWriteTool write;
  FsEditTool edit;
  using Call = std::function<std::string(const platform::runtime::CancelToken&)>;
  // A window that starts past any line, so every waiting message is read and skipped.
  const json read_args = {{"path", "/proc/kmsg"}, {"offset", 1000000000}};
  const std::pair<const char*, Call> calls[] = {
      {"fs_read",
       [&](const platform::runtime::CancelToken& stop) {
         return text_of(tool_.execute(read_args, ctx_, stop, approval_for(tool_, read_args, ctx_)));
       }},
      {"fs_write append preflight",
       [&](const platform::runtime::CancelToken& stop) {
         auto p = write.preflight({{"path", "/proc/kmsg"}, {"content", "x"}, {"mode", "append"}},
                                  ctx_, stop);
         // A preflight that succeeds gives a text other than "cancelled", so it fails the final
         // comparison.
         return p ? std::string("no error") : p.error();
       }},
      {"fs_edit preflight",
       [&](const platform::runtime::CancelToken& stop) {
         auto p = edit.preflight({{"path", "/proc/kmsg"}, {"old", "a"}, {"new", "b"}}, ctx_, stop);
         return p ? std::string("no error") : p.error();
       }},
  };
  for (const auto& [name, run] : calls) {
    SCOPED_TRACE(name);
    // A new token for each call, since the previous one is already cancelled.
    platform::runtime::CancelToken stop;
    std::promise<std::string> done;
    auto result = done.get_future();
    // Runs on its own thread so that the test can watch the call block, and can fail instead of
    // hanging if the stop has no effect.
    std::thread worker([&, run = run] { done.set_value(run(stop)); });
    // Still waiting a moment later: the read blocks.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    stop.cancel();
    // A generous bound: the call should end soon after the stop, and only one that ignores it
    // reaches 20 seconds. Joining such a thread would block the test for good.
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      worker.detach();
      FAIL() << "the call outlived the stop";
    }
    worker.join();
    EXPECT_EQ(result.get(), "cancelled");
  }
}

}  // namespace
}  // namespace zz::tools
