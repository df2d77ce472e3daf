/*
 * Pins down how a tool call is approved: which test wins when several apply, and how grants,
 * always-allow entries and allowlisted domains are matched. Small builders make a preflight or a
 * policy, the ordered table feeds them to decide_approval, and each expected value carries the
 * reason as well as the outcome. The later tests call the add and match helpers behind those
 * decisions directly, so a failing table row can be traced to the helper it leans on. Order
 * matters throughout: a row proves its branch comes first only because a later branch would have
 * answered differently.
 */
#include "approvals/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "approvals/estop.hpp"

namespace zz::approvals {
namespace {

// Leaving out the key builds a call without one, which the tests use to show that session grants
// and always-allow entries need a key. The risk may be empty too. The summary is a fixed filler
// that no expectation here reads.
ToolPreflight preflight(std::string tool, std::optional<ActionClass> risk,
                        std::optional<std::string> key = std::nullopt) {
  ToolPreflight pf;
  pf.tool = std::move(tool);
  pf.risk = risk;
  pf.key = std::move(key);
  pf.summary = "s";
  return pf;
}

// The whole command text is the key, so a session grant or always-allow entry for one command says
// nothing about another.
ToolPreflight shell(std::string command) {
  return preflight("shell_exec", ActionClass::execute, std::move(command));
}

// The qualifier turns the grant key from computer into computer.control. The key is filled in on
// purpose: when a session grant for this call is refused, a missing key cannot be the cause.
ToolPreflight computer_control() {
  auto pf = preflight("computer", ActionClass::control, "click");
  pf.qualifier = "control";
  return pf;
}

using D = ApprovalDecision;

// One row per branch of the decision, in the order the decision tests them; each row is built so
// that the branch just before it would have fired had it been tested first.
struct Case {
  // Printed through SCOPED_TRACE, so a failing row can be found by its name. The rows fill the
  // fields by position, so a new field in the middle would shift every row.
  const char* name;
  ApprovalPolicy policy;
  // Given to decide_approval as a plain bool; the form that takes an EstopLatch has a test of its
  // own below.
  bool latched = false;
  // Session grants pair a tool with an exact key, while the run grants below hold a grant key
  // alone and so cover any key of that tool.
  SessionGrantSet session;
  RunGrantSet run;
  ToolPreflight pf;
  ApprovalDecision expected;
};

// Leaves the other fields at their defaults. The hard guard is on by default: the row that expects
// a hard guard ask uses a policy from here without setting it.
ApprovalPolicy with_mode(GlobalMode m) {
  ApprovalPolicy p;
  p.global = m;
  return p;
}

// The key may be a bare tool name such as shell_exec or a qualified one such as computer.control;
// both are looked up in the same map.
ApprovalPolicy with_rule(GlobalMode m, std::string key, ToolRule r) {
  auto p = with_mode(m);
  p.per_tool[std::move(key)] = r;
  return p;
}

TEST(DecideApproval, OrderedTable) {
  // The match text is set by hand, so the table tests the policy apart from the matcher. The text
  // comes back in the decision behind the prefix "hard guard: ".
  auto guarded = shell("rm -rf /");
  guarded.hard_guard = "recursive delete of / or ~";
  // Carries the tool's own reason to ask. Its row adds bypass_all and a matching run grant, and
  // the reason must still come back word for word.
  auto confirm = computer_control();
  confirm.ask_reason = "Confirm each action is on";
  // The key equals the session grant in its rows, so the grant would have matched had it been
  // consulted before the workspace test. Under bypass_all the same call is allowed.
  auto outside = preflight("fs_write", ActionClass::write, "/etc/");
  outside.outside_workspace = true;
  // A read-only call passes under auto_safe when its path is inside the workspace, so the flag is
  // what makes this one ask.
  auto outside_read = preflight("fs_read", ActionClass::read_only, "/etc/passwd");
  outside_read.outside_workspace = true;
  // Mixed case and a trailing dot show that the host is normalised before it meets *.example.com.
  // The key holds a matching host as well, yet the row that leaves the domain unset still asks:
  // the key does not stand in for a domain.
  auto net = preflight("web_fetch", ActionClass::network, "docs.example.com");
  net.domain = "Docs.Example.COM.";
  // A call without a risk class is asked about as "execute action", the same words an execute call
  // gets.
  auto no_risk = preflight("mystery", std::nullopt, "k");

  // Holds an auto rule, an always-allow entry and bypass_all at once, and its row adds a session
  // grant and a run grant. The hard guard must win over the five together.
  auto all_grants_policy = with_mode(GlobalMode::bypass_all);
  all_grants_policy.per_tool["shell_exec"] = ToolRule::auto_;
  all_grants_policy.always_allow.push_back({"shell_exec", "rm -rf /"});
  auto allowlisted = with_mode(GlobalMode::auto_safe);
  allowlisted.allowlisted_domains = {"*.example.com"};
  // Switching the guard off does not make the always-allow entry count: a call with a guard match
  // still asks as an execute action. A session or run grant does let it through; those sets are
  // written by hand in the rows, because the add helpers refuse a guarded call.
  auto guard_off = with_mode(GlobalMode::auto_safe);
  guard_off.hard_guard_enabled = false;
  guard_off.always_allow.push_back({"shell_exec", "rm -rf /"});

  // Read a row as name, policy, latched, session grants, run grants, call, expected. When a branch
  // moves in decide_approval, the rows on both sides of it show which overlap changed.
  const std::vector<Case> cases = {
      {"latched beats everything",
       with_rule(GlobalMode::bypass_all, "shell_exec", ToolRule::auto_),
       true,
       {{"shell_exec", "ls"}},
       {"shell_exec"},
       shell("ls"),
       D::deny("emergency stop")},
      {"deny rule beats bypass and grants",
       with_rule(GlobalMode::bypass_all, "shell_exec", ToolRule::deny),
       false,
       {{"shell_exec", "ls"}},
       {"shell_exec"},
       shell("ls"),
       D::deny("tool `shell_exec` is set to Deny")},
      {"qualified deny rule",
       with_rule(GlobalMode::bypass_all, "computer.control", ToolRule::deny),
       false,
       {},
       {"computer.control"},
       computer_control(),
       D::deny("tool `computer` is set to Deny")},
      {"hard guard beats every grant and bypass",
       all_grants_policy,
       false,
       {{"shell_exec", "rm -rf /"}},
       {"shell_exec"},
       guarded,
       D::ask("hard guard: recursive delete of / or ~")},
      {"tool's own ask reason beats a run grant",
       with_mode(GlobalMode::bypass_all),
       false,
       {},
       {"computer.control"},
       confirm,
       D::ask("Confirm each action is on")},
      {"outside the workspace beats a session grant",
       with_mode(GlobalMode::auto_safe),
       false,
       {{"fs_write", "/etc/"}},
       {"fs_write"},
       outside,
       D::ask("path outside the workspace roots")},
      {"outside the workspace under ask_always",
       with_mode(GlobalMode::ask_always),
       false,
       {{"fs_write", "/etc/"}},
       {},
       outside,
       D::ask("path outside the workspace roots")},
      {"read-only outside the workspace still asks",
       with_mode(GlobalMode::auto_safe),
       false,
       {},
       {},
       outside_read,
       D::ask("path outside the workspace roots")},
      {"outside the workspace under bypass_all",
       with_mode(GlobalMode::bypass_all),
       false,
       {},
       {},
       outside,
       D::allow(AllowReason::Bypass)},
      {"session grant beats an ask rule",
       with_rule(GlobalMode::ask_always, "shell_exec", ToolRule::ask),
       false,
       {{"shell_exec", "ls"}},
       {},
       shell("ls"),
       D::allow(AllowReason::SessionGrant)},
      {"always-allow entry",
       [] {
         // The ask rule would ask and the run grant in this row would allow with RunGrant, so the
         // expected AlwaysRule shows that the entry is tested before both.
         auto p = with_rule(GlobalMode::ask_always, "shell_exec", ToolRule::ask);
         p.always_allow.push_back({"shell_exec", "ls"});
         return p;
       }(),
       false,
       {},
       {"shell_exec"},
       shell("ls"),
       D::allow(AllowReason::AlwaysRule)},
      {"run grant",
       with_rule(GlobalMode::ask_always, "shell_exec", ToolRule::ask),
       false,
       {},
       {"shell_exec"},
       shell("ls"),
       D::allow(AllowReason::RunGrant)},
      {"ask_always with an auto rule",
       with_rule(GlobalMode::ask_always, "shell_exec", ToolRule::auto_),
       false,
       {},
       {},
       shell("ls"),
       D::allow(AllowReason::ToolRule)},
      {"ask_always with an ask rule",
       with_rule(GlobalMode::ask_always, "shell_exec", ToolRule::ask),
       false,
       {},
       {},
       shell("ls"),
       D::ask("Ask every time")},
      {"ask_always read-only",
       with_mode(GlobalMode::ask_always),
       false,
       {},
       {},
       preflight("fs_read", ActionClass::read_only, "/w/a"),
       D::ask("Ask every time")},
      {"bypass_all",
       with_rule(GlobalMode::bypass_all, "shell_exec", ToolRule::ask),
       false,
       {},
       {},
       shell("ls"),
       D::allow(AllowReason::Bypass)},
      {"auto_safe ask rule beats read-only",
       with_rule(GlobalMode::auto_safe, "fs_read", ToolRule::ask),
       false,
       {},
       {},
       preflight("fs_read", ActionClass::read_only, "/w/a"),
       D::ask("tool `fs_read` is set to Ask")},
      {"auto_safe auto rule",
       with_rule(GlobalMode::auto_safe, "shell_exec", ToolRule::auto_),
       false,
       {},
       {},
       shell("ls"),
       D::allow(AllowReason::ToolRule)},
      {"auto_safe read-only with inherit",
       with_rule(GlobalMode::auto_safe, "fs_read", ToolRule::inherit),
       false,
       {},
       {},
       preflight("fs_read", ActionClass::read_only, "/w/a"),
       D::allow(AllowReason::Policy)},
      {"auto_safe allowlisted network",
       allowlisted,
       false,
       {},
       {},
       net,
       D::allow(AllowReason::Policy)},
      {"auto_safe network not allowlisted",
       with_mode(GlobalMode::auto_safe),
       false,
       {},
       {},
       net,
       D::ask("network action")},
      {"auto_safe network without a domain",
       allowlisted,
       false,
       {},
       {},
       preflight("web_fetch", ActionClass::network, "docs.example.com"),
       D::ask("network action")},
      {"auto_safe write",
       with_mode(GlobalMode::auto_safe),
       false,
       {},
       {},
       preflight("fs_write", ActionClass::write, "/w/"),
       D::ask("write action")},
      {"auto_safe execute",
       with_mode(GlobalMode::auto_safe),
       false,
       {},
       {},
       shell("ls"),
       D::ask("execute action")},
      {"auto_safe without a risk class",
       with_mode(GlobalMode::auto_safe),
       false,
       {},
       {},
       no_risk,
       D::ask("execute action")},
      {"auto_safe control",
       with_mode(GlobalMode::auto_safe),
       false,
       {},
       {},
       computer_control(),
       D::ask("computer control action")},
      {"control never matches a session grant",
       with_mode(GlobalMode::auto_safe),
       false,
       {{"computer", "click"}},
       {},
       computer_control(),
       D::ask("computer control action")},
      {"control never matches an always entry",
       [] {
         // The entry has exactly the tool and key of the call, so the ask can come only from
         // control calls being kept out of always-allow entries.
         auto p = with_mode(GlobalMode::auto_safe);
         p.always_allow.push_back({"computer", "click"});
         return p;
       }(),
       false,
       {},
       {},
       computer_control(),
       D::ask("computer control action")},
      {"control matches a run grant of its qualified key",
       with_mode(GlobalMode::auto_safe),
       false,
       {},
       {"computer.control"},
       computer_control(),
       D::allow(AllowReason::RunGrant)},
      {"run grant of the bare tool does not cover a qualified key",
       with_mode(GlobalMode::auto_safe),
       false,
       {},
       {"computer"},
       computer_control(),
       D::ask("computer control action")},
      {"qualified auto rule wins over the tool's ask rule",
       [] {
         // Both names have a rule, and the qualified one decides even though it is the looser of
         // the two.
         auto p = with_rule(GlobalMode::auto_safe, "computer", ToolRule::ask);
         p.per_tool["computer.control"] = ToolRule::auto_;
         return p;
       }(),
       false,
       {},
       {},
       computer_control(),
       D::allow(AllowReason::ToolRule)},
      {"qualified inherit falls back to the tool's rule",
       [] {
         // An inherit under the qualified name counts as no rule there. The lookup goes on to the
         // bare tool, and the reason then names computer, not computer.control.
         auto p = with_rule(GlobalMode::auto_safe, "computer", ToolRule::ask);
         p.per_tool["computer.control"] = ToolRule::inherit;
         return p;
       }(),
       false,
       {},
       {},
       computer_control(),
       D::ask("tool `computer` is set to Ask")},
      {"guard off: never an always entry",
       guard_off,
       false,
       {},
       {},
       guarded,
       D::ask("execute action")},
      {"guard off: session grant of the command",
       guard_off,
       false,
       {{"shell_exec", "rm -rf /"}},
       {},
       guarded,
       D::allow(AllowReason::SessionGrant)},
      {"guard off: a run grant of the tool lets it through",
       guard_off,
       false,
       {},
       {"shell_exec"},
       guarded,
       D::allow(AllowReason::RunGrant)},
      {"session grant needs a key",
       with_mode(GlobalMode::auto_safe),
       false,
       {{"mystery", ""}},
       {},
       preflight("mystery", ActionClass::execute),
       D::ask("execute action")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Because the expected value includes the reason, a row that asks on account of the wrong
    // branch is meant to fail, not just one with the wrong outcome.
    EXPECT_EQ(decide_approval(c.policy, c.latched, c.session, c.run, c.pf), c.expected);
  }
}

// The latch is read anew at each call: the same policy and call go from allowed to denied by
// trip() and back by reset(). The untouched default policy already lets a read-only call through
// for the reason Policy.
TEST(DecideApproval, ReadsTheLatch) {
  EstopLatch latch;
  const ApprovalPolicy policy;
  const auto pf = preflight("fs_read", ActionClass::read_only, "/w/a");
  EXPECT_EQ(decide_approval(policy, latch, {}, {}, pf), D::allow(AllowReason::Policy));
  latch.trip();
  EXPECT_EQ(decide_approval(policy, latch, {}, {}, pf), D::deny("emergency stop"));
  latch.reset();
  EXPECT_EQ(decide_approval(policy, latch, {}, {}, pf), D::allow(AllowReason::Policy));
}

// The grant key is the tool, with a dot and the qualifier appended when there is one. The rule
// lookup tries that full name first, then the bare tool, and ends at inherit.
TEST(Grants, KeysAndRules) {
  EXPECT_EQ(grant_key(shell("ls")), "shell_exec");
  EXPECT_EQ(grant_key(computer_control()), "computer.control");

  ApprovalPolicy p;
  EXPECT_EQ(tool_rule_for(p, computer_control()), ToolRule::inherit);
  p.per_tool["computer"] = ToolRule::deny;
  EXPECT_EQ(tool_rule_for(p, computer_control()), ToolRule::deny);
  // The bare deny from the step before is still in the map, so this shows the qualified entry
  // replacing it, not adding to it.
  p.per_tool["computer.control"] = ToolRule::auto_;
  EXPECT_EQ(tool_rule_for(p, computer_control()), ToolRule::auto_);
  // Exact text: another letter case is another key.
  p.per_tool.clear();
  p.per_tool["Shell_exec"] = ToolRule::deny;
  EXPECT_EQ(tool_rule_for(p, shell("ls")), ToolRule::inherit);

  // Each text is the enumerator's name in lower case without a separator. They are compared as
  // exact strings, so renaming an enumerator must not change its text.
  EXPECT_EQ(decided_by_text(AllowReason::Policy), "policy");
  EXPECT_EQ(decided_by_text(AllowReason::ToolRule), "toolrule");
  EXPECT_EQ(decided_by_text(AllowReason::SessionGrant), "sessiongrant");
  EXPECT_EQ(decided_by_text(AllowReason::RunGrant), "rungrant");
  EXPECT_EQ(decided_by_text(AllowReason::AlwaysRule), "alwaysrule");
  EXPECT_EQ(decided_by_text(AllowReason::Bypass), "bypass");
  EXPECT_EQ(decided_by_text(AllowReason::User), "user");
}

// The add helper returns true only when the set gained an entry. A duplicate and a refusal
// therefore look the same to the caller.
TEST(Grants, SessionGrants) {
  SessionGrantSet s;
  EXPECT_TRUE(add_session_grant(s, shell("ls")));
  EXPECT_FALSE(add_session_grant(s, shell("ls")));  // already there
  EXPECT_TRUE(session_grant_matches(s, shell("ls")));
  EXPECT_FALSE(session_grant_matches(s, shell("LS")));  // byte for byte
  // The key is the same text as the stored grant, but the tool differs, and both have to match.
  EXPECT_FALSE(session_grant_matches(s, preflight("fs_read", ActionClass::read_only, "ls")));

  // The three refusals that follow are a guarded command, a control call and a call without a key.
  // The final size of 1 shows that none of them left anything behind.
  auto guarded = shell("rm -rf /");
  guarded.hard_guard = "x";
  EXPECT_FALSE(add_session_grant(s, guarded));
  EXPECT_FALSE(add_session_grant(s, computer_control()));
  EXPECT_FALSE(add_session_grant(s, preflight("shell_exec", ActionClass::execute)));
  EXPECT_EQ(s.size(), 1u);
}

TEST(Grants, RunGrants) {
  RunGrantSet r;
  EXPECT_TRUE(add_run_grant(r, computer_control()));
  EXPECT_TRUE(run_grant_matches(r, computer_control()));
  // Same tool and key with another qualifier gives computer.observe, which the grant for
  // computer.control does not cover.
  auto observe = computer_control();
  observe.qualifier = "observe";
  EXPECT_FALSE(run_grant_matches(r, observe));

  auto confirm = computer_control();
  confirm.ask_reason = "Confirm each action is on";
  EXPECT_FALSE(add_run_grant(r, confirm));
  auto guarded = shell("rm -rf /");
  guarded.hard_guard = "x";
  EXPECT_FALSE(add_run_grant(r, guarded));
  EXPECT_EQ(r, RunGrantSet{"computer.control"});
  // A run grant needs no key: it covers every call of the grant key.
  EXPECT_TRUE(add_run_grant(r, preflight("shell_exec", ActionClass::execute)));
  // The grant was added by a call without a key and still matches a call that has one.
  EXPECT_TRUE(run_grant_matches(r, shell("anything")));
}

// Entries are pairs of tool and exact key kept in the order they were added, so ls stays before
// pwd. A trailing blank makes another key.
TEST(Grants, AlwaysAllowEntries) {
  ApprovalPolicy p;
  EXPECT_TRUE(add_always_allow(p, shell("ls")));
  EXPECT_FALSE(add_always_allow(p, shell("ls")));  // the entry exists: nothing appended
  EXPECT_TRUE(add_always_allow(p, shell("pwd")));
  EXPECT_EQ(p.always_allow,
            (std::vector<AlwaysAllow>{{"shell_exec", "ls"}, {"shell_exec", "pwd"}}));
  EXPECT_TRUE(always_allow_matches(p, shell("pwd")));
  EXPECT_FALSE(always_allow_matches(p, shell("pwd ")));

  // The entry for ls exists at this point. The guard match alone keeps it from matching, and it
  // also stops a new entry from being added.
  auto guarded = shell("ls");
  guarded.hard_guard = "x";
  EXPECT_FALSE(always_allow_matches(p, guarded));
  EXPECT_FALSE(add_always_allow(p, guarded));
  EXPECT_FALSE(add_always_allow(p, computer_control()));
  EXPECT_FALSE(add_always_allow(p, preflight("shell_exec", ActionClass::execute)));
  EXPECT_EQ(p.always_allow.size(), 2u);
}

TEST(Grants, SharedSetsCopyAndUpdateUnderTheirLock) {
  SharedRunGrants shared;
  // update passes back what the callback returns, so the caller learns whether the grant was new.
  // The clear below returns nothing, which update accepts as well.
  EXPECT_TRUE(shared.update([&](RunGrantSet& s) { return add_run_grant(s, shell("ls")); }));
  // The snapshot is a copy: clearing the shared set afterwards leaves it with its one grant, while
  // a new snapshot is empty.
  auto copy = shared.snapshot();
  shared.update([](RunGrantSet& s) { s.clear(); });
  EXPECT_EQ(copy, RunGrantSet{"shell_exec"});
  EXPECT_TRUE(shared.snapshot().empty());
}

struct DomainCase {
  std::vector<std::string> entries;
  const char* host;
  bool expected;
};

TEST(DomainAllowlist, Matching) {
  const std::vector<DomainCase> cases = {
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "api.example.com", true},
      {{"example.com"}, "a.b.example.com", true},
      {{"*.example.com"}, "example.com", true},
      {{"*.example.com"}, "api.example.com", true},
      {{"*.*.example.com"}, "api.example.com", true},
      {{"example.com"}, "EXAMPLE.COM", true},
      {{"Example.COM"}, "api.example.com", true},
      {{"*.example.com"}, "API.Example.Com.", true},
      {{"example.com"}, "example.com...", true},
      {{"  example.com\t"}, "example.com", true},
      {{"example.com"}, "badexample.com", false},
      {{"*.example.com"}, "badexample.com", false},
      {{"example.com"}, "example.com.evil.net", false},
      {{"example.com."}, "example.com", false},  // an entry keeps its trailing dot
      {{"example.com."}, "example.com.", false},
      {{"   "}, "example.com", false},
      {{"*."}, "example.com", false},
      {{"*."}, "", false},
      {{}, "example.com", false},
      {{"*.", "", "other.org", "example.com"}, "www.example.com", true},
      {{"sub.example.com"}, "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " against " << testing::PrintToString(c.entries));
    ApprovalPolicy p;
    p.allowlisted_domains = c.entries;
    EXPECT_EQ(domain_allowlisted(p, c.host), c.expected);
  }
}

}  // namespace
}  // namespace zz::approvals
