// A tool's description of one planned action, made before the policy or the user decides.
// It lives here rather than in tools/ because tools call the hard guard of this library and the
// policy reads this record: tools depend on approvals, never the reverse.
#pragma once

#include <optional>
#include <string>

#include "approvals/records.hpp"

namespace zz::approvals {

// A window the computer tool found sensitive: its title and the settings entry it matched. The
// execute compares this, not the warning's words, with what it finds when the input is sent.
struct SensitiveWindow {
  std::string title;
  std::string entry;  // trimmed and lower-cased, as matched
  friend bool operator==(const SensitiveWindow&, const SensitiveWindow&) = default;
};

struct ToolPreflight {
  std::string tool;  // the tool's name
  std::optional<std::string>
      hard_guard;                     // a recognised danger; forces an ask while the guard is on
  std::optional<std::string> domain;  // host of a network action, checked against the allowlist
  // What a session grant or always-allow entry binds to: a path, an exact command, a host.
  std::optional<std::string> key;
  // Sub-kind that per-tool rules and run grants can name apart ("computer.control").
  std::optional<std::string> qualifier;
  std::optional<std::string> ask_reason;  // the tool's own reason that forces an ask
  bool outside_workspace = false;         // the target lies outside every workspace root
  std::optional<ActionClass> risk;        // absent counts as execute
  std::string summary;                    // one line for the approval dialog
  ActionDetail detail;
  // What a writing tool saw of its target (its size and a hash of its content), so the execute
  // can refuse a file that changed since it was approved. The tool's own form; never shown.
  std::optional<std::string> seen_state;
  // The sensitive window whose warning `hard_guard` holds, so the execute can tell the window the
  // user was shown from another one. Never shown.
  std::optional<SensitiveWindow> sensitive_window;
};

}  // namespace zz::approvals
