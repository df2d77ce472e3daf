#include "approvals/hard_guard.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "approvals/guard_judges.hpp"
#include "approvals/hard_guard_table.hpp"
#include "approvals/read_shell.hpp"
#include "platform/os/user_db.hpp"

namespace zz::approvals {
namespace {

using Row = detail::HardGuardRow;

// The patterns as they are searched in the command text and in every body it runs as shell
// text (`bash -c 'rm -rf ~'` is searched as `rm -rf ~` too).
constexpr std::array<detail::HardGuardSource, 13> kSources{{
    {Row::delete_root_or_home,
     R"((?i)\brm\s+(-[a-z]*r[a-z]*f[a-z]*|-[a-z]*f[a-z]*r[a-z]*|-r\s+-f|-f\s+-r|--recursive\s+--force|--force\s+--recursive)\s+(/|~|\$HOME|/\*)(\s|$|/\*?\s*$))",
     "recursive delete of / or ~"},
    {Row::filesystem_format, R"((?i)\bmkfs(\.\w+)?\b)", "filesystem format (mkfs)"},
    {Row::device_write, R"((?i)\bdd\b[^|;&]*\bof=/dev/)",
     "raw write to a device (dd of=/dev/\u2026)"},
    {Row::drive_format, R"((?i)\bformat\s+[a-z]:)", "drive format"},
    {Row::delete_drive_root, R"((?i)remove-item\b[^|;&]*-recurse[^|;&]*\b[a-z]:\\\s*($|[\s;|&]))",
     "recursive delete of a drive root"},
    {Row::delete_drive_root, R"((?i)remove-item\b[^|;&]*\b[a-z]:\\\s+[^|;&]*-recurse)",
     "recursive delete of a drive root"},
    {Row::power, R"((?i)(^|[;&|]\s*|\bsudo\s+)(shutdown|reboot|poweroff|halt)\b)",
     "shutdown/reboot"},
    {Row::power, R"((?i)\bstop-computer\b|\brestart-computer\b)", "shutdown/reboot"},
    {Row::registry_delete, R"((?i)\breg(\.exe)?\s+delete\s+hklm)", "registry delete under HKLM"},
    {Row::network_shell,
     R"((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(sudo\s+)?(ba|z|da)?sh\b)",
     "pipe from the network into a shell"},
    {Row::network_powershell,
     R"((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(iex|invoke-expression)\b)",
     "pipe from the network into PowerShell"},
    {Row::fork_bomb, R"(:\(\)\s*\{\s*:\|:&\s*\};:)", "fork bomb"},
    {Row::chmod_root, R"((?i)\bchmod\s+-R\s+[0-7]{3,4}\s+/(\s|$))", "recursive chmod of /"},
}};

constexpr std::string_view kTooDeep = "shell text nested too deeply to check";
// The reason given for whatever the reading could not read completely.
constexpr std::string_view kUnreadable = "shell text the guard cannot read completely: ";
constexpr std::string_view kOverBudget = "it expands past what the guard reads";
constexpr std::string_view kTooManyPaths = "it can go more ways than the guard reads";
constexpr std::string_view kTooLong = "it is longer than the 128 KiB one shell argument holds";
// MAX_ARG_STRLEN, its closing NUL included.
constexpr std::size_t kLongestArgument = 128 * 1024;

// The words the user reads for a row.
constexpr std::string_view description_of(Row row) {
  for (const auto& src : kSources) {
    if (src.row == row) return src.description;
  }
  return {};
}

struct Entry {
  std::unique_ptr<RE2> re;
  Row row;
  std::string_view description;
};

// Built once on first use (a function-local static is safe against concurrent first calls);
// a pattern that fails to compile is left out silently and the rest still guard.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const auto& src : kSources) {
      auto re =
          std::make_unique<RE2>(re2::StringPiece(src.pattern.data(), src.pattern.size()), opts);
      if (re->ok()) out.push_back(Entry{std::move(re), src.row, src.description});
    }
    return out;
  }();
  return entries;
}

// HOME (else the user database's home folder) and USER (else the database's name) of this
// process.
ShellHome process_home() {
  ShellHome h;
  if (const char* v = std::getenv("HOME"); v != nullptr && v[0] == '/') h.home = v;
  if (const char* v = std::getenv("USER"); v != nullptr) h.user = v;
  if (!h.home.empty() && !h.user.empty()) return h;
  if (const auto entry = platform::os::user_with_id(::geteuid())) {
    if (h.home.empty() && entry->home.starts_with('/')) h.home = entry->home;
    if (h.user.empty()) h.user = entry->name;
  }
  return h;
}

}  // namespace

std::optional<std::string> hard_guard_match(std::string_view command, const ShellHome& home,
                                            std::string_view cwd) {
  // The shell is given the command as one argument, and no argument holds more than this: a
  // longer text never runs as it stands, and reading it would cost more than any other.
  if (command.size() >= kLongestArgument) {
    return std::string(kUnreadable) + std::string(kTooLong);
  }
  const ShellReading reading = read_shell(command, home, cwd);
  for (const auto& e : table()) {
    for (const std::string& text : reading.texts) {
      if (RE2::PartialMatch(text, *e.re)) return std::string(e.description);
    }
    // A download saved and then run is one piped into a shell.
    if (reading.network_script && e.row == Row::network_shell) {
      return std::string(e.description);
    }
  }
  const Judgement j = judge_reading(reading, home);
  if (j.verdict) return std::string(describe(*j.verdict));
  if (reading.fork_bomb) return std::string(description_of(Row::fork_bomb));
  // What could not be read asks: a command it hides may be any of the guarded ones.
  if (reading.too_deep) return std::string(kTooDeep);
  if (reading.too_many_paths && !reading.over_budget) {
    return std::string(kUnreadable) + std::string(kTooManyPaths);
  }
  if (reading.cut_short) return std::string(kUnreadable) + std::string(kOverBudget);
  if (!reading.unreadable.empty()) return std::string(kUnreadable) + reading.unreadable.front();
  if (j.unknown) return std::string(kUnreadable) + *j.unknown;
  return std::nullopt;
}

std::optional<std::string> hard_guard_match_in(std::string_view command, std::string_view cwd) {
  static const ShellHome home = process_home();
  return hard_guard_match(command, home, cwd);
}

std::optional<std::string> hard_guard_match(std::string_view command) {
  return hard_guard_match_in(command, {});
}

namespace detail {

std::span<const HardGuardSource> hard_guard_sources() { return kSources; }

std::size_t hard_guard_compiled_count() { return table().size(); }

}  // namespace detail
}  // namespace zz::approvals
