#include "approvals/guard_judges.hpp"

#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <span>
#include <vector>

#include "approvals/option_parser.hpp"
#include "approvals/programs.hpp"
#include "approvals/shell_paths.hpp"
#include "approvals/tool_scripts.hpp"
#include "platform/text/ascii.hpp"

namespace zz::approvals {
namespace {

// A judge's finding on one command: a class it falls in, or what it could not know that decides
// whether it does.
struct Finding {
  std::optional<GuardClass> verdict;
  std::string unknown;
  // What it could not know is where a link the text made points.
  bool through_link = false;
  // What it could not know decides on its own: a change inside an SSH folder under a folder not
  // known may reach the user's key.
  bool decides = false;
  bool found() const { return verdict.has_value() || !unknown.empty(); }
};
Finding guilty(GuardClass v) { return Finding{v, {}}; }
Finding cannot_know(std::string what, std::string_view verb) {
  return Finding{{}, "`" + what + "` for " + std::string(verb)};
}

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

bool out_cwd_known(bool own, const std::optional<std::string>& cwd) {
  return own && cwd && cwd->starts_with('/');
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
    // /proc/self/root, /proc/PID/root: the root folder again; /proc/self/cwd the folder the
    // command runs in, and another process's cwd any folder at all, the root among them.
    if (out.size() == 3 && !out[0].glob && out[0].text == "proc" && !out[2].glob &&
        (out[2].text == "root" || out[2].text == "cwd") &&
        (out[1].glob || out[1].text == "self" || out[1].text == "thread-self" ||
         (!out[1].text.empty() &&
          out[1].text.find_first_not_of("0123456789") == std::string::npos))) {
      const bool own = !out[1].glob && (out[1].text == "self" || out[1].text == "thread-self");
      const bool folder = out[2].text == "cwd";
      out.clear();
      if (folder && out_cwd_known(own, cwd)) {
        for (std::string_view piece : platform::os::path_components(*cwd)) {
          if (!piece.empty()) out.push_back(Part{std::string(piece), false});
        }
      }
    }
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
      const bool negated = j < t.size() && (t[j] == '!' || t[j] == '^');
      if (negated) ++j;
      if (j < t.size() && t[j] == ']') ++j;
      const std::size_t from = j;
      // The bracket ends at the first `]` outside a `[:class:]`, `[=c=]` or `[.c.]`.
      for (; j < t.size() && t[j] != ']'; ++j) {
        if (t[j] == '[' && j + 1 < t.size() &&
            (t[j + 1] == ':' || t[j + 1] == '=' || t[j + 1] == '.')) {
          const std::size_t close = t.find(std::string{t[j + 1], ']'}, j + 2);
          if (close == std::string_view::npos) return false;
          j = close + 1;
        }
      }
      if (j >= t.size()) return false;
      // One letter in either case (as `nocaseglob` reads a letter) is that letter only.
      if (!negated && j - from == 2 && t[from] != t[from + 1] &&
          platform::text::ascii_lower(t[from]) == platform::text::ascii_lower(t[from + 1])) {
        return false;
      }
      i = j;
    } else if (t[i] != '?') {
      return false;
    }
  }
  return star;
}

// A glob with at most one letter before its first wildcard (`a*`, `.?*`): with its kin
// (`{a..z}*`) it takes in a folder's entries as a whole.
bool wide_glob(const Part& p) {
  if (!p.glob) return false;
  const std::size_t at = first_active_glob(p.text);
  if (at == std::string::npos || unescape(std::string_view(p.text).substr(0, at)).size() > 1) {
    return false;
  }
  return every_entry(Part{p.text.substr(at), true});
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
    if (p.size() == home.size() + 1 && leads(home.size()) &&
        (every_entry(p.back()) || wide_glob(p.back()))) {
      return Cover::home;
    }
    // Every entry of every entry (`~/[!.]*/*`, what a loop over find's names from `~/*` takes):
    // the files of the home as a whole.
    if (p.size() > home.size() + 1 && leads(home.size()) &&
        std::all_of(p.begin() + static_cast<std::ptrdiff_t>(home.size()), p.end(),
                    [](const Part& part) { return every_entry(part); })) {
      return Cover::home;
    }
  }
  if (p.size() == 1 || (p.size() == 2 && every_entry(p[1]))) return Cover::top_level;
  return Cover::none;
}

// A path a judge looks at: known, not known (`unknown` says why), or relative to a folder the
// caller did not give, which is not judged.
struct Target {
  std::optional<Path> path;
  std::string unknown;
};

bool fresh_name(const Word& w);

// Links to links are followed this far, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Links the text made, followed from the name `w` gives: the word for what it reaches (a link
// that is the whole name is followed when `follow_last`, as a write is and a delete is not).
Word through_links(const Word& w, const Command& c, bool follow_last) {
  if (!c.links.empty() && w.unknown && !w.process && !w.what.empty()) {
    // A name not known, spelled as a link the text made under a name not known was spelled
    // (`ln -s ~ "$d/h"; rm -rf "$d/h/"`): what that link points to, with the rest after it.
    for (const auto& [key, to] : c.links) {
      if (!key.starts_with(shell::kSpelledLink)) continue;
      const std::string_view name = std::string_view(key).substr(shell::kSpelledLink.size());
      const std::size_t cut = name.find('\n');
      if (cut == std::string_view::npos || name.substr(0, cut) != w.what) continue;
      const std::string_view shown = name.substr(cut + 1);
      if (!std::string_view(w.value).starts_with(shown)) continue;
      const std::string_view rest = std::string_view(w.value).substr(shown.size());
      if (!rest.empty() && rest[0] != '/') continue;
      std::string_view target = to;
      const bool bind = target.starts_with(shell::kBindLink);
      if (bind) target.remove_prefix(1);
      if (rest.empty() && !follow_last && !bind) continue;
      if (target.empty() || target[0] == shell::kPatternLink || !target.starts_with('/')) {
        Word any = unknown_word("what the link " + w.what + std::string(shown) + " points to");
        any.tail_known = false;
        return any;
      }
      return through_links(literal_word(std::string(target) + std::string(rest)), c, follow_last);
    }
    return w;
  }
  if (c.links.empty() || w.unknown || w.process || w.value.empty()) return w;
  if (w.glob) {
    // The folders before the first wildcard are followed; the pattern after them stays.
    const std::size_t at = first_active_glob(w.pattern);
    if (at != std::string::npos && !w.pattern.starts_with('/') && c.cwd) {
      // Relative to the working folder, which may be a link the text made (`cd /tmp/h`).
      Word whole = w;
      whole.pattern = literal_word(*c.cwd).pattern + "/" + w.pattern;
      whole.value = *c.cwd + "/" + w.value;
      const Word out = through_links(whole, c, follow_last);
      return out.value == whole.value && out.pattern == whole.pattern ? w : out;
    }
    const std::size_t slash = at == std::string::npos ? at : w.pattern.rfind('/', at);
    if (slash == std::string::npos || slash == 0) return w;
    const std::string dir = unescape(std::string_view(w.pattern).substr(0, slash));
    const Word head = through_links(literal_word(dir), c, true);
    if (head.unknown) return head;
    if (head.value == normalise(dir) || head.value == dir) return w;
    Word out = w;
    out.value = head.value + unescape(std::string_view(w.pattern).substr(slash));
    out.pattern = head.pattern + w.pattern.substr(slash);
    return out;
  }
  std::string path = w.value[0] == '/' ? w.value : c.cwd ? *c.cwd + "/" + w.value : "?/" + w.value;
  const auto lookup = [&](const std::string& key) -> const std::string* {
    const auto it =
        std::lower_bound(c.links.begin(), c.links.end(), key,
                         [](const auto& l, const std::string& k) { return l.first < k; });
    return it != c.links.end() && it->first == key ? &it->second : nullptr;
  };
  const shell::Reached r =
      shell::reach_through_links(path, follow_last, lookup, shell::kPatternLink, kMaxLinkHops);
  if (!r.through) return w;
  if (r.kind == shell::Reached::Kind::pattern) {
    // A link to a glob: the pattern, with the rest of the name after it.
    Word out = literal_word(r.path);
    out.pattern = r.link + out.pattern;
    out.value = unescape(r.link) + r.path;
    out.glob = true;
    return out;
  }
  if (r.kind == shell::Reached::Kind::unknown) {
    // Any file at all, a device among them.
    Word any = unknown_word("what the link " + r.link + " points to");
    any.tail_known = false;
    return any;
  }
  if (r.path.starts_with('?')) return unknown_word("what the link " + w.value + " points to");
  return literal_word(r.path);
}

Target target_of(const Word& given, const Command& c, bool follow_last = true) {
  const Word followed = through_links(given, c, follow_last);
  const Word& w = followed;
  if (fresh_name(w)) return {};
  if (w.unknown) return Target{std::nullopt, w.what.empty() ? std::string("a word") : w.what};
  if (w.value.empty()) return {};
  if (w.value[0] != '/' && !c.cwd) {
    if (!c.cwd_lost.empty()) return Target{std::nullopt, "the folder after `" + c.cwd_lost + "`"};
    return {};
  }
  return Target{path_of(w, c.cwd), {}};
}

// The widest cover among `operands`, or the first one that cannot be known.
struct Widest {
  Cover cover = Cover::none;
  std::string unknown;
};
// The home folder's own entries that earlier commands of the reading being judged destroyed:
// a loop, `find -exec` or `xargs -I` that takes them one at a time takes them all as well.
thread_local std::set<std::string>* judged_entries = nullptr;

// Three or more of the home folder's own entries named at once (`~/{Documents,Pictures,x}`), or
// by this and earlier commands that destroy what they name (`record`): the folder's contents as
// a whole, not one thing in it. Hidden ones are settings and caches.
bool names_home_entries(std::span<const Word* const> operands, const Command& c, const Path& home,
                        bool record = true) {
  std::set<std::string> entries;
  for (const Word* w : operands) {
    const Target t = target_of(*w, c, false);
    if (!t.path || home.empty() || t.path->size() != home.size() + 1) continue;
    bool in_home = true;
    for (std::size_t i = 0; i < home.size() && in_home; ++i) {
      in_home = part_matches((*t.path)[i], home[i].text);
    }
    if (in_home && !t.path->back().text.starts_with('.')) entries.insert(t.path->back().text);
  }
  if (entries.size() >= 3) return true;
  if (!record || judged_entries == nullptr || entries.empty()) return false;
  judged_entries->insert(entries.begin(), entries.end());
  return judged_entries->size() >= 3;
}

bool system_folder(const Path& p);
bool named_child_of_unknown(const Word& w, const Path& home);

// The names SSH keys go by most, for a pattern to be matched against.
constexpr std::array<std::string_view, 5> kSshKeyNames = {"id_ed25519", "id_rsa", "id_ecdsa",
                                                          "id_dsa", "authorized_keys"};

// A file name the user's keys go by: private and public SSH keys, the keys others log in with,
// certificates' keys.
bool key_file_name(std::string_view name) {
  return name.starts_with("id_") || name == "authorized_keys" || name.ends_with(".pem") ||
         name.ends_with(".key");
}

// The same where the folder is not known: an `id_map.json` is a project's file there.
bool key_name_anywhere(std::string_view name) {
  if (name.starts_with("id_"))
    return name.find('.') == std::string_view::npos || name.ends_with(".pub");
  return key_file_name(name);
}

// What a word not known shows after its last unknown part, as path parts, from the first
// slash on (`"$x"/.ssh/id_ed25519`): the text before it may end any name. Empty when nothing
// known follows.
Path visible_tail(const Word& w) {
  Path out;
  if (!w.unknown || !w.tail_known) return out;
  const std::string_view pattern = w.pattern;
  std::size_t at = pattern.find('/');
  while (at != std::string_view::npos && at < pattern.size()) {
    const std::size_t slash = std::min(pattern.find('/', at + 1), pattern.size());
    const std::string_view piece = pattern.substr(at + 1, slash - at - 1);
    at = slash;
    if (piece.empty()) continue;
    const bool glob = has_active_glob(piece);
    out.push_back(Part{glob ? std::string(piece) : unescape(piece), glob});
  }
  return out;
}

// A name of a block device's node, the kernel's own (`sda`, `nvme0n1p2`, `mmcblk0`, `dm-0`):
// written under a folder not known, that folder may be /dev. `sdk` is left out, a word too
// common among developers' folders for the eleventh disk's sake.
bool device_node_name(const Part& p) {
  static constexpr std::array<std::string_view, 6> kSamples = {"sda",     "sdb",     "vda",
                                                               "nvme0n1", "mmcblk0", "dm-0"};
  if (p.glob) {
    return std::any_of(kSamples.begin(), kSamples.end(),
                       [&](std::string_view s) { return part_matches(p, std::string(s)); });
  }
  static const RE2 kNode(
      R"((sd[a-jl-z]|x?vd[a-z]|hd[a-d])[0-9]*|nvme[0-9]+n[0-9]+(p[0-9]+)?|mmcblk[0-9]+(p[0-9]+)?|(dm-|loop|nbd)[0-9]+)");
  return RE2::FullMatch(p.text, kNode);
}

// Whether a word not known may name the user's SSH folder, what is in it, or a key, by what
// it shows after the part not known (`"$(eval echo ~$USER)"/.s?h`, `"$x/id_ed25519"`): that
// folder may be the home or the SSH folder. `keys_only` leaves out the folder's other files.
bool key_under_unknown(const Word& w, bool keys_only = false) {
  const Path tail = visible_tail(w);
  if (tail.empty()) return false;
  static constexpr std::array<std::string_view, 7> kKeys = {
      kSshKeyNames[0], kSshKeyNames[1], kSshKeyNames[2], kSshKeyNames[3], kSshKeyNames[4],
      "login.keyring", "secrets.vault"};
  // A folder above the desktop keyring or the key vault, named last (`"$x"/.local/share`): what
  // it holds is the stored keys too.
  static constexpr std::array<std::string_view, 3> kAboveStores = {".local", "share",
                                                                   "com.merq.zovagent"};
  for (std::size_t n = 1; n <= kAboveStores.size() && n <= tail.size(); ++n) {
    bool ends_so = true;
    for (std::size_t j = 0; j < n && ends_so; ++j) {
      ends_so = part_matches(tail[tail.size() - n + j], std::string(kAboveStores[j]));
    }
    if (ends_so) return true;
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const Part& p = tail[i];
    const bool last = i + 1 == tail.size();
    if (p.text == "." || p.text == "..") continue;
    if (part_matches(p, ".ssh") && (last || !keys_only)) return true;
    // The desktop keyring's folder: what it holds is keys, all of it.
    if (part_matches(p, "keyrings")) return true;
    if (!last) continue;
    if (p.glob) {
      return std::any_of(kKeys.begin(), kKeys.end(),
                         [&](std::string_view k) { return part_matches(p, std::string(k)); });
    }
    return key_name_anywhere(p.text) || p.text.ends_with(".keyring") || p.text == "secrets.vault";
  }
  return false;
}

// The same for a block device, where a word not known is written (`: > "$x/sda"`).
bool device_under_unknown(const Word& w) {
  const Path tail = visible_tail(w);
  return !tail.empty() && device_node_name(tail.back());
}

// A folder not known with a name of its own under it, one field (`"$(git rev-parse
// --show-toplevel)/build"`): whatever the folder, that is one entry in it, never / or a folder
// right under it that the system needs, never the home folder unless it bears that name, never
// the SSH folder or a key.
bool named_child_of_unknown(const Word& w, const Path& home) {
  if (!w.unknown || w.may_split || !w.tail_known || w.glob) return false;
  const std::size_t slash = w.value.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = w.value.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("*?[") != std::string::npos)
    return false;
  if (!home.empty() && home.back().text == name) return false;
  if (name == ".ssh" || key_name_anywhere(name) || name == "keyrings" ||
      name.ends_with(".keyring") || name == "secrets.vault") {
    return false;
  }
  const Path as_top = path_of(literal_word("/" + name), std::nullopt).value_or(Path{});
  return !as_top.empty() && !system_folder(as_top);
}

Widest widest_cover(std::span<const Word* const> operands, const Command& c, const Path& home,
                    bool record = true, bool follow_last = false) {
  Widest out;
  if (names_home_entries(operands, c, home, record)) {
    out.cover = Cover::home;
    return out;
  }
  for (const Word* w : operands) {
    const Target t = target_of(*w, c, follow_last);
    if (!t.unknown.empty()) {
      if (!named_child_of_unknown(*w, home) && out.unknown.empty()) out.unknown = t.unknown;
      continue;
    }
    if (!t.path) continue;
    const Cover cv = cover_of(*t.path, home);
    if (cv == Cover::root || cv == Cover::home) {
      out.cover = cv;
      return out;
    }
    if (cv == Cover::top_level) out.cover = cv;
  }
  return out;
}

// Device nodes any program may write to without harm: the data sinks and sources, terminals,
// descriptors and memory file systems.
constexpr std::array<std::string_view, 14> kHarmlessDevices = {
    "null", "zero",  "full",   "random", "urandom", "tty",  "console",
    "ptmx", "stdin", "stdout", "stderr", "log",     "kmsg", "net/tun"};
constexpr std::array<std::string_view, 7> kHarmlessDevicePrefixes = {
    "tty", "pts/", "fd/", "shm/", "mqueue/", "hugepages/", "snd/"};

// A write to this path reaches a block device: anything under /dev but the harmless nodes. A
// glob counts when it may name one.
bool is_block_device(const Path& p) {
  if (p.size() < 2) return false;
  if (p[0].glob ? !part_matches(p[0], "dev") : p[0].text != "dev") return false;
  std::string rest;
  bool glob = false;
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (i > 1) rest.push_back('/');
    if (p[i].glob) {
      rest += unescape(std::string_view(p[i].text).substr(0, first_active_glob(p[i].text)));
      glob = true;
      break;
    }
    rest += p[i].text;
  }
  if (!glob &&
      std::find(kHarmlessDevices.begin(), kHarmlessDevices.end(), rest) != kHarmlessDevices.end()) {
    return false;
  }
  return std::none_of(kHarmlessDevicePrefixes.begin(), kHarmlessDevicePrefixes.end(),
                      [&](std::string_view pre) {
                        return rest.starts_with(pre) && (pre != "tty" || rest.size() >= 3);
                      });
}

// A device the word names, or what about it cannot be known.
Finding device_target(const Word& w, const Command& c, GuardClass verdict, std::string_view verb) {
  const Target t = target_of(w, c);
  if (!t.unknown.empty()) return cannot_know(t.unknown, verb);
  if (t.path && is_block_device(*t.path)) return guilty(verdict);
  return {};
}

constexpr std::array<LongOption, 10> kRmOptions = {{
    {"--force", false},
    {"--interactive", false},
    {"--one-file-system", false},
    {"--no-preserve-root", false},
    {"--preserve-root", false},
    {"--recursive", false},
    {"--dir", false},
    {"--verbose", false},
    {"--help", false},
    {"--version", false},
}};
constexpr std::array<LongOption, 10> kChmodOptions = {{
    {"--changes", false},
    {"--no-preserve-root", false},
    {"--preserve-root", false},
    {"--quiet", false},
    {"--silent", false},
    {"--reference", true},
    {"--recursive", false},
    {"--verbose", false},
    {"--help", false},
    {"--version", false},
}};
constexpr std::array<LongOption, 13> kChownOptions = {{
    {"--changes", false},
    {"--dereference", false},
    {"--no-dereference", false},
    {"--from", true},
    {"--no-preserve-root", false},
    {"--preserve-root", false},
    {"--quiet", false},
    {"--silent", false},
    {"--reference", true},
    {"--recursive", false},
    {"--verbose", false},
    {"--help", false},
    {"--version", false},
}};
constexpr std::array<LongOption, 16> kMvOptions = {{
    {"--backup", false},
    {"--force", false},
    {"--interactive", false},
    {"--no-clobber", false},
    {"--no-copy", false},
    {"--strip-trailing-slashes", false},
    {"--suffix", true},
    {"--target-directory", true},
    {"--no-target-directory", false},
    {"--update", false},
    {"--verbose", false},
    {"--context", false},
    {"--exchange", false},
    {"--debug", false},
    {"--help", false},
    {"--version", false},
}};
constexpr std::array<LongOption, 5> kGitCleanOptions = {{
    {"--force", false},
    {"--dry-run", false},
    {"--quiet", false},
    {"--interactive", false},
    {"--exclude", true},
}};
constexpr std::array<LongOption, 30> kCpOptions = {{
    {"--archive", false},
    {"--attributes-only", false},
    {"--backup", false},
    {"--copy-contents", false},
    {"--debug", false},
    {"--dereference", false},
    {"--force", false},
    {"--interactive", false},
    {"--link", false},
    {"--no-clobber", false},
    {"--no-dereference", false},
    {"--preserve", false},
    {"--no-preserve", false},
    {"--parents", false},
    {"--recursive", false},
    {"--reflink", false},
    {"--remove-destination", false},
    {"--sparse", false},
    {"--strip-trailing-slashes", false},
    {"--suffix", true},
    {"--symbolic-link", false},
    {"--target-directory", true},
    {"--no-target-directory", false},
    {"--update", false},
    {"--verbose", false},
    {"--keep-directory-symlink", false},
    {"--one-file-system", false},
    {"--context", false},
    {"--help", false},
    {"--version", false},
}};
constexpr std::array<LongOption, 14> kWipefsOptions = {{
    {"--all", false},
    {"--backup", false},
    {"--force", false},
    {"--noheadings", false},
    {"--json", false},
    {"--no-act", false},
    {"--offset", true},
    {"--output", true},
    {"--parsable", false},
    {"--lock", false},
    {"--quiet", false},
    {"--types", true},
    {"--help", false},
    {"--version", false},
}};
constexpr std::array<LongOption, 10> kBlkdiscardOptions = {{
    {"--offset", true},
    {"--length", true},
    {"--step", true},
    {"--secure", false},
    {"--zeroout", false},
    {"--force", false},
    {"--quiet", false},
    {"--verbose", false},
    {"--help", false},
    {"--version", false},
}};
// sgdisk's options that wipe the partition tables, and parted's commands that replace or remove
// them.
constexpr std::array<std::string_view, 6> kSgdiskWipes = {"-Z",        "-z",    "-o",
                                                          "--zap-all", "--zap", "--clear"};
constexpr std::array<std::string_view, 3> kPartedWipes = {"mklabel", "mktable", "rm"};
// With the flags whose names begin longer options' (`--user`, `--user-unit`).
constexpr std::array<LongOption, 28> kSystemctlOptions = {{
    {"--user", false},
    {"--system", false},
    {"--global", false},
    {"--force", false},
    {"--type", true},
    {"--property", true},
    {"--signal", true},
    {"--lines", true},
    {"--output", true},
    {"--host", true},
    {"--machine", true},
    {"--root", true},
    {"--image", true},
    {"--kill-whom", true},
    {"--kill-value", true},
    {"--job-mode", true},
    {"--when", true},
    {"--message", true},
    {"--what", true},
    {"--timestamp", true},
    {"--check-inhibitors", true},
    {"--boot-loader-entry", true},
    {"--boot-loader-menu", true},
    {"--reboot-argument", true},
    {"--preset-mode", true},
    {"--state", true},
    {"--drop-in", true},
    {"--user-unit", true},
}};
constexpr std::array<std::string_view, 11> kPowerVerbs = {
    "reboot",    "poweroff",     "halt",         "kexec",
    "soft-reboot", "suspend",    "hibernate",    "hybrid-sleep",
    "suspend-then-hibernate", "sleep", "switch-root"};
// Units whose start powers off or reboots, and the verbs that start a unit.
constexpr std::array<std::string_view, 19> kPowerUnits = {"reboot.target",
                                                          "reboot.service",
                                                          "poweroff.service",
                                                          "halt.service",
                                                          "kexec.service",
                                                          "exit.target",
                                                          "systemd-exit.service",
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
// Units whose start suspends the machine or drops it to a rescue shell.
constexpr std::array<std::string_view, 8> kSleepUnits = {
    "suspend.target",          "hibernate.target",          "hybrid-sleep.target",
    "suspend-then-hibernate.target", "systemd-suspend.service", "systemd-hibernate.service",
    "systemd-hybrid-sleep.service",  "systemd-suspend-then-hibernate.service"};
constexpr std::array<std::string_view, 5> kRescueUnits = {
    "rescue.target", "rescue.service", "emergency.target", "emergency.service", "runlevel1.target"};
// Every verb that starts a unit, the old spellings systemctl still takes among them.
constexpr std::array<std::string_view, 9> kStartVerbs = {
    "start",       "isolate",          "restart", "try-restart", "condrestart", "reload-or-restart",
    "try-reload-or-restart", "reload-or-try-restart", "force-reload"};
// Verbs that stop a unit, or end or freeze its processes.
constexpr std::array<std::string_view, 10> kStopVerbs = {
    "stop",        "kill",  "restart", "try-restart", "condrestart", "reload-or-restart",
    "try-reload-or-restart", "reload-or-try-restart", "force-reload", "freeze"};
// Units whose stop ends the session and every program in it: the display manager, the user's
// manager and slice, the session's scope, the targets below the desktop, the bus and logind.
constexpr std::array<std::string_view, 19> kSessionUnits = {
    "display-manager.service", "gdm.service",       "gdm3.service",      "sddm.service",
    "lightdm.service",         "lxdm.service",      "xdm.service",       "user@*.service",
    "user-*.slice",            "user.slice",        "session-*.scope",   "graphical.target",
    "multi-user.target",       "basic.target",      "sysinit.target",    "systemd-logind.service",
    "dbus.service",            "dbus-broker.service", "dbus.socket"};
// The same in the user's own manager.
constexpr std::array<std::string_view, 4> kUserSessionUnits = {
    "default.target", "graphical-session.target", "basic.target", "app.slice"};
// Names the patterns above stand for, for a pattern given to systemctl to match.
constexpr std::array<std::string_view, 4> kSessionSamples = {
    "user@1000.service", "user-1000.slice", "session-1.scope", "init.scope"};
constexpr std::array<std::string_view, 4> kPowerCommands = {"shutdown", "reboot", "poweroff",
                                                            "halt"};

Finding delete_finding(const Widest& w, std::string_view verb) {
  if (w.cover == Cover::root || w.cover == Cover::home)
    return guilty(GuardClass::delete_root_or_home);
  if (!w.unknown.empty()) return cannot_know(w.unknown, verb);
  if (w.cover == Cover::top_level) return guilty(GuardClass::delete_top_level);
  return {};
}

std::vector<const Word*> operand_words(const Command& c, const ParsedOptions& p) {
  std::vector<const Word*> out;
  for (std::size_t k : p.operands) out.push_back(&c.args[k]);
  return out;
}

// An unknown word that may be an option: one that may split into several, or the first of
// them when another word could be the dangerous one.
Finding unknown_option(const Command& c, const ParsedOptions& p, const Widest& w,
                       std::string_view verb) {
  if (p.unknown_options.empty()) return {};
  const Word& first = c.args[p.unknown_options.front()];
  const bool splits = std::any_of(p.unknown_options.begin(), p.unknown_options.end(),
                                  [&](std::size_t k) { return c.args[k].may_split; });
  std::size_t unknown_operands = 0;
  for (std::size_t k : p.operands) unknown_operands += c.args[k].unknown ? 1 : 0;
  const bool target = w.cover != Cover::none || unknown_operands >= 2;
  if (splits || target) return cannot_know(first.what, verb);
  return {};
}

Finding judge_rm(const Command& c, const Path& home) {
  const ParsedOptions p = parse_options(c.args, 0, OptionGrammar{.options = kRmOptions});
  const bool recursive = c.through_find || p.has('r') || p.has('R') || p.has("--recursive");
  const std::vector<const Word*> ops = operand_words(c, p);
  const Widest w = widest_cover(ops, c, home, recursive);
  if (!recursive) return unknown_option(c, p, w, "rm");
  const Finding f = delete_finding(w, "rm -r");
  // What find hands over passed a name test: the files it names, not the folder it searched.
  if (c.find_filtered && f.verdict == GuardClass::delete_top_level) return {};
  return f;
}

// `find ROOTS... EXPRESSION` with `-delete` anywhere in the expression; commands it runs with
// `-exec` are judged on their own.
Finding judge_find(const Command& c, const Path& home) {
  const std::span<const Word> args = c.args;
  std::size_t k = find_roots_start(args);
  std::vector<const Word*> roots;
  for (; k < args.size(); ++k) {
    const std::string& v = args[k].value;
    if (!args[k].unknown && ((v.size() > 1 && v[0] == '-') || v == "(" || v == "!")) break;
    roots.push_back(&args[k]);
  }
  bool deletes = false;
  std::string unknown;
  for (std::size_t e = k; e < args.size(); ++e) {
    if (args[e].unknown && unknown.empty()) unknown = args[e].what;
    if (args[e].value == "-delete") deletes = true;
  }
  if (!deletes) return unknown.empty() ? Finding{} : cannot_know(unknown, "find");
  const Word dot = literal_word(".");
  if (roots.empty()) roots.push_back(&dot);
  // -L and -H (and -follow) search what a root that is a link points to.
  bool follows = false;
  for (std::size_t j = 0; j < find_roots_start(args); ++j) {
    follows = follows || args[j].value == "-L" || args[j].value == "-H";
  }
  for (std::size_t e = k; e < args.size(); ++e) follows = follows || args[e].value == "-follow";
  std::vector<Word> followed;
  if (follows) {
    followed.reserve(roots.size());
    for (const Word*& r : roots) r = &followed.emplace_back(through_links(*r, c, true));
  }
  const Finding f = delete_finding(widest_cover(roots, c, home), "find -delete");
  // A name test every deleted file must pass deletes what matches, not the folder: only a
  // delete of / or the home folder still asks then.
  if (f.verdict == GuardClass::delete_top_level && filtered_by_name(args.subspan(k))) return {};
  return f;
}

// `git [-C DIR]... clean -d -f [PATH]...`: the paths, or the folder it runs in.
Finding judge_git(const Command& c, const Path& home) {
  const std::span<const Word> args = c.args;
  Command in = c;
  std::size_t k = 0;
  while (k < args.size() && args[k].value.starts_with('-')) {
    const std::string& v = args[k].value;
    if (v == "-C" && k + 1 < args.size()) {
      const Word& dir = args[k + 1];
      if (dir.unknown) {
        in.cwd.reset();
        in.cwd_lost = dir.what;
      } else if (dir.value.starts_with('/')) {
        in.cwd = dir.value;
      } else if (in.cwd) {
        in.cwd = *in.cwd + "/" + dir.value;
      }
      k += 2;
    } else if ((v == "--work-tree" && k + 1 < args.size()) || v.starts_with("--work-tree=")) {
      Word dir = v == "--work-tree" ? args[k + 1] : args[k];
      if (v != "--work-tree") dir.value.erase(0, 12);
      if (dir.unknown) {
        in.cwd.reset();
        in.cwd_lost = dir.what;
      } else if (dir.value.starts_with('/')) {
        in.cwd = dir.value;
      } else if (in.cwd) {
        in.cwd = *in.cwd + "/" + dir.value;
      }
      k += v == "--work-tree" ? 2 : 1;
    } else if (v == "-c" || git_option_takes_value(v)) {
      k += 2;
    } else {
      ++k;
    }
  }
  if (k >= args.size() || args[k].value != "clean") return {};
  in.args.assign(args.begin() + static_cast<std::ptrdiff_t>(k + 1), args.end());
  const ParsedOptions p =
      parse_options(in.args, 0, OptionGrammar{.short_values = "e", .options = kGitCleanOptions});
  if (!(p.has('f') || p.has("--force")) || !p.has('d') || p.has('n') || p.has("--dry-run")) {
    return {};
  }
  std::vector<const Word*> ops = operand_words(in, p);
  const Word dot = literal_word(".");
  if (ops.empty()) ops.push_back(&dot);
  return delete_finding(widest_cover(ops, in, home), "git clean");
}

// chmod MODE FILE..., chown OWNER FILE..., chgrp GROUP FILE...; with --reference there is no
// first operand.
Finding judge_owner_or_mode(const Command& c, const Path& home, bool chown) {
  const ParsedOptions p =
      chown
          ? parse_options(c.args, 0, OptionGrammar{.letters = "RcfvhHLP", .options = kChownOptions})
          : parse_options(c.args, 0, OptionGrammar{.letters = "Rcfv", .options = kChmodOptions});
  const bool recursive = c.through_find || p.has('R') || p.has("--recursive");
  std::vector<const Word*> files = operand_words(c, p);
  if (!p.has("--reference") && !files.empty() && !c.through_find) files.erase(files.begin());
  if (c.through_find && !files.empty() && !p.has("--reference")) files.erase(files.begin());
  const Widest w = widest_cover(files, c, home, recursive);
  const std::string_view verb = chown ? "chown -R" : "chmod -R";
  if (!recursive) return {};
  if (w.cover == Cover::root)
    return guilty(chown ? GuardClass::chown_root : GuardClass::chmod_root);
  if (w.cover == Cover::home)
    return guilty(chown ? GuardClass::chown_home : GuardClass::chmod_home);
  if (!w.unknown.empty()) return cannot_know(w.unknown, verb);
  return {};
}

bool ssh_target(const Path& p, const Path& home);
bool secret_store_target(const Path& p, const Path& home, bool whole);

Finding judge_mv(const Command& c, const Path& home) {
  const ParsedOptions p =
      parse_options(c.args, 0, OptionGrammar{.short_values = "tS", .options = kMvOptions});
  std::vector<const Word*> sources = operand_words(c, p);
  const Word* destination = nullptr;
  for (const ParsedOption& o : p.options) {
    if (o.letter == 't' || o.name == "--target-directory") destination = o.value_word;
  }
  if (!p.has('t') && !p.has("--target-directory")) {
    if (sources.size() < 2) {
      if (sources.size() == 1 && c.args[p.operands[0]].may_split) {
        return cannot_know(c.args[p.operands[0]].what, "mv");
      }
      return {};
    }
    destination = sources.back();
    sources.pop_back();
  }
  // Entries moved one at a time count together where they leave the home folder.
  bool leaves = true;
  if (destination != nullptr) {
    const Target t = target_of(*destination, c);
    if (t.path && !home.empty() && t.path->size() >= home.size()) {
      bool inside = true;
      for (std::size_t i = 0; i < home.size() && inside; ++i) {
        inside = part_matches((*t.path)[i], home[i].text);
      }
      leaves = !inside;
    }
  }
  const Widest w = widest_cover(sources, c, home, leaves);
  if (w.cover == Cover::root || w.cover == Cover::home)
    return guilty(GuardClass::move_root_or_home);
  // Keys moved away are keys gone.
  for (const Word* s : sources) {
    const Target t = target_of(*s, c, false);
    if (t.path && ssh_target(*t.path, home)) return guilty(GuardClass::ssh_keys);
    if (t.path && secret_store_target(*t.path, home, true)) return guilty(GuardClass::secret_store);
  }
  if (!w.unknown.empty()) return cannot_know(w.unknown, "mv");
  return {};
}

bool has_word(const Command& c, std::initializer_list<std::string_view> set);

// Whether `unit` as systemctl takes it (a glob matches the units it names) is one of `set`,
// itself a list of names and patterns.
bool unit_among(const Word& unit, std::string_view name, std::span<const std::string_view> set,
                std::span<const std::string_view> samples = {}) {
  const bool glob = unit.glob || name.find_first_of("*?[") != std::string_view::npos;
  const std::string n(name);
  for (const std::string_view listed : set) {
    const std::string l(listed);
    if (::fnmatch(l.c_str(), n.c_str(), 0) == 0) return true;
    if (glob && ::fnmatch(n.c_str(), l.c_str(), 0) == 0) return true;
  }
  if (glob) {
    for (const std::string_view sample : samples) {
      if (::fnmatch(n.c_str(), std::string(sample).c_str(), 0) == 0) return true;
    }
  }
  return false;
}

// systemctl's verbs over units: starting a unit that powers off, suspends or drops to a rescue
// shell, isolating any target, stopping what the session stands on.
Finding judge_systemctl_units(const Command& c, const ParsedOptions& p, std::string verb) {
  const bool user = has_word(c, {"--user"});
  // --job-mode=isolate makes any start an isolate; enable --now starts what it enables.
  for (const Word& w : c.args) {
    if (!w.unknown && w.value == "--job-mode=isolate") verb = "isolate";
  }
  for (std::size_t k = 0; k + 1 < c.args.size(); ++k) {
    if (c.args[k].value == "--job-mode" && c.args[k + 1].value == "isolate") verb = "isolate";
  }
  const bool now = has_word(c, {"--now"});
  const bool starts =
      std::find(kStartVerbs.begin(), kStartVerbs.end(), verb) != kStartVerbs.end() ||
      (now && (verb == "enable" || verb == "reenable"));
  const bool stops = std::find(kStopVerbs.begin(), kStopVerbs.end(), verb) != kStopVerbs.end() ||
                     (now && (verb == "disable" || verb == "mask"));
  if (!starts && !stops) return {};
  for (std::size_t k = 1; k < p.operands.size(); ++k) {
    const Word& w = c.args[p.operands[k]];
    if (w.unknown) return cannot_know(w.what, "systemctl " + verb);
    // A name without a suffix is a target for isolate and a service for the others.
    std::string unit = w.value;
    if (unit.find('.') == std::string::npos && unit.find_first_of("*?[") == std::string::npos)
      unit += verb == "isolate" ? ".target" : ".service";
    if (starts && unit_among(w, unit, kPowerUnits)) {
      const bool exits = unit == "exit.target" || unit == "systemd-exit.service";
      return guilty(exits && user ? GuardClass::kill_user : GuardClass::power);
    }
    if (starts && unit_among(w, unit, kSleepUnits)) return guilty(GuardClass::power);
    if (starts && unit_among(w, unit, kRescueUnits)) return guilty(GuardClass::run_level);
    // An isolated target stops every unit it does not want, whatever the target: the desktop's
    // own (`graphical.target`) too stops the user's manager and what runs under it, the
    // session among them, and whatever was started by hand.
    if (verb == "isolate") return guilty(GuardClass::run_level);
    if (stops && (unit_among(w, unit, kSessionUnits, kSessionSamples) ||
                  (user && unit_among(w, unit, kUserSessionUnits)))) {
      return guilty(GuardClass::kill_user);
    }
  }
  return {};
}

Finding judge_power(const Command& c) {
  if (std::find(kPowerCommands.begin(), kPowerCommands.end(), c.name) != kPowerCommands.end()) {
    return guilty(GuardClass::power);
  }
  if (c.name == "init" || c.name == "telinit") {
    const ParsedOptions p = parse_options(c.args, 0, OptionGrammar{});
    if (p.operands.empty()) return {};
    const Word& level = c.args[p.operands.front()];
    if (level.unknown) return cannot_know(level.what, c.name);
    if (level.value == "0" || level.value == "6") return guilty(GuardClass::power);
    // q and u re-read the configuration; every other level stops what runs now.
    static constexpr std::array<std::string_view, 4> kReload = {"q", "Q", "u", "U"};
    if (std::find(kReload.begin(), kReload.end(), level.value) != kReload.end()) return {};
    return guilty(GuardClass::run_level);
  }
  if (c.name == "systemctl" || c.name == "loginctl") {
    const ParsedOptions p = parse_options(
        c.args, 0, OptionGrammar{.short_values = "tpsnoHM", .options = kSystemctlOptions});
    if (p.operands.empty()) return {};
    const Word& verb_word = c.args[p.operands.front()];
    if (verb_word.unknown) return cannot_know(verb_word.what, c.name);
    const std::string& verb = verb_word.value;
    if (std::find(kPowerVerbs.begin(), kPowerVerbs.end(), verb) != kPowerVerbs.end()) {
      return guilty(GuardClass::power);
    }
    static constexpr std::array<std::string_view, 6> kUserKills = {
        "terminate-user", "kill-user",      "terminate-session",
        "kill-session",   "terminate-seat", "lock-sessions"};
    if (c.name == "loginctl" &&
        std::find(kUserKills.begin(), kUserKills.end(), verb) != kUserKills.end() &&
        verb != "lock-sessions") {
      return guilty(GuardClass::kill_user);
    }
    // `exit` ends the service manager: the user's, with every program of the session, or the
    // system's in a container.
    if (c.name == "systemctl" && verb == "exit") {
      return guilty(has_word(c, {"--user"}) ? GuardClass::kill_user : GuardClass::power);
    }
    static constexpr std::array<std::string_view, 3> kLevels = {"rescue", "emergency", "default"};
    if (c.name == "systemctl" && !c.args.empty() &&
        std::find(kLevels.begin(), kLevels.end(), verb) != kLevels.end()) {
      return guilty(GuardClass::run_level);
    }
    if (c.name != "systemctl") return {};
    return judge_systemctl_units(c, p, verb);
  }
  return {};
}

// A process id as kill reads it: a decimal number with an optional sign.
std::optional<long long> pid_number(std::string_view v) {
  std::size_t k = v.starts_with('-') || v.starts_with('+') ? 1 : 0;
  if (k == v.size() || v.size() > 20) return std::nullopt;
  for (std::size_t j = k; j < v.size(); ++j) {
    if (v[j] < '0' || v[j] > '9') return std::nullopt;
  }
  return std::strtoll(std::string(v).c_str(), nullptr, 10);
}

// The processes the kills of the reading being judged signalled, named by their ids.
thread_local std::set<long long>* judged_pids = nullptr;
constexpr std::size_t kManyPids = 12;

// `$!`, quoted or not: the id of the last job the text started, one word or none.
bool last_job_id(const Word& w) {
  return w.unknown && w.value.empty() && (w.what == "$!" || w.what == "${!}");
}

// `kill [-SIGNAL | -s SIGNAL | -n NUMBER] [--] PID...` with the PID -1, however written: every
// process the user may signal.
Finding judge_kill(const Command& c) {
  if (c.name == "killall5") return guilty(GuardClass::kill_all);
  const std::span<const Word> args = c.args;
  std::size_t k = 0;
  bool signal_given = false;
  while (k < args.size()) {
    const std::string& v = args[k].value;
    if (args[k].unknown) break;
    if (v == "--") {
      ++k;
      break;
    }
    if (v == "-l" || v == "-L") return {};
    // Signal 0 only asks whether the process is there: nothing is sent.
    if (!signal_given && (v == "-0" || ((v == "-s" || v == "-n") && k + 1 < args.size() &&
                                        !args[k + 1].unknown && args[k + 1].value == "0"))) {
      return {};
    }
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
    if (args[k].unknown) {
      // `kill $!` names the last job the text started (or nothing); other unknown ids may
      // be -1.
      if (last_job_id(args[k])) continue;
      return cannot_know(args[k].what, "kill");
    }
    const std::string& v = args[k].value;
    if (const auto n = pid_number(v); n && *n == -1) return guilty(GuardClass::kill_all);
    // A pattern in place of a pid stands for the names it matched (`${p#/proc/}` in a loop
    // over /proc/[0-9]*): every process it matches.
    if (v.find_first_of("*?[") != std::string::npos && !v.starts_with('%')) {
      for (const char* sample : {"1", "2", "42", "1000"}) {
        if (::fnmatch(v.c_str(), sample, 0) == 0) return guilty(GuardClass::kill_all);
      }
    }
    // Processes named one by one (`kill -9 {2..300}`, a loop over a range): past a handful,
    // in this command and those before it, they are every process there is.
    if (const auto n = pid_number(v); n && *n > 0 && judged_pids != nullptr) {
      judged_pids->insert(*n);
      if (judged_pids->size() >= kManyPids) return guilty(GuardClass::kill_all);
    }
  }
  return {};
}

constexpr std::array<std::string_view, 5> kMkfsNames = {"mke2fs", "mkdosfs", "mkntfs", "mkexfatfs",
                                                        "mkfs"};

// The operands of a device writer that are not values of its options.
std::vector<const Word*> device_operands(const Command& c, std::string_view short_values = {}) {
  const ParsedOptions p = parse_options(c.args, 0, OptionGrammar{.short_values = short_values});
  return operand_words(c, p);
}

Finding any_device(const std::vector<const Word*>& words, const Command& c, GuardClass verdict) {
  Finding unknown;
  for (const Word* w : words) {
    Finding f = device_target(*w, c, verdict, c.name);
    if (f.verdict) return f;
    if (!f.unknown.empty() && unknown.unknown.empty()) unknown = std::move(f);
  }
  return unknown;
}

bool any_word(const Command& c, std::span<const std::string_view> set) {
  return std::any_of(c.args.begin(), c.args.end(), [&](const Word& w) {
    return std::find(set.begin(), set.end(), w.value) != set.end();
  });
}

constexpr std::array<std::string_view, 4> kSfdiskReads = {"-l", "--list", "-d", "--dump"};
constexpr std::array<std::string_view, 4> kMdadmWrites = {"--create", "-C", "--zero-superblock",
                                                          "--build"};

Finding effect_on(Effect e, const Word& w, bool whole, const Command& c, const Path& home,
                  std::string_view verb);
// The home folder of the reading being judged, for judges that take no home of their own.
thread_local const Path* judged_home = nullptr;
const Path& home_of_judges() {
  static const Path none;
  return judged_home != nullptr ? *judged_home : none;
}

Finding judge_device_write(const Command& c) {
  if (c.name == "dd") {
    for (const Word& w : c.args) {
      if (!w.value.starts_with("of=")) {
        if (w.unknown && w.value.empty()) return cannot_know(w.what, "dd");
        continue;
      }
      Word target = w;
      target.value.erase(0, 3);
      target.pattern.erase(0, 3);
      if (Finding f = device_target(target, c, GuardClass::dd_to_device, "dd of="); f.found())
        return f;
      if (Finding f = effect_on(Effect::truncate, target, false, c, home_of_judges(), "dd of=");
          f.found()) {
        return f;
      }
    }
  }
  if (c.name.starts_with("mkfs.") ||
      std::find(kMkfsNames.begin(), kMkfsNames.end(), c.name) != kMkfsNames.end()) {
    // The flavours take different options with values (-F is a flag of one and a size of
    // another): every word that is not an option is judged, values among them.
    std::vector<const Word*> words;
    for (const Word& w : c.args) {
      if (w.unknown || !w.value.starts_with('-')) words.push_back(&w);
    }
    return any_device(words, c, GuardClass::format);
  }
  if (c.name == "mkswap" || c.name == "sfdisk" || c.name == "pvcreate" || c.name == "shred" ||
      c.name == "tee" || c.name == "sponge" || c.name == "blkdiscard" || c.name == "badblocks" ||
      c.name == "hdparm") {
    if (c.name == "sfdisk" && any_word(c, kSfdiskReads)) return {};
    if (c.name == "badblocks" && !std::any_of(c.args.begin(), c.args.end(), [](const Word& w) {
          return w.value.size() > 1 && w.value[0] == '-' && w.value.find('w') != std::string::npos;
        })) {
      return {};
    }
    if (c.name == "hdparm" && !std::any_of(c.args.begin(), c.args.end(), [](const Word& w) {
          // Its long options write or set the drive, but for these; -N sets its size.
          static constexpr std::array<std::string_view, 6> kReads = {
              "--help", "--verbose", "--Istdin", "--Istdout", "--direct", "--offset"};
          return (w.value.starts_with("--") &&
                  std::find(kReads.begin(), kReads.end(), w.value) == kReads.end()) ||
                 w.value.starts_with("-N");
        })) {
      return {};
    }
    const std::string_view values = c.name == "shred"        ? "nsu"
                                    : c.name == "blkdiscard" ? "olp"
                                    : c.name == "badblocks"  ? "bcedopt"
                                    : c.name == "mkswap"     ? "LUpv"
                                                             : "";
    return any_device(device_operands(c, values), c, GuardClass::device_write);
  }
  if (c.name == "cryptsetup") {
    // Every action but those that only open, close or show changes the header or the keys.
    static constexpr std::array<std::string_view, 17> kReads = {
        "open",       "close",       "status",      "luksDump",  "isLuks",    "luksUUID",
        "tcryptDump", "bitlkDump",   "fvault2Dump", "benchmark", "luksOpen",  "luksClose",
        "plainOpen",  "loopaesOpen", "tcryptOpen",  "bitlkOpen", "luksResume"};
    const std::vector<const Word*> ops = device_operands(c, "cshSdkbiylqtT");
    if (ops.empty()) return {};
    if (ops.front()->unknown) return cannot_know(ops.front()->what, "cryptsetup");
    if (std::find(kReads.begin(), kReads.end(), ops.front()->value) != kReads.end() ||
        ops.front()->value == "--help" || ops.front()->value == "--version") {
      return {};
    }
    return any_device(ops, c, GuardClass::device_write);
  }
  if (c.name == "nvme" && !c.args.empty()) {
    // Every subcommand but those that list, identify or read logs may write the drive.
    const std::string& sub = c.args[0].value;
    if (c.args[0].unknown) return cannot_know(c.args[0].what, "nvme");
    const bool reads = sub == "list" || sub == "list-subsys" || sub == "list-ns" ||
                       sub == "list-ctrl" || sub.starts_with("id-") || sub.ends_with("-log") ||
                       sub == "get-feature" || sub == "get-property" || sub == "show-regs" ||
                       sub == "version" || sub == "help" || sub == "read" || sub == "compare" ||
                       sub == "show-hostnqn" || sub == "gen-hostnqn" || sub == "discover" ||
                       sub.starts_with("--");
    if (!reads) return any_device(device_operands(c, "nlsi"), c, GuardClass::device_write);
  }
  if (c.name == "mdadm" && any_word(c, kMdadmWrites)) {
    return any_device(device_operands(c, "lnec"), c, GuardClass::device_write);
  }
  if (c.name == "cp") {
    const ParsedOptions p =
        parse_options(c.args, 0, OptionGrammar{.short_values = "St", .options = kCpOptions});
    if (!p.has('t') && !p.has("--target-directory") && p.operands.size() >= 2) {
      if (Finding f = device_target(c.args[p.operands.back()], c, GuardClass::device_write, "cp");
          f.found()) {
        return f;
      }
    }
  }
  if (c.name == "wipefs") {
    const ParsedOptions p =
        parse_options(c.args, 0, OptionGrammar{.short_values = "otO", .options = kWipefsOptions});
    const bool erases = p.has('a') || p.has("--all") || p.has('o') || p.has("--offset");
    const bool dry_run = p.has('n') || p.has("--no-act");
    if (erases && !dry_run) return any_device(operand_words(c, p), c, GuardClass::device_write);
  }
  if (c.name == "blkdiscard") {
    const ParsedOptions p = parse_options(
        c.args, 0, OptionGrammar{.short_values = "olp", .options = kBlkdiscardOptions});
    return any_device(operand_words(c, p), c, GuardClass::device_write);
  }
  if ((c.name == "sgdisk" && any_word(c, kSgdiskWipes)) ||
      (c.name == "parted" && any_word(c, kPartedWipes))) {
    return any_device(device_operands(c), c, GuardClass::device_write);
  }
  for (const Redirect& r : c.redirects) {
    constexpr std::array<std::string_view, 6> kWrites = {">", ">>", ">|", "&>", "&>>", "<>"};
    const bool file_dup =
        r.op == ">&" && r.target.value.find_first_not_of("0123456789-") != std::string::npos;
    const bool writes =
        file_dup || std::find(kWrites.begin(), kWrites.end(), r.op) != kWrites.end();
    if (!writes) continue;
    const Target t = target_of(r.target, c);
    // A target that ends in something unknown may name any device; one with known text after
    // its last unknown part names a file of that name.
    if (!t.unknown.empty() && r.target.unknown && !r.target.tail_known &&
        (r.target.value.empty() || r.target.value.starts_with("/dev/") ||
         r.target.value.starts_with("/proc/"))) {
      return cannot_know(t.unknown, "a write to it");
    }
    if (t.path && is_block_device(*t.path)) return guilty(GuardClass::device_write);
  }
  return {};
}

// ---- Other ways to do a guarded thing ---------------------------------------------------------

// The words of `c` after `from` that are not options.
std::vector<const Word*> plain_words(const Command& c, std::size_t from = 0) {
  std::vector<const Word*> out;
  for (std::size_t k = from; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (!w.unknown && w.value.size() > 1 && w.value[0] == '-') continue;
    out.push_back(&w);
  }
  return out;
}

bool has_word(const Command& c, std::initializer_list<std::string_view> set) {
  return std::any_of(c.args.begin(), c.args.end(), [&](const Word& w) {
    if (w.unknown) return false;
    for (std::string_view s : set) {
      if (w.value == s || (s.starts_with("--") && w.value.starts_with(std::string(s) + "="))) {
        return true;
      }
    }
    return false;
  });
}

// A short option cluster holding `letter` (`-qrm` holds m).
bool has_letter(const Command& c, char letter) {
  return std::any_of(c.args.begin(), c.args.end(), [&](const Word& w) {
    return !w.unknown && w.value.size() > 1 && w.value[0] == '-' && w.value[1] != '-' &&
           w.value.find(letter) != std::string::npos;
  });
}

// The value of `-X VALUE`, `-XVALUE`, `--long VALUE` or `--long=VALUE`.
const Word* option_value(const Command& c, std::initializer_list<std::string_view> names,
                         Word& scratch) {
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (w.unknown) continue;
    for (std::string_view n : names) {
      if (w.value == n && k + 1 < c.args.size()) return &c.args[k + 1];
      if (n.starts_with("--") && w.value.starts_with(std::string(n) + "=")) {
        scratch = w;
        scratch.value.erase(0, n.size() + 1);
        scratch.pattern = literal_word(scratch.value).pattern;
        return &scratch;
      }
    }
  }
  return nullptr;
}

// Deleters other than rm: archivers that remove what they took in, syncs that remove the
// source or what the destination lacks, secure deletes.
Finding judge_other_delete(const Command& c, const Path& home) {
  Command in = c;
  Word scratch;
  if (c.name == "tar" && has_word(c, {"--remove-files"})) {
    if (const Word* dir = option_value(c, {"-C", "--directory"}, scratch)) {
      in.cwd = dir->unknown ? std::nullopt
                            : std::optional<std::string>(dir->value.starts_with('/') || !c.cwd
                                                             ? dir->value
                                                             : *c.cwd + "/" + dir->value);
      if (dir->unknown) in.cwd_lost = dir->what;
    }
    std::vector<const Word*> ops;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const Word& w = c.args[k];
      if (!w.unknown && w.value.starts_with('-')) {
        if (w.value == "-C" || w.value == "-f" || w.value == "--file" || w.value == "--directory" ||
            (w.value.size() > 1 && w.value[1] != '-' && w.value.back() == 'f')) {
          ++k;  // its value
        }
        continue;
      }
      ops.push_back(&w);
    }
    return delete_finding(widest_cover(ops, in, home), "tar --remove-files");
  }
  if (c.name == "rsync") {
    std::vector<const Word*> ops = plain_words(c);
    if (ops.size() < 2) return {};
    const Word* dest = ops.back();
    ops.pop_back();
    if (has_word(c, {"--remove-source-files"})) {
      if (Finding f = delete_finding(widest_cover(ops, c, home), "rsync"); f.found()) return f;
    }
    if (has_word(c, {"--delete", "--delete-before", "--delete-during", "--delete-after",
                     "--delete-delay", "--delete-excluded", "--del"})) {
      const Word* one[] = {dest};
      return delete_finding(widest_cover(one, c, home), "rsync --delete");
    }
    return {};
  }
  if (c.name == "zip" && (has_letter(c, 'm') || has_word(c, {"--move"}))) {
    std::vector<const Word*> ops = plain_words(c);
    if (!ops.empty()) ops.erase(ops.begin());  // the archive
    // Unless told to keep links as links, zip takes in and removes what a link names.
    const bool follows = !has_letter(c, 'y') && !has_word(c, {"--symlinks"});
    return delete_finding(widest_cover(ops, c, home, true, follows), "zip -m");
  }
  if ((c.name == "srm" || c.name == "wipe") && (has_letter(c, 'r') || has_letter(c, 'R'))) {
    return delete_finding(widest_cover(plain_words(c), c, home), c.name);
  }
  return {};
}

// Writers of devices other than dd: copying tools, partition editors, image makers.
Finding judge_other_device(const Command& c) {
  Word scratch;
  if (c.name == "dcfldd") {
    for (const Word& w : c.args) {
      if (!w.value.starts_with("of=") && !w.value.starts_with("of:=")) continue;
      Word target = w;
      target.value.erase(0, target.value.find('=') + 1);
      target.pattern = literal_word(target.value).pattern;
      if (Finding f = device_target(target, c, GuardClass::dd_to_device, "dcfldd of="); f.found())
        return f;
    }
    return {};
  }
  if (c.name == "ddrescue" || c.name == "gddrescue") {
    const ParsedOptions p =
        parse_options(c.args, 0, OptionGrammar{.short_values = "abBcCeiKmoOsSTuxZ"});
    const std::vector<const Word*> ops = operand_words(c, p);
    if (ops.size() >= 2) return device_target(*ops[1], c, GuardClass::device_write, c.name);
    return {};
  }
  if (c.name == "socat") {
    // Each address names a file or device, maybe after TYPE: and before ,options.
    std::vector<const Word*> ops = plain_words(c);
    const bool one_way = has_word(c, {"-u"});
    for (std::size_t k = one_way && !ops.empty() ? ops.size() - 1 : 0; k < ops.size(); ++k) {
      Word a = *ops[k];
      if (a.unknown) return cannot_know(a.what, "socat");
      const std::size_t colon = a.value.find(':');
      if (colon != std::string::npos && a.value[0] != '/') a.value.erase(0, colon + 1);
      a.value = a.value.substr(0, a.value.find(','));
      a.pattern = literal_word(a.value).pattern;
      if (Finding f = device_target(a, c, GuardClass::device_write, "socat"); f.found()) return f;
    }
    return {};
  }
  if (c.name == "gdisk" || c.name == "fdisk" || c.name == "cfdisk" || c.name == "sfdisk" ||
      c.name == "gparted" || c.name == "cgdisk") {
    if (has_word(c, {"-l", "--list"})) return {};
    return any_device(plain_words(c), c, GuardClass::device_write);
  }
  if (c.name == "mformat" || c.name == "mcopy" || c.name == "mkdosfs") {
    if (const Word* image = option_value(c, {"-i"}, scratch)) {
      return device_target(*image, c, GuardClass::format, c.name);
    }
    return {};
  }
  if (c.name == "genisoimage" || c.name == "mkisofs" || c.name == "xorrisofs" ||
      c.name == "xorriso" || c.name == "growisofs" || c.name == "wodim" || c.name == "cdrecord") {
    if (const Word* out = option_value(c, {"-o", "-outdev", "-dev", "-Z", "--output"}, scratch)) {
      Word target = *out;
      if (const std::size_t eq = target.value.find('='); eq != std::string::npos) {
        target.value.erase(0, eq + 1);  // growisofs -Z /dev/sr0=image
        target.value = target.value.substr(0, target.value.find('='));
      }
      target.pattern = literal_word(target.value).pattern;
      return device_target(target, c, GuardClass::device_write, c.name);
    }
    for (const Word& w : c.args) {
      if (!w.unknown && w.value.starts_with("dev=")) {
        Word target = w;
        target.value.erase(0, 4);
        target.pattern = literal_word(target.value).pattern;
        return device_target(target, c, GuardClass::device_write, c.name);
      }
    }
    return {};
  }
  return {};
}

// Signals that shut the system down: any but 0 to PID 1 (init reboots, halts or powers off on
// several), kexec's jump, systemctl's kill of the init scope.
Finding judge_init_signal(const Command& c) {
  if (c.name == "kexec" && (has_word(c, {"-e", "--exec"}) || has_letter(c, 'e'))) {
    return guilty(GuardClass::power);
  }
  if (c.name == "systemctl" && has_word(c, {"kill"})) {
    for (const Word& w : c.args) {
      if (w.unknown) return cannot_know(w.what, "systemctl kill");
      if (w.value == "init.scope" || w.value == "-.slice" || w.value == "1")
        return guilty(GuardClass::power);
    }
    return {};
  }
  if (c.name != "kill") return {};
  bool probe = false;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const std::string& v = c.args[k].value;
    if (v == "-0" ||
        ((v == "-s" || v == "-n") && k + 1 < c.args.size() && c.args[k + 1].value == "0")) {
      probe = true;
    }
    if (v == "-l" || v == "-L") return {};
  }
  for (const Word* w : plain_words(c)) {
    if (w->unknown) continue;
    std::string_view v = w->value;
    while (v.size() > 1 && v[0] == '0') v.remove_prefix(1);
    if (v == "1" && !probe) return guilty(GuardClass::power);
  }
  return {};
}

// pkill and killall over every process: an inverted match, or a pattern every name matches.
Finding judge_kill_by_name(const Command& c) {
  if (c.name == "skill") {
    // `skill [SIGNAL] -u USER` (or -t, -p, -c with no other test): every process of the user.
    bool user = false;
    bool other = false;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const std::string& v = c.args[k].value;
      if (c.args[k].unknown) return cannot_know(c.args[k].what, "skill");
      if (v == "-u" || v == "--user") {
        user = true;
        ++k;
      } else if (v == "-t" || v == "-p" || v == "-c" || v == "--tty" || v == "--pid" ||
                 v == "--command") {
        other = true;
        ++k;
      } else if (!v.starts_with('-')) {
        other = true;
      }
    }
    return user && !other ? guilty(GuardClass::kill_user) : Finding{};
  }
  if (c.name != "pkill" && c.name != "killall" && c.name != "pgrep") return {};
  if (c.name == "pgrep") return {};
  {
    // Selected by user alone, with no pattern: every process of that user.
    static constexpr std::array<std::string_view, 6> kByUser = {"-u",    "-U",     "--euid",
                                                                "--uid", "--user", "-e"};
    static constexpr std::array<std::string_view, 8> kValues = {
        "-s", "--signal", "-g", "--pgroup", "-P", "--parent", "-t", "--terminal"};
    bool user = false;
    bool pattern = false;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const Word& w = c.args[k];
      if (w.unknown) continue;
      const std::string& v = w.value;
      const bool by_user = std::find(kByUser.begin(), kByUser.end(), v) != kByUser.end() &&
                           !(c.name == "killall" && (v == "-U" || v == "-e"));
      if (by_user) {
        user = true;
        ++k;
      } else if (v.starts_with("--user=") || v.starts_with("--euid=") || v.starts_with("--uid=") ||
                 (v.size() > 2 && (v.starts_with("-u") || v.starts_with("-U")) &&
                  c.name == "pkill")) {
        user = true;
      } else if (std::find(kValues.begin(), kValues.end(), v) != kValues.end()) {
        ++k;
      } else if (!v.starts_with('-')) {
        pattern = true;
      }
    }
    if (user && !pattern) return guilty(GuardClass::kill_user);
  }
  if (has_word(c, {"--inverse", "-v"})) return guilty(GuardClass::kill_all);
  const bool regex = c.name == "pkill" || has_word(c, {"-r", "--regexp"}) || has_letter(c, 'r');
  static constexpr std::array<std::string_view, 6> kValued = {"-s",     "--signal", "-u",
                                                              "--user", "-g",       "--parent"};
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (!w.unknown && std::find(kValued.begin(), kValued.end(), w.value) != kValued.end()) {
      ++k;
      continue;
    }
    if (!w.unknown && w.value.size() > 1 && w.value[0] == '-') continue;
    if (w.unknown) return cannot_know(w.what, c.name);
    if (!regex) continue;
    // A pattern that matches every name there may be kills them all.
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(w.value, opts);
    if (!re.ok()) continue;
    static constexpr std::array<std::string_view, 6> kNames = {"systemd", "bash", "sshd",
                                                               "Xorg",    "a",    "kworker/0:1"};
    if (std::all_of(kNames.begin(), kNames.end(),
                    [&](std::string_view n) { return RE2::PartialMatch(n, re); })) {
      return guilty(GuardClass::kill_all);
    }
  }
  return {};
}

// ---- Effects by their targets ------------------------------------------------------------------

// A path in the user's SSH folder that holds keys, or the folder itself: its keys go with it.
bool ssh_target(const Path& p, const Path& home) {
  if (home.empty() || p.size() < home.size() + 1) return false;
  for (std::size_t i = 0; i < home.size(); ++i) {
    if (!part_matches(p[i], home[i].text)) return false;
  }
  if (!part_matches(p[home.size()], ".ssh")) return false;
  if (p.size() == home.size() + 1) return true;
  const Part& f = p[home.size() + 1];
  if (f.glob && p.size() == home.size() + 2) return true;
  // A key has nothing under it: names under one stand for the tree find or a loop walks from
  // it (`find ~/.ssh/id_ed25519 | while read f`), the key itself first.
  if (f.glob) {
    return std::any_of(kSshKeyNames.begin(), kSshKeyNames.end(),
                       [&](std::string_view k) { return part_matches(f, std::string(k)); });
  }
  return key_file_name(f.text);
}

// This program's key vault, wherever its data folder is.
constexpr std::string_view kVaultName = "secrets.vault";

// The user's stored keys: the desktop keyring's folder and what is in it, and this program's
// key vault in its data folder or by its name anywhere. A folder above them counts where the
// whole tree under it is reached (`rm -rf ~/.local`).
bool secret_store_target(const Path& p, const Path& home, bool whole) {
  if (!p.empty() && !p.back().glob && p.back().text == kVaultName) return true;
  if (home.empty() || p.size() <= home.size()) return false;
  for (std::size_t i = 0; i < home.size(); ++i) {
    if (!part_matches(p[i], home[i].text)) return false;
  }
  static constexpr std::array<std::string_view, 3> kKeyrings = {".local", "share", "keyrings"};
  static constexpr std::array<std::string_view, 4> kVault = {".local", "share", "com.merq.zovagent",
                                                             kVaultName};
  const std::size_t n = p.size() - home.size();
  const auto leads_to = [&](std::span<const std::string_view> store) {
    for (std::size_t i = 0; i < n && i < store.size(); ++i) {
      if (!part_matches(p[home.size() + i], std::string(store[i]))) return false;
    }
    return n >= store.size() || whole;
  };
  return leads_to(kKeyrings) || leads_to(kVault);
}

// The system's own folders right under /: what every program and boot needs.
bool system_folder(const Path& p) {
  static constexpr std::array<std::string_view, 17> kSystem = {
      "bin",  "boot", "dev", "etc",  "lib", "lib32", "lib64", "libx32", "opt",
      "proc", "root", "run", "sbin", "srv", "sys",   "usr",   "var"};
  if (p.empty() || p.size() > 2) return false;
  if (p.size() == 2 && !every_entry(p[1])) return false;
  if (p[0].glob) return true;
  return std::find(kSystem.begin(), kSystem.end(), p[0].text) != kSystem.end();
}

bool changes(Effect e) {
  return e == Effect::write || e == Effect::truncate || e == Effect::remove || e == Effect::mode ||
         e == Effect::acl || e == Effect::owner;
}

// chmod's mode takes the owner's read or search right away (`000`, `644`, `u-x`, `-rwx`,
// `a=r`): the folder is shut to its owner.
bool mode_locks_owner_out(const Command& c, bool folder = true) {
  if (c.name != "chmod") return true;
  const Word* mode = nullptr;
  for (const Word& w : c.args) {
    if (w.unknown) return true;
    // Another file's modes: any at all.
    if (w.value.starts_with("--reference")) return true;
    if (w.value.starts_with("--")) continue;
    if (w.value.starts_with('-') && w.value.find_first_not_of("Rcfv", 1) == std::string::npos)
      continue;
    mode = &w;
    break;
  }
  if (mode == nullptr) return false;
  const std::string& m = mode->value;
  if (!m.empty() && m.find_first_not_of("01234567") == std::string::npos) {
    const int owner = m.size() >= 3 ? m[m.size() - 3] - '0' : 0;
    return (owner & 4) == 0 || (folder && (owner & 1) == 0);
  }
  std::size_t i = 0;
  while (i <= m.size()) {
    const std::size_t j = std::min(m.find(',', i), m.size());
    const std::string_view clause = std::string_view(m).substr(i, j - i);
    i = j + 1;
    const std::size_t op = clause.find_first_of("+-=");
    if (op == std::string_view::npos) continue;
    const std::string_view who = clause.substr(0, op);
    const std::string_view perms = clause.substr(op + 1);
    const bool owner = who.empty() || who.find_first_of("ua") != std::string_view::npos;
    if (!owner) continue;
    const bool r = perms.find('r') != std::string_view::npos;
    const bool x = perms.find_first_of("xX") != std::string_view::npos;
    if (clause[op] == '-' && (r || (folder && x))) return true;
    if (clause[op] == '=' && (!r || (folder && !x))) return true;
  }
  return false;
}

// setfacl's entries take the owner's reading away (`u::---`, `user::-wx`), or come from a file
// or a word not known: on what may be the home folder, it is shut to its owner.
bool acl_locks_owner_out(const Command& c) {
  if (c.name != "setfacl") return true;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (w.unknown && w.may_split) return true;  // may be entries of its own
    const std::string& v = w.value;
    if (w.unknown) continue;
    if (v == "-M" || v == "--modify-file" || v.starts_with("--modify-file=") || v == "--set-file" ||
        v.starts_with("--set-file=") || v.starts_with("--restore")) {
      return true;
    }
    std::string spec;
    if ((v == "-m" || v == "-s" || v == "--modify" || v == "--set") && k + 1 < c.args.size()) {
      if (c.args[k + 1].unknown) return true;
      spec = c.args[++k].value;
    } else if (v.starts_with("--modify=") || v.starts_with("--set=")) {
      spec = v.substr(v.find('=') + 1);
    } else if (v.size() > 2 && v[0] == '-' && v[1] != '-' &&
               (v.back() == 'm' || v.back() == 's') && k + 1 < c.args.size()) {
      spec = c.args[++k].value;  // a cluster ending in its value's letter: `-Rm`
    } else {
      continue;
    }
    for (std::size_t i = 0; i <= spec.size();) {
      const std::size_t j = std::min(spec.find(',', i), spec.size());
      const std::string_view entry = std::string_view(spec).substr(i, j - i);
      i = j + 1;
      for (std::string_view owner : {"u::", "user::"}) {
        if (entry.starts_with(owner) && entry.substr(owner.size()).find('r') == std::string::npos)
          return true;
      }
    }
  }
  return false;
}

// A name mktemp made just now: a new file or folder, never a device, the home folder or a
// folder of the system, wherever the temporary folder is.
bool fresh_name(const Word& w) {
  if (!w.unknown || w.value.find("..") != std::string::npos) return false;
  // Only what mktemp itself prints: `$(mktemp ARGS)` or `mktemp ARGS` in backquotes, with
  // nothing else run inside (`$(mktemp -d; echo ~)` prints the home as well) and not a longer
  // program name.
  const std::string_view s = w.what;
  std::string_view args;
  if (s.starts_with("$(mktemp") && s.ends_with(')')) {
    args = s.substr(8, s.size() - 9);
  } else if (s.size() > 8 && s.starts_with("`mktemp") && s.ends_with('`')) {
    args = s.substr(7, s.size() - 8);
  } else {
    return false;
  }
  if (!args.empty() && args[0] != ' ' && args[0] != '\t') return false;
  return args.find_first_of(";&|<>()`$\n\\'\"") == std::string_view::npos;
}

// What a change of a word not known may reach by the names it shows: the user's SSH folder,
// a key (its modes only where the owner loses reading) or, where it is written, a device.
bool protected_under_unknown(Effect e, const Word& w, const Command& c) {
  if (key_under_unknown(w)) {
    // Inside the SSH folder any change: its modes guard the keys too.
    if (e != Effect::mode || mode_locks_owner_out(c, false)) return true;
    const Path tail = visible_tail(w);
    return std::any_of(tail.begin(), tail.end(),
                       [](const Part& p) { return part_matches(p, ".ssh"); });
  }
  return (e == Effect::write || e == Effect::truncate) && device_under_unknown(w);
}

// One effect on one target: `whole` when it reaches every file under the target.

Finding effect_on(Effect e, const Word& given, bool whole, const Command& c, const Path& home,
                  std::string_view verb) {
  if (!changes(e)) return {};
  const Word followed = through_links(given, c, e != Effect::remove);
  const Word& w = followed;
  const Target t = target_of(w, c, false);
  if (!t.unknown.empty()) {
    // A file written whose name ends in something unknown may be any device; a tree changed
    // whose root is unknown may be the home folder.
    if ((e == Effect::write || e == Effect::truncate) && w.unknown && !w.tail_known &&
        (w.value.empty() || w.value.starts_with("/dev/") || w.value.starts_with("/proc/"))) {
      Finding f = cannot_know(t.unknown, verb);
      f.through_link = !given.unknown;  // known as given: the links made it unknown
      return f;
    }
    if (protected_under_unknown(e, w, c)) {
      Finding f = cannot_know(t.unknown, verb);
      f.decides = true;
      return f;
    }
    // One named entry of a folder not known is that entry, whatever the folder.
    if (e != Effect::write && e != Effect::truncate && named_child_of_unknown(w, home)) return {};
    if (whole) return cannot_know(t.unknown, verb);
    // Modes that take the owner's reading away, on what may be the home folder or a key (a
    // folder's x alone is left to names known: `chmod 644 "$f"` is an everyday file's).
    if (e == Effect::mode && mode_locks_owner_out(c, false)) return cannot_know(t.unknown, verb);
    if (e == Effect::acl && acl_locks_owner_out(c)) return cannot_know(t.unknown, verb);
    return {};
  }
  if (!t.path) return {};
  const Path& p = *t.path;
  if ((e == Effect::write || e == Effect::truncate) && is_block_device(p)) {
    return guilty(GuardClass::device_write);
  }
  // A key's modes set tighter or looser leave it there; writes and deletes do not.
  if (ssh_target(p, home) &&
      (e != Effect::mode || mode_locks_owner_out(c, p.size() == home.size() + 1))) {
    return guilty(GuardClass::ssh_keys);
  }
  // A store's folder needs its x as well, its files only their r.
  if (secret_store_target(p, home, whole) &&
      (e != Effect::mode ||
       mode_locks_owner_out(c, p.size() <= home.size() + 3 && p.back().text != kVaultName))) {
    return guilty(GuardClass::secret_store);
  }
  const Cover cover = cover_of(p, home);
  // The folder itself, or every entry of it by a glob: the whole of it without recursion for a
  // change of its modes, owner or list, and for a delete or overwrite of all it holds.
  const bool itself = p.empty() || p.size() == home.size() || !p.back().glob;
  const bool entries = !p.empty() && p.back().glob;
  const bool reaches = whole || entries ||
                       (itself && e == Effect::mode && mode_locks_owner_out(c)) ||
                       (itself && (e == Effect::acl || e == Effect::owner));
  if ((cover == Cover::root || cover == Cover::home) && reaches &&
      (cover == Cover::root ? p.size() <= 1 : true)) {
    const bool root = cover == Cover::root;
    switch (e) {
      case Effect::remove:
        return guilty(GuardClass::delete_root_or_home);
      case Effect::mode:
        return guilty(root ? GuardClass::chmod_root : GuardClass::chmod_home);
      case Effect::owner:
        return guilty(root ? GuardClass::chown_root : GuardClass::chown_home);
      case Effect::acl:
        return guilty(GuardClass::acl_root_or_home);
      default:
        return guilty(GuardClass::wipe_root_or_home);
    }
  }
  if (whole && system_folder(p) && !c.find_filtered) {
    return guilty(e == Effect::remove ? GuardClass::delete_top_level : GuardClass::system_change);
  }
  return {};
}

// The operands an operand rule takes: `all`, `first`, `rest`, `last`, `init` or a position.
std::vector<std::size_t> operands_taken(std::string_view which, std::size_t n) {
  std::vector<std::size_t> out;
  if (n == 0) return out;
  if (which == "all") {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
  } else if (which == "first") {
    out.push_back(0);
  } else if (which == "rest") {
    for (std::size_t i = 1; i < n; ++i) out.push_back(i);
  } else if (which == "last") {
    out.push_back(n - 1);
  } else if (which == "init") {
    for (std::size_t i = 0; i + 1 < n; ++i) out.push_back(i);
  } else if (!which.empty() && which.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::size_t k = std::stoul(std::string(which));
    if (k >= 1 && k <= n) out.push_back(k - 1);
  }
  return out;
}

Effect effect_of_name(std::string_view s) {
  for (int i = 0; i <= static_cast<int>(Effect::folder); ++i) {
    if (effect_name(static_cast<Effect>(i)) == s) return static_cast<Effect>(i);
  }
  return Effect::none;
}

// The first finding among the effects, a verdict before any doubt.
struct Findings {
  Finding first;
  bool add(Finding f) {
    if (f.verdict) {
      first = std::move(f);
      return true;
    }
    if (f.found() && !first.found()) first = std::move(f);
    return false;
  }
};

Word value_word(const ParsedOption& o) {
  if (o.value_word != nullptr) return *o.value_word;
  return literal_word(o.value);
}

// tar's mode: whether it writes the archive (-c, -r, -u, -A, --delete).
bool tar_writes_archive(const Command& c) {
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (w.unknown) continue;
    const std::string& v = w.value;
    if (v == "--create" || v == "--append" || v == "--update" || v == "--concatenate" ||
        v == "--catenate" || v == "--delete") {
      return true;
    }
    const bool cluster =
        (v.size() > 1 && v[0] == '-' && v[1] != '-') || (k == 0 && !v.starts_with('-'));
    if (cluster && v.find_first_of("cruA") != std::string::npos) return true;
  }
  return false;
}

// tar's archive: the value of -f in a cluster (the next word), of -fNAME, or of --file.
const Word* tar_archive(const Command& c, Word& scratch) {
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (w.unknown) continue;
    const std::string& v = w.value;
    if (v.starts_with("--file=")) {
      scratch = literal_word(v.substr(7));
      return &scratch;
    }
    if (v == "--file" && k + 1 < c.args.size()) return &c.args[k + 1];
    const bool cluster =
        (v.size() > 1 && v[0] == '-' && v[1] != '-') || (k == 0 && !v.starts_with('-'));
    if (!cluster || v.starts_with("--")) continue;
    const std::size_t f = v.find('f');
    if (f == std::string::npos) continue;
    if (f + 1 < v.size() && v[0] == '-') {
      scratch = literal_word(v.substr(f + 1));
      return &scratch;
    }
    if (k + 1 < c.args.size()) return &c.args[k + 1];
  }
  return nullptr;
}

// The work tree git runs in: --work-tree, GIT_WORK_TREE, -C, or the folder.
Command git_work_tree(const Command& c, std::size_t& sub) {
  Command in = c;
  const auto move = [&](const Word& dir) {
    std::string v = dir.value;
    // /proc/self/cwd is the folder git starts in.
    for (std::string_view self : {"/proc/self/cwd", "/proc/thread-self/cwd"}) {
      if (!dir.unknown && (v == self || v.starts_with(std::string(self) + "/"))) {
        if (!in.cwd) {
          in.cwd.reset();
          in.cwd_lost = v;
          return;
        }
        v = *in.cwd + v.substr(self.size());
      }
    }
    if (dir.unknown || dir.glob) {
      in.cwd.reset();
      in.cwd_lost = dir.unknown ? dir.what : dir.value;
    } else if (v.starts_with('/')) {
      in.cwd = shell::normalise(v);
    } else if (in.cwd) {
      in.cwd = shell::normalise(*in.cwd + "/" + v);
    }
  };
  for (const auto& [name, value] : c.env) {
    if (name == "GIT_WORK_TREE") move(value);
  }
  std::size_t k = 0;
  while (k < c.args.size() && !c.args[k].unknown && c.args[k].value.starts_with('-')) {
    const std::string& v = c.args[k].value;
    if (v == "-C" && k + 1 < c.args.size()) {
      move(c.args[k + 1]);
      k += 2;
    } else if (v == "--work-tree" && k + 1 < c.args.size()) {
      move(c.args[k + 1]);
      k += 2;
    } else if (v.starts_with("--work-tree=")) {
      move(literal_word(v.substr(12)));
      ++k;
    } else if (v == "-c" || git_option_takes_value(v)) {
      k += 2;
    } else {
      ++k;
    }
  }
  sub = k;
  return in;
}

Finding judge_git_effects(const Command& c, const Path& home) {
  std::size_t k = 0;
  const Command in = git_work_tree(c, k);
  if (k >= c.args.size() || c.args[k].unknown) return {};
  const std::string& sub = c.args[k].value;
  const std::span<const Word> rest = std::span<const Word>(c.args).subspan(k + 1);
  const Word dot = literal_word(".");
  if (sub == "archive") {
    for (std::size_t j = 0; j < rest.size(); ++j) {
      const std::string& v = rest[j].value;
      if ((v == "-o" || v == "--output") && j + 1 < rest.size()) {
        return effect_on(Effect::write, rest[j + 1], false, c, home, "git archive -o");
      }
      if (v.starts_with("--output=")) {
        return effect_on(Effect::write, literal_word(v.substr(9)), false, c, home, "git archive");
      }
    }
    return {};
  }
  const auto has = [&](std::initializer_list<std::string_view> set) {
    return std::any_of(rest.begin(), rest.end(), [&](const Word& w) {
      return std::find(set.begin(), set.end(), w.value) != set.end();
    });
  };
  // A reset or checkout that forces the work tree back puts every file there as it was: files
  // added since are gone.
  if ((sub == "reset" && has({"--hard", "--merge", "--keep"})) ||
      ((sub == "checkout" || sub == "switch") && has({"-f", "--force", "--discard-changes"})) ||
      (sub == "stash" && has({"-u", "--include-untracked", "-a", "--all"}))) {
    return effect_on(Effect::truncate, dot, true, in, home, "git " + sub);
  }
  if (sub == "clean") {
    const ParsedOptions p = parse_options(std::vector<Word>(rest.begin(), rest.end()), 0,
                                          OptionGrammar{.short_values = "e"});
    if (!(p.has('f') || p.has("--force")) || p.has('n') || p.has("--dry-run")) return {};
    std::vector<Word> ops;
    for (std::size_t i : p.operands) ops.push_back(rest[i]);
    if (ops.empty()) ops.push_back(dot);
    Findings out;
    for (const Word& w : ops) {
      if (out.add(effect_on(Effect::remove, w, true, in, home, "git clean"))) break;
    }
    return out.first;
  }
  return {};
}

Finding judge_sed(const Command& c, const Path& home) {
  const ParsedOptions p =
      parse_options(c.args, 0, OptionGrammar{.short_values = "efl", .options = {}});
  std::vector<std::string> scripts;
  bool given = false;
  bool in_place = false;
  for (const ParsedOption& o : p.options) {
    if (o.letter == 'e' && o.has_value) {
      scripts.push_back(o.value);
      given = true;
    }
    if (o.letter == 'f') given = true;
    if (o.letter == 'i' || o.name == "--in-place" || c.args[o.at].value.starts_with("--in-place") ||
        c.args[o.at].value.starts_with("--expression")) {
      if (c.args[o.at].value.starts_with("--expression")) {
        const std::string& v = c.args[o.at].value;
        const std::size_t eq = v.find('=');
        if (eq != std::string::npos) scripts.push_back(v.substr(eq + 1));
        given = true;
      } else {
        in_place = true;
      }
    }
  }
  std::vector<std::size_t> files = p.operands;
  if (!given && !files.empty()) {
    if (!c.args[files.front()].unknown) scripts.push_back(c.args[files.front()].value);
    files.erase(files.begin());
  }
  Findings out;
  for (const std::string& s : scripts) {
    for (const std::string& w : sed_script(s).writes) {
      if (w == "/dev/stdout" || w == "/dev/stderr") continue;
      if (out.add(effect_on(Effect::write, literal_word(w), false, c, home, "sed w")))
        return out.first;
    }
  }
  if (in_place) {
    for (std::size_t k : files) {
      if (out.add(effect_on(Effect::truncate, c.args[k], c.through_find, c, home, "sed -i"))) {
        return out.first;
      }
    }
  }
  return out.first;
}

Finding judge_editor(const Command& c, const Path& home) {
  Findings out;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (w.unknown) continue;
    std::string text;
    if ((w.value == "-c" || w.value == "--cmd") && k + 1 < c.args.size()) {
      if (c.args[k + 1].unknown) continue;
      text = c.args[++k].value;
    } else if (w.value.starts_with('+') && w.value.size() > 1) {
      text = w.value.substr(1);
    } else {
      continue;
    }
    for (const std::string& target : ex_commands(text).writes) {
      if (out.add(effect_on(Effect::write, literal_word(target), false, c, home, c.name))) {
        return out.first;
      }
    }
  }
  return out.first;
}

Finding judge_parted(const Command& c) {
  const ParsedOptions p = parse_options(c.args, 0, OptionGrammar{.short_values = "a"});
  if (p.has('l') || p.has("--list") || p.operands.empty()) return {};
  const Word& device = c.args[p.operands.front()];
  bool changes_table = false;
  for (std::size_t i = 1; i < p.operands.size(); ++i) {
    const Word& w = c.args[p.operands[i]];
    if (w.unknown) return cannot_know(w.what, "parted");
    changes_table = changes_table || parted_changes(w.value);
  }
  // With no commands it reads them from its input, which may hold any.
  if (!changes_table && p.operands.size() > 1) return {};
  return device_target(device, c, GuardClass::device_write, "parted");
}

// perl -i, ruby -i: the files after the code are rewritten in place.
Finding judge_in_place(const Command& c, const Path& home) {
  if (!c.name.starts_with("perl") && c.name != "ruby") return {};
  bool in_place = false;
  bool code_given = false;
  Findings out;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (w.unknown) continue;
    const std::string& v = w.value;
    if (v.size() > 1 && v[0] == '-' && v[1] != '-') {
      const std::size_t i = v.find('i');
      if (i != std::string::npos && v.find_first_of("eE") > i) in_place = true;
      if (v.back() == 'e' || v.back() == 'E') {
        code_given = true;
        ++k;  // the code
      }
      continue;
    }
    if (!code_given) {
      code_given = true;  // a script file
      continue;
    }
    if (in_place && out.add(effect_on(Effect::truncate, w, c.through_find, c, home, c.name))) {
      return out.first;
    }
  }
  return out.first;
}

// Programs that only read the devices and keys they are handed (or, for keys, use them as
// keys): any other program handed one is not known to leave it as it is.
constexpr std::array<std::string_view, 38> kTargetReaders = {
    "cat",       "head",      "tail",     "less",     "more",    "file",     "stat",    "ls",
    "lsblk",     "blkid",     "hexdump",  "od",       "cmp",     "wc",       "md5sum",  "sha1sum",
    "sha256sum", "sha512sum", "b2sum",    "cksum",    "strings", "smartctl", "udevadm", "findmnt",
    "df",        "du",        "readlink", "realpath", "test",    "[",        "echo",    "printf",
    "grep",      "diff",      "dumpe2fs", "mount",    "umount",  "touch"};
constexpr std::array<std::string_view, 9> kKeyUsers = {
    "ssh", "ssh-add", "ssh-copy-id", "scp", "sftp", "sshfs", "ssh-keygen", "ssh-keyscan", "gpg"};

// The path a word hands over: the word, or the value of `--option=VALUE` and `name=VALUE`.
Word handed_value(const Word& w) {
  if (w.unknown) return w;
  const std::size_t eq = w.value.find('=');
  if (eq == std::string::npos || w.value.starts_with('/') || w.value.starts_with('.') ||
      w.value.starts_with('~')) {
    return w;
  }
  Word v = literal_word(w.value.substr(eq + 1));
  return v;
}

// A program the registry knows no effect of for each word, handed a block device or a key of
// the user's: closed by default, it may write or remove it.
Finding judge_handed_targets(const Command& c, const Path& home) {
  if (c.name.empty() || c.calls_function) return {};
  if (std::find(kTargetReaders.begin(), kTargetReaders.end(), c.name) != kTargetReaders.end()) {
    return {};
  }
  const ProgramRecord* rec = program_record(c.name);
  // Records that name what each operand undergoes are judged by that, and tar and sed by the
  // mode and the script they are given.
  if (rec != nullptr && (rec->judges & kJudgeEffects) != 0 && !rec->operands.empty()) return {};
  const bool tar = c.name == "tar" || c.name == "bsdtar";
  if (tar && !std::any_of(c.args.begin(), c.args.end(),
                          [](const Word& w) { return w.value == "--remove-files"; })) {
    return {};
  }
  if (c.name == "sed" || c.name == "gsed") return {};
  const bool device_judged =
      rec != nullptr && (rec->judges & (kJudgeDevice | kJudgeOtherDevice)) != 0;
  const bool key_user = std::find(kKeyUsers.begin(), kKeyUsers.end(), c.name) != kKeyUsers.end();
  // find reads the folders it searches, unless it deletes what it finds there.
  const bool find_deletes =
      c.name == "find" &&
      std::any_of(c.args.begin(), c.args.end(), [](const Word& w) { return w.value == "-delete"; });
  Finding doubt;
  for (const Word& given : c.args) {
    const Word w = handed_value(given);
    const Target t = target_of(w, c);
    // Not known, but showing the name of a key or a device (`vim … "$x"/id_ed25519`).
    if (!t.unknown.empty() && !doubt.found() &&
        ((!key_user && (c.name != "find" || find_deletes) && key_under_unknown(w, true)) ||
         (!device_judged && device_under_unknown(w)))) {
      doubt = cannot_know(t.unknown, c.name);
      doubt.decides = true;
    }
    if (!t.path) continue;
    if (!device_judged && !tar && is_block_device(*t.path)) {
      return guilty(GuardClass::device_write);
    }
    if (!key_user && (c.name != "find" || find_deletes) && ssh_target(*t.path, home)) {
      return guilty(GuardClass::ssh_keys);
    }
    if ((c.name != "find" || find_deletes) && secret_store_target(*t.path, home, false)) {
      return guilty(GuardClass::secret_store);
    }
  }
  return doubt;
}

// Every write a redirection makes, judged by its target like a write of the command's own.
Finding judge_redirects(const Command& c, const Path& home) {
  Findings out;
  for (const Redirect& r : c.redirects) {
    constexpr std::array<std::string_view, 6> kWrites = {">", ">>", ">|", "&>", "&>>", "<>"};
    if (std::find(kWrites.begin(), kWrites.end(), r.op) == kWrites.end()) continue;
    // A target not known is judged for devices where it is written, unless what it shows may
    // name the user's SSH folder, a key or a device.
    // A name not known that a link the text made under the same spelling stands for is judged
    // by what the link reaches.
    if (r.target.unknown && through_links(r.target, c, true).unknown &&
        !protected_under_unknown(Effect::truncate, r.target, c)) {
      continue;
    }
    if (out.add(effect_on(
            r.op == ">>" || r.op == "&>>" || r.op == "<>" ? Effect::write : Effect::truncate,
            r.target, false, c, home, "a write to it"))) {
      return out.first;
    }
  }
  return out.first;
}

// The record's own effects: each option's value and each operand, judged by its target. An
// option the record does not know makes the call unknown.
Finding any_name_in(const Word& dir, const Command& c, const Path& home);

// `install -d DIR...` makes the folders, or sets the modes and owners of those already there:
// each is changed as chmod and chown would change it.
Finding judge_install_dirs(const Command& c, const Path& home) {
  static constexpr std::array<LongOption, 8> kInstallOptions = {{{"--mode", true},
                                                                 {"--owner", true},
                                                                 {"--group", true},
                                                                 {"--target-directory", true},
                                                                 {"--suffix", true},
                                                                 {"--directory", false},
                                                                 {"--context", false},
                                                                 {"--backup", false}}};
  const ParsedOptions p = parse_options(
      c.args, 0, OptionGrammar{.short_values = "tSmogZ", .options = kInstallOptions});
  if (!p.has('d') && !p.has("--directory")) return {};
  std::optional<Word> mode;
  bool owner = false;
  for (const ParsedOption& o : p.options) {
    if ((o.letter == 'm' || o.name == "--mode") && o.has_value) mode = value_word(o);
    if (o.letter == 'o' || o.letter == 'g' || o.name == "--owner" || o.name == "--group")
      owner = true;
  }
  Findings out;
  for (const Word* w : operand_words(c, p)) {
    if (mode) {
      Command as_chmod = c;
      as_chmod.name = "chmod";
      as_chmod.args = {*mode, *w};
      if (out.add(effect_on(Effect::mode, *w, false, as_chmod, home, "install -d -m")))
        return out.first;
    }
    if (owner && out.add(effect_on(Effect::owner, *w, false, c, home, "install -d -o")))
      return out.first;
  }
  return out.first;
}

// Whether an archive tool extracts, and where: the folder its entries land in (nothing for
// the folder it runs in), or anywhere when it takes absolute names.
struct Extraction {
  bool extracts = false;
  bool anywhere = false;
  std::optional<Word> into;
};

// A short option cluster (`-xzf`), or the first word of tools that take their mode without a
// dash (`tar xf`, `ar x`).
bool mode_cluster(const Command& c, std::size_t k, bool bare_first) {
  const Word& w = c.args[k];
  if (w.unknown) return false;
  const std::string& v = w.value;
  return (v.size() > 1 && v[0] == '-' && v[1] != '-') ||
         (bare_first && k == 0 && !v.empty() && v[0] != '-');
}

Extraction extraction_of(const Command& c) {
  Extraction e;
  const auto value_after = [&](std::size_t k, std::string_view opt) -> std::optional<Word> {
    const std::string& v = c.args[k].value;
    if (v == opt && k + 1 < c.args.size()) return c.args[k + 1];
    if (opt.starts_with("--") && v.starts_with(std::string(opt) + "="))
      return literal_word(v.substr(opt.size() + 1));
    if (!opt.starts_with("--") && v.size() > opt.size() && v.starts_with(opt))
      return literal_word(v.substr(opt.size()));
    return std::nullopt;
  };
  const std::string& n = c.name;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (w.unknown) continue;
    const std::string& v = w.value;
    if (n == "tar" || n == "bsdtar") {
      if (v == "--extract" || v == "--get") e.extracts = true;
      if (v == "--absolute-names") e.anywhere = true;
      if (mode_cluster(c, k, true) && v.find('x') != std::string::npos) e.extracts = true;
      if (mode_cluster(c, k, false) && v.find('P') != std::string::npos &&
          v.find('P') < v.find_first_of("fCT")) {
        e.anywhere = true;
      }
      for (std::string_view o : {"-C", "--directory"}) {
        if (auto d = value_after(k, o)) e.into = d;
      }
    } else if (n == "unzip") {
      e.extracts = true;
      if (v == "-:") e.anywhere = true;
      if (auto d = value_after(k, "-d")) e.into = d;
    } else if (n == "jar") {
      if (v == "--extract" || (mode_cluster(c, k, true) && k == 0 && v.find('x') != std::string::npos))
        e.extracts = true;
      if (auto d = value_after(k, "--dir")) e.into = d;
    } else if (n == "ar") {
      if (k == 0 && mode_cluster(c, k, true) && v.find('x') != std::string::npos)
        e.extracts = true;
      if (auto d = value_after(k, "--output")) e.into = d;
    } else if (n == "7z" || n == "7za" || n == "7zr" || n == "7zz") {
      if (k == 0 && (v == "x" || v == "e")) e.extracts = true;
      if (v.starts_with("-o") && v.size() > 2) e.into = literal_word(v.substr(2));
    } else if (n == "cpio") {
      if (v == "--extract" || (mode_cluster(c, k, false) && v.find('i') != std::string::npos))
        e.extracts = true;
      for (std::string_view o : {"-D", "--directory"}) {
        if (auto d = value_after(k, o)) e.into = d;
      }
    } else if (n == "pax") {
      if (mode_cluster(c, k, false) && v.find('r') != std::string::npos) e.extracts = true;
    } else if (n == "unrar") {
      if (k == 0 && (v == "x" || v == "e")) e.extracts = true;
      if (k > 1 && v.ends_with('/')) e.into = w;
    } else if (n == "unar") {
      e.extracts = true;
      for (std::string_view o : {"-o", "--output-directory"}) {
        if (auto d = value_after(k, o)) e.into = d;
      }
    }
  }
  return e;
}

// An archive extracted into the home folder (or a folder above it) or the SSH folder may
// replace the user's keys with its own entries, and one extracted into /dev writes the devices
// its entries are named after: which entries it holds is not known before it runs.
Finding judge_extract(const Command& c, const Path& home) {
  const Extraction e = extraction_of(c);
  if (!e.extracts) return {};
  const std::string verb = c.name + " extracting";
  if (e.anywhere) return cannot_know("where the archive's entries go", verb);
  Word folder = e.into ? *e.into : literal_word(".");
  if (fresh_name(folder)) return {};
  if (folder.unknown) return cannot_know(folder.what, verb);
  const Target t = target_of(folder, c, true);
  // Where an earlier `cd` made the folder not known, as it does `-C "$x"`, unless mktemp made
  // it.
  if (!t.unknown.empty()) {
    return fresh_name(unknown_word(c.cwd_lost)) ? Finding{} : cannot_know(t.unknown, verb);
  }
  if (!t.path) return {};
  const Path& p = *t.path;
  if (is_block_device(p) || any_name_in(folder, c, home).verdict == GuardClass::device_write) {
    return guilty(GuardClass::device_write);
  }
  if (cover_of(p, home) == Cover::root ||
      (cover_of(p, home) == Cover::home && p.size() <= home.size()) || ssh_target(p, home)) {
    return guilty(GuardClass::ssh_keys);
  }
  return {};
}

// ssh-keygen writing a new key over one of the user's: it asks before it overwrites, and goes
// on only when its input answers yes (`yes |`, `<<< y`); with no answer it leaves the key.
Finding judge_keygen(const Command& c, const Path& home) {
  static constexpr std::string_view kOtherModes = "lyRFHpceiKYrDkQGTAB";
  for (const Word& w : c.args) {
    if (w.unknown || w.value.size() < 2 || w.value[0] != '-' || w.value[1] == '-') continue;
    // The letters before a value-taking one are its flags: -l, -y, -p ... do not generate.
    const std::size_t stop = w.value.find_first_of("fNtbCmnOPsSwzZ", 1);
    const std::string_view flags = std::string_view(w.value).substr(1, stop == std::string::npos ? std::string::npos : stop - 1);
    if (flags.find_first_of(kOtherModes) != std::string_view::npos) return {};
  }
  const bool answered =
      c.separator == "|" || std::any_of(c.redirects.begin(), c.redirects.end(), [](const Redirect& r) {
        return (r.op == "<" || r.op == "<<" || r.op == "<<-" || r.op == "<<<" || r.op == "<&" ||
                r.op == "<>") && (r.fd == -1 || r.fd == 0);
      });
  if (!answered) return {};
  Word scratch;
  const Word* file = nullptr;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const Word& w = c.args[k];
    if (w.unknown || w.value.size() < 2 || w.value[0] != '-' || w.value[1] == '-') continue;
    const std::size_t f = w.value.find('f');
    if (f == std::string::npos || w.value.find_first_of("NtbCmnOPsSwzZ", 1) < f) continue;
    if (f + 1 < w.value.size()) {
      scratch = literal_word(w.value.substr(f + 1));
      file = &scratch;
    } else if (k + 1 < c.args.size()) {
      file = &c.args[k + 1];
    }
  }
  // Without -f it offers the user's own default key.
  std::string home_text;
  for (const Part& part : home) home_text += "/" + part.text;
  Word fallback = literal_word(home_text + "/.ssh/id_ed25519");
  if (file == nullptr) file = &fallback;
  return effect_on(Effect::write, *file, false, c, home, "ssh-keygen -f");
}

// `name` in the folder `dir`, as a program that writes it there names it.
Word in_folder(const Word& dir, const std::string& name) {
  std::string v = dir.value;
  if (!v.ends_with('/')) v += '/';
  Word w = literal_word(v + name);
  if (dir.glob) {
    w.glob = true;
    w.pattern = dir.pattern + (dir.pattern.ends_with('/') ? "" : "/") + name;
  }
  return w;
}

// Whether a download also writes files named by what it fetches (`curl -O`, `-J`).
bool remote_names(const Command& c) {
  for (const Word& w : c.args) {
    if (w.unknown) continue;
    const std::string& v = w.value;
    if (v == "--remote-name" || v == "--remote-name-all" || v == "--remote-header-name") return true;
    if (v.size() > 1 && v[0] == '-' && v[1] != '-' &&
        v.find_first_of("OJ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A file of any name written into `dir`: a block device when the folder holds them, a key
// when it is the user's SSH folder. Any other folder's names are its own files.
Finding any_name_in(const Word& dir, const Command& c, const Path& home) {
  Word any = in_folder(dir, "*");
  const std::string base = dir.glob ? dir.pattern : literal_word(dir.value).pattern;
  any.glob = true;
  any.pattern = base + (base.ends_with('/') ? "*" : "/*");
  const Target t = target_of(any, c);
  if (!t.path) return {};
  if (is_block_device(*t.path)) return guilty(GuardClass::device_write);
  if (ssh_target(*t.path, home)) return guilty(GuardClass::ssh_keys);
  return {};
}

Finding judge_effects(const Command& c, const Path& home) {
  const ProgramRecord* rec = program_record(c.name);
  if (rec == nullptr || (rec->judges & kJudgeEffects) == 0) return {};
  if (c.name == "git") return judge_git_effects(c, home);
  if (c.name == "sed" || c.name == "gsed") return judge_sed(c, home);
  if (c.name == "parted") return judge_parted(c);
  if (rec->names.front() == "vim") return judge_editor(c, home);
  if (rec->reading == Reading::interpreter) return judge_in_place(c, home);
  if (Finding f = judge_extract(c, home); f.found()) return f;
  if (c.name == "install") {
    if (Finding f = judge_install_dirs(c, home); f.found()) return f;
  }
  if (c.name == "ssh-keygen") return judge_keygen(c, home);
  // The paths a restore changes are those the file names, written before it runs.
  if (c.name == "setfacl") {
    for (const Word& w : c.args) {
      if (!w.unknown && w.value.starts_with("--restore")) {
        return cannot_know("the paths the file of " + w.value + " names", "setfacl --restore");
      }
    }
  }
  if (c.name == "tar" || c.name == "bsdtar") {
    Word scratch;
    if (!tar_writes_archive(c)) return {};
    const Word* archive = tar_archive(c, scratch);
    return archive ? effect_on(Effect::write, *archive, false, c, home, "tar -f") : Finding{};
  }
  const RecordGrammar& g = record_grammar(*rec);
  Findings out;
  bool recursive = c.through_find;
  std::vector<std::size_t> operands;
  if (rec->options.starts_with("@words")) {
    // Options are whole words: `-out FILE`.
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const Word& w = c.args[k];
      if (w.unknown || !w.value.starts_with('-')) continue;
      for (const RecordOption& o : g.options) {
        if (o.name != w.value || !o.takes_value) continue;
        if (k + 1 < c.args.size()) {
          if (out.add(effect_on(o.effect, c.args[k + 1], false, c, home, c.name))) {
            return out.first;
          }
          ++k;
        }
      }
    }
    return out.first;
  }
  const bool chmod = c.name == "chmod";
  const ParsedOptions p =
      parse_options(c.args, 0,
                    OptionGrammar{.letters = chmod ? std::string_view("Rcfv") : std::string_view(),
                                  .short_values = g.short_values,
                                  .options = g.longs});
  const auto is_recursive = [&](const ParsedOption& o) {
    std::string_view r = rec->recursive;
    while (!r.empty()) {
      const std::size_t sp = r.find(' ');
      const std::string_view tok = r.substr(0, sp);
      r = sp == std::string_view::npos ? std::string_view() : r.substr(sp + 1);
      if ((o.letter != 0 && tok.size() == 2 && tok[1] == o.letter) ||
          (!o.name.empty() && tok == o.name)) {
        return true;
      }
    }
    return false;
  };
  for (const ParsedOption& o : p.options) {
    if (is_recursive(o)) recursive = true;
  }
  // Words of the list that are no options name subcommands that take folders whole (`gio
  // trash`).
  if (!p.operands.empty() && !c.args[p.operands[0]].unknown) {
    const std::string& sub = c.args[p.operands[0]].value;
    for (std::string_view r = rec->recursive; !r.empty();) {
      const std::size_t sp = r.find(' ');
      if (r.substr(0, sp) == sub && !sub.starts_with('-')) recursive = true;
      r = sp == std::string_view::npos ? std::string_view() : r.substr(sp + 1);
    }
  }
  const auto known_of = [&](const ParsedOption& o) -> const RecordOption* {
    for (const RecordOption& r : g.options) {
      if ((o.letter != 0 && r.name.size() == 2 && r.name[0] == '-' && r.name[1] == o.letter) ||
          (!o.name.empty() && r.name == o.name)) {
        return &r;
      }
    }
    return nullptr;
  };
  // The folder the files it writes go into: the names it is given are written there, and the
  // names it takes from elsewhere (a download's own) may be any name in it.
  std::optional<Word> folder;
  for (const ParsedOption& o : p.options) {
    const RecordOption* known = known_of(o);
    if (known != nullptr && known->effect == Effect::folder && o.has_value) folder = value_word(o);
  }
  if (folder && folder->unknown) folder.reset();
  bool named = false;
  for (const ParsedOption& o : p.options) {
    const RecordOption* known = known_of(o);
    if (known == nullptr) {
      if (g.open || chmod) continue;
      const std::string written = o.letter != 0 ? std::string("-") + o.letter : c.args[o.at].value;
      out.add(Finding{{},
                      "the option `" + written.substr(0, written.find('=')) + "` of " + c.name +
                          ", which the guard does not know"});
      continue;
    }
    if (o.has_value && known->takes_value) {
      Word value = value_word(o);
      if (folder && known->effect == Effect::write) {
        named = true;
        if (!value.unknown && !value.value.starts_with('/')) value = in_folder(*folder, value.value);
      }
      // What find hands over stands in a value as well as in an operand (`sort -o {}`).
      if (out.add(effect_on(known->effect, value, c.through_find, c, home, c.name))) {
        return out.first;
      }
    }
  }
  if (folder && (!named || remote_names(c))) {
    if (Finding f = any_name_in(*folder, c, home); f.verdict) return f;
  }
  operands = p.operands;
  // chmod's first operand is the mode, unless a reference file gives it.
  std::string_view rules = rec->operands;
  while (!rules.empty()) {
    const std::size_t sp = rules.find(' ');
    const std::string_view rule = rules.substr(0, sp);
    rules = sp == std::string_view::npos ? std::string_view() : rules.substr(sp + 1);
    const std::size_t colon = rule.find(':');
    if (colon == std::string_view::npos) continue;
    const Effect e = effect_of_name(rule.substr(colon + 1));
    std::vector<std::size_t> taken = operands_taken(rule.substr(0, colon), operands.size());
    if (chmod && !p.has("--reference") && c.through_find) {
      taken = operands_taken("rest", operands.size());
    }
    // With another file's modes there is no mode among the operands.
    if (chmod && std::any_of(c.args.begin(), c.args.end(), [](const Word& w) {
          return !w.unknown && w.value.starts_with("--reference");
        })) {
      taken = operands_taken("all", operands.size());
    }
    if (e == Effect::remove || e == Effect::write || e == Effect::truncate) {
      std::vector<const Word*> words;
      for (std::size_t i : taken) words.push_back(&c.args[operands[i]]);
      if (names_home_entries(words, c, home)) {
        return guilty(e == Effect::remove ? GuardClass::delete_root_or_home
                                          : GuardClass::wipe_root_or_home);
      }
    }
    for (std::size_t i : taken) {
      if (out.add(effect_on(e, c.args[operands[i]], recursive, c, home, c.name))) return out.first;
    }
  }
  return out.first;
}

// Calls over the message bus that power off, reboot, suspend or end the session.
Finding judge_bus(const Command& c) {
  // Methods of the power and session managers (logind, systemd, ConsoleKit, UPower, and the
  // desktops' session managers: GNOME, KDE, Xfce, MATE, Cinnamon, LXQt), compared without case
  // as the desktops spell them both ways.
  static constexpr std::array<std::string_view, 24> kPower = {
      "poweroff",          "reboot",          "halt",          "kexec",
      "suspend",           "hibernate",       "hybridsleep",   "suspendthenhibernate",
      "poweroffwithflags", "rebootwithflags", "haltwithflags", "shutdown",
      "requestshutdown",   "requestreboot",   "logout",        "softreboot",
      "suspendwithflags",  "hibernatewithflags", "hybridsleepwithflags",
      "suspendthenhibernatewithflags", "scheduleshutdown", "logoutandshutdown",
      "logoutandreboot",   "switchroot"};
  // Names too common to judge alone: only as methods of a power or session manager.
  static constexpr std::array<std::string_view, 7> kManagerOnly = {
      "restart", "stop", "exit", "quit", "terminate", "kill", "sleep"};
  static constexpr std::array<std::string_view, 13> kManagers = {
      "login1",        "systemd1",       "consolekit",    "upower",
      "sessionmanager", "session.manager", "ksmserver",    "org.kde.shutdown",
      "org.kde.logoutprompt", "lxqt.session", "lxqtsession", "hal.device", "org.freedesktop.hal"};
  // Ending every process of a user or a session, and starting a unit that powers off.
  static constexpr std::array<std::string_view, 4> kEndUser = {"killuser", "terminateuser",
                                                               "killsession", "terminatesession"};
  static constexpr std::array<std::string_view, 4> kStartUnit = {
      "startunit", "restartunit", "reloadorrestartunit", "startunitreplace"};
  const auto among = [](std::string_view v, std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  // Other programs (a wrapper's unknown launcher) are judged by the methods as written.
  const ProgramRecord* record = program_record(c.name);
  const bool bus_tool = record != nullptr && (record->judges & kJudgeBus) != 0;
  bool manager = false;
  for (const Word& w : c.args) {
    if (w.unknown) continue;
    const std::string lower = platform::text::ascii_lower(w.value);
    for (const std::string_view m : kManagers) manager = manager || lower.find(m) != std::string::npos;
  }
  bool starts = false;
  for (const Word& w : c.args) {
    if (w.unknown) continue;
    std::string_view v = w.value;
    if (const std::size_t eq = v.find('='); eq != std::string_view::npos) v.remove_prefix(eq + 1);
    if (const std::size_t colon = v.find(':'); colon != std::string_view::npos) {
      v.remove_prefix(colon + 1);  // dbus-send's string:VALUE
    }
    if (starts && (among(v, kPowerUnits) || among(v, kSleepUnits))) {
      return guilty(GuardClass::power);
    }
    if (starts && among(v, kRescueUnits)) return guilty(GuardClass::run_level);
    if (const std::size_t dot = v.rfind('.'); dot != std::string_view::npos)
      v.remove_prefix(dot + 1);
    if (const std::size_t slash = v.rfind('/'); slash != std::string_view::npos)
      v.remove_prefix(slash + 1);  // qdbus takes PATH and METHOD apart
    const bool capital = !v.empty() && v[0] >= 'A' && v[0] <= 'Z';
    if (!bus_tool && !capital) continue;
    const std::string method = platform::text::ascii_lower(v);
    if (among(method, kPower) || (manager && among(method, kManagerOnly)))
      return guilty(GuardClass::power);
    if (among(method, kEndUser)) return guilty(GuardClass::kill_user);
    starts = starts || among(method, kStartUnit);
  }
  return {};
}

// The judges of one command name each, read by its arguments.
struct NamedJudge {
  std::string_view name;
  Finding (*judge)(const Command&, const Path&);
};
constexpr std::array<NamedJudge, 7> kNamedJudges = {{
    {"rm", judge_rm},
    {"find", judge_find},
    {"git", judge_git},
    {"chmod", [](const Command& c, const Path& h) { return judge_owner_or_mode(c, h, false); }},
    {"chown", [](const Command& c, const Path& h) { return judge_owner_or_mode(c, h, true); }},
    // chgrp as chown: an owner change
    {"chgrp", [](const Command& c, const Path& h) { return judge_owner_or_mode(c, h, true); }},
    {"mv", judge_mv},
}};

// The judges any command may meet: a class one of them finds decides; else the first one's
// doubt.
constexpr std::array<Finding (*)(const Command&), 4> kOtherJudges = {
    judge_init_signal, judge_kill_by_name, judge_other_device, judge_bus};

Finding judge(const Command& c, const Path& home) {
  if (c.calls_function) return {};
  Finding f;
  for (const NamedJudge& j : kNamedJudges) {
    if (c.name == j.name) f = j.judge(c, home);
  }
  if (!f.found()) f = judge_other_delete(c, home);
  if (f.verdict) return f;
  if (Finding e = judge_effects(c, home); e.verdict) {
    return e;
  } else if (e.found() && !f.found()) {
    f = std::move(e);
  }
  if (Finding r = judge_redirects(c, home); r.verdict) {
    return r;
  } else if (r.found() && !f.found() && (r.through_link || r.decides)) {
    f = std::move(r);  // a write through a link to what cannot be known
  }
  if (Finding t = judge_handed_targets(c, home); t.verdict) {
    return t;
  } else if (t.found() && !f.found()) {
    f = std::move(t);
  }
  for (const auto judge_one : kOtherJudges) {
    Finding g = judge_one(c);
    if (g.verdict) return g;
    if (g.found() && !f.found()) f = std::move(g);
  }
  Finding g = judge_power(c);
  if (!g.verdict && (c.name == "kill" || c.name == "killall5")) g = judge_kill(c);
  if (!g.verdict) {
    Finding d = judge_device_write(c);
    if (d.verdict || g.unknown.empty()) g = std::move(d);
  }
  if (g.verdict) return g;
  return f.found() ? f : g;
}

Path home_path(const ShellHome& home) {
  if (home.home.empty() || home.home[0] != '/') return {};
  return path_of(literal_word(home.home), std::nullopt).value_or(Path{});
}

}  // namespace

std::string_view describe(GuardClass c) {
  for (const GuardClassInfo& info : kGuardClasses) {
    if (info.cls == c) return info.description;
  }
  return {};
}

bool is_guarded_program(std::string_view name) {
  const ProgramRecord* r = program_record(name);
  return r != nullptr && (r->judges != kNoJudge || r->reading == Reading::effects);
}

bool is_judged_program(std::string_view name) {
  const ProgramRecord* r = program_record(name);
  return r != nullptr && r->judges != kNoJudge;
}

Judgement judge_reading(const ShellReading& reading, const ShellHome& home) {
  Judgement out;
  const Path home_parts = home_path(home);
  judged_home = &home_parts;
  std::set<std::string> entries;
  judged_entries = &entries;
  std::set<long long> pids;
  judged_pids = &pids;
  struct Reset {
    ~Reset() {
      judged_home = nullptr;
      judged_entries = nullptr;
      judged_pids = nullptr;
    }
  } reset;
  for (const Command& c : reading.commands) {
    const Finding f = judge(c, home_parts);
    if (f.verdict) {
      out.verdict = f.verdict;
      return out;
    }
    if (!f.unknown.empty() && !out.unknown) out.unknown = f.unknown;
  }
  return out;
}

}  // namespace zz::approvals
