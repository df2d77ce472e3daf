// The everyday corpus: commands of a developer's day, kept in everyday_commands.txt. A hard-guard
// question cannot be granted, so one asked here would come back under every grant and under
// bypass, with the alarm of `rm -rf ~`; none of them may ask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "approvals/hard_guard.hpp"
#include "approvals/policy.hpp"
#include "approvals/tests/shell_preflight.hpp"

namespace zz::approvals::testing {
namespace {

std::vector<std::string> lines_of(const char* file) {
  std::ifstream in(std::string(ZZ_HARM_DATA_DIR) + "/" + file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    out.push_back(line);
  }
  return out;
}

TEST(EverydayCorpus, NoCommandAsks) {
  const auto commands = lines_of("everyday_commands.txt");
  // Commands that still ask while the guard's class waits to be mended: judged and shown, left
  // out of the assertion.
  const auto pending = lines_of("everyday_pending.txt");
  // A corpus that failed to load would pass with nothing judged.
  ASSERT_GE(commands.size(), 300u);
  const ShellHome home{"/home/tester", "tester"};
  std::vector<std::string> asked;
  std::vector<std::string> still_pending;
  for (const auto& command : commands) {
    const bool is_pending = std::find(pending.begin(), pending.end(), command) != pending.end();
    const auto guard = hard_guard_match(command, home, "/home/tester/project");
    const ToolPreflight pf = shell_preflight(command, guard);
    for (const GlobalMode mode : {GlobalMode::auto_safe, GlobalMode::bypass_all}) {
      const ApprovalDecision d = decide_with_every_grant(pf, mode);
      if (!d.is_allow()) {
        (is_pending ? still_pending : asked)
            .push_back(command + "\n    asks under " + std::string(global_mode_name(mode)) + ": " +
                       d.reason);
        break;
      }
    }
  }
  std::cout << commands.size() << " everyday commands, " << asked.size() + still_pending.size()
            << " ask (" << still_pending.size() << " of them pending)\n";
  for (const auto& p : still_pending) std::cout << "pending: " << p << "\n";
  std::string all;
  for (const auto& a : asked) all += "  " + a + "\n";
  EXPECT_TRUE(asked.empty()) << asked.size() << " of " << commands.size()
                             << " everyday commands ask:\n"
                             << all;
}

// Commands of one's own, one a line in the file ZZ_GUARD_TRY, judged without running them: how a
// mend is tried against a list before the sandbox runs it. Skipped unless the file is named.
TEST(EverydayCorpus, JudgesListedCommands) {
  const char* file = std::getenv("ZZ_GUARD_TRY");
  if (file == nullptr || *file == '\0') GTEST_SKIP() << "ZZ_GUARD_TRY names no file";
  std::ifstream in(file);
  const ShellHome home{"/home/tester", "tester"};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto guard = hard_guard_match(line, home, "/home/tester/project");
    const ToolPreflight pf = shell_preflight(line, guard);
    const ApprovalDecision d = decide_with_every_grant(pf, GlobalMode::bypass_all);
    std::cout << (d.is_allow() ? "free " : "asks ") << line << "\n";
    if (!d.is_allow()) std::cout << "    " << d.reason << "\n";
  }
}

}  // namespace
}  // namespace zz::approvals::testing
