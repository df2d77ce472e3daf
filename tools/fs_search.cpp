#include "tools/fs_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text/utf8.hpp"
#include "tools/fs_common.hpp"
#include "tools/fs_list.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;
namespace text = zz::platform::text;

// One walk's shared state.
struct Walk {
  const SearchJob& job;
  const std::optional<std::string>& filter;
  // The pattern that finds candidate lines in a whole text (see candidate_pattern), or null
  // when each line is tested on its own.
  const re2::RE2* candidates;
  bool candidates_need_no_cr;  // only exact for texts without a carriage return
  std::vector<std::string> lines;
};

// True when the pattern turns a flag off somewhere, as in "(?-m)" or "(?i-s:...)".
bool clears_a_flag(std::string_view pattern) {
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    for (std::size_t i = at + 2; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == '-') return true;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    }
  }
  return false;
}

// Each line is tested alone, but finding the candidate lines by one search over the whole
// text is much faster. That search must match wherever a line matches alone, at the same
// place, so that the leftmost match in the text starts in the first line that can match:
// - A pattern without anchors qualifies as it is: every other assertion judges a line's edges
//   the same inside the text (a line feed, or the carriage return cut off before it, is never a
//   word character).
// - With ^ or $, the same pattern in multi-line mode qualifies, where ^ and $ also hold at line
//   feeds; but $ does not hold before the carriage return of CR LF, so only for texts without
//   one. \A, \z, or a flag turned off (which could turn multi-line mode off) rule it out.
// These tests on the pattern's text are conservative: "[^a]" or "\$" also count as anchors.
struct Candidates {
  std::unique_ptr<re2::RE2> own;  // the multi-line variant, when one is needed
  const re2::RE2* pattern = nullptr;
  bool need_no_cr = false;
};
Candidates candidate_pattern(const re2::RE2& pattern, const re2::RE2::Options& options) {
  Candidates c;
  const std::string& text = pattern.pattern();
  if (text.find("\\A") != std::string::npos || text.find("\\z") != std::string::npos) return c;
  if (text.find_first_of("^$") == std::string::npos) {
    c.pattern = &pattern;
    return c;
  }
  if (clears_a_flag(text)) return c;
  c.own = std::make_unique<re2::RE2>("(?m)" + text, options);
  if (!c.own->ok()) return {};
  c.pattern = c.own.get();
  c.need_no_cr = text.find('$') != std::string::npos;
  return c;
}

bool full(const Walk& w) { return w.lines.size() >= FsSearchTool::kMatchLimit; }

// Tests one line (without its line feed and the carriage return before it); reports it.
void test_line(Walk& w, const std::string& name, std::size_t number, std::string_view line) {
  if (!re2::RE2::PartialMatch(line, *w.job.pattern)) return;
  w.lines.push_back(fmt::format("{}:{}: {}", name, number,
                                text::first_code_points(line, FsSearchTool::kLineCut)));
}

std::string_view line_at(std::string_view t, std::size_t start, std::size_t& end_out) {
  const void* nl = std::memchr(t.data() + start, '\n', t.size() - start);
  const std::size_t end = nl ? static_cast<const char*>(nl) - t.data() : t.size();
  end_out = end;
  std::string_view line = t.substr(start, end - start);
  if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void search_text(Walk& w, const std::string& name, std::string_view t) {
  std::size_t pos = 0;  // start of the next line to look at
  std::size_t number = 1;
  bool whole = w.candidates != nullptr &&
               !(w.candidates_need_no_cr && std::memchr(t.data(), '\r', t.size()) != nullptr);
  std::size_t scanned = 0;  // work spent on whole-text searches, to fall back when it grows
  const std::size_t scan_budget = 4 * t.size() + 65536;
  while (pos < t.size() && !full(w)) {
    if (whole) {
      re2::StringPiece m;
      if (!w.candidates->Match(t, pos, t.size(), re2::RE2::UNANCHORED, &m, 1)) return;
      const auto match_start = static_cast<std::size_t>(m.data() - t.data());
      scanned += match_start + m.size() - pos;
      if (scanned > scan_budget) whole = false;  // matches that span lines: go line by line
      // Jump to the line holding the match start; no line before it matches alone.
      std::size_t line_start = pos;
      if (match_start > pos) {
        const void* nl = ::memrchr(t.data() + pos, '\n', match_start - pos);
        if (nl != nullptr) line_start = static_cast<const char*>(nl) - t.data() + 1;
      }
      number += static_cast<std::size_t>(std::count(t.begin() + pos, t.begin() + line_start, '\n'));
      pos = line_start;
      if (pos >= t.size()) return;  // the end after a final line feed starts no line
    }
    std::size_t end = 0;
    const std::string_view line = line_at(t, pos, end);
    test_line(w, name, number, line);
    ++number;
    pos = end + 1;
  }
}

// True when every byte is ASCII, eight bytes at a time; most source files are, and they then
// need no UTF-8 check.
bool all_ascii(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// Reads an open regular file of at most the size limit; nothing when it is larger, unreadable
// or binary.
void search_file(Walk& w, Fd fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_size) > FsSearchTool::kFileSizeLimit) return;
  // One read of the known size (plus one byte, to see growth) usually takes the whole file.
  std::string bytes(FsSearchTool::kFileSizeLimit + 1 < static_cast<std::uint64_t>(st.st_size) + 1
                        ? FsSearchTool::kFileSizeLimit + 1
                        : static_cast<std::size_t>(st.st_size) + 1,
                    '\0');
  std::size_t have = 0;
  while (true) {
    if (have == bytes.size()) {
      if (bytes.size() > FsSearchTool::kFileSizeLimit) return;  // grew past the limit
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, FsSearchTool::kFileSizeLimit + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    have += static_cast<std::size_t>(n);
    // A regular file that gave exactly its size is at its end (no extra call for the zero).
    if (have == static_cast<std::size_t>(st.st_size) && have < bytes.size()) break;
  }
  bytes.resize(have);
  if (std::memchr(bytes.data(), '\0', std::min(bytes.size(), FsSearchTool::kNulProbe))) return;
  if (all_ascii(bytes) || text::is_valid_utf8(bytes)) {
    search_text(w, name, bytes);
  } else {
    search_text(w, name, text::lossy_utf8(bytes));
  }
}

// The real path of an open file, as the kernel knows it.
std::optional<std::string> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool allowed(const Walk& w, const std::string& real) {
  return inside_any_root(w.job.allowed_roots, std::filesystem::path(real));
}

struct Entry {
  std::string name;
  unsigned char type;
};

void search_directory(Walk& w, const Fd& dir, const std::string& dir_real,
                      const std::string& prefix) {
  std::vector<Entry> entries;
  {
    const int own = ::dup(dir.get());
    if (own < 0) return;
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
      ::close(own);
      return;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), e->d_type});
    }
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Files right in this folder are inside when the folder is; only a root naming a single file
  // needs a look per file.
  const bool dir_allowed = allowed(w, dir_real);

  for (Entry& e : entries) {
    if (full(w) || w.job.stop.is_cancelled()) return;
    const std::string name_text = text::lossy_utf8(e.name);
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_FIFO;
    }
    const std::string child_real = dir_real == "/" ? "/" + e.name : dir_real + "/" + e.name;
    if (type == DT_DIR) {
      if (is_skipped_folder_name(name_text)) continue;
      Fd sub(::openat(dir.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) search_directory(w, sub, child_real, prefix + name_text + "/");
      continue;
    }
    if (w.filter && !name_text.ends_with(*w.filter)) continue;
    if (type == DT_REG) {
      if (!dir_allowed && !allowed(w, child_real)) continue;
      Fd fd(::openat(dir.get(), e.name.c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      if (fd) search_file(w, std::move(fd), prefix + name_text);
    } else if (type == DT_LNK) {
      // Only a link to a regular file is opened; where it leads is checked on the open file.
      struct stat st {};
      if (::fstatat(dir.get(), e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      if (static_cast<std::uint64_t>(st.st_size) > FsSearchTool::kFileSizeLimit) continue;
      Fd fd(::openat(dir.get(), e.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (!fd) continue;
      const auto real = real_path_of(fd.get());
      if (!real || !allowed(w, *real)) continue;
      search_file(w, std::move(fd), prefix + name_text);
    }
  }
}

}  // namespace

std::string glob_name_suffix(std::string_view glob) {
  const std::size_t first = glob.find_first_not_of('*');
  return first == std::string_view::npos ? std::string() : std::string(glob.substr(first));
}

std::vector<std::string> run_search(const SearchJob& job) {
  std::filesystem::path walk_root = job.root;
  std::optional<std::string> filter = job.name_suffix;
  struct stat st {};
  if (::stat(job.root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file names itself and its namesakes under its folder; `glob` plays no part.
    walk_root = job.root.parent_path();
    const std::string file_name = job.root.filename().native();
    filter = text::is_valid_utf8(file_name) ? std::optional<std::string>(file_name) : std::nullopt;
  }
  re2::RE2::Options options = job.pattern->options();
  const Candidates candidates = candidate_pattern(*job.pattern, options);
  Walk w{job, filter, candidates.pattern, candidates.need_no_cr, {}};
  Fd dir(::open(walk_root.empty() ? "." : walk_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  // The real path of the walked folder, from which every entry's real path follows.
  const auto real = real_path_of(dir.get());
  if (!real) return {};
  search_directory(w, dir, *real, "");
  return std::move(w.lines);
}

ToolDefinition FsSearchTool::definition() const {
  return ToolDefinition{
      "fs_search",
      "Search files under a directory for a regex (max 500 matches). Optional `glob` like "
      "`*.rs`.",
      json{{"type", "object"},
           {"properties",
            {{"path", {{"type", "string"}}},
             {"regex", {{"type", "string"}}},
             {"glob", {{"type", "string"}}}}},
           {"required", json::array({"path", "regex"})},
           {"additionalProperties", false}}};
}

Result<ToolPreflight, std::string> FsSearchTool::preflight(const json& args,
                                                           const ToolContext& ctx) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  ToolPreflight p = preflight_for_path("fs_search", resolved);
  const std::string* regex = string_argument(args, "regex");
  p.summary = fmt::format("Search {} for /{}/", display_path(resolved.path),
                          regex ? *regex : std::string());
  p.detail = approvals::GenericDetail{args};
  return p;
}

ToolResult FsSearchTool::execute(json args, const ToolContext& ctx,
                                 const platform::runtime::CancelToken& stop,
                                 const ToolPreflight& /*approved*/) const {
  auto path = path_argument(args);
  if (!path) return ToolResult::error(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  const std::string* regex = string_argument(args, "regex");
  re2::RE2::Options options;
  options.set_max_mem(kPatternMemory);
  options.set_log_errors(false);
  auto pattern = std::make_shared<const re2::RE2>(regex ? *regex : std::string(), options);
  if (!pattern->ok()) return ToolResult::error(fmt::format("invalid regex: {}", pattern->error()));

  SearchJob job;
  job.root = resolved.path;
  job.pattern = std::move(pattern);
  if (const std::string* glob = string_argument(args, "glob")) {
    job.name_suffix = glob_name_suffix(*glob);
  }
  job.stop = stop;
  // Files under the workspace roots may be read, and files under the folder the call itself
  // names (approved when it lies outside); a link out of both is skipped.
  job.allowed_roots = ctx.workspace_roots;
  job.allowed_roots.push_back(resolved.path);
  const std::vector<std::string> lines = run_search(job);
  if (lines.empty()) return ToolResult::text("no matches");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return ToolResult::text(std::move(out));
}

}  // namespace zz::tools
