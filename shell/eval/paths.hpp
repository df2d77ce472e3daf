// Paths as the reading works them out, as text: no file is looked at.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/paths.hpp"

namespace zz::shell {

// The absolute path `path` names with "." and ".." resolved as text; ".." at the root stays there.
inline std::string normalise(std::string_view path) {
  std::vector<std::string_view> parts;
  for (const std::string_view part : platform::os::path_components(path)) {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const auto& p : parts) {
    out.push_back('/');
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Marks the key of a link whose name is not known, kept by its spelling: the name's first
// part not known, a newline, and the text the name shows.
inline constexpr std::string_view kSpelledLink = "?spelled ";

// Marks what a bind mount's name holds: its source, which the name is as a folder is, so it is
// followed where the name ends too (`find /tmp/h -delete` goes into it), not only after a slash.
inline constexpr char kBindLink = '\x02';

// Where a path leads through the links a text made, found by `lookup(key)` (a key as the links
// are kept: a normalised absolute path, or "?" and one for a folder not known; the answer is what
// the link holds, or null for no link). The path is walked as the kernel walks it: a link among
// its components is replaced by what it points to, so `..` after a link climbs from its target.
// Where links are known under the same name as a folder and as a link (`ln -s T DIR` may make
// either), the longer name is taken first: it is the one made inside the folder.
struct Reached {
  enum class Kind { path, unknown, pattern } kind = Kind::path;
  std::string path;      // the path reached; for a pattern, the names after it
  std::string link;      // the link that made what follows unknown; its text for a pattern
  bool through = false;  // a link was followed
};

template <typename Lookup>
Reached reach_through_links(std::string_view given, bool follow_last, Lookup&& lookup,
                            char pattern_mark, int max_hops = platform::os::kMaxLinks) {
  Reached out;
  std::string root = given.starts_with('?') ? "?" : "";
  if (!root.empty()) given.remove_prefix(1);
  // The components still to walk, the last first; a link's target is pushed in their place.
  std::vector<std::string> todo;
  for (const std::string_view part : platform::os::path_components(given)) todo.emplace_back(part);
  std::reverse(todo.begin(), todo.end());
  bool follow_end = follow_last || given.ends_with('/') || given.ends_with("/.");
  // The components walked so far, kept as the key they make (root, then "/" and each), with
  // where each began: a key is extended and cut back in place, never built again from its parts,
  // so a path of many components costs its length, not its length times their count.
  std::string walked = root;
  std::vector<std::size_t> starts;
  const auto walk_on = [&](std::string part) {
    starts.push_back(walked.size());
    walked += '/';
    walked += part;
  };
  const auto walked_key = [&] { return walked.size() == root.size() ? walked + "/" : walked; };
  int hops = 0;
  std::vector<std::size_t> ends;
  while (!todo.empty()) {
    if (todo.back() == "..") {
      if (!starts.empty()) {
        walked.resize(starts.back());
        starts.pop_back();
      }
      todo.pop_back();
      continue;
    }
    // The plain components ahead, up to the next "..": the longest that names a link is taken.
    std::size_t run = 0;
    while (run < todo.size() && todo[todo.size() - 1 - run] != "..") ++run;
    // Tried in place on the walked key, longest first, and cut back after.
    const std::size_t base = walked.size();
    ends.clear();
    for (std::size_t i = 0; i < run; ++i) {
      walked += '/';
      walked += todo[todo.size() - 1 - i];
      ends.push_back(walked.size());
    }
    std::size_t hit = 0;
    const std::string* to = nullptr;
    for (std::size_t n = run; n > 0 && to == nullptr; --n) {
      walked.resize(ends[n - 1]);
      const bool last = n == todo.size();
      const std::string* found = lookup(walked);
      if (found == nullptr || (last && !follow_end && !found->starts_with(kBindLink))) continue;
      to = found;
      hit = n;
    }
    const std::string name = to == nullptr ? std::string() : walked;
    walked.resize(base);
    if (to == nullptr) {
      for (std::size_t i = 0; i < run; ++i) {
        walk_on(std::move(todo.back()));
        todo.pop_back();
      }
      continue;
    }
    out.through = true;
    todo.resize(todo.size() - hit);
    std::string_view target = *to;
    if (target.starts_with(kBindLink)) target.remove_prefix(1);
    if (target.empty() || ++hops > max_hops) {
      out.kind = Reached::Kind::unknown;
      out.link = name;
      return out;
    }
    if (target[0] == pattern_mark) {
      out.kind = Reached::Kind::pattern;
      out.link = std::string(target.substr(1));
      for (auto it = todo.rbegin(); it != todo.rend(); ++it) out.path += "/" + *it;
      if (given.ends_with('/') && !out.path.empty()) out.path += "/";
      return out;
    }
    root = target.starts_with('?') ? "?" : "";
    if (!root.empty()) target.remove_prefix(1);
    walked = root;
    starts.clear();
    std::vector<std::string> parts;
    for (const std::string_view part : platform::os::path_components(target))
      parts.emplace_back(part);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  }
  out.path = walked_key();
  return out;
}

}  // namespace zz::shell
