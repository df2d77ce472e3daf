// The approval policy: the record the settings store, the standing permissions the user's
// answers create (session grants, run grants, always-allow entries), and decide_approval, which
// turns a tool's preflight into allow, ask or deny. Pure logic over plain values; callers take
// copies under their locks and decide on the copies.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approvals/preflight.hpp"
#include "platform/runtime/shared_locked.hpp"

namespace zz::approvals {

class EstopLatch;

// Written as "ask_always", "auto_safe", "bypass_all".
enum class GlobalMode : std::uint8_t { ask_always, auto_safe, bypass_all };

// Written as "inherit", "ask", "auto", "deny". `inherit` means no rule: the global mode decides.
enum class ToolRule : std::uint8_t { inherit, ask, auto_, deny };

std::span<const std::string_view> json_enum_names(GlobalMode);
std::span<const std::string_view> json_enum_names(ToolRule);
std::string_view global_mode_name(GlobalMode m);
std::string_view tool_rule_name(ToolRule r);

// A permanent permission for one (tool, key) pair.
struct AlwaysAllow {
  std::string tool;
  std::string key;
  friend bool operator==(const AlwaysAllow&, const AlwaysAllow&) = default;
};

// Default-constructed, it is the settings default: auto_safe, no rules, no domains, guard on,
// no entries.
struct ApprovalPolicy {
  GlobalMode global = GlobalMode::auto_safe;
  std::map<std::string, ToolRule> per_tool;  // by grant key; byte order
  std::vector<std::string> allowlisted_domains;
  bool hard_guard_enabled = true;
  std::vector<AlwaysAllow> always_allow;
  friend bool operator==(const ApprovalPolicy&, const ApprovalPolicy&) = default;
};

// Why a call was allowed. The lower-case name is the call record's `decided_by`.
enum class AllowReason : std::uint8_t {
  Policy,
  ToolRule,
  SessionGrant,
  RunGrant,
  AlwaysRule,
  Bypass,
  User,  // never produced by decide_approval; the user's own answers
};

// "policy", "toolrule", "sessiongrant", "rungrant", "alwaysrule", "bypass", "user".
std::string_view decided_by_text(AllowReason r);

struct ApprovalDecision {
  enum class Kind : std::uint8_t { allow, ask, deny };
  Kind kind = Kind::ask;
  AllowReason allow_reason = AllowReason::Policy;  // meaningful for allow
  std::string reason;                              // meaningful for ask and deny

  static ApprovalDecision allow(AllowReason r) { return {Kind::allow, r, {}}; }
  static ApprovalDecision ask(std::string why) {
    return {Kind::ask, AllowReason::Policy, std::move(why)};
  }
  static ApprovalDecision deny(std::string why) {
    return {Kind::deny, AllowReason::Policy, std::move(why)};
  }
  bool is_allow() const { return kind == Kind::allow; }
  bool is_ask() const { return kind == Kind::ask; }
  bool is_deny() const { return kind == Kind::deny; }
  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

// Session grants: (tool, key) pairs for the whole application, never stored.
using SessionGrantSet = std::set<std::pair<std::string, std::string>>;
// Run grants: grant keys, one set per run.
using RunGrantSet = std::set<std::string>;

// A grant set shared between runs or between the steps of a run. The lock is held only for a
// copy or one change, never across a wait.
template <class Set>
using SharedGrants = platform::runtime::SharedLocked<Set>;
using SharedSessionGrants = SharedGrants<SessionGrantSet>;
using SharedRunGrants = SharedGrants<RunGrantSet>;

// `tool` alone without a qualifier, else "{tool}.{qualifier}" (e.g. "computer.control").
std::string grant_key(const ToolPreflight& pf);

// The qualified rule when present and not inherit, else the tool's own rule, else inherit.
ToolRule tool_rule_for(const ApprovalPolicy& policy, const ToolPreflight& pf);

bool session_grant_matches(const SessionGrantSet& grants, const ToolPreflight& pf);
// True when newly added; refused for risk control, a hard guard or no key.
bool add_session_grant(SessionGrantSet& grants, const ToolPreflight& pf);

bool run_grant_matches(const RunGrantSet& grants, const ToolPreflight& pf);
// True when newly added; refused for a hard guard or the tool's own ask reason.
bool add_run_grant(RunGrantSet& grants, const ToolPreflight& pf);

bool always_allow_matches(const ApprovalPolicy& policy, const ToolPreflight& pf);
// True when an entry was appended; refused for risk control, a hard guard, no key, or an
// existing entry.
bool add_always_allow(ApprovalPolicy& policy, const ToolPreflight& pf);

// The host equals an allowlisted domain or lies under it ("*.x" and "x" allow the same hosts);
// ASCII case and the host's trailing dots are ignored.
bool domain_allowlisted(const ApprovalPolicy& policy, std::string_view host);

// The first rule that applies wins: emergency stop, a deny rule, the hard guard, the tool's own
// ask reason, a path outside the workspace, the grants, then the global mode.
ApprovalDecision decide_approval(const ApprovalPolicy& policy, bool estop_latched,
                                 const SessionGrantSet& session_grants,
                                 const RunGrantSet& run_grants, const ToolPreflight& pf);
// The same, reading the latch's flag.
ApprovalDecision decide_approval(const ApprovalPolicy& policy, const EstopLatch& estop,
                                 const SessionGrantSet& session_grants,
                                 const RunGrantSet& run_grants, const ToolPreflight& pf);

// ---- JSON of the policy record ---------------------------------------------------------------
// Written as an object with its five members in declaration order (`per_tool` in key byte
// order, the enumerations as their names). Read from stored text or from a page value, as an
// object or as an array of the members in order: `global` is required, the others take the
// defaults when left out; null is refused everywhere; unknown members are skipped; a member
// given twice in stored text is refused. An enumeration is its name in a string, or an object
// whose only member is the name with null as its value.
void write_json(platform::json::Writer& w, const AlwaysAllow& entry);
void write_json(platform::json::Writer& w, const ApprovalPolicy& policy);
platform::json::Status read_json(platform::json::Value v, AlwaysAllow& out);
platform::json::Status read_json(platform::json::Value v, ApprovalPolicy& out);

// Stored text holding exactly one policy (failures end in " at line L column C").
zz::Result<ApprovalPolicy, platform::json::Error> parse_approval_policy(std::string_view text);
// A value the page sent.
zz::Result<ApprovalPolicy, platform::json::Error> parse_approval_policy_value(
    const nlohmann::json& value);
zz::Result<AlwaysAllow, platform::json::Error> parse_always_allow(std::string_view text);
zz::Result<AlwaysAllow, platform::json::Error> parse_always_allow_value(
    const nlohmann::json& value);

// Append the compact JSON object to `out`.
void serialize_approval_policy(const ApprovalPolicy& policy, std::string& out);
void serialize_always_allow(const AlwaysAllow& entry, std::string& out);

}  // namespace zz::approvals
