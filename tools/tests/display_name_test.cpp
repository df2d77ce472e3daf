#include "tools/display_name.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "tools/fs_list.hpp"
#include "tools/fs_read.hpp"
#include "tools/fs_search.hpp"
#include "tools/fs_write.hpp"
#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::text_of;
using testing::write_file;

struct NameCase {
  const char* why;
  std::string name;
  std::string shown;
};

// Names that must be shown quoted, and plain ones (including ones that look like an escape)
// that must stay as they are.
const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"plain", "plain.txt", "plain.txt"},
      {"plain non-ASCII", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"a real replacement character", "x\xEF\xBF\xBD", "x\xEF\xBF\xBD"},
      {"a backslash escape in a plain name", "a\\nb", "a\\nb"},
      {"a byte escape in a plain name", "x\\xff", "x\\xff"},
      {"a quote and a dollar", "it's $5", "it's $5"},
      {"colons without a line number", "a:b::c:1x", "a:b::c:1x"},
      {"blanks inside", "a b", "a b"},
      {"line feed", "a\nb", "$'a\\nb'"},
      {"tab and carriage return", "t\tr\r", "$'t\\tr\\r'"},
      {"other controls", std::string("\x01\x1b\x7f", 3), "$'\\x01\\x1b\\x7f'"},
      {"C1 control", "a\xC2\x85", "$'a\\xc2\\x85'"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       "$'a\\xe2\\x80\\xa8b'"},
      {"invalid byte ff", "x\xFF", "$'x\\xff'"},
      {"invalid byte fe", "x\xFE", "$'x\\xfe'"},
      {"cut sequence", "\xC3", "$'\\xc3'"},
      {"forged line number", "f.txt:9: forged", "$'f.txt\\x3a9\\x3a forged'"},
      {"ends in a line number", "f:12", "$'f\\x3a12'"},
      {"leading blank", " lead", "$' lead'"},
      {"trailing no-break space", "trail\xC2\xA0", "$'trail\xC2\xA0'"},
      {"backslash and quote inside quotes", "a\\'\n", "$'a\\\\\\'\\n'"},
      {"looks quoted", "$'x'", "$'$\\'x\\''"},
      {"opens a quote", "$'", "$'$\\''"},
  };
  return cases;
}

TEST(DisplayName, ShownFormAndBackAgain) {
  for (const NameCase& c : name_cases()) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(shown_name(c.name), c.shown);
    EXPECT_EQ(path_from_shown(c.shown), c.name);
    // A folder path in front and one behind keep their place.
    EXPECT_EQ(shown_path("d/" + c.name + "/e"), "d/" + c.shown + "/e");
    EXPECT_EQ(path_from_shown("/w//" + c.shown + "/"), "/w//" + c.name + "/");
  }
  EXPECT_NE(shown_name("x\xFF"), shown_name("x\xFE"));
}

TEST(DisplayName, TextsThatAreNoQuotedFormStandAsTheyAre) {
  for (const char* t : {"$'abc", "$'a\\q'", "$''", "$'\\x00'", "$'a\\x2fb'", "$'..'", "$'.'",
                        "$'a'b'", "$'\\x4'", "$'x\\'", "a$'b'", "$'b'c"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(path_from_shown(t), t);
  }
}

// Any name at all reads back from its shown form, which never holds a line break or a
// ":<digits>:" that could be taken for a search line's separator.
TEST(DisplayName, RandomNamesReadBack) {
  std::mt19937 rng(35);
  const std::string pieces[] = {"a",  ":",  "1",    "$",    "'",    "\\",           "x",
                                " ",  "\n", "\xFF", "\xC3", "\xA9", "\xE2\x80\xA8", "\x7f",
                                "\t", "."};
  std::uniform_int_distribution<int> pick(0, 15);
  std::uniform_int_distribution<int> len(1, 8);
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) name += pieces[pick(rng)];
    if (name == "." || name == "..") continue;
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string shown = shown_name(name);
    EXPECT_EQ(path_from_shown(shown), name);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find_first_of("\t\r\x7f"), std::string::npos);
    EXPECT_EQ(shown.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_FALSE(re2::RE2::PartialMatch(shown, ":[0-9]+(:|$)"));
  }
}

// The shell reads the quoted form as the same bytes, so a shown name also works in a command.
TEST(DisplayName, TheShellReadsTheSameBytes) {
  testing::TempDir tmp;
  for (const NameCase& c : name_cases()) {
    SCOPED_TRACE(c.why);
    const bool quoted = c.shown.starts_with("$'");
    if (!quoted && c.shown.find('\'') != std::string::npos) continue;
    // A plain name is put in single quotes for the shell here; a quoted one goes in as shown.
    const std::string word = quoted ? c.shown : "'" + c.shown + "'";
    const fs::path out = tmp / "out";
    const auto r = testing::run_process({"bash", "-c", "printf %s " + word}, {"LC_ALL=C"}, out,
                                        std::chrono::seconds(20));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(out), c.name);
  }
}

// Names as fs_list and fs_search show them, given back to the tools, reach the same files.
class ShownNamesTest : public testing::FsToolTest {
 protected:
  FsListTool list_;
  FsSearchTool search_;
  FsReadTool read_;
  FsWriteTool write_;
};

TEST_F(ShownNamesTest, ShownNamesGivenBackReachTheSameFile) {
  std::vector<std::string> names;
  for (const NameCase& c : name_cases()) names.push_back(c.name);
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_file(tmp_ / "w/n" / names[i], "content " + std::to_string(i) + "\n");
  }
  write_file(tmp_ / "w/n/sub\n/inner", "inner\n");
  const std::string listed = text_of(call(list_, {{"path", "n"}, {"depth", 2}}));
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = listed.find('\n', start);
    lines.push_back(listed.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), names.size() + 2) << listed;  // the folder and its file besides
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& shown = shown_name(names[i]);
    SCOPED_TRACE(shown);
    EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end());
    EXPECT_EQ(text_of(call(read_, {{"path", "n/" + shown}})),
              "content " + std::to_string(i) + "\n");
    // A search that names the file finds it alone, under its shown name.
    EXPECT_EQ(text_of(call(search_, {{"path", t("w/n/") + shown}, {"regex", "^content"}})),
              shown + ":1: content " + std::to_string(i));
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "$'sub\\n'/"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "$'sub\\n'/inner"), lines.end());
  EXPECT_EQ(text_of(call(list_, {{"path", "n/$'sub\\n'"}})), "inner");
  EXPECT_EQ(text_of(call(read_, {{"path", "n/$'sub\\n'/inner"}})), "inner\n");

  // A write through a shown name lands in that file, and in no other that displays alike.
  const auto index_of = [&](const std::string& name) {
    return std::to_string(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const ToolResult w =
      call(write_, {{"path", "n/$'x\\xff'"}, {"content", "more\n"}, {"mode", "append"}});
  EXPECT_FALSE(w.is_error) << text_of(w);
  EXPECT_EQ(read_file(tmp_ / "w/n/x\xFF"), "content " + index_of("x\xFF") + "\nmore\n");
  EXPECT_EQ(read_file(tmp_ / "w/n/x\xFE"), "content " + index_of("x\xFE") + "\n");
}

}  // namespace
}  // namespace zz::tools
