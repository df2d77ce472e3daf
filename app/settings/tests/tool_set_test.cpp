/*
 * Builds tool registries from default settings with the shell and computer switches changed, and
 * checks what each one holds. The first test covers the tools that need no switch, along with
 * their argument schemas; the second walks combinations of switches and desktop; the third
 * compares the full set of names with a file on disk. A recording backend stands in for the
 * desktop, and no tool is run.
 */
#include "app/settings/tool_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "computer-use/tests/recording_backend.hpp"
#include "tools/validate_args.hpp"

namespace zz::app::settings {
namespace {

using nlohmann::json;

// Kept in alphabetical order, because the tests compare it directly with names(), which does not
// follow the order of registration: fs_read is registered first but is expected third.
const std::vector<std::string> kFileAndWebTools = {"fs_edit",   "fs_list",  "fs_read",
                                                   "fs_search", "fs_write", "web_fetch"};

AppSettings without_shell() {
  AppSettings settings = default_settings("/tmp");
  settings.shell.enabled = false;
  return settings;
}

TEST(ToolSet, TheFileAndWebToolsAreAlwaysThereAndTheirSchemasHold) {
  const tools::ToolRegistry r = build_tool_set(without_shell(), nullptr);
  EXPECT_EQ(r.names(), kFileAndWebTools);
  for (const auto& d : r.definitions()) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.parameters["type"], "object");
    EXPECT_EQ(d.parameters["additionalProperties"], false);
    EXPECT_FALSE(d.description.empty());
    // web_fetch is left out of this check; the file tools must report no timeout of their own when
    // called with empty arguments.
    if (d.name != "web_fetch") {
      EXPECT_EQ(r.find(d.name)->timeout(json::object()), std::nullopt);
    }
    // Every tool's own schema accepts what its required members need.
    json args = json::object();
    // The value "x" only fits a required member that is a free string. A tool that requires a
    // number, or one of a fixed set of words, fails here until this loop gives it a fitting value.
    for (const auto& name : d.parameters["required"]) args[name.get<std::string>()] = "x";
    EXPECT_EQ(tools::validate_args(d.parameters, args), std::nullopt);
  }
  const auto write = r.find("fs_write")->definition();
  // "Create" differs from the accepted "create" only in its capital, so this pins case-sensitive
  // matching and the exact error text.
  EXPECT_EQ(tools::validate_args(write.parameters,
                                 json{{"path", "p"}, {"content", ""}, {"mode", "Create"}}),
            R"(argument `mode` must be one of ["create","overwrite","append"])");
}

// The shell and computer tools join only when enabled, the computer tool only with a desktop.
TEST(ToolSet, TheShellAndComputerToolsFollowTheSettingsAndTheDesktop) {
  struct Case {
    const char* name;
    bool shell;
    bool computer;
    bool desktop;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"shell enabled", true, false, true, {"shell_exec"}},
      {"computer enabled with a desktop", false, true, true, {"computer"}},
      {"computer enabled without a desktop", false, true, false, {}},
      {"computer disabled with a desktop", false, false, true, {}},
      {"both", true, true, true, {"computer", "shell_exec"}},
      {"neither", false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings settings = default_settings("/tmp");
    settings.shell.enabled = c.shell;
    settings.computer.enabled = c.computer;
    // Stays null unless the case asks for a desktop, which is how build_tool_set is told there is
    // none.
    std::shared_ptr<platform::desktop::ComputerState> desktop;
    if (c.desktop) {
      desktop = platform::desktop::make_computer_state(
          std::make_shared<computer_use::testing::RecordingBackend>());
    }
    std::vector<std::string> expected = kFileAndWebTools;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // Appending breaks the alphabetical order: for "both", computer has to move to the front and
    // shell_exec between fs_write and web_fetch.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(build_tool_set(settings, desktop).names(), expected);
  }
}

// The page lists the tools by name (its tool rules in the settings); the file it checks that list
// against is this full tool set's own names, so a tool added here fails until the page knows it.
TEST(ToolSet, ThePageKnowsEveryToolByTheNamesThisSetGives) {
  AppSettings settings = default_settings("/tmp");
  settings.shell.enabled = true;
  settings.computer.enabled = true;
  const auto desktop = platform::desktop::make_computer_state(
      std::make_shared<computer_use::testing::RecordingBackend>());
  // The comparison is of exact text, so the file needs the two-space indent and the single final
  // newline as well as the names.
  const std::string written = json(build_tool_set(settings, desktop).names()).dump(2) + "\n";
  std::ifstream in(ZZ_PAGE_TOOL_NAMES_FILE);
  ASSERT_TRUE(in) << "cannot read " << ZZ_PAGE_TOOL_NAMES_FILE;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(page, written) << "write this text to " << ZZ_PAGE_TOOL_NAMES_FILE
                           << " and give the page's TOOL_NAMES the new tool";
}

}  // namespace
}  // namespace zz::app::settings
