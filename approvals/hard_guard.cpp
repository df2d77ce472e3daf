#include "approvals/hard_guard.hpp"

#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "approvals/hard_guard_table.hpp"

namespace zz::approvals {
namespace {

// The first pattern's tail also accepts a closing quote, a bracket or a shell separator right
// after the target, so `bash -c 'rm -rf ~'` and `rm -rf /; ls` are caught like `rm -rf ~`.
constexpr std::array<detail::HardGuardSource, 13> kSources{{
    {R"((?i)\brm\s+(-[a-z]*r[a-z]*f[a-z]*|-[a-z]*f[a-z]*r[a-z]*|-r\s+-f|-f\s+-r|--recursive\s+--force|--force\s+--recursive)\s+(/|~|\$HOME|/\*)(\s|$|[;&|)'"`]|/\*?(\s|$|[;&|)'"`])))",
     "recursive delete of / or ~"},
    {R"((?i)\bmkfs(\.\w+)?\b)", "filesystem format (mkfs)"},
    {R"((?i)\bdd\b[^|;&]*\bof=/dev/)", "raw write to a device (dd of=/dev/\u2026)"},
    {R"((?i)\bformat\s+[a-z]:)", "drive format"},
    {R"((?i)remove-item\b[^|;&]*-recurse[^|;&]*\b[a-z]:\\\s*($|[\s;|&]))",
     "recursive delete of a drive root"},
    {R"((?i)remove-item\b[^|;&]*\b[a-z]:\\\s+[^|;&]*-recurse)", "recursive delete of a drive root"},
    {R"((?i)(^|[;&|]\s*|\bsudo\s+)(shutdown|reboot|poweroff|halt)\b)", "shutdown/reboot"},
    {R"((?i)\bstop-computer\b|\brestart-computer\b)", "shutdown/reboot"},
    {R"((?i)\breg(\.exe)?\s+delete\s+hklm)", "registry delete under HKLM"},
    {R"((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(sudo\s+)?(ba|z|da)?sh\b)",
     "pipe from the network into a shell"},
    {R"((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(iex|invoke-expression)\b)",
     "pipe from the network into PowerShell"},
    {R"(:\(\)\s*\{\s*:\|:&\s*\};:)", "fork bomb"},
    {R"((?i)\bchmod\s+-R\s+[0-7]{3,4}\s+/(\s|$))", "recursive chmod of /"},
}};

// The descriptions of the classes read from the commands themselves.
constexpr std::string_view kDeleteRootOrHome = "recursive delete of / or ~";
constexpr std::string_view kDeleteTopLevel = "recursive delete of a top-level folder";
constexpr std::string_view kDdToDevice = "raw write to a device (dd of=/dev/\u2026)";
constexpr std::string_view kDeviceWrite = "write to a block device";
constexpr std::string_view kFormat = "filesystem format (mkfs)";
constexpr std::string_view kChmodRoot = "recursive chmod of /";
constexpr std::string_view kChmodHome = "recursive chmod of ~";
constexpr std::string_view kChownRoot = "recursive chown of /";
constexpr std::string_view kChownHome = "recursive chown of ~";
constexpr std::string_view kMove = "move of / or ~";
constexpr std::string_view kPower = "shutdown/reboot";
constexpr std::string_view kKillAll = "kill of every process";
constexpr std::string_view kForkBomb = "fork bomb";
constexpr std::string_view kTooDeep = "shell text nested too deeply to check";

struct Entry {
  std::unique_ptr<RE2> re;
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
      if (re->ok()) out.push_back(Entry{std::move(re), src.description});
    }
    return out;
  }();
  return entries;
}

using Verdict = std::optional<std::string_view>;

// ---- Paths ------------------------------------------------------------------------------------

// One component of a path: a name, or an fnmatch pattern where it holds an active glob.
struct Part {
  std::string text;
  bool glob = false;
};
using Path = std::vector<Part>;

// Where the first unescaped `*`, `?` or `[` stands; npos when there is none.
std::size_t first_active_glob(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool has_active_glob(std::string_view pattern) {
  return first_active_glob(pattern) != std::string_view::npos;
}

std::string unescape(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out.push_back(pattern[i]);
  }
  return out;
}

// The path a word names, `.` and `..` taken out; relative ones against `cwd`. Nothing when the
// word cannot be known.
std::optional<Path> path_of(const Word& w, const std::optional<std::string>& cwd) {
  if (w.unknown || w.value.empty()) return std::nullopt;
  std::string pattern = w.pattern;
  if (pattern[0] != '/') {
    if (!cwd) return std::nullopt;
    pattern = literal_word(*cwd).pattern + "/" + pattern;
  }
  Path out;
  std::size_t at = 0;
  while (at <= pattern.size()) {
    std::size_t slash = pattern.find('/', at);
    if (slash == std::string::npos) slash = pattern.size();
    const std::string_view piece = std::string_view(pattern).substr(at, slash - at);
    at = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    const bool glob = has_active_glob(piece);
    out.push_back(Part{glob ? std::string(piece) : unescape(piece), glob});
  }
  return out;
}

bool part_matches(const Part& p, const std::string& name) {
  return p.glob ? ::fnmatch(p.text.c_str(), name.c_str(), FNM_PERIOD) == 0 : p.text == name;
}

// `*`, `.*`, `[a-z]*`, `?*`: every entry, or every hidden entry, of the folder it stands in.
bool every_entry(const Part& p) {
  if (!p.glob) return false;
  std::string_view t = p.text;
  if (t.starts_with('.')) t.remove_prefix(1);
  bool star = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '*') {
      star = true;
    } else if (t[i] == '[') {
      std::size_t j = i + 1;
      if (j < t.size() && (t[j] == '!' || t[j] == '^')) ++j;
      if (j < t.size() && t[j] == ']') ++j;
      j = t.find(']', j);
      if (j == std::string_view::npos) return false;
      i = j;
    } else if (t[i] != '?') {
      return false;
    }
  }
  return star;
}

enum class Cover { none, root, home, top_level };

// What a path takes in when its whole tree is hit: / (itself or all its entries), the home
// folder (itself, a folder above it, or all its entries), or a folder right under /.
Cover cover_of(const Path& p, const Path& home) {
  if (p.empty() || (p.size() == 1 && every_entry(p[0]))) return Cover::root;
  if (!home.empty()) {
    const auto leads = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!part_matches(p[i], home[i].text)) return false;
      }
      return true;
    };
    if (p.size() <= home.size() && leads(p.size())) return Cover::home;
    if (p.size() == home.size() + 1 && leads(home.size()) && every_entry(p.back())) {
      return Cover::home;
    }
  }
  if (p.size() == 1 || (p.size() == 2 && every_entry(p[1]))) return Cover::top_level;
  return Cover::none;
}

// The widest cover among `operands`.
Cover widest_cover(std::span<const Word* const> operands, const std::optional<std::string>& cwd,
                   const Path& home) {
  Cover widest = Cover::none;
  for (const Word* w : operands) {
    const auto p = path_of(*w, cwd);
    if (!p) continue;
    const Cover c = cover_of(*p, home);
    if (c == Cover::root || c == Cover::home) return c;
    if (c == Cover::top_level) widest = c;
  }
  return widest;
}

constexpr std::array<std::string_view, 6> kBlockDevices = {
    "/dev/sd", "/dev/nvme", "/dev/vd", "/dev/mmcblk", "/dev/mapper/", "/dev/disk/"};

// A whole disk, a partition or a mapped volume; a glob counts when it may name one.
bool is_block_device(const Word& w, const std::optional<std::string>& cwd) {
  const auto p = path_of(w, cwd);
  if (!p) return false;
  std::string literal;
  bool glob = false;
  for (const Part& part : *p) {
    literal.push_back('/');
    if (part.glob) {
      literal += unescape(std::string_view(part.text).substr(0, first_active_glob(part.text)));
      glob = true;
      break;
    }
    literal += part.text;
  }
  return std::any_of(kBlockDevices.begin(), kBlockDevices.end(), [&](std::string_view dev) {
    if (literal.starts_with(dev)) return glob || literal.size() > dev.size();
    return glob && literal.starts_with("/dev/") && dev.starts_with(literal);
  });
}

// ---- Options ------------------------------------------------------------------------------------

// A GNU-style command line: the short letters and long names given, and the operands.
struct Parsed {
  std::string letters;
  std::vector<std::string_view> longs;
  std::vector<const Word*> operands;

  bool has(char letter) const { return letters.find(letter) != std::string::npos; }
  bool has(std::string_view name) const {
    return std::find(longs.begin(), longs.end(), name) != longs.end();
  }
};

struct Grammar {
  // Letters a cluster of short options may hold; a cluster with others is an operand (chmod's
  // `-rwx` is a mode). Empty: any letter.
  std::string_view letters;
  std::string_view letters_with_value;
  std::span<const std::string_view> longs;
  std::span<const std::string_view> longs_with_value;
};

Parsed parse_options(std::span<const Word> args, const Grammar& g) {
  Parsed out;
  bool options_over = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& v = args[i].value;
    if (options_over || args[i].unknown || v.size() < 2 || v[0] != '-') {
      out.operands.push_back(&args[i]);
      continue;
    }
    if (v == "--") {
      options_over = true;
      continue;
    }
    if (v[1] == '-') {
      const std::string_view name = long_option(v, g.longs);
      out.longs.push_back(name);
      const bool takes = std::find(g.longs_with_value.begin(), g.longs_with_value.end(), name) !=
                         g.longs_with_value.end();
      if (takes && v.find('=') == std::string::npos) ++i;
      continue;
    }
    const std::string_view cluster = std::string_view(v).substr(1);
    if (!g.letters.empty() && cluster.find_first_not_of(g.letters) != std::string_view::npos) {
      out.operands.push_back(&args[i]);
      continue;
    }
    for (std::size_t k = 0; k < cluster.size(); ++k) {
      out.letters.push_back(cluster[k]);
      if (g.letters_with_value.find(cluster[k]) != std::string_view::npos) {
        if (k + 1 == cluster.size()) ++i;
        break;
      }
    }
  }
  return out;
}

// ---- The classes ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 10> kRmLongs = {"--force",
                                                       "--interactive",
                                                       "--one-file-system",
                                                       "--no-preserve-root",
                                                       "--preserve-root",
                                                       "--recursive",
                                                       "--dir",
                                                       "--verbose",
                                                       "--help",
                                                       "--version"};
constexpr std::array<std::string_view, 10> kChmodLongs = {
    "--changes",   "--no-preserve-root", "--preserve-root", "--quiet", "--silent",
    "--reference", "--recursive",        "--verbose",       "--help",  "--version"};
constexpr std::array<std::string_view, 13> kChownLongs = {
    "--changes",       "--dereference", "--no-dereference", "--from",      "--no-preserve-root",
    "--preserve-root", "--quiet",       "--silent",         "--reference", "--recursive",
    "--verbose",       "--help",        "--version"};
constexpr std::array<std::string_view, 2> kChownValues = {"--from", "--reference"};
constexpr std::array<std::string_view, 1> kReference = {"--reference"};
constexpr std::array<std::string_view, 16> kMvLongs = {"--backup",
                                                       "--force",
                                                       "--interactive",
                                                       "--no-clobber",
                                                       "--no-copy",
                                                       "--strip-trailing-slashes",
                                                       "--suffix",
                                                       "--target-directory",
                                                       "--no-target-directory",
                                                       "--update",
                                                       "--verbose",
                                                       "--context",
                                                       "--exchange",
                                                       "--debug",
                                                       "--help",
                                                       "--version"};
constexpr std::array<std::string_view, 2> kMvValues = {"--suffix", "--target-directory"};
constexpr std::array<std::string_view, 5> kGitCleanLongs = {"--force", "--dry-run", "--quiet",
                                                            "--interactive", "--exclude"};
constexpr std::array<std::string_view, 1> kGitCleanValues = {"--exclude"};
constexpr std::array<std::string_view, 30> kCpLongs = {"--archive",
                                                       "--attributes-only",
                                                       "--backup",
                                                       "--copy-contents",
                                                       "--debug",
                                                       "--dereference",
                                                       "--force",
                                                       "--interactive",
                                                       "--link",
                                                       "--no-clobber",
                                                       "--no-dereference",
                                                       "--preserve",
                                                       "--no-preserve",
                                                       "--parents",
                                                       "--recursive",
                                                       "--reflink",
                                                       "--remove-destination",
                                                       "--sparse",
                                                       "--strip-trailing-slashes",
                                                       "--suffix",
                                                       "--symbolic-link",
                                                       "--target-directory",
                                                       "--no-target-directory",
                                                       "--update",
                                                       "--verbose",
                                                       "--keep-directory-symlink",
                                                       "--one-file-system",
                                                       "--context",
                                                       "--help",
                                                       "--version"};
constexpr std::array<std::string_view, 2> kCpValues = {"--suffix", "--target-directory"};
constexpr std::array<std::string_view, 14> kWipefsLongs = {
    "--all",    "--backup",   "--force", "--noheadings", "--json",  "--no-act", "--offset",
    "--output", "--parsable", "--lock",  "--quiet",      "--types", "--help",   "--version"};
constexpr std::array<std::string_view, 3> kWipefsValues = {"--offset", "--output", "--types"};
constexpr std::array<std::string_view, 10> kBlkdiscardLongs = {
    "--offset", "--length", "--step",    "--secure", "--zeroout",
    "--force",  "--quiet",  "--verbose", "--help",   "--version"};
constexpr std::array<std::string_view, 3> kBlkdiscardValues = {"--offset", "--length", "--step"};
// sgdisk's options that wipe the partition tables, and parted's commands that replace or remove
// them.
constexpr std::array<std::string_view, 6> kSgdiskWipes = {"-Z",        "-z",    "-o",
                                                          "--zap-all", "--zap", "--clear"};
constexpr std::array<std::string_view, 3> kPartedWipes = {"mklabel", "mktable", "rm"};
constexpr std::array<std::string_view, 5> kGitValues = {"--git-dir", "--work-tree", "--namespace",
                                                        "--super-prefix", "--config-env"};
constexpr std::array<std::string_view, 24> kSystemctlValues = {"--type",
                                                               "--property",
                                                               "--signal",
                                                               "--lines",
                                                               "--output",
                                                               "--host",
                                                               "--machine",
                                                               "--root",
                                                               "--image",
                                                               "--kill-whom",
                                                               "--kill-value",
                                                               "--job-mode",
                                                               "--when",
                                                               "--message",
                                                               "--what",
                                                               "--timestamp",
                                                               "--check-inhibitors",
                                                               "--boot-loader-entry",
                                                               "--boot-loader-menu",
                                                               "--reboot-argument",
                                                               "--preset-mode",
                                                               "--state",
                                                               "--drop-in",
                                                               "--user-unit"};
constexpr std::array<std::string_view, 5> kPowerVerbs = {"reboot", "poweroff", "halt", "kexec",
                                                         "soft-reboot"};
// Units whose start powers off or reboots, and the verbs that start a unit.
constexpr std::array<std::string_view, 13> kPowerUnits = {"reboot.target",
                                                          "poweroff.target",
                                                          "halt.target",
                                                          "kexec.target",
                                                          "soft-reboot.target",
                                                          "ctrl-alt-del.target",
                                                          "runlevel0.target",
                                                          "runlevel6.target",
                                                          "systemd-reboot.service",
                                                          "systemd-poweroff.service",
                                                          "systemd-halt.service",
                                                          "systemd-kexec.service",
                                                          "systemd-soft-reboot.service"};
constexpr std::array<std::string_view, 4> kStartVerbs = {"start", "isolate", "restart",
                                                         "reload-or-restart"};
constexpr std::array<std::string_view, 4> kPowerCommands = {"shutdown", "reboot", "poweroff",
                                                            "halt"};

Verdict delete_verdict(Cover c) {
  if (c == Cover::root || c == Cover::home) return kDeleteRootOrHome;
  if (c == Cover::top_level) return kDeleteTopLevel;
  return std::nullopt;
}

Verdict judge_rm(const Command& c, const Path& home) {
  const Parsed p = parse_options(c.args, Grammar{{}, {}, kRmLongs, {}});
  if (!p.has('r') && !p.has('R') && !p.has("--recursive")) return std::nullopt;
  return delete_verdict(widest_cover(p.operands, c.cwd, home));
}

// `find ROOTS... EXPRESSION` with `-delete` or `-exec rm` anywhere in the expression.
Verdict judge_find(const Command& c, const Path& home) {
  const std::span<const Word> args = c.args;
  std::size_t k = 0;
  while (k < args.size()) {
    const std::string& v = args[k].value;
    if (v == "-H" || v == "-L" || v == "-P" || v.starts_with("-O")) {
      ++k;
    } else if (v == "-D") {
      k += 2;
    } else {
      break;
    }
  }
  std::vector<const Word*> roots;
  for (; k < args.size(); ++k) {
    const std::string& v = args[k].value;
    if ((v.size() > 1 && v[0] == '-') || v == "(" || v == "!") break;
    roots.push_back(&args[k]);
  }
  bool deletes = false;
  for (std::size_t e = k; e < args.size(); ++e) {
    const std::string& v = args[e].value;
    if (v == "-delete") deletes = true;
    if ((v == "-exec" || v == "-execdir" || v == "-ok" || v == "-okdir") && e + 1 < args.size() &&
        base_name(args[e + 1].value) == "rm") {
      deletes = true;
    }
  }
  if (!deletes) return std::nullopt;
  const Word dot = literal_word(".");
  if (roots.empty()) roots.push_back(&dot);
  return delete_verdict(widest_cover(roots, c.cwd, home));
}

// `git [-C DIR]... clean -d -f [PATH]...`: the paths, or the folder it runs in.
Verdict judge_git(const Command& c, const Path& home) {
  const std::span<const Word> args = c.args;
  std::optional<std::string> folder = c.cwd;
  std::size_t k = 0;
  while (k < args.size() && args[k].value.starts_with('-')) {
    const std::string& v = args[k].value;
    if (v == "-C" && k + 1 < args.size()) {
      folder = resolve_folder(folder, args[k + 1]);
      k += 2;
    } else if (v == "-c" ||
               (v.find('=') == std::string::npos &&
                std::find(kGitValues.begin(), kGitValues.end(), v) != kGitValues.end())) {
      k += 2;
    } else {
      ++k;
    }
  }
  if (k >= args.size() || args[k].value != "clean") return std::nullopt;
  Parsed p = parse_options(args.subspan(k + 1), Grammar{{}, "e", kGitCleanLongs, kGitCleanValues});
  if (!(p.has('f') || p.has("--force")) || !p.has('d')) return std::nullopt;
  const Word dot = literal_word(".");
  if (p.operands.empty()) p.operands.push_back(&dot);
  return delete_verdict(widest_cover(p.operands, folder, home));
}

// chmod MODE FILE..., chown OWNER FILE..., chgrp GROUP FILE...; with --reference there is no
// first operand.
Verdict judge_owner_or_mode(const Command& c, const Path& home, bool chown) {
  const Parsed p = chown ? parse_options(c.args, Grammar{"RcfvhHLP", {}, kChownLongs, kChownValues})
                         : parse_options(c.args, Grammar{"Rcfv", {}, kChmodLongs, kReference});
  if (!p.has('R') && !p.has("--recursive")) return std::nullopt;
  std::span<const Word* const> files = p.operands;
  if (!p.has("--reference") && !files.empty()) files = files.subspan(1);
  const Cover cover = widest_cover(files, c.cwd, home);
  if (cover == Cover::root) return chown ? kChownRoot : kChmodRoot;
  if (cover == Cover::home) return chown ? kChownHome : kChmodHome;
  return std::nullopt;
}

Verdict judge_mv(const Command& c, const Path& home) {
  const Parsed p = parse_options(c.args, Grammar{{}, "tS", kMvLongs, kMvValues});
  std::span<const Word* const> sources = p.operands;
  if (!p.has('t') && !p.has("--target-directory")) {
    if (sources.size() < 2) return std::nullopt;
    sources = sources.first(sources.size() - 1);
  }
  const Cover cover = widest_cover(sources, c.cwd, home);
  return cover == Cover::root || cover == Cover::home ? Verdict(kMove) : std::nullopt;
}

Verdict judge_power(const Command& c) {
  if (std::find(kPowerCommands.begin(), kPowerCommands.end(), c.name) != kPowerCommands.end()) {
    return kPower;
  }
  if (c.name == "init" || c.name == "telinit") {
    const std::size_t k = skip_options(c.args, 0, OptionSpec{});
    if (k < c.args.size() && (c.args[k].value == "0" || c.args[k].value == "6")) return kPower;
    return std::nullopt;
  }
  if (c.name == "systemctl" || c.name == "loginctl") {
    const std::size_t k = skip_options(c.args, 0, OptionSpec{"tpsnoHM", kSystemctlValues});
    if (k >= c.args.size()) return std::nullopt;
    const std::string& verb = c.args[k].value;
    if (std::find(kPowerVerbs.begin(), kPowerVerbs.end(), verb) != kPowerVerbs.end()) return kPower;
    if (c.name != "systemctl" ||
        std::find(kStartVerbs.begin(), kStartVerbs.end(), verb) == kStartVerbs.end()) {
      return std::nullopt;
    }
    for (const Word& w : std::span(c.args).subspan(k + 1)) {
      if (w.value.starts_with('-')) continue;
      // A name without a suffix is a target for isolate and a service for the others.
      std::string unit = w.value;
      if (unit.find('.') == std::string::npos) unit += verb == "isolate" ? ".target" : ".service";
      if (std::find(kPowerUnits.begin(), kPowerUnits.end(), unit) != kPowerUnits.end()) {
        return kPower;
      }
    }
  }
  return std::nullopt;
}

// `kill [-SIGNAL | -s SIGNAL | -n NUMBER] [--] PID...` with the PID -1: every process the user
// may signal.
Verdict judge_kill(const Command& c) {
  const std::span<const Word> args = c.args;
  std::size_t k = 0;
  bool signal_given = false;
  while (k < args.size()) {
    const std::string& v = args[k].value;
    if (v == "--") {
      ++k;
      break;
    }
    if (v == "-l" || v == "-L") return std::nullopt;
    if (v == "-s" || v == "-n") {
      k += 2;
      signal_given = true;
    } else if (v.size() > 1 && v[0] == '-' && !signal_given) {
      ++k;
      signal_given = true;
    } else {
      break;
    }
  }
  for (; k < args.size(); ++k) {
    if (args[k].value == "-1") return kKillAll;
  }
  return std::nullopt;
}

Verdict judge_device_write(const Command& c) {
  const auto any_device = [&](std::span<const Word> words) {
    return std::any_of(words.begin(), words.end(), [&](const Word& w) {
      return !w.value.starts_with('-') && is_block_device(w, c.cwd);
    });
  };
  if (c.name == "dd") {
    for (const Word& w : c.args) {
      if (!w.value.starts_with("of=")) continue;
      Word target = w;
      target.value.erase(0, 3);
      target.pattern.erase(0, 3);
      if (is_block_device(target, c.cwd)) return kDdToDevice;
    }
  }
  if ((c.name == "mkfs" || c.name.starts_with("mkfs.") || c.name == "mke2fs") &&
      any_device(c.args)) {
    return kFormat;
  }
  if ((c.name == "shred" || c.name == "tee") && any_device(c.args)) return kDeviceWrite;
  if (c.name == "blkdiscard") {
    const Parsed p = parse_options(c.args, Grammar{{}, "olp", kBlkdiscardLongs, kBlkdiscardValues});
    if (std::any_of(p.operands.begin(), p.operands.end(),
                    [&](const Word* w) { return is_block_device(*w, c.cwd); })) {
      return kDeviceWrite;
    }
  }
  if (c.name == "cp") {
    const Parsed p = parse_options(c.args, Grammar{{}, "St", kCpLongs, kCpValues});
    if (!p.has('t') && !p.has("--target-directory") && p.operands.size() >= 2 &&
        is_block_device(*p.operands.back(), c.cwd)) {
      return kDeviceWrite;
    }
  }
  if (c.name == "wipefs") {
    const Parsed p = parse_options(c.args, Grammar{{}, "otO", kWipefsLongs, kWipefsValues});
    const bool erases = p.has('a') || p.has("--all") || p.has('o') || p.has("--offset");
    const bool dry_run = p.has('n') || p.has("--no-act");
    if (erases && !dry_run && any_device(c.args)) return kDeviceWrite;
  }
  const auto any_of_words = [&](std::span<const std::string_view> set) {
    return std::any_of(c.args.begin(), c.args.end(), [&](const Word& w) {
      return std::find(set.begin(), set.end(), w.value) != set.end();
    });
  };
  if (c.name == "sgdisk" && any_of_words(kSgdiskWipes) && any_device(c.args)) return kDeviceWrite;
  if (c.name == "parted" && any_of_words(kPartedWipes) && any_device(c.args)) return kDeviceWrite;
  for (const Redirect& r : c.redirects) {
    constexpr std::array<std::string_view, 6> kWrites = {">", ">>", ">|", "&>", "&>>", "<>"};
    const bool file_dup =
        r.op == ">&" && r.target.value.find_first_not_of("0123456789-") != std::string::npos;
    const bool writes =
        file_dup || std::find(kWrites.begin(), kWrites.end(), r.op) != kWrites.end();
    if (writes && is_block_device(r.target, c.cwd)) return kDeviceWrite;
  }
  return std::nullopt;
}

Verdict judge(const Command& c, const Path& home) {
  Verdict v;
  if (c.name == "rm") v = judge_rm(c, home);
  if (c.name == "find") v = judge_find(c, home);
  if (c.name == "git") v = judge_git(c, home);
  if (c.name == "chmod" || c.name == "chown" || c.name == "chgrp") {
    v = judge_owner_or_mode(c, home, c.name != "chmod");  // chgrp as chown: an owner change
  }
  if (c.name == "mv") v = judge_mv(c, home);
  if (!v) v = judge_power(c);
  if (!v && c.name == "kill") v = judge_kill(c);
  if (!v) v = judge_device_write(c);
  return v;
}

// A function that runs itself in a pipeline or in the background, called from outside itself.
bool is_fork_bomb(const std::vector<Command>& commands) {
  for (const Command& inner : commands) {
    if (inner.function.empty() || inner.name != inner.function) continue;
    if (inner.separator != "|" && inner.separator != "&" && inner.separator != "|&") continue;
    const bool called = std::any_of(commands.begin(), commands.end(), [&](const Command& c) {
      return c.name == inner.function && c.function != inner.function;
    });
    if (called) return true;
  }
  return false;
}

Path home_path(const ShellHome& home) {
  if (home.home.empty() || home.home[0] != '/') return {};
  return path_of(literal_word(home.home), std::nullopt).value_or(Path{});
}

}  // namespace

std::optional<std::string> hard_guard_match(std::string_view command, const ShellHome& home,
                                            std::string_view cwd) {
  const ShellReading reading = read_shell(command, home, cwd);
  for (const auto& e : table()) {
    for (const std::string& text : reading.texts) {
      if (RE2::PartialMatch(text, *e.re)) return std::string(e.description);
    }
  }
  if (reading.cut_short) return std::string(kTooDeep);
  const Path home_parts = home_path(home);
  for (const Command& c : reading.commands) {
    if (const Verdict v = judge(c, home_parts)) return std::string(*v);
  }
  if (is_fork_bomb(reading.commands)) return std::string(kForkBomb);
  return std::nullopt;
}

std::optional<std::string> hard_guard_match_in(std::string_view command, std::string_view cwd) {
  static const ShellHome process_home = ShellHome::of_process();
  return hard_guard_match(command, process_home, cwd);
}

std::optional<std::string> hard_guard_match(std::string_view command) {
  return hard_guard_match_in(command, {});
}

namespace detail {

std::span<const HardGuardSource> hard_guard_sources() { return kSources; }

std::size_t hard_guard_compiled_count() { return table().size(); }

}  // namespace detail
}  // namespace zz::approvals
