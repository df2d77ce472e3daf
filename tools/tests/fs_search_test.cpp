#include "tools/fs_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "platform/text/utf8.hpp"
#include "tools/display_name.hpp"
#include "tools/search_pattern.hpp"
#include "tools/tests/fs_test_support.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::approval_for;
using testing::text_of;
using testing::write_file;

// The plain reading of a search, to hold the tool's faster one against: each line of the
// decoded text tested alone, in order, up to the limit.
void append_matching_lines(const re2::RE2& re, const std::string& name, const std::string& decoded,
                           std::vector<std::string>& out) {
  std::size_t start = 0;
  int number = 1;
  while (start < decoded.size() && out.size() < FsSearchTool::kMatchLimit) {
    std::size_t end = decoded.find('\n', start);
    const bool lf = end != std::string::npos;
    if (!lf) end = decoded.size();
    std::string_view line(decoded.data() + start, end - start);
    if (lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (re2::RE2::PartialMatch(line, re)) {
      out.push_back(fmt::format("{}:{}: {}", name, number,
                                platform::text::first_code_points(line, FsSearchTool::kLineCut)));
    }
    ++number;
    start = end + 1;
  }
}

// The walk's order: by the bytes of each path component, a folder at its name's place.
void sort_in_walk_order(std::vector<std::pair<std::string, std::string>>& files) {
  auto components = [](const std::string& rel) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t slash = rel.find('/', start);
      parts.push_back(rel.substr(start, slash - start));
      if (slash == std::string::npos) return parts;
      start = slash + 1;
    }
  };
  std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) {
    return components(a.first) < components(b.first);
  });
}

std::string joined_or_none(const std::vector<std::string>& lines) {
  if (lines.empty()) return "no matches";
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

class FsSearchTest : public testing::FsToolTest {
 protected:
  ToolResult search(const json& args) const { return call(tool_, args); }
  std::string found(const json& args) const {
    const ToolResult r = search(args);
    EXPECT_FALSE(r.is_error) << text_of(r);
    return text_of(r);
  }
  FsSearchTool tool_;
};

TEST_F(FsSearchTest, GlobTable) {
  write_file(tmp_ / "w/main.rs", "hit\n");
  write_file(tmp_ / "w/xmain.rs", "hit\n");
  write_file(tmp_ / "w/lib.py", "hit\n");
  write_file(tmp_ / "w/src/deep.rs", "hit\n");
  struct Case {
    std::string name;
    json glob;  // null: absent
    std::string expected;
  };
  const std::string all = "lib.py:1: hit\nmain.rs:1: hit\nsrc/deep.rs:1: hit\nxmain.rs:1: hit";
  const std::vector<Case> cases = {
      {"no glob", nullptr, all},
      {"suffix", "*.rs", "main.rs:1: hit\nsrc/deep.rs:1: hit\nxmain.rs:1: hit"},
      {"star alone", "*", all},
      {"double star", "**", all},
      {"empty", "", all},
      {"plain name is a suffix too", "main.rs", "main.rs:1: hit\nxmain.rs:1: hit"},
      {"a slash never matches a name", "src/*.rs", "no matches"},
      {"inner star is literal", "test_*.py", "no matches"},
      {"glob not a string is absent", 5, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"path", "."}, {"regex", "hit"}};
    if (!c.glob.is_null()) args["glob"] = c.glob;
    EXPECT_EQ(found(args), c.expected);
  }
  EXPECT_EQ(glob_name_suffix("**.rs"), ".rs");
}

TEST_F(FsSearchTest, PathNamingAFileSearchesItsNamesakes) {
  write_file(tmp_ / "w/src/main.rs", "a\nb\nfn main() {\n");
  write_file(tmp_ / "w/src/bin/main.rs", "fn main() {}\n");
  write_file(tmp_ / "w/src/xmain.rs", "fn main\n");
  write_file(tmp_ / "w/src/other.rs", "fn main\n");
  EXPECT_EQ(found({{"path", "src/main.rs"}, {"regex", "main"}, {"glob", "*.txt"}}),
            "bin/main.rs:1: fn main() {}\nmain.rs:3: fn main() {\nxmain.rs:1: fn main");
}

TEST_F(FsSearchTest, NothingToSearchIsNoMatchesNotAnError) {
  EXPECT_EQ(found({{"path", "missing"}, {"regex", "x"}}), "no matches");
  EXPECT_EQ(found({{"path", "/dev/null"}, {"regex", "x"}}), "no matches");
  EXPECT_EQ(found({{"path", "."}, {"regex", "x"}}), "no matches");
}

TEST_F(FsSearchTest, MatchLimitStopsTheWalk) {
  for (int f = 0; f < 3; ++f) {
    std::string content;
    for (int i = 1; i <= 200; ++i) content += "line\n";
    write_file(tmp_ / fmt::format("w/f{}.txt", f), content);
  }
  const std::string out = found({{"path", "."}, {"regex", "line"}});
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n') + 1, 500);
  EXPECT_TRUE(out.starts_with("f0.txt:1: line\n"));
  EXPECT_TRUE(out.ends_with("\nf2.txt:100: line"));
}

TEST_F(FsSearchTest, LinesTable) {
  struct Case {
    std::string name;
    std::string content;
    std::string regex;
    std::string expected;
  };
  std::string long_line;
  for (int i = 0; i < 1000; ++i) long_line += (i % 2 == 0) ? "\xC3\xA9" : "x";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += (i % 2 == 0) ? "\xC3\xA9" : "x";
  const std::vector<Case> cases = {
      {"cut at 300 code points", long_line + "\n", "x", "f.txt:1: " + cut},
      {"carriage return is not part of the line", "a\r\nb\r\n", "a$", "f.txt:1: a"},
      {"carriage return is not reported", "xa\r\n", "a", "f.txt:1: xa"},
      {"final line without a line feed", "a\nb", "b", "f.txt:2: b"},
      {"empty regex matches every line", "a\n\nb\n", "", "f.txt:1: a\nf.txt:2: \nf.txt:3: b"},
      {"a line feed never matches", "a\nb\n", "a\\nb", "no matches"},
      {"anchors are per line", "xa\nab\n", "^a", "f.txt:2: ab"},
      {"inline flags", "ABC\n", "(?i)abc", "f.txt:1: ABC"},
      {"unicode classes", "\xC3\xA9t\xC3\xA9\n", "^\\pL+$", "f.txt:1: \xC3\xA9t\xC3\xA9"},
      {"invalid UTF-8 shown replaced",
       "a\xFF"
       "b\n",
       "a.b",
       "f.txt:1: a\xEF\xBF\xBD"
       "b"},
      {"match spanning lines is no match", "a\nb\na b\n", "a\\s+b", "f.txt:3: a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp_ / "w/f.txt", c.content);
    EXPECT_EQ(found({{"path", "."}, {"regex", c.regex}}), c.expected);
  }
}

TEST_F(FsSearchTest, SizeAndBinaryBoundaries) {
  const std::string at_limit = std::string(FsSearchTool::kFileSizeLimit - 4, 'a') + "\nhit";
  write_file(tmp_ / "w/a_limit.txt", at_limit);
  write_file(tmp_ / "w/b_over.txt", at_limit + "x");
  std::string nul_8191(9000, 'b');
  nul_8191[8191] = '\0';
  nul_8191 += "\nhit\n";
  std::string nul_8192(9000, 'b');
  nul_8192[8192] = '\0';
  nul_8192 += "\nhit\n";
  write_file(tmp_ / "w/c_nul8191.txt", nul_8191);
  write_file(tmp_ / "w/d_nul8192.txt", nul_8192);
  EXPECT_EQ(found({{"path", "."}, {"regex", "^hit"}}), "a_limit.txt:2: hit\nd_nul8192.txt:2: hit");
}

// Large files are looked at for a zero before the rest is read: the same files are skipped and
// searched as when they are read whole, at every size around the step and up to the limit.
TEST_F(FsSearchTest, BinaryFilesOfEverySizeAreSkippedAsWhenReadWhole) {
  const std::size_t probe = FsSearchTool::kNulProbe;
  std::string expected;
  int n = 0;
  for (const std::size_t size : {2 * probe - 1, 2 * probe, 2 * probe + 1, std::size_t{65537},
                                 std::size_t{300000}, FsSearchTool::kFileSizeLimit}) {
    for (const std::size_t nul : {std::string::npos, std::size_t{0}, probe - 1, probe, size - 6}) {
      std::string body(size - 4, 'b');
      if (nul != std::string::npos) body[nul] = '\0';
      body += "\nhit";  // the last line, ending the file at `size` bytes
      ASSERT_EQ(body.size(), size);
      const std::string name = fmt::format("f{:02}.txt", n++);
      write_file(tmp_ / "w" / name, body);
      if (nul == std::string::npos || nul >= probe) {
        expected += (expected.empty() ? "" : "\n") + name + ":2: hit";
      }
    }
  }
  EXPECT_EQ(found({{"path", "."}, {"regex", "^hit"}}), expected);
}

TEST_F(FsSearchTest, WalkOrderSkippedFoldersAndLinks) {
  for (const char* name : {"ab", "a.txt", "B", "a"}) write_file(tmp_ / "w" / name, "hit\n");
  for (const char* dir : {".git", ".venv", "target", "node_modules", "sub/target"}) {
    write_file(tmp_ / "w" / dir / "f", "hit\n");
  }
  write_file(tmp_ / "w/sub/target.txt", "hit\n");
  write_file(tmp_ / "w/sub/z/target", "hit\n");  // a file named target is searched
  write_file(tmp_ / "out/secret.txt", "hit\n");
  write_file(tmp_ / "out/dir/f", "hit\n");
  fs::create_symlink(tmp_ / "out/secret.txt", tmp_ / "w/sub/leak.txt");
  fs::create_directory_symlink(tmp_ / "out/dir", tmp_ / "w/sub/leakdir");
  fs::create_symlink(tmp_ / "w/a", tmp_ / "w/sub/inner_link");
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "w/sub/dangling");
  ASSERT_EQ(::mkfifo((tmp_ / "w/sub/pipe").c_str(), 0644), 0);
  EXPECT_EQ(found({{"path", "."}, {"regex", "hit"}}),
            "B:1: hit\na:1: hit\na.txt:1: hit\nab:1: hit\nsub/inner_link:1: hit\n"
            "sub/target.txt:1: hit\nsub/z/target:1: hit");
}

TEST_F(FsSearchTest, ASearchOutsideTheRootsReadsWhatWasApprovedThere) {
  // The call names an outside folder (the user was asked); its own files are searched, but
  // a link from there to yet another place is not followed.
  write_file(tmp_ / "out/dir/f.txt", "hit\n");
  write_file(tmp_ / "elsewhere/g.txt", "hit\n");
  fs::create_symlink(tmp_ / "elsewhere/g.txt", tmp_ / "out/dir/g.txt");
  fs::create_symlink(tmp_ / "w", tmp_ / "out/dir/ws");
  write_file(tmp_ / "w/h.txt", "hit\n");
  fs::create_symlink(tmp_ / "w/h.txt", tmp_ / "out/dir/h.txt");
  auto p = tool_.preflight({{"path", t("out/dir")}, {"regex", "hit"}}, ctx_);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->outside_workspace);
  EXPECT_EQ(p->summary, "Search " + t("out/dir") + " for /hit/");
  EXPECT_EQ(found({{"path", t("out/dir")}, {"regex", "hit"}}), "f.txt:1: hit\nh.txt:1: hit");
}

TEST_F(FsSearchTest, InvalidRegexFailsOnlyAtExecution) {
  const json args = {{"path", "."}, {"regex", "("}};
  EXPECT_TRUE(tool_.preflight(args, ctx_));
  const ToolResult r = search(args);
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(text_of(r).starts_with("invalid regex: ")) << text_of(r);
  EXPECT_GT(text_of(r).size(), 15u);
  // A pattern whose program is too large for the memory bound is refused, not run.
  const ToolResult huge = search({{"path", "."}, {"regex", "\\pL{1000}"}});
  EXPECT_TRUE(huge.is_error);
  EXPECT_TRUE(text_of(huge).starts_with("invalid regex: ")) << text_of(huge);
}

TEST_F(FsSearchTest, CancelledStopReturnsWhatWasFound) {
  for (int i = 0; i < 50; ++i) write_file(tmp_ / fmt::format("w/f{:02}.txt", i), "hit\n");
  platform::runtime::CancelToken stop;
  stop.cancel();
  const ToolResult r = tool_.execute({{"path", "."}, {"regex", "hit"}}, ctx_, stop,
                                     approval_for(tool_, {{"path", "."}, {"regex", "hit"}}, ctx_));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), "no matches");
}

// The whole-text candidate search must agree with testing each line alone.
TEST_F(FsSearchTest, ShorthandClassesAreUnicodeAware) {
  struct Case {
    const char* name;
    const char* regex;
    const char* line;
    bool matches;
  };
  const Case cases[] = {
      {"word, accented", R"(^\w+$)", "caf\u00e9", true},
      {"word, Cyrillic", R"(^\w+$)", "\u043f\u0440\u0438\u0432\u0435\u0442", true},
      {"word, combining mark", R"(^\w+$)", "e\u0301", true},
      {"word excludes punctuation", R"(^\w+$)", "a-b", false},
      {"not word, accented letter", R"(\W)", "\u00e9t\u00e9", false},
      {"digit, Arabic-Indic", R"(^\d+$)", "\u0661\u0662\u0663", true},
      {"not digit, Arabic-Indic", R"(\D)", "\u0661\u0662", false},
      {"space, no-break", R"(a\sb)", "a\u00a0b", true},
      {"space, ideographic", R"(^\s$)", "\u3000", true},
      {"not space, em space", R"(^\S+$)", "a\u2003b", false},
      {"word inside a class", R"(^[\w-]+$)", "na\u00efve-caf\u00e9", true},
      {"digit inside a class", R"(^[\d.]+$)", "\u0663.\u0664", true},
      {"not word inside a class", R"([\W])", "\u00e9", false},
      {"not word inside a class, punctuation", R"(^a[\W]b$)", "a\u2014b", true},
      {"not space inside a class", R"(^[\S]+$)", "\u00e9\u00e9", true},
      {"not digit inside a class", R"(^[\D]+$)", "\u0663", false},
      {"negated class of word", R"(^[^\w]+$)", "\u00e9", false},
      {"escaped backslash stays literal", R"(\\w)", "\\w", true},
      {"quoted text stays literal", R"(\Q\w\E)", "\\w", true},
      {"quoted text is not a class", R"(\Q\w\E)", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "w");
    fs::create_directories(tmp_ / "w");
    write_file(tmp_ / "w/u.txt", std::string(c.line) + "\n");
    EXPECT_EQ(found({{"path", "."}, {"regex", c.regex}}),
              c.matches ? std::string("u.txt:1: ") + c.line : std::string("no matches"));
  }
  // An error names the pattern as written.
  const ToolResult bad = search({{"path", "."}, {"regex", R"(\w(\d)"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(text_of(bad), R"(invalid regex: missing ): \w(\d)");
}

TEST_F(FsSearchTest, CandidateSearchAgreesWithLineByLine) {
  const std::vector<std::string> patterns = {
      "a",      "ab",    "a.b",        "(?s)a.*b", "a\\s+b",  "\\bab\\b", "b\\r",      "[^x]",
      "(?i)AB", "a|^b",  "x*",         "b$",       "\\Aa",    "(?m)^b",   "a\\r?$",    "\\d+",
      "\\Bb",   "(?s).", "ba|ab",      "\xC3\xA9", "[ab]{3}", "(?-m)^a",  "(?i-m:^A)", "^\\s*$",
      "^$",     "b\\z",  "(?s)^a.*b$", "^(a|b)+$", "a$|^b"};
  std::mt19937 rng(99);
  const std::string alphabet[] = {"a", "b", " ", "\n", "\r\n", "\r", "x", "\xC3\xA9", "1", "\xFF"};
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> len(0, 60);
  for (int round = 0; round < 80; ++round) {
    std::string content;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) content += alphabet[pick(rng)];
    write_file(tmp_ / "w/f.txt", content);
    const std::string decoded = platform::text::lossy_utf8(content);
    for (const auto& pattern : patterns) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " pattern " << pattern
                                        << " content " << ::testing::PrintToString(content));
      const re2::RE2 re(pattern);
      std::vector<std::string> expected;
      append_matching_lines(re, "f.txt", decoded, expected);
      EXPECT_EQ(found({{"path", "."}, {"regex", pattern}}), joined_or_none(expected));
    }
  }
}

// Enough files that several threads share them out and finish them out of order: the lines
// still come in walk order and end at the limit.
TEST_F(FsSearchTest, ManyFilesKeepWalkOrderThroughThePool) {
  std::vector<std::string> expected;
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 100; ++f) {
      const std::string rel = fmt::format("d{:02}/f{:03}.txt", d, f);
      const bool hit = (d * 100 + f) % 2 == 1;
      write_file(tmp_ / "w" / rel, hit ? "x\nhit here\n" : "miss\n");
      if (hit && expected.size() < FsSearchTool::kMatchLimit)
        expected.push_back(rel + ":2: hit here");
    }
  }
  for (const char* pattern : {"hit", "hit|unheard_of", "h[i]t"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(found({{"path", "."}, {"regex", pattern}}), joined_or_none(expected));
  }
}

// A file that holds none of a pattern's literals is passed over without a line test; the quick
// look must still find a literal at either end of the file, and one made up by decoding.
TEST_F(FsSearchTest, TheLiteralLookFindsEveryFileThatCanMatch) {
  struct Case {
    const char* name;
    std::string content;
    std::string regex;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"literal at the very start", "zz_needle and more\nother\n", "zz_needle",
       "f.txt:1: zz_needle and more"},
      {"literal at the very end, no line feed", "other\nends in zz_needle", "zz_needle",
       "f.txt:2: ends in zz_needle"},
      {"the whole file is the literal", "zz_needle", "zz_needle", "f.txt:1: zz_needle"},
      {"a rare byte without its literal around it", "z\nzz\nzz_needl\n", "zz_needle", "no matches"},
      {"second branch of an alternation", "x\ny zz_mark_12_end\n", "unheard_of|zz_mark_[0-9]+_end",
       "f.txt:2: y zz_mark_12_end"},
      {"a replacement character made by decoding", "bad \xff byte\n", "\xEF\xBF\xBD",
       "f.txt:1: bad \xEF\xBF\xBD byte"},
      {"a literal of one byte", "a\nqq\n", "q", "f.txt:2: qq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp_ / "w/f.txt", c.content);
    EXPECT_EQ(found({{"path", "."}, {"regex", c.regex}}), c.expected);
  }
}

TEST(SearchPattern, RequiredLiteralsTable) {
  struct Case {
    const char* pattern;
    std::vector<std::string> literals;
  };
  const Case cases[] = {
      {"zz_needle", {"zz_needle"}},
      {"unheard_of_word|zz_needle_[0-9]+_mark", {"unheard_of_word", "zz_needle_"}},
      {"foo|bar|foo", {"foo", "bar"}},
      {"^fn main\\(\\)$", {"fn main()"}},
      {"\\bparse_config\\b", {"parse_config"}},
      {"colou?r_name", {"r_name"}},
      {"abcd*e", {"abc"}},
      {"abcd+e", {"abcd"}},
      {"abcd{0,2}e", {"abc"}},
      {"abcd{2}", {"abc"}},
      {"x{y}zzz", {"zzz"}},
      {"caf\xC3\xA9?s", {"caf"}},
      {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
      {"(group|other)tail", {"tail"}},
      {"[abc|def]xyz", {"xyz"}},
      {"[]|x]yyy", {"yyy"}},
      {"a\\|bcd", {"a|bcd"}},
      {"\\pLabc", {"abc"}},
      {"\\p{L}abc", {"abc"}},
      {"\\x41bcd", {"bcd"}},
      {"\\101bcd", {"bcd"}},
      {"a.b.cde", {"cde"}},
      // Inside a group that every match goes through, between classes and counts.
      {"[a-z]{3}(?:_nowhere_)[0-9]{2,4}", {"_nowhere_"}},
      {"[A-Z]([a-z]{2}needle_in[0-9]+){1,3}\\d", {"needle_in"}},
      {"(?P<name>x_deep_[a-f]+)+", {"x_deep_"}},
      {"(?<name>ab(cd_inner))", {"cd_inner"}},
      {"(?s:dotall_word).", {"dotall_word"}},
      {"(?s)after_flags", {"after_flags"}},
      {"ab(?:xyz|uvw)cdef", {"cdef"}},
      {"(zz_long_word)?abc", {"abc"}},
      {"(zz_long_word)*abc", {"abc"}},
      {"(zz_long_word){0,2}abc", {"abc"}},
      {"(zz_long_word)??abc", {"abc"}},
      {"(zz_long_word)+?", {"zz_long_word"}},
      {"x(?:a|bb)|needle_two", {}},
      // None: a branch without a long enough run, a flag group, quoted text, or too many
      // branches.
      {"", {}},
      {"ab", {}},
      {"needle|x", {}},
      {"needle|", {}},
      {"(?i)needle", {}},
      {"need(?i:le)", {}},
      {"(?-i:needle)", {}},
      {"(?:ab)(?i)needle", {}},
      {"(?:only)", {"only"}},
      {"(unclosed_group", {}},
      {"\\Qneedle\\E", {}},
      {"\\d+\\s+\\w+", {}},
      {"aaa|bbb|ccc|ddd|eee|fff|ggg|hhh|iii", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(required_literals(c.pattern), c.literals);
  }
}

// A generated tree searched by the tool and by the plain reading: same lines, numbers, order
// and limit, whichever way the tool finds its candidate lines.
TEST_F(FsSearchTest, TreeSearchAgreesWithLineByLine) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"zz_needle",   "zz_needle_12_mark",
                                "ZZ_NEEDLE",   "unheard_of_word",
                                "caf\xC3\xA9", "cafe",
                                " ",           "x",
                                "\n",          "\r\n",
                                "\r",          "\xFF",
                                "zz_",         "_mark",
                                "needle",      "\xE2\x82\xAC"};
  std::uniform_int_distribution<int> pick(0, 15);
  std::uniform_int_distribution<int> len(0, 400);
  // Files are written in a scrambled order so the walk's own order is what is tested.
  std::vector<std::pair<std::string, std::string>> files;
  const std::string folders[] = {"", "a/", "a/b/", "b/", "b/deep/er/", "node_modules/", "z/"};
  for (const auto& folder : folders) {
    for (int f = 0; f < 9; ++f) {
      std::string content;
      const int n = len(rng);
      for (int i = 0; i < n; ++i) content += pieces[pick(rng)];
      files.emplace_back(folder + fmt::format("f{}.txt", f), std::move(content));
    }
  }
  // One file past the limit on its own, and one whose last line has no line feed.
  std::string many;
  for (int i = 0; i < 700; ++i) many += (i % 3 == 0 ? "zz_needle\r\n" : "other\n");
  files.emplace_back("m/many.txt", many);
  files.emplace_back("a/tail.txt", "first\nlast zz_needle_7_mark");
  std::shuffle(files.begin(), files.end(), rng);
  for (const auto& [rel, content] : files) write_file(tmp_ / "w" / rel, content);

  std::vector<std::pair<std::string, std::string>> sorted = files;
  sort_in_walk_order(sorted);
  const std::vector<std::string> patterns = {"zz_needle",
                                             "unheard_of_word|zz_needle_[0-9]+_mark",
                                             "(?i)zz_needle",
                                             "caf\xC3\xA9",
                                             "caf\xC3\xA9?",
                                             "needle$",
                                             "^zz_needle",
                                             "\\bzz_needle\\b",
                                             "\xE2\x82\xAC\\s",
                                             "x\xEF\xBF\xBD",
                                             "zz_needle_\\d+_mark|unheard_of_word$",
                                             "needle|_mark|cafe",
                                             "[a-z]{2}(?:_needle_)[0-9]{2}_mark",
                                             "(?:zz_(needle)_[0-9]+){1,2}_mark",
                                             "(?P<w>_needle){0,1}_mark",
                                             "(?s:caf\xC3\xA9)\\s*x"};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    const re2::RE2 re(pattern);
    std::vector<std::string> expected;
    for (const auto& [rel, content] : sorted) {
      if (rel.starts_with("node_modules/")) continue;
      append_matching_lines(re, rel, platform::text::lossy_utf8(content), expected);
    }
    EXPECT_EQ(found({{"path", "."}, {"regex", pattern}}), joined_or_none(expected));
  }
}

// A deeper tree of folders of every size, searched with one thread and with several: the
// same lines in walk order, the same limit, and the same hard-linked files named and counted
// (only those before the limit's last line), however the threads share out the folders.
TEST_F(FsSearchTest, DeepTreeKeepsOrderAndLimitsWithAnyNumberOfThreads) {
  std::mt19937 rng(3);
  std::vector<std::string> folders = {""};
  const char* stems[] = {"a", "B", "m.", "z_", "ab", "a-"};
  while (folders.size() < 300) {
    const std::string& parent = folders[rng() % folders.size()];
    if (std::count(parent.begin(), parent.end(), '/') >= 7) continue;
    folders.push_back(parent + stems[rng() % 6] + std::to_string(folders.size()) + "/");
  }
  std::vector<std::pair<std::string, std::string>> files;
  std::set<std::string> hard_linked;
  for (const std::string& folder : folders) {
    fs::create_directories(tmp_ / "w" / folder);
    // Most folders small, some with a few dozen files.
    const int n = rng() % 5 == 0 ? 20 + static_cast<int>(rng() % 30) : static_cast<int>(rng() % 6);
    for (int f = 0; f < n; ++f) {
      std::string content;
      for (int line = 0, lines = static_cast<int>(rng() % 8); line < lines; ++line) {
        const unsigned roll = rng() % 20;
        content += roll == 0 ? "rare hit\n" : roll < 6 ? "common hit\n" : "nothing here\n";
      }
      const std::string rel = folder + (rng() % 2 ? "f" : "G") + std::to_string(f) + ".txt";
      write_file(tmp_ / "w" / rel, content);
      files.emplace_back(rel, content);
    }
  }
  // Some files get a second name elsewhere in the tree: both names are left out.
  const std::size_t originals = files.size();
  for (std::size_t i = 5; i < originals; i += 23) {
    const std::string second = folders[rng() % folders.size()] + "h" + std::to_string(i) + ".txt";
    fs::create_hard_link(tmp_ / "w" / files[i].first, tmp_ / "w" / second);
    hard_linked.insert(files[i].first);
    hard_linked.insert(second);
    files.emplace_back(second, files[i].second);
  }
  sort_in_walk_order(files);
  ASSERT_GT(hard_linked.size(), FsSearchTool::kNamedHardLinks);

  for (const char* pattern : {"rare", "common|rare", "hit$"}) {
    SCOPED_TRACE(pattern);
    const re2::RE2 re(pattern);
    SearchOutput expected;
    for (const auto& [rel, content] : files) {
      if (hard_linked.count(rel) != 0) {
        if (expected.lines.size() < FsSearchTool::kMatchLimit) {
          if (expected.left_out.hard_linked.size() < FsSearchTool::kNamedHardLinks) {
            expected.left_out.hard_linked.push_back(rel);
          }
          ++expected.left_out.hard_linked_count;
        }
        continue;
      }
      append_matching_lines(re, rel, content, expected.lines);
    }
    for (const unsigned workers : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(workers);
      SearchJob job;
      job.root = ctx_.workspace_roots.front();
      job.pattern = compile_search_pattern(pattern, FsSearchTool::kPatternMemory).value();
      job.workspace_roots = ctx_.workspace_roots;
      job.allowed_roots = ctx_.workspace_roots;
      job.workers = workers;
      const SearchOutput out = run_search(job);
      EXPECT_EQ(out.lines, expected.lines);
      EXPECT_EQ(out.left_out.hard_linked, expected.left_out.hard_linked);
      EXPECT_EQ(out.left_out.hard_linked_count, expected.left_out.hard_linked_count);
    }
    std::string text = joined_or_none(expected.lines);
    for (const std::string& note : expected.left_out.notes()) text += "\n" + note;
    EXPECT_EQ(found({{"path", "."}, {"regex", pattern}}), text);
  }
}

TEST_F(FsSearchTest, UnreadableFilesAndFoldersAreSkippedAsNobody) {
  if (testing::running_as_nobody_child()) {
    const auto [dir, ctx] = nobody_workspace();
    const ToolResult r = tool_.execute({{"path", "."}, {"regex", "hit"}}, ctx, stop_,
                                       approval_for(tool_, {{"path", "."}, {"regex", "hit"}}, ctx));
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(text_of(r), "open.txt:1: hit\n[1 folder left out: unreadable]");
    const json locked = {{"path", "locked"}, {"regex", "hit"}};
    EXPECT_EQ(text_of(tool_.execute(locked, ctx, stop_, approval_for(tool_, locked, ctx))),
              "no matches\n[1 folder left out: unreadable]");
    return;
  }
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "w").c_str(), 0755), 0);
  write_file(tmp_ / "w/open.txt", "hit\n");
  write_file(tmp_ / "w/closed.txt", "hit\n");
  write_file(tmp_ / "w/locked/inside.txt", "hit\n");
  ASSERT_EQ(::chmod((tmp_ / "w/closed.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((tmp_ / "w/locked").c_str(), 0700), 0);
  EXPECT_EQ(rerun_as_nobody("FsSearchTest.UnreadableFilesAndFoldersAreSkippedAsNobody"), 0);
}

}  // namespace
}  // namespace zz::tools

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::add_file_at;
using testing::make_chain;
using testing::remove_tree;
using testing::text_of;
using testing::write_file;

class FsSearchWalkTest : public testing::FsToolTest {
 protected:
  std::string found(const json& args) const {
    const ToolResult r = call(tool_, args);
    EXPECT_FALSE(r.is_error) << text_of(r);
    return text_of(r);
  }
  FsSearchTool tool_;
};

// The name part of a search line: what lies before its first ":<digits>: ".
std::string name_of_line(const std::string& line) {
  std::string name;
  EXPECT_TRUE(re2::RE2::PartialMatch(line, "^(.*?):[0-9]+: ", &name)) << line;
  return name;
}

TEST_F(FsSearchWalkTest, NamesCannotForgeLines) {
  write_file(tmp_ / "w/f.txt", "one\n");
  for (const char* name : {"f.txt:9: forged", "f:9", "a\nb", "x\xFF", "x\xFE", "$'q'"}) {
    write_file(tmp_ / "w" / name, "hit\n");
  }
  write_file(tmp_ / "w/d\n/in:12:", "hit\n");
  const std::string out = found({{"path", "."}, {"regex", "hit"}});
  EXPECT_EQ(out,
            "$'$\\'q\\'':1: hit\n"
            "$'a\\nb':1: hit\n"
            "$'d\\n'/$'in\\x3a12\\x3a':1: hit\n"
            "$'f.txt\\x3a9\\x3a forged':1: hit\n"
            "$'f\\x3a9':1: hit\n"
            "$'x\\xfe':1: hit\n"
            "$'x\\xff':1: hit");
  // Read the plain way, by the first line number, every line names a file that is there.
  std::size_t lines = 0;
  for (std::size_t start = 0; start < out.size(); ++lines) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string name = name_of_line(out.substr(start, nl - start));
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(tmp_ / "w" / path_from_shown(name)));
    start = nl + 1;
  }
  EXPECT_EQ(lines, 7u);
}

// A fresh folder with an empty w/ for deep chains, removed with remove_tree. It lies in memory
// where the system has a tmpfs: removing thousands of folders from a disk mounted with online
// discard takes close to a minute.
class ChainFolder {
 public:
  ChainFolder() {
    std::string tmpl =
        std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/zz-chain-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
    fs::create_directory(path_ / "w");
  }
  ~ChainFolder() { remove_tree(path_); }
  ChainFolder(const ChainFolder&) = delete;
  ChainFolder& operator=(const ChainFolder&) = delete;

  fs::path w() const { return path_ / "w"; }

 private:
  fs::path path_;
};

// A chain far deeper than the walk goes: no crash, what lies within reach is found, and the
// result says that a folder was left out.
TEST_F(FsSearchWalkTest, DeepChainIsCutWithANote) {
  constexpr int kDepth = 20000;
  const ChainFolder chain;
  write_file(chain.w() / "top.txt", "hit\n");
  make_chain(chain.w(), kDepth, "d", [](int fd, int level) {
    if (level == 100 || level == static_cast<int>(FsSearchTool::kMaxFolderDepth) ||
        level == kDepth) {
      add_file_at(fd, "f.txt", "hit\n");
    }
  });
  std::string at_100;
  for (int i = 0; i < 100; ++i) at_100 += "d/";
  std::string at_limit;
  for (unsigned i = 0; i < FsSearchTool::kMaxFolderDepth; ++i) at_limit += "d/";
  const ToolContext ctx = ToolContext::create({chain.w()}, {});
  const json args = {{"path", "."}, {"regex", "hit"}};
  const ToolResult r = tool_.execute(args, ctx, stop_, testing::approval_for(tool_, args, ctx));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r),
            at_limit + "f.txt:1: hit\n" + at_100 +
                "f.txt:1: hit\ntop.txt:1: hit\n[1 folder left out: more than 256 levels deep]");
}

// Run again in a child whose open files are few: a chain that needs a descriptor per level
// runs out and says so; a plain chain holds only a few and is searched to its end. With one
// thread the bushy chain's files (more at each level than the thread that lists a folder
// searches itself) wait for the walk to come back up, each holding its folder open; with
// several, other threads may search them meanwhile and let their folders go, so the chain may
// or may not run out, and what is found is still in walk order. A chain whose every level
// holds one file has each level searched as it is listed, so it never runs out.
TEST_F(FsSearchWalkTest, FewOpenFilesLeaveFoldersOutWithANote) {
  constexpr int kLevels = 200;
  if (const char* dir = std::getenv("ZZ_TOOLS_CHAIN_DIR")) {
    const rlimit few{64, 64};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    const ToolContext ctx = ToolContext::create({dir}, {});
    auto search = [&](const char* path) {
      const json args = {{"path", path}, {"regex", "hit"}};
      return text_of(tool_.execute(args, ctx, stop_, testing::approval_for(tool_, args, ctx)));
    };
    SearchJob one;
    one.root = ctx.workspace_roots.front() / "bushy";
    one.pattern = compile_search_pattern("hit", FsSearchTool::kPatternMemory).value();
    one.workspace_roots = ctx.workspace_roots;
    one.allowed_roots = ctx.workspace_roots;
    one.workers = 1;
    const SearchOutput alone = run_search(one);
    EXPECT_EQ(alone.left_out.folders_too_many_open, 1u);
    EXPECT_LT(alone.lines.size(), static_cast<std::size_t>(kLevels));
    // Deepest first: each level's file comes after everything below it.
    std::vector<std::string> in_order;
    for (int level = kLevels; level >= 1; --level) {
      std::string rel;
      for (int i = 0; i < level; ++i) rel += "d/";
      in_order.push_back(rel + "f.txt:1: hit");
    }
    auto is_in_order = [&](const std::vector<std::string>& lines) {
      auto at = in_order.begin();
      for (const std::string& l : lines) {
        at = std::find(at, in_order.end(), l);
        if (at == in_order.end()) return false;
        ++at;
      }
      return true;
    };
    EXPECT_TRUE(is_in_order(alone.lines));
    const std::string bushy = search("bushy");
    std::vector<std::string> bushy_lines;
    for (std::size_t start = 0; start < bushy.size();) {
      std::size_t nl = bushy.find('\n', start);
      if (nl == std::string::npos) nl = bushy.size();
      if (bushy[start] != '[') bushy_lines.push_back(bushy.substr(start, nl - start));
      start = nl + 1;
    }
    EXPECT_TRUE(is_in_order(bushy_lines)) << bushy;
    if (bushy_lines.size() < static_cast<std::size_t>(kLevels)) {
      EXPECT_NE(bushy.find("left out: not opened (too many open files)]"), std::string::npos)
          << bushy;
    }
    std::string bottom;
    for (int i = 0; i < kLevels; ++i) bottom += "d/";
    EXPECT_EQ(search("plain"), bottom + "f.txt:1: hit");
    one.root = ctx.workspace_roots.front() / "sparse";
    const SearchOutput sparse = run_search(one);
    EXPECT_EQ(sparse.left_out.folders_too_many_open, 0u);
    EXPECT_EQ(sparse.left_out.files_too_many_open, 0u);
    EXPECT_EQ(sparse.lines.size(), static_cast<std::size_t>(kLevels));
    EXPECT_TRUE(is_in_order(sparse.lines));
    return;
  }
  const ChainFolder chain;
  for (const char* tree : {"bushy", "plain", "sparse"}) fs::create_directories(chain.w() / tree);
  make_chain(chain.w() / "bushy", kLevels, "d", [](int fd, int) {
    add_file_at(fd, "f.txt", "hit\n");
    for (int i = 0; i < 40; ++i) add_file_at(fd, ("g" + std::to_string(i) + ".txt").c_str(), "");
  });
  make_chain(chain.w() / "sparse", kLevels, "d",
             [](int fd, int) { add_file_at(fd, "f.txt", "hit\n"); });
  make_chain(chain.w() / "plain", kLevels, "d", [](int fd, int level) {
    if (level == kLevels) add_file_at(fd, "f.txt", "hit\n");
  });
  // With the usual limit the whole bushy chain is searched.
  const ToolContext ctx = ToolContext::create({chain.w()}, {});
  const json args = {{"path", "bushy"}, {"regex", "hit"}};
  const std::string all =
      text_of(tool_.execute(args, ctx, stop_, testing::approval_for(tool_, args, ctx)));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n') + 1, kLevels);
  EXPECT_EQ(all.find("left out"), std::string::npos);

  EXPECT_EQ(testing::rerun_test("FsSearchWalkTest.FewOpenFilesLeaveFoldersOutWithANote",
                                {"ZZ_TOOLS_CHAIN_DIR=" + chain.w().string()}),
            0);
}

// A file with several hard links may be a file outside the roots under another name: it is not
// read, and the result names it.
TEST_F(FsSearchWalkTest, HardLinkedFilesAreLeftOutWithANote) {
  write_file(tmp_ / "out/secret.txt", "hit secret\n");
  write_file(tmp_ / "w/a.txt", "hit\n");
  write_file(tmp_ / "w/z.txt", "hit\n");
  fs::create_directories(tmp_ / "w/sub");
  fs::create_directories(tmp_ / "w/many");
  fs::create_hard_link(tmp_ / "out/secret.txt", tmp_ / "w/sub/leak\n.txt");
  fs::create_hard_link(tmp_ / "w/a.txt", tmp_ / "w/b.txt");
  fs::create_symlink(tmp_ / "w/z.txt", tmp_ / "w/y.txt");  // one link of its own: searched
  EXPECT_EQ(found({{"path", "."}, {"regex", "hit"}}),
            "y.txt:1: hit\nz.txt:1: hit\n"
            "[file left out, it has several hard links (fs_read asks before reading it): a.txt]\n"
            "[file left out, it has several hard links (fs_read asks before reading it): b.txt]\n"
            "[file left out, it has several hard links (fs_read asks before reading it): "
            "sub/$'leak\\n.txt']");
  // Past the named ones the rest are counted.
  for (std::size_t i = 0; i < FsSearchTool::kNamedHardLinks + 3; ++i) {
    fs::create_hard_link(tmp_ / "w/z.txt", tmp_ / fmt::format("w/many/h{:02}", i));
  }
  const std::string many = found({{"path", "many"}, {"regex", "hit"}});
  EXPECT_TRUE(many.starts_with("no matches\n[file left out")) << many;
  EXPECT_TRUE(many.ends_with("h19]\n[3 more files with several hard links left out]")) << many;
}

}  // namespace
}  // namespace zz::tools
