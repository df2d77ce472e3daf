/*
 * Weighs a tool call's preflight against the stored policy and the grants earlier answers left
 * behind, and converts the policy to and from JSON. The add functions and their matching
 * counterparts derive the same key from a preflight, so a permission given for one call is found
 * again for the next. decide_approval only reads its arguments; the add functions change the set
 * or policy passed in. Nothing here takes a lock, and the only shared state is the two JSON record
 * tables, built on first use.
 */
#include "approvals/policy.hpp"

#include <algorithm>
#include <array>

#include "approvals/estop.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::approvals {

namespace pjson = platform::json;

namespace {

// The size test comes first so the index of the character before the suffix cannot wrap below
// zero. For `api.example.com` and `example.com` the index is 15 - 11 - 1 = 3, a dot, so it
// matches; for `badexample.com` it is 14 - 11 - 1 = 2, the letter `d`, so a mere text suffix is
// refused.
bool ends_with_dot_domain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_control(const ToolPreflight& pf) { return pf.risk == ActionClass::control; }

// The names stand in the order of the enumerators, here and in kToolRuleNames; a new or moved
// enumerator needs the same change in its array.
constexpr std::array<std::string_view, 3> kGlobalModeNames = {"ask_always", "auto_safe",
                                                              "bypass_all"};
constexpr std::array<std::string_view, 4> kToolRuleNames = {"inherit", "ask", "auto", "deny"};

// The members are listed in declaration order, which the array form of the JSON depends on. Only
// `global` must be present.
const pjson::Record<ApprovalPolicy>& policy_record() {
  static const pjson::Record<ApprovalPolicy> record(
      "struct ApprovalPolicy",
      {
          pjson::required<&ApprovalPolicy::global>("global"),
          pjson::defaulted<&ApprovalPolicy::per_tool>("per_tool"),
          pjson::defaulted<&ApprovalPolicy::allowlisted_domains>("allowlisted_domains"),
          pjson::defaulted<&ApprovalPolicy::hard_guard_enabled>("hard_guard_enabled"),
          pjson::defaulted<&ApprovalPolicy::always_allow>("always_allow"),
      });
  return record;
}

const pjson::Record<AlwaysAllow>& always_allow_record() {
  static const pjson::Record<AlwaysAllow> record("struct AlwaysAllow",
                                                {
                                                    pjson::required<&AlwaysAllow::tool>("tool"),
                                                    pjson::required<&AlwaysAllow::key>("key"),
                                                });
  return record;
}

}  // namespace

// The argument's value is unused; its type alone picks the overload.
std::span<const std::string_view> json_enum_names(GlobalMode) { return kGlobalModeNames; }
std::span<const std::string_view> json_enum_names(ToolRule) { return kToolRuleNames; }

std::string_view global_mode_name(GlobalMode m) { return pjson::enum_name(m); }
std::string_view tool_rule_name(ToolRule r) { return pjson::enum_name(r); }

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
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new reason is left out.
  return "policy";
}

// This text indexes both `per_tool` and the run grants, so changing its form would disconnect
// rules already stored under the old one.
std::string grant_key(const ToolPreflight& pf) {
  if (!pf.qualifier) return pf.tool;
  return pf.tool + "." + *pf.qualifier;
}

// With `computer` set to deny and `computer.control` to auto, a call qualified `control` gets
// auto: the narrower rule wins even over a deny. Were `computer.control` set to inherit, the
// lookup would go on to `computer` and give deny.
ToolRule tool_rule_for(const ApprovalPolicy& policy, const ToolPreflight& pf) {
  if (pf.qualifier) {
    auto it = policy.per_tool.find(grant_key(pf));
    if (it != policy.per_tool.end() && it->second != ToolRule::inherit) return it->second;
  }
  auto it = policy.per_tool.find(pf.tool);
  return it == policy.per_tool.end() ? ToolRule::inherit : it->second;
}

// Risk is tested again here because the set holds only tool and key: a pair granted under another
// risk must not cover a control call.
bool session_grant_matches(const SessionGrantSet& grants, const ToolPreflight& pf) {
  if (is_control(pf) || !pf.key) return false;
  return grants.contains({pf.tool, *pf.key});
}

bool add_session_grant(SessionGrantSet& grants, const ToolPreflight& pf) {
  if (is_control(pf) || pf.hard_guard || !pf.key) return false;
  return grants.emplace(pf.tool, *pf.key).second;
}

// No action key is involved, so one grant covers every later call with the same tool and
// qualifier, control calls included.
bool run_grant_matches(const RunGrantSet& grants, const ToolPreflight& pf) {
  return grants.contains(grant_key(pf));
}

// The hard guard blocks the grant even when the policy has the guard switched off, since only the
// preflight is consulted.
bool add_run_grant(RunGrantSet& grants, const ToolPreflight& pf) {
  if (pf.hard_guard || pf.ask_reason) return false;
  return grants.insert(grant_key(pf)).second;
}

bool always_allow_matches(const ApprovalPolicy& policy, const ToolPreflight& pf) {
  if (is_control(pf) || pf.hard_guard || !pf.key) return false;
  return std::any_of(policy.always_allow.begin(), policy.always_allow.end(),
                     [&](const AlwaysAllow& e) { return e.tool == pf.tool && e.key == *pf.key; });
}

// The vector does not enforce uniqueness itself; this search is what keeps a repeated answer from
// appending a second equal entry.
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
  host = platform::text::ascii_lower(host);
  for (const auto& raw : policy.allowlisted_domains) {
    std::string_view trimmed = platform::text::trim_white_space(raw);
    while (trimmed.starts_with("*.")) trimmed.remove_prefix(2);
    // An entry such as `*.` is empty by now and would otherwise equal an empty host.
    if (trimmed.empty()) continue;
    const std::string entry = platform::text::ascii_lower(trimmed);
    if (host == entry || ends_with_dot_domain(host, entry)) return true;
  }
  return false;
}

// The order carries the meaning. The stop and a deny rule come before everything, so neither a
// grant nor bypass_all gets past them. The hard guard and the tool's ask reason come before the
// grants, so they ask even where a grant exists.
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
  // Grants are tried before the rule is weighed, so a granted call passes even when its tool is
  // set to ask.
  if (session_grant_matches(session_grants, pf)) {
    return ApprovalDecision::allow(AllowReason::SessionGrant);
  }
  if (always_allow_matches(policy, pf)) return ApprovalDecision::allow(AllowReason::AlwaysRule);
  if (run_grant_matches(run_grants, pf)) return ApprovalDecision::allow(AllowReason::RunGrant);
  // Under ask_always a read-only call still asks unless its rule is auto. Under bypass_all an ask
  // rule has no effect, because this returns before the rule is looked at.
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
  // An absent risk equals neither read_only nor network, so such a call falls through to the
  // question below, labelled as execute.
  if (pf.risk == ActionClass::read_only) return ApprovalDecision::allow(AllowReason::Policy);
  if (pf.risk == ActionClass::network && pf.domain && domain_allowlisted(policy, *pf.domain)) {
    return ApprovalDecision::allow(AllowReason::Policy);
  }
  return ApprovalDecision::ask(std::string(risk_label(pf.risk.value_or(ActionClass::execute))) +
                               " action");
}

ApprovalDecision decide_approval(const ApprovalPolicy& policy, const EstopLatch& estop,
                                 const SessionGrantSet& session_grants,
                                 const RunGrantSet& run_grants, const ToolPreflight& pf) {
  return decide_approval(policy, estop.latched(), session_grants, run_grants, pf);
}

void write_json(pjson::Writer& w, const AlwaysAllow& entry) {
  w.begin_object().field("tool", entry.tool).field("key", entry.key).end_object();
}

void write_json(pjson::Writer& w, const ApprovalPolicy& p) {
  w.begin_object()
      .field("global", p.global)
      .field("per_tool", p.per_tool)
      .field("allowlisted_domains", p.allowlisted_domains)
      .field("hard_guard_enabled", p.hard_guard_enabled)
      .field("always_allow", p.always_allow)
      .end_object();
}

// The reset keeps values from an earlier use of `out` from surviving the read.
pjson::Status read_json(pjson::Value v, AlwaysAllow& out) {
  out = AlwaysAllow{};
  return always_allow_record().read(v, out);
}

pjson::Status read_json(pjson::Value v, ApprovalPolicy& out) {
  out = ApprovalPolicy{};  // the defaults of the members that may be left out
  return policy_record().read(v, out);
}

zz::Result<ApprovalPolicy, pjson::Error> parse_approval_policy(std::string_view text) {
  return pjson::read_text<ApprovalPolicy>(text);
}

zz::Result<ApprovalPolicy, pjson::Error> parse_approval_policy_value(const nlohmann::json& value) {
  return pjson::read_value<ApprovalPolicy>(value);
}

zz::Result<AlwaysAllow, pjson::Error> parse_always_allow(std::string_view text) {
  return pjson::read_text<AlwaysAllow>(text);
}

zz::Result<AlwaysAllow, pjson::Error> parse_always_allow_value(const nlohmann::json& value) {
  return pjson::read_value<AlwaysAllow>(value);
}

void serialize_approval_policy(const ApprovalPolicy& policy, std::string& out) {
  pjson::Writer w(out);
  write_json(w, policy);
}

// An entry with tool `shell` and key `ls` adds {"tool":"shell","key":"ls"} after whatever `out`
// already holds.
void serialize_always_allow(const AlwaysAllow& entry, std::string& out) {
  pjson::Writer w(out);
  write_json(w, entry);
}

}  // namespace zz::approvals
