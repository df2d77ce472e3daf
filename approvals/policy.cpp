#include "approvals/policy.hpp"

#include <algorithm>

#include "approvals/estop.hpp"
#include "platform/text/utf8.hpp"

namespace zz::approvals {
namespace {

void ascii_lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool ends_with_dot_domain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string_view class_word(const std::optional<ActionClass>& risk) {
  switch (risk.value_or(ActionClass::execute)) {
    case ActionClass::read_only:
      return "read-only";
    case ActionClass::write:
      return "write";
    case ActionClass::execute:
      return "execute";
    case ActionClass::network:
      return "network";
    case ActionClass::control:
      return "computer control";
  }
  return "execute";
}

bool is_control(const ToolPreflight& pf) { return pf.risk == ActionClass::control; }

}  // namespace

std::string_view global_mode_name(GlobalMode m) {
  switch (m) {
    case GlobalMode::ask_always:
      return "ask_always";
    case GlobalMode::auto_safe:
      return "auto_safe";
    case GlobalMode::bypass_all:
      return "bypass_all";
  }
  return "auto_safe";
}

std::string_view tool_rule_name(ToolRule r) {
  switch (r) {
    case ToolRule::inherit:
      return "inherit";
    case ToolRule::ask:
      return "ask";
    case ToolRule::auto_:
      return "auto";
    case ToolRule::deny:
      return "deny";
  }
  return "inherit";
}

std::string_view decided_by_text(AllowReason r) {
  switch (r) {
    case AllowReason::Policy:
      return "policy";
    case AllowReason::ToolRule:
      return "toolrule";
    case AllowReason::SessionGrant:
      return "sessiongrant";
    case AllowReason::RunGrant:
      return "rungrant";
    case AllowReason::AlwaysRule:
      return "alwaysrule";
    case AllowReason::Bypass:
      return "bypass";
    case AllowReason::User:
      return "user";
  }
  return "policy";
}

std::string grant_key(const ToolPreflight& pf) {
  if (!pf.qualifier) return pf.tool;
  return pf.tool + "." + *pf.qualifier;
}

ToolRule tool_rule_for(const ApprovalPolicy& policy, const ToolPreflight& pf) {
  if (pf.qualifier) {
    auto it = policy.per_tool.find(grant_key(pf));
    if (it != policy.per_tool.end() && it->second != ToolRule::inherit) return it->second;
  }
  auto it = policy.per_tool.find(pf.tool);
  return it == policy.per_tool.end() ? ToolRule::inherit : it->second;
}

bool session_grant_matches(const SessionGrantSet& grants, const ToolPreflight& pf) {
  if (is_control(pf) || !pf.key) return false;
  return grants.contains({pf.tool, *pf.key});
}

bool add_session_grant(SessionGrantSet& grants, const ToolPreflight& pf) {
  if (is_control(pf) || pf.hard_guard || !pf.key) return false;
  return grants.emplace(pf.tool, *pf.key).second;
}

bool run_grant_matches(const RunGrantSet& grants, const ToolPreflight& pf) {
  return grants.contains(grant_key(pf));
}

bool add_run_grant(RunGrantSet& grants, const ToolPreflight& pf) {
  if (pf.hard_guard || pf.ask_reason) return false;
  return grants.insert(grant_key(pf)).second;
}

bool always_allow_matches(const ApprovalPolicy& policy, const ToolPreflight& pf) {
  if (is_control(pf) || pf.hard_guard || !pf.key) return false;
  return std::any_of(policy.always_allow.begin(), policy.always_allow.end(),
                     [&](const AlwaysAllow& e) { return e.tool == pf.tool && e.key == *pf.key; });
}

bool add_always_allow(ApprovalPolicy& policy, const ToolPreflight& pf) {
  if (is_control(pf) || pf.hard_guard || !pf.key) return false;
  AlwaysAllow entry{pf.tool, *pf.key};
  if (std::find(policy.always_allow.begin(), policy.always_allow.end(), entry) !=
      policy.always_allow.end()) {
    return false;
  }
  policy.always_allow.push_back(std::move(entry));
  return true;
}

bool domain_allowlisted(const ApprovalPolicy& policy, std::string_view host_in) {
  std::string host(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  ascii_lower(host);
  for (const auto& raw : policy.allowlisted_domains) {
    std::string_view trimmed = platform::text::trim_white_space(raw);
    while (trimmed.starts_with("*.")) trimmed.remove_prefix(2);
    if (trimmed.empty()) continue;
    std::string entry(trimmed);
    ascii_lower(entry);
    if (host == entry || ends_with_dot_domain(host, entry)) return true;
  }
  return false;
}

ApprovalDecision decide_approval(const ApprovalPolicy& policy, bool estop_latched,
                                 const SessionGrantSet& session_grants,
                                 const RunGrantSet& run_grants, const ToolPreflight& pf) {
  if (estop_latched) return ApprovalDecision::deny("emergency stop");
  const ToolRule rule = tool_rule_for(policy, pf);
  if (rule == ToolRule::deny)
    return ApprovalDecision::deny("tool `" + pf.tool + "` is set to Deny");
  if (policy.hard_guard_enabled && pf.hard_guard) {
    return ApprovalDecision::ask("hard guard: " + *pf.hard_guard);
  }
  if (pf.ask_reason) return ApprovalDecision::ask(*pf.ask_reason);
  if (pf.outside_workspace && policy.global != GlobalMode::bypass_all) {
    return ApprovalDecision::ask("path outside the workspace roots");
  }
  if (session_grant_matches(session_grants, pf)) {
    return ApprovalDecision::allow(AllowReason::SessionGrant);
  }
  if (always_allow_matches(policy, pf)) return ApprovalDecision::allow(AllowReason::AlwaysRule);
  if (run_grant_matches(run_grants, pf)) return ApprovalDecision::allow(AllowReason::RunGrant);
  switch (policy.global) {
    case GlobalMode::ask_always:
      if (rule == ToolRule::auto_) return ApprovalDecision::allow(AllowReason::ToolRule);
      return ApprovalDecision::ask("Ask every time");
    case GlobalMode::bypass_all:
      return ApprovalDecision::allow(AllowReason::Bypass);
    case GlobalMode::auto_safe:
      break;
  }
  if (rule == ToolRule::ask) return ApprovalDecision::ask("tool `" + pf.tool + "` is set to Ask");
  if (rule == ToolRule::auto_) return ApprovalDecision::allow(AllowReason::ToolRule);
  if (pf.risk == ActionClass::read_only) return ApprovalDecision::allow(AllowReason::Policy);
  if (pf.risk == ActionClass::network && pf.domain && domain_allowlisted(policy, *pf.domain)) {
    return ApprovalDecision::allow(AllowReason::Policy);
  }
  return ApprovalDecision::ask(std::string(class_word(pf.risk)) + " action");
}

ApprovalDecision decide_approval(const ApprovalPolicy& policy, const EstopLatch& estop,
                                 const SessionGrantSet& session_grants,
                                 const RunGrantSet& run_grants, const ToolPreflight& pf) {
  return decide_approval(policy, estop.latched(), session_grants, run_grants, pf);
}

}  // namespace zz::approvals
