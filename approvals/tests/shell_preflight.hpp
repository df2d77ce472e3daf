// The shell tool's preflight as the policy reads it, and the decision with every kind of grant,
// shared by the guard's tests.
#pragma once

#include <optional>
#include <string>

#include "approvals/policy.hpp"

namespace zz::approvals::testing {

// The shell tool's preflight for `command`, with what the guard matched in it.
inline ToolPreflight shell_preflight(const std::string& command,
                                     std::optional<std::string> hard_guard) {
  ToolPreflight pf;
  pf.tool = "shell_exec";
  pf.key = command;
  pf.risk = ActionClass::execute;
  pf.hard_guard = std::move(hard_guard);
  pf.detail = CommandDetail{command, {}, {}, {}, {}};
  return pf;
}

// The decision under `mode` with an `auto` rule, an always-allow entry, a session grant and a
// run grant that all cover the call.
inline ApprovalDecision decide_with_every_grant(const ToolPreflight& pf, GlobalMode mode) {
  ApprovalPolicy policy;
  policy.global = mode;
  policy.per_tool["shell_exec"] = ToolRule::auto_;
  policy.always_allow.push_back({"shell_exec", *pf.key});
  const SessionGrantSet session{{"shell_exec", *pf.key}};
  const RunGrantSet run{"shell_exec"};
  return decide_approval(policy, false, session, run, pf);
}

}  // namespace zz::approvals::testing
