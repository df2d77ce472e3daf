/*
 * Covers the shell tool from its schema to the processes it leaves behind. The first tests call
 * the definition, the argument readers, preflight, the filter for variable names and the capped
 * output buffer directly, without starting a command. The ShellRun fixture then runs real commands
 * in a temporary folder and checks status line, output, environment, descriptors and signals.
 * Tests about killing have the command write process ids to files and then look those up in /proc.
 * The last one starts this same test binary again and kills it, to see that the command dies with
 * its program.
 */
#include "tools/shell_exec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/own_environment.hpp"
#include "platform/os/testing/altered_signals.hpp"
#include "platform/text/utf8.hpp"
#include "platform/webhost/engine_switches.hpp"
#include "tools/tests/test_support.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;
using platform::runtime::CancelToken;
using testing::TempDir;
using namespace std::chrono_literals;

// Joins the text parts in order and skips parts of another kind, so a test compares the whole
// visible answer as one string.
std::string text_of(const ToolResult& r) {
  std::string out;
  for (const auto& p : r.parts) {
    if (const auto* t = std::get_if<providers::Part::Text>(&p.value)) out += t->text;
  }
  return out;
}

// ---- Definition and argument readers ----------------------------------------------------------

TEST(ShellDefinition, NameDescriptionAndSchemaFollowTheSettings) {
  const ToolDefinition d = ShellTool().definition();
  EXPECT_EQ(d.name, "shell_exec");
  EXPECT_EQ(d.description,
            "Run a shell command on the user's computer (bash -lc by default, or shell=\"sh\"). "
            "stdin is closed; output is capped (head + tail). Every process the command starts, "
            "also one that detaches (setsid, nohup, a double fork), is killed on timeout, on "
            "stop, and when the command returns: background processes do not survive. Secrets "
            "are removed from the environment. The user approves each call unless they allowed "
            "the exact command.");
  // nlohmann::json keeps object keys sorted by default, so the dump has a fixed order and can be
  // compared as text.
  EXPECT_EQ(
      d.parameters.dump(),
      R"({"additionalProperties":false,"properties":{"command":{"description":"The command line )"
      R"(to run.","type":"string"},"cwd":{"description":"Working directory (default: the first )"
      R"(workspace root).","type":"string"},"shell":{"enum":["default","bash","sh"],"type":)"
      R"("string"},"timeout_s":{"description":"Timeout in seconds (default 60).","maximum":600,)"
      R"("minimum":1,"type":"integer"}},"required":["command"],"type":"object"})");

  // The schema shows the limits that will really apply. The maximum is max held within 1 to 600,
  // and the default is def held within 1 to that maximum: 900 with a max of 120 shows 120 for
  // both, and 5 with a max of 0 shows 1.
  struct Case {
    std::uint64_t def, max, schema_max, schema_def;
  };
  for (const Case c :
       {Case{60, 900, 600, 60}, Case{0, 600, 600, 1}, Case{900, 120, 120, 120}, Case{5, 0, 1, 1}}) {
    // Packs both settings into one number for the failure message: 60 and 900 give 60900.
    SCOPED_TRACE(c.def * 1000 + c.max);
    ShellConfig config;
    config.default_timeout_s = c.def;
    config.max_timeout_s = c.max;
    const json t = ShellTool(config).definition().parameters["properties"]["timeout_s"];
    EXPECT_EQ(t["maximum"], c.schema_max);
    EXPECT_EQ(t["description"],
              "Timeout in seconds (default " + std::to_string(c.schema_def) + ").");
  }
}

TEST(ShellArguments, SelectShell) {
  struct Case {
    std::optional<std::string> shell;
    // Absent when the row expects a refusal; error is then the exact message.
    std::optional<ShellKind> kind;
    std::string error;
  };
  // Names are trimmed of Unicode white space and compared without regard to case, and an empty
  // name means the default. Messages carry the normalized name, so "Zsh" is reported as zsh and
  // "PWSH" as powershell.
  const Case cases[] = {
      {std::nullopt, ShellKind::bash, ""},
      {"", ShellKind::bash, ""},
      {"  BASH \t", ShellKind::bash, ""},
      {"default", ShellKind::bash, ""},
      {"\u3000sh\u00a0", ShellKind::sh, ""},
      {"Zsh", std::nullopt, "unknown shell `zsh`"},
      {"PWSH", std::nullopt, "shell `powershell` is not available on linux"},
      {"powershell", std::nullopt, "shell `powershell` is not available on linux"},
      {"cmd", std::nullopt, "shell `cmd` is not available on linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell.value_or("<absent>"));
    // The view points into c.shell, which outlives the call. Absent stays apart from an empty
    // string, although both end up as bash.
    auto r = select_shell(c.shell ? std::optional<std::string_view>(*c.shell) : std::nullopt);
    if (c.kind) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.kind);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A shell that is not a string counts as absent.
  auto p =
      ShellTool().preflight(json{{"command", "ls"}, {"shell", 5}}, ToolContext::create({}, {}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::get<approvals::CommandDetail>(p->detail).shell, "bash");
}

TEST(ShellArguments, TimeoutWithinTheBounds) {
  struct Case {
    const char* name;
    std::uint64_t def, max;
    json args;
    std::optional<std::uint64_t> secs;
    std::string error;
  };
  // A value that is no whole number of zero or more, such as -5, 2.5 or "30", counts as absent and
  // gives the default. A whole number out of range is refused, not moved to the nearest bound. A
  // configured max of 0 acts as 1, and one of 900 still stops at 600.
  const Case cases[] = {
      {"absent", 60, 600, json::object(), 60, ""},
      {"maximum", 60, 600, {{"timeout_s", 600}}, 600, ""},
      {"above", 60, 600, {{"timeout_s", 601}}, std::nullopt, "`timeout_s` must be ≤ 600"},
      {"zero", 60, 600, {{"timeout_s", 0}}, std::nullopt, "`timeout_s` must be ≥ 1"},
      {"negative", 60, 600, {{"timeout_s", -5}}, 60, ""},
      {"fraction", 60, 600, {{"timeout_s", 2.5}}, 60, ""},
      {"string", 60, 600, {{"timeout_s", "30"}}, 60, ""},
      {"not an object", 60, 600, json::array(), 60, ""},
      {"max 0 refuses 2", 60, 0, {{"timeout_s", 2}}, std::nullopt, "`timeout_s` must be ≤ 1"},
      {"max 0 default", 60, 0, json::object(), 1, ""},
      {"default above max", 900, 120, json::object(), 120, ""},
      {"ceiling", 60, 900, {{"timeout_s", 700}}, std::nullopt, "`timeout_s` must be ≤ 600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shell_timeout_secs(c.def, c.max, c.args);
    if (c.secs) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.secs);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  const ShellTool tool;
  // The limit given to the caller is the command's own plus 15 s, so 30 s becomes 45000 ms and the
  // default 60 s becomes 75000 ms. A timeout that would be refused gives no limit.
  EXPECT_EQ(tool.timeout(json{{"timeout_s", 30}}), std::chrono::milliseconds(45000));
  EXPECT_EQ(tool.timeout(json{{"timeout_s", 0}}), std::nullopt);
  EXPECT_EQ(tool.timeout(json::object()), std::chrono::milliseconds(75000));
}

TEST(ShellArguments, WorkingDirectory) {
  TempDir dir;
  const std::vector<std::filesystem::path> roots = {dir.path()};
  // A relative path starts at the first root and is normalized, so ".." is the root's parent and
  // counts as outside the workspace.
  auto up = resolve_shell_cwd(std::nullopt, json{{"cwd", ".."}}, roots);
  EXPECT_EQ(up.path, dir.path().parent_path());
  EXPECT_TRUE(up.outside_workspace);
  // The folder need not exist here; that is checked when the command is run.
  auto sub = resolve_shell_cwd(std::nullopt, json{{"cwd", " sub "}}, roots);
  EXPECT_EQ(sub.path, dir.path() / "sub");
  EXPECT_FALSE(sub.outside_workspace);
  // The configured default is used as it stands, blanks included, while the argument above was
  // trimmed. It is not marked as outside either, although it does not lie under the root: the mark
  // is for a folder the call itself asked for.
  auto padded = resolve_shell_cwd(std::string("  /opt/x  "), json::object(), roots);
  EXPECT_EQ(padded.path, std::filesystem::path("  /opt/x  "));
  EXPECT_FALSE(padded.outside_workspace);
  // A value of blanks alone counts as absent, in the setting and in the argument, so the first
  // root is left.
  auto blank_default = resolve_shell_cwd(std::string("   "), json{{"cwd", "  "}}, roots);
  EXPECT_EQ(blank_default.path, dir.path());
  // Without roots the process's current folder is used. A folder named by the call then has no
  // workspace to lie in, so it counts as outside.
  auto none = resolve_shell_cwd(std::nullopt, json::object(), {});
  EXPECT_EQ(none.path, std::filesystem::current_path());
  EXPECT_TRUE(resolve_shell_cwd(std::nullopt, json{{"cwd", "x"}}, {}).outside_workspace);
}

TEST(ShellPreflight, DescribesTheCommandForTheApproval) {
  TempDir dir;
  const ToolContext ctx = ToolContext::create({dir.path()}, {});
  const ShellTool tool;
  const std::string c120(120, 'x');
  struct Case {
    std::string command;
    std::string summary;
  };
  const std::string in = " in " + dir.path().string();
  // The summary shows the first line, at most 120 characters of it, and adds the ellipsis when
  // something was left out. Exactly 120 characters stay whole. The limit counts characters, not
  // bytes: 119 x and two é are 121 characters, and the cut keeps one whole é.
  const Case cases[] = {
      {c120 + "y", "Run `" + c120 + " …`" + in},
      {c120, "Run `" + c120 + "`" + in},
      {"ls\npwd", "Run `ls …`" + in},
      {"ls\r\npwd", "Run `ls …`" + in},
      {std::string(119, 'x') + "éé", "Run `" + std::string(119, 'x') + "é …`" + in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto p = tool.preflight(json{{"command", c.command}}, ctx);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->summary, c.summary);
  }

  ::setenv("USER", "tester", 1);
  // USER was set just above, so the account name expected in the detail does not depend on the
  // machine.
  auto p = tool.preflight(json{{"command", "  ls -la  "}, {"timeout_s", 30}}, ctx);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->tool, "shell_exec");
  EXPECT_EQ(p->key, "ls -la");  // trimmed: what always-allow entries compare with
  EXPECT_EQ(p->risk, approvals::ActionClass::execute);
  EXPECT_FALSE(p->hard_guard.has_value());
  EXPECT_FALSE(p->domain.has_value());
  EXPECT_FALSE(p->outside_workspace);
  const auto& d = std::get<approvals::CommandDetail>(p->detail);
  EXPECT_EQ(d.command, "ls -la");
  EXPECT_EQ(d.cwd, dir.path().string());
  EXPECT_EQ(d.timeout_s, 30u);
  EXPECT_EQ(d.runs_as, "tester");
  EXPECT_EQ(d.shell, "bash");

  // A dangerous command does not fail preflight. The guard's reason and the outside mark are
  // fields of the result, for whoever decides on the call.
  auto danger = tool.preflight(json{{"command", "rm -rf /"}, {"cwd", ".."}}, ctx);
  ASSERT_TRUE(danger.ok());
  EXPECT_TRUE(danger->hard_guard.has_value());
  EXPECT_TRUE(danger->outside_workspace);
}

// The guard reads the command in the folder it will run in, so `rm -rf *` there is caught
// wherever that folder came from, and the same text elsewhere is not.
TEST(ShellPreflight, HardGuardJudgesTheCommandInItsWorkingDirectory) {
  TempDir dir;
  const ToolContext ctx = ToolContext::create({dir.path()}, {});
  // Puts the command in / through the settings, with no cwd argument, so the guard must look at
  // the resolved folder and not at the argument alone.
  ShellConfig in_root;
  in_root.default_cwd = "/";
  struct Case {
    ShellConfig config;
    json args;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, json{{"command", "rm -rf *"}, {"cwd", "/"}}, "recursive delete of / or ~"},
      {in_root, json{{"command", "rm -rf -- .[!.]* *"}}, "recursive delete of / or ~"},
      {{},
       json{{"command", "find . -delete"}, {"cwd", "/usr"}},
       "recursive delete of a top-level folder"},
      {{}, json{{"command", "rm -rf *"}}, std::nullopt},
      {{}, json{{"command", "rm -rf ../*"}, {"cwd", "sub"}}, std::nullopt},
      {in_root, json{{"command", "cd /tmp/x && rm -rf *"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto p = ShellTool(c.config).preflight(c.args, ctx);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->hard_guard, c.expected);
  }
}

TEST(ShellPreflight, RefusalsInCheckOrder) {
  const ToolContext ctx = ToolContext::create({}, {});
  struct Case {
    json args;
    std::string error;
  };
  // Rows with two errors fix the order of the checks: an empty command is reported before an
  // unknown shell, and that before a bad timeout. The strings with a NUL are built with an
  // explicit length, since a plain literal would end at the NUL and the rest would be lost.
  const Case cases[] = {
      {json{{"command", "   "}}, "`command` must not be empty"},
      {json{{"command", 5}}, "`command` must not be empty"},
      {json::array(), "`command` must not be empty"},
      {json{{"command", " "}, {"shell", "zsh"}}, "`command` must not be empty"},
      {json{{"command", "ls"}, {"shell", "zsh"}, {"timeout_s", 0}}, "unknown shell `zsh`"},
      {json{{"command", "ls"}, {"timeout_s", 0}}, "`timeout_s` must be ≥ 1"},
      // A NUL would cut the command short at exec, so less would run than was shown.
      {json{{"command", std::string("ls\0; rm x", 9)}},
       "`command` must not contain a NUL character"},
      {json{{"command", "ls"}, {"cwd", std::string("a\0b", 3)}},
       "`cwd` must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto p = ShellTool().preflight(c.args, ctx);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.error);
    // execute makes the same checks again and answers with the same words, so a call that did not
    // pass through preflight is refused too.
    const ToolResult r = ShellTool().execute(c.args, ctx, CancelToken(), {});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), c.error);
  }
}

TEST(ShellEnvironment, SecretNames) {
  struct Case {
    const char* name;
    bool secret;
  };
  // Case does not matter. A plural is not a match, so TOKENS and API_KEYS stay visible, and
  // neither is KEY alone. The prefix counts with its underscore: zov_debug is secret, ZOVX is not.
  const Case cases[] = {
      {"MY_API_KEY", true},    {"GITHUB_TOKEN", true},    {"api_key", true},
      {"DB_PASSWORD", true},   {"my_secret_value", true}, {"zov_debug", true},
      {"ZOVAGENT_HOME", true}, {"_TOKEN", true},          {"TOKENS", false},
      {"KEY", false},          {"API_KEYS", false},       {"PATH", false},
      {"ZOVX", false},         {"HOME", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_secret_env_name(c.name), c.secret);
  }
}

// ---- Output capture --------------------------------------------------------------------------

TEST(ShellCapture, KeepsHeadAndTailAndCountsWhatWasDropped) {
  OutputCapture small(10);  // head 5, tail 5
  small.push("abc");
  EXPECT_EQ(small.render(), "abc");
  small.push("defgh");
  EXPECT_EQ(small.render(), "abcdefgh");
  // Ten bytes fill head and tail exactly, so nothing is dropped yet and no marker appears.
  small.push("ij");
  EXPECT_EQ(small.render(), "abcdefghij");
  // The eleventh byte pushes f out of the tail: abcde and ghijk stay, and one byte is omitted.
  small.push("k");
  EXPECT_EQ(small.render(),
            "abcde\n… [1 bytes omitted] …\ngh"
            "ijk");
  // Fifteen more bytes make 26 in all. Ten are kept, so the marker says 16.
  for (char c = 'l'; c <= 'z'; ++c) small.push(std::string(1, c));
  EXPECT_EQ(small.render(), "abcde\n… [16 bytes omitted] …\nvwxyz");
  small.push("0123456789");  // longer than the tail: only its last five stay
  EXPECT_EQ(small.render(), "abcde\n… [26 bytes omitted] …\n56789");

  // The head gets half the cap rounded down and the tail the rest, so an odd cap loses no byte. Of
  // nine bytes seven stay, and 4 and 5 are dropped.
  OutputCapture odd(7);  // head 3, tail 4
  odd.push("123456789");
  EXPECT_EQ(odd.render(), "123\n… [2 bytes omitted] …\n6789");

  // Head and tail are decoded apart, so a character cut at either edge shows as U+FFFD.
  OutputCapture cut(4);
  // Six bytes with two kept on each side: both cuts fall between characters. The z then shifts the
  // tail by one byte, so it begins with the second half of an é, and three of seven bytes are
  // omitted.
  cut.push("\xc3\xa9\xc3\xa9\xc3\xa9");  // "ééé"
  EXPECT_EQ(cut.render(), "\xc3\xa9\n… [2 bytes omitted] …\n\xc3\xa9");
  cut.push("z");
  EXPECT_EQ(cut.render(), "\xc3\xa9\n… [3 bytes omitted] …\n\xef\xbf\xbdz");
}

// ---- Running real commands -------------------------------------------------------------------

class ShellRun : public ::testing::Test {
 protected:
  // A login bash reads ~/.profile; the machine user's own (which may start slow tools) has no
  // place in these tests, so HOME is the test's empty folder.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  // Restores what SetUp found, also when HOME was not set at all, so later tests in this process
  // see the old environment.
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Through sh unless the arguments name a shell, since a login bash still reads the system's
  // profile scripts first; the tests that matter for bash name it.
  ToolResult run(json args, const ShellConfig& config = {},
                 const CancelToken& stop = CancelToken()) {
    // args is a copy, so adding the shell does not touch the caller's value.
    if (!args.contains("shell")) args["shell"] = "sh";
    const ShellTool tool(config);
    return tool.execute(args, ctx_, stop, {});
  }

  // Polls until the process has no stat entry or is a zombie. Polling is needed because a killed
  // process takes a moment to disappear.
  bool process_gone(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!stat || !std::getline(stat, line)) return true;
      // A zombie waiting for a reaper that is not ours is gone as far as running goes.
      const auto close = line.rfind(')');
      // The name in parentheses may itself hold blanks or a closing parenthesis, so the last one
      // is searched. The state letter stands two places behind it: in "42 (sleep) Z 1" that is the
      // Z.
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      // The shell creates the file before echo writes to it, so an existing but empty file is not
      // ready and would give no process id.
      if (std::filesystem::exists(p) && std::filesystem::file_size(p) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Must be declared before ctx_: members are initialized in this order, and ctx_ takes its root
  // from dir_. Commands therefore run in this folder unless they name another.
  TempDir dir_;
  ToolContext ctx_ = ToolContext::create({dir_.path()}, {});
  std::optional<std::string> saved_home_;
};

TEST_F(ShellRun, StatusLineAndBody) {
  const RE2 secs(R"(\(\d+\.\d s\))");
  struct Case {
    const char* command;
    std::string status;  // the status line with "(x.x s)" replaced by "(T)"
    std::string body;
    bool is_error;
  };
  // Any exit code but 0 and a death by signal count as errors. Standard output comes first.
  // Standard error follows under its own heading, which always starts on a new line, so "ok"
  // without a line end still gives "ok\n[stderr]\nerr".
  const Case cases[] = {
      {"true", "exit code 0 (T)", "(no output)", false},
      {"bash", "exit code 0 (T)", "(no output)", false},
      {"printf ok; printf err >&2", "exit code 0 (T)", "ok\n[stderr]\nerr", false},
      {"echo only-err >&2", "exit code 0 (T)", "[stderr]\nonly-err\n", false},
      {"echo out", "exit code 0 (T)", "out\n", false},
      {"exit 3", "exit code 3 (T)", "(no output)", true},
      {"kill -9 $$", "terminated by a signal (T)", "(no output)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The row named bash is a switch, not a command: it runs `true` through the default shell,
    // while the others go through sh.
    const bool bash = std::string_view(c.command) == "bash";
    const ToolResult r =
        run(bash ? json{{"command", "true"}, {"shell", "default"}} : json{{"command", c.command}});
    std::string t = text_of(r);
    // The time taken differs from run to run, so it is replaced before the texts are compared.
    RE2::Replace(&t, secs, "(T)");
    EXPECT_EQ(t, c.status + "\n" + c.body);
    EXPECT_EQ(r.is_error, c.is_error);
  }
  // The shell named, and the working directory.
  const ToolResult sh = run(json{{"command", "echo $0; pwd"}});
  std::string t = text_of(sh);
  RE2::Replace(&t, secs, "(T)");
  EXPECT_EQ(t, "exit code 0 (T)\nsh\n" + dir_.path().string() + "\n");
}

TEST_F(ShellRun, MissingWorkingDirectoryStartsNothing) {
  testing::write_file(dir_ / "file", "x");
  // A path that exists but is a plain file is refused with the same message as one that is
  // missing.
  for (const char* cwd : {"missing", "file"}) {
    SCOPED_TRACE(cwd);
    const ToolResult r = run(json{{"command", "touch started"}, {"cwd", cwd}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), "working directory does not exist: " + (dir_ / cwd).string());
  }
  // The file would appear here if the command had fallen back to the workspace root.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "started"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing" / "started"));
}

TEST_F(ShellRun, BackgroundProcessIsKilledWhenTheCommandReturns) {
  const auto start = std::chrono::steady_clock::now();
  const ToolResult r = run(json{{"command", "sleep 30 & echo $!"}, {"shell", "bash"}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.is_error) << text_of(r);
  const std::string t = text_of(r);
  // The first line is the status, so the process id begins behind the first newline; stoi stops at
  // the next one.
  const pid_t pid = std::stoi(t.substr(t.find('\n') + 1));
  EXPECT_TRUE(process_gone(pid, 5s)) << "background sleep " << pid << " survived";
  // The sleep held the pipes open, so the call waited its 300 ms for the readers, not 30 s.
  EXPECT_LT(took, 10s);
}

// However a descendant detaches from the command, it ends with the call and at the stop.
TEST_F(ShellRun, DetachedDescendantsEndWithTheCallAndAtTheStop) {
  struct Case {
    const char* name;
    const char* start;  // leaves a `sleep 1000` behind whose pid it writes to bg.pid
  };
  const Case cases[] = {
      {"setsid", "setsid bash -c 'echo $$ > bg.pid; exec sleep 1000' </dev/null >/dev/null 2>&1 &"},
      {"double fork",
       "( ( exec sleep 1000 ) </dev/null >/dev/null 2>&1 & echo $! > bg.pid ) ; true"},
      {"nohup", "nohup bash -c 'echo $$ > bg.pid; exec sleep 1000' </dev/null >/dev/null 2>&1 &"},
      {"disown", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > bg.pid; disown"},
      {"new process group",
       "set -m; sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > bg.pid; set +m; true"},
      {"setsid, double fork",
       "setsid bash -c '( exec sleep 1000 ) & echo $! > bg.pid' </dev/null >/dev/null 2>&1; "
       "true"},
  };
  for (const bool by_stop : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_stop ? ", at the stop" : ", after the call"));
      // A file left by the row before would satisfy the wait below at once and give the wrong
      // process id.
      std::filesystem::remove(dir_ / "bg.pid");
      CancelToken stop;
      // For a stop, the foreground sleep keeps the call running so that the cancel hits it midway.
      // Otherwise the command waits for the pid file, since returning earlier could kill the
      // detached process before it has written its id.
      const std::string command =
          std::string(c.start) + (by_stop ? "\nsleep 30" : "\nwhile [ ! -s bg.pid ]; do :; done");
      // The call blocks until the command ends, so it runs on a thread of its own while this one
      // waits for the file and cancels.
      auto result = std::async(std::launch::async, [&] {
        return run(json{{"command", command}, {"shell", "bash"}}, {}, stop);
      });
      ASSERT_TRUE(wait_for_file(dir_ / "bg.pid", 10s));
      const pid_t bg = std::stoi(testing::read_file(dir_ / "bg.pid"));
      if (by_stop) stop.cancel();
      // Less than the 30 s of the foreground sleep, so a stop that had no effect fails here
      // instead of passing once the command ends by itself.
      ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
      const ToolResult r = result.get();
      // Ending leftover processes does not make a finished command an error; only the stopped call
      // is one.
      EXPECT_EQ(r.is_error, by_stop) << text_of(r);
      EXPECT_TRUE(process_gone(bg, 5s)) << "detached sleep " << bg << " survived";
      ::kill(bg, SIGKILL);  // never leave it behind, whatever the outcome
    }
  }
}

TEST_F(ShellRun, TimeLimitKillsTheGroupAndKeepsEarlierOutput) {
  const auto start = std::chrono::steady_clock::now();
  // One second is the smallest limit allowed. The background sleep is started and its id written
  // before the foreground sleep begins, so the file is there when the limit strikes.
  const ToolResult r = run(
      json{{"command", "echo before; sleep 30 & echo $! > bg.pid; sleep 30"}, {"timeout_s", 1}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.is_error);
  // What was printed before the kill is kept under the status line.
  EXPECT_EQ(text_of(r), "timed out after 1 s; the process tree was killed\nbefore\n");
  EXPECT_LT(took, 10s);
  const pid_t bg = std::stoi(testing::read_file(dir_ / "bg.pid"));
  EXPECT_TRUE(process_gone(bg, 5s));
}

TEST_F(ShellRun, StopKillsTheGroupPromptly) {
  CancelToken stop;
  auto result = std::async(std::launch::async, [&] {
    return run(json{{"command", "sleep 30 & echo $! > bg.pid; echo $$ > sh.pid; sleep 30"},
                    {"shell", "bash"}},
               {}, stop);
  });
  // sh.pid is written last, so once it has content bg.pid is complete as well.
  ASSERT_TRUE(wait_for_file(dir_ / "sh.pid", 10s));
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const ToolResult r = result.get();
  // The sleeps last 30 s, so an end within 3 s can only come from the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
  EXPECT_TRUE(r.is_error);
  // Nothing was printed, as both ids went to files, so the body is the notice for empty output.
  EXPECT_EQ(text_of(r), "cancelled; the process tree was killed\n(no output)");
  EXPECT_EQ(r.error_kind, ToolErrorKind::cancelled);
  EXPECT_TRUE(process_gone(std::stoi(testing::read_file(dir_ / "bg.pid")), 5s));
  EXPECT_TRUE(process_gone(std::stoi(testing::read_file(dir_ / "sh.pid")), 5s));
}

TEST_F(ShellRun, SecretsAreRemovedFromTheEnvironment) {
  const std::vector<std::string> secret = {"MY_API_KEY",   "GITHUB_TOKEN",    "api_key",
                                           "DB_PASSWORD",  "my_secret_value", "zov_debug",
                                           "ZOVAGENT_HOME"};
  const std::vector<std::string> kept = {"TOKENS", "KEY", "API_KEYS"};
  // Set in the test's own process, because the command's environment is derived from it.
  for (const auto& n : secret) ::setenv(n.c_str(), "value-of-secret", 1);
  for (const auto& n : kept) ::setenv(n.c_str(), "visible", 1);
  const ToolResult r = run(json{{"command", "env"}});
  // Removed before the first assertion, so a failure that leaves the test early does not leave
  // these names to later tests.
  for (const auto& n : secret) ::unsetenv(n.c_str());
  for (const auto& n : kept) ::unsetenv(n.c_str());
  ASSERT_FALSE(r.is_error) << text_of(r);
  const std::string t = "\n" + text_of(r);
  // Searches for the value and not the names, so a secret passed on under another name would be
  // found too.
  EXPECT_EQ(t.find("value-of-secret"), std::string::npos) << t;
  // The newline in front and the equals sign behind make the match exact: KEY is not found inside
  // MY_API_KEY.
  for (const auto& n : kept) EXPECT_NE(t.find("\n" + n + "=visible\n"), std::string::npos) << n;
  EXPECT_NE(t.find("\nPATH="), std::string::npos);
}

// The program sets the web engine's switches in its own environment for the engine's
// processes (as set_engine_environment does); a command gets none of them, unless the user had
// set one, whose own value then stays.
TEST_F(ShellRun, TheEngineSwitchesTheProgramSetAreNotInACommandsEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> users_value;  // set before the program sets its switches
  };
  // The user's case first: once the program has set a variable, it stays the program's.
  const Case cases[] = {{"set by the user", "users-own-value"}, {"set by the program", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& v : platform::webhost::kEngineEnvironment) {
      const std::string name(v.name);
      ::unsetenv(name.c_str());
      // In the first case the name already has a value when the program sets its switch. In the
      // second it was just removed, so the value is the program's alone.
      if (c.users_value) ::setenv(name.c_str(), c.users_value->c_str(), 1);
      platform::os::set_own_variable(v.name, v.value);
      // The program itself (and so the engine's processes) has the switch either way.
      ASSERT_NE(std::getenv(name.c_str()), nullptr);
    }
    const ToolResult r = run(json{{"command", "env"}});
    ASSERT_FALSE(r.is_error) << text_of(r);
    const std::string t = "\n" + text_of(r);
    for (const auto& v : platform::webhost::kEngineEnvironment) {
      const std::string entry = "\n" + std::string(v.name) + "=";
      // The user's own value must reach the command as it was. A variable that only the program
      // set must be missing altogether, not merely empty.
      if (c.users_value) {
        EXPECT_NE(t.find(entry + *c.users_value + "\n"), std::string::npos) << v.name << t;
      } else {
        EXPECT_EQ(t.find(entry), std::string::npos) << v.name << t;
      }
    }
    // The environment is filtered, not emptied.
    EXPECT_NE(t.find("\nPATH="), std::string::npos);
  }
  for (const auto& v : platform::webhost::kEngineEnvironment) {
    ::unsetenv(std::string(v.name).c_str());
  }
}

TEST_F(ShellRun, StandardInputIsAtEndOfFile) {
  // With input at its end, read fails at once and cat returns without output. If stdin were left
  // open, both would wait until the 10 s limit and the call would be an error.
  const ToolResult r = run(json{
      {"command", "if read -r line; then echo got; else echo eof; fi; cat"}, {"timeout_s", 10}});
  EXPECT_FALSE(r.is_error);
  EXPECT_NE(text_of(r).find("\neof\n"), std::string::npos) << text_of(r);
}

TEST_F(ShellRun, ChildHoldsOnlyTheThreeStandardDescriptors) {
  // A descriptor of ours without close-on-exec, as a library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Shows that the extra descriptor is none of the three standard ones, which the child is meant
  // to have.
  ASSERT_GE(leaked, 3);
  // "; true" keeps bash from replacing itself with ls, so $$ is the shell itself.
  const ToolResult r = run(json{{"command", "ls /proc/$$/fd; true"}, {"shell", "bash"}});
  ::close(leaked);
  ASSERT_FALSE(r.is_error) << text_of(r);
  const std::string t = text_of(r);
  // The three lines are the shell's own descriptors. The leaked one would show up as a fourth.
  EXPECT_EQ(t.substr(t.find('\n') + 1), "0\n1\n2\n");
}

TEST_F(ShellRun, SignalMaskAndIgnoredSignalsAreReset) {
  // The lambda limits the altered signals to the call itself, so the assertions that follow no
  // longer run under them.
  const ToolResult r = [&] {
    const platform::os::testing::AlteredSignals altered;
    // grep reads the status of its own process. Blocked and ignored signals are inherited through
    // fork and exec, so it shows what the shell was started with.
    return run(json{{"command", "grep -E '^Sig(Blk|Ign):' /proc/self/status"}});
  }();
  ASSERT_FALSE(r.is_error) << text_of(r);
  const std::string t = text_of(r);
  EXPECT_EQ(t.substr(t.find('\n') + 1), platform::os::testing::kResetSignalStatus);
}

TEST_F(ShellRun, OutputIsCappedAsHeadAndTail) {
  // Default cap 65536: stdout keeps 24576 + 24576 bytes.
  const ToolResult r = run(json{
      {"command", "head -c 60000 /dev/zero | tr '\\0' a; head -c 40000 /dev/zero | tr '\\0' b"}});
  ASSERT_FALSE(r.is_error);
  const std::string t = text_of(r);
  const std::string body = t.substr(t.find('\n') + 1);
  // Of 100000 bytes 49152 are kept, so 50848 are missing. The closing newline does not come from
  // the command: standard output that does not end in one gets it added.
  EXPECT_EQ(body, std::string(24576, 'a') + "\n… [50848 bytes omitted] …\n" +
                      std::string(24576, 'b') + "\n");
  // Exactly as many bytes as head and tail hold together, so nothing may be dropped.
  const ToolResult fits = run(json{{"command", "head -c 49152 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(text_of(fits).find("omitted"), std::string::npos);

  // Caps below 1024 count as 1024: stdout 384 + 384, stderr 128 + 128. A cut inside a
  // two-byte character shows U+FFFD at the edge.
  for (std::uint64_t cap : {0u, 100u}) {
    SCOPED_TRACE(cap);
    ShellConfig config;
    config.output_cap_bytes = cap;
    const ToolResult small =
        run(json{{"command",
                  "printf a; for i in $(seq 600); do printf '\xc3\xa9'; done; printf z; "
                  "head -c 1000 /dev/zero | tr '\\0' e >&2"}},
            config);
    const std::string s = text_of(small);
    std::string e191;
    for (int i = 0; i < 191; ++i) e191 += "\xc3\xa9";
    // Standard output is 1 + 600 * 2 + 1 = 1202 bytes, less 768 kept makes 434. The head of 384
    // bytes holds the a, 191 whole é and half of another; the tail mirrors it with the z. Standard
    // error has 1000 bytes, less 256 kept makes 744, and gets no newline added.
    const std::string expected = "a" + e191 + "\xef\xbf\xbd" + "\n… [434 bytes omitted] …\n" +
                                 "\xef\xbf\xbd" + e191 + "z\n[stderr]\n" + std::string(128, 'e') +
                                 "\n… [744 bytes omitted] …\n" + std::string(128, 'e');
    EXPECT_EQ(s.substr(s.find('\n') + 1), expected);
  }
}

TEST_F(ShellRun, KeptOutputStaysBoundedWhateverTheCapSays) {
  // A cap far above what fits in memory keeps at most 16 MiB: 12 MiB of standard output.
  ShellConfig config;
  // The largest value there is, so any sum or product formed from the cap without a bound first
  // would wrap around.
  config.output_cap_bytes = std::numeric_limits<std::uint64_t>::max();
  const ToolResult r = run(json{{"command", "head -c 20000000 /dev/zero | tr '\\0' a"}}, config);
  ASSERT_FALSE(r.is_error) << text_of(r).substr(0, 200);
  const std::string t = text_of(r);
  // The 200 bytes on top leave room for the status line and the marker.
  EXPECT_LT(t.size(), 12u * 1024 * 1024 + 200);
  // Standard output gets three quarters of the total, as it does under the default cap: 12 MiB is
  // 12582912 bytes, so 7417088 of the 20000000 are omitted.
  EXPECT_NE(t.find(fmt::format("… [{} bytes omitted] …", 20000000 - 12 * 1024 * 1024)),
            std::string::npos);
}

// Started as a program of its own by the test below: runs a long command and waits to be
// killed. Elsewhere it does nothing.
TEST_F(ShellRun, HarnessRunsALongCommand) {
  const char* out = std::getenv("ZZ_SHELL_HARNESS_DIR");
  // In an ordinary run the variable is missing, so the test is skipped and does not sleep for a
  // minute.
  if (out == nullptr) GTEST_SKIP() << "only run as the harness of ProgramKilledTakesTheGroup";
  const std::string dir = out;
  // The id is written to a temporary name and then moved, so the file called group never appears
  // half written. The path is absolute because this process has a temporary folder of its own. The
  // shell's pid serves as the group's id, as the shell leads its group.
  run(json{{"command", "echo $$ > " + dir + "/group.tmp && mv " + dir + "/group.tmp " + dir +
                           "/group; sleep 60"}});
}

// True while a process that is not a zombie belongs to the group.
bool group_alive(pid_t group) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only entries made of digits alone are processes; /proc holds other files and folders too.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process can end between the listing and this read. It is then no longer alive and is
    // passed over.
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Behind the name come the state, the parent's id and the process group, in this order. In "42
    // (sleep) S 7 40" the group is 40.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z') return true;
  }
  return false;
}

// Kills a program while its command is running and expects the command's process group to go with
// it. The program is this test binary, started again with a filter that selects only the harness
// above.
TEST_F(ShellRun, ProgramKilledTakesTheGroup) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=ShellRun.HarnessRunsALongCommand";
  const std::string env_dir = "ZZ_SHELL_HARNESS_DIR=" + dir_.path().string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(env_dir);
  // Filled after env_text is complete: the pointers lead into its strings, and a later push_back
  // could move them. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::array<char*, 3> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                               nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the harness's own test report to /dev/null, so it does not mix with the output of this
  // run.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t harness = 0;
  ASSERT_EQ(::posix_spawn(&harness, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  const auto group_file = dir_.path() / "group";
  const bool started = wait_for_file(group_file, 20s);
  pid_t group = 0;
  // Read before the harness is killed with SIGKILL, which cannot be caught, so none of its cleanup
  // code can run and the command has to end without it.
  if (started) std::ifstream(group_file) >> group;
  ::kill(harness, SIGKILL);
  // Collects the killed harness, so it does not stay behind as a zombie.
  int status = 0;
  ::waitpid(harness, &status, 0);
  // Checked after the kill, so a harness that never got going is not left running when the test
  // ends here.
  ASSERT_TRUE(started) << "the harness never started its command";
  // A group of 0 would turn the last kill against the test's own process group.
  ASSERT_GT(group, 0);
  // Well below the command's 60 s sleep, so the group cannot pass by ending on its own.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (group_alive(group) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(group_alive(group)) << "the command's group outlived the killed program";
  ::kill(-group, SIGKILL);  // never leave it behind, whatever the outcome
}

}  // namespace
}  // namespace zz::tools
