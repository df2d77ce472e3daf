// The search lists folders and reads and tests files on a few threads, each taking the earliest
// piece of work in walk order; results are put back together in walk order, so the lines
// reported, their order and the limit are those of a plain depth-first walk.
#include "tools/fs_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/os/paths.hpp"
#include "platform/text/utf8.hpp"
#include "tools/display_name.hpp"
#include "tools/fs_common.hpp"
#include "tools/fs_list.hpp"
#include "tools/search_confinement.hpp"
#include "tools/search_pattern.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;
namespace text = zz::platform::text;
namespace os = zz::platform::os;

constexpr unsigned kMaxWorkers = 8;

// What every worker shares, read-only.
struct Matcher {
  const re2::RE2& pattern;
  // The pattern that finds candidate lines in a whole text, or null when each line is tested
  // on its own.
  const re2::RE2* candidates;
  bool candidates_need_no_cr;  // only exact for texts without a carriage return
  // Texts one of which every matching line holds; when known, only the lines holding one are
  // tested, and finding them is a plain byte search.
  std::vector<std::string> literals;
  // Each literal's rarest byte and where it sits, for the quick look whether a file holds any.
  std::vector<std::pair<std::size_t, char>> rare;
  // A file that holds none of the literals is done without further work, unless a literal holds
  // U+FFFD, which a replaced invalid sequence could make up.
  bool literals_rule_out = false;
};

// How common a byte is in source and text files, roughly: a larger rank is more common. The
// literal's rarest byte is the one searched for first, so most files are passed over at memchr
// speed.
int byte_rank(unsigned char c) {
  static constexpr std::string_view kByFrequency =
      " etaoinsrhldcumfpgwybvk\n;=(),._-\"/:0123456789xjqz";
  const std::size_t at = kByFrequency.find(static_cast<char>(c));
  if (at != std::string_view::npos) return 100 - static_cast<int>(at);
  if (c >= 'A' && c <= 'Z') return 40;
  return c < 0x80 ? 30 : 20;
}

Matcher make_matcher(const re2::RE2& pattern, const Candidates& candidates) {
  Matcher m{
      pattern, candidates.pattern, candidates.need_no_cr, required_literals(pattern.pattern()), {},
      false};
  m.literals_rule_out = !m.literals.empty();
  for (const std::string& lit : m.literals) {
    if (lit.empty() || lit.find("\xEF\xBF\xBD") != std::string::npos) m.literals_rule_out = false;
    std::size_t best = 0;
    for (std::size_t i = 1; i < lit.size(); ++i) {
      if (byte_rank(static_cast<unsigned char>(lit[i])) <
          byte_rank(static_cast<unsigned char>(lit[best]))) {
        best = i;
      }
    }
    m.rare.emplace_back(best, lit.empty() ? '\0' : lit[best]);
  }
  return m;
}

// True when `t` holds one of the matcher's literals: a memchr for each literal's rarest byte,
// then a compare where it is found.
bool holds_a_literal(const Matcher& m, std::string_view t) {
  for (std::size_t k = 0; k < m.literals.size(); ++k) {
    const std::string& lit = m.literals[k];
    const auto [at, byte] = m.rare[k];
    if (lit.size() > t.size()) continue;
    // The rare byte can only sit where the whole literal fits around it.
    const char* from = t.data() + at;
    const char* end = t.data() + (t.size() - lit.size() + at + 1);
    while (from < end) {
      const void* hit = std::memchr(from, byte, static_cast<std::size_t>(end - from));
      if (hit == nullptr) break;
      const char* start = static_cast<const char*>(hit) - at;
      if (std::memcmp(start, lit.data(), lit.size()) == 0) return true;
      from = static_cast<const char*>(hit) + 1;
    }
  }
  return false;
}

// Why a place of the walk was left out; each one is a place in the walk order, so only those
// the search reached before its limit are told.
enum class Omission : unsigned char {
  none,
  folder_too_deep,
  folder_too_many_open,
  folder_unreadable,
  file_too_many_open,
  file_hard_links,
};

// The lines one file contributes, at most the limit; or what was left out at its place.
struct FileLines {
  std::vector<std::string> lines;
  Omission omission = Omission::none;
  std::string name;  // the shown name of a file left out for its hard links
  bool full() const { return lines.size() >= FsSearchTool::kMatchLimit; }
};

// One folder below the walk's root: its name and its parent's node (null right below the
// root). The walk keeps one name per level, not a path per level; a path is put together only
// for a file that is reported, or where a folder's real path must be looked at.
struct FolderNode {
  std::shared_ptr<const FolderNode> parent;
  std::string name;  // raw bytes
};

// The names from the root down to `node`, each followed by "/", each through `add`.
template <typename Add>
void append_folder_names(const FolderNode* node, std::string& out, Add add) {
  std::vector<const FolderNode*> chain;
  for (; node != nullptr; node = node->parent.get()) chain.push_back(node);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    add(out, (*it)->name);
    out += '/';
  }
}

// The real path of a folder of the walk, from the real path of the walk's root.
std::string real_path_of_folder(std::string_view root_real, const FolderNode* node) {
  std::string out(root_real);
  if (node == nullptr) return out;
  if (out.empty() || out.back() != '/') out += '/';
  append_folder_names(node, out, [](std::string& o, std::string_view n) { o += n; });
  out.pop_back();
  return out;
}

// The name a file's lines are reported under, put together at its first reported line.
class ReportedName {
 public:
  ReportedName(const FolderNode* folder, std::string_view name) : folder_(folder), name_(name) {}
  const std::string& get() {
    if (!built_) {
      append_folder_names(folder_, value_,
                          [](std::string& o, std::string_view n) { o += shown_name(n); });
      value_ += shown_name(name_);
      built_ = true;
    }
    return value_;
  }

 private:
  const FolderNode* folder_;
  std::string_view name_;
  std::string value_;
  bool built_ = false;
};

// Tests one line (without its line feed and the carriage return before it); reports it.
void test_line(const Matcher& m, FileLines& out, ReportedName& name, std::size_t number,
               std::string_view line) {
  if (!re2::RE2::PartialMatch(line, m.pattern)) return;
  out.lines.push_back(fmt::format("{}:{}: {}", name.get(), number,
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

// The lines that hold one of the matcher's literals, each tested once, in file order.
void search_literal_lines(const Matcher& m, FileLines& out, ReportedName& name,
                          std::string_view t) {
  auto find = [&](const std::string& lit, std::size_t from) -> std::size_t {
    const void* at = ::memmem(t.data() + from, t.size() - from, lit.data(), lit.size());
    return at ? static_cast<const char*>(at) - t.data() : std::string_view::npos;
  };
  // Where each literal is next found; searched again only once the scan has passed it.
  std::size_t next[kMaxRequiredLiterals];
  const std::size_t count = m.literals.size();
  for (std::size_t i = 0; i < count; ++i) next[i] = find(m.literals[i], 0);
  std::size_t pos = 0;  // start of the next line to look at
  std::size_t number = 1;
  while (pos < t.size() && !out.full()) {
    std::size_t hit = std::string_view::npos;
    for (std::size_t i = 0; i < count; ++i) {
      if (next[i] < pos) next[i] = find(m.literals[i], pos);
      hit = std::min(hit, next[i]);
    }
    if (hit == std::string_view::npos) return;
    std::size_t line_start = pos;
    if (hit > pos) {
      const void* nl = ::memrchr(t.data() + pos, '\n', hit - pos);
      if (nl != nullptr) {
        line_start = static_cast<const char*>(nl) - t.data() + 1;
        number +=
            static_cast<std::size_t>(std::count(t.begin() + pos, t.begin() + line_start, '\n'));
      }
    }
    std::size_t end = 0;
    test_line(m, out, name, number, line_at(t, line_start, end));
    ++number;
    pos = end + 1;
  }
}

void search_text(const Matcher& m, FileLines& out, ReportedName& name, std::string_view t) {
  if (!m.literals.empty()) {
    search_literal_lines(m, out, name, t);
    return;
  }
  std::size_t pos = 0;  // start of the next line to look at
  std::size_t number = 1;
  bool whole = m.candidates != nullptr &&
               !(m.candidates_need_no_cr && std::memchr(t.data(), '\r', t.size()) != nullptr);
  std::size_t scanned = 0;  // work spent on whole-text searches, to fall back when it grows
  const std::size_t scan_budget = 4 * t.size() + 65536;
  while (pos < t.size() && !out.full()) {
    if (whole) {
      re2::StringPiece found;
      if (!m.candidates->Match(t, pos, t.size(), re2::RE2::UNANCHORED, &found, 1)) return;
      const auto match_start = static_cast<std::size_t>(found.data() - t.data());
      scanned += match_start + found.size() - pos;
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
    test_line(m, out, name, number, line);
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

using Entry = FolderEntry;

// The files of one listed folder, in walk order, with the place of each among the folder's
// items.
struct FileGroup {
  std::vector<std::uint32_t> items;
  std::shared_ptr<const Fd> dir;
  std::shared_ptr<const FolderNode> folder;  // null for the walk's root
  bool check_real = false;  // the folder itself is not allowed: look at each file's own path
  std::string dir_real;     // the folder's real path, only where check_real
  std::vector<Entry> files;
};

// A worker's reading buffer, kept across files so each file costs no allocation and no fresh
// pages.
class ReadBuffer {
 public:
  // The file's bytes, or nothing when it is larger than the limit or cannot be read.
  std::optional<std::string_view> read(int fd, std::uint64_t size_hint) {
    // Room for the known size plus one byte, to see a file that grew past it.
    reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, kCapacity)));
    std::size_t have = 0;
    for (;;) {
      if (have == size_) {
        if (size_ >= kCapacity) break;
        reserve(std::min(size_ * 2, kCapacity), have);
      }
      const ssize_t n = ::read(fd, buf_.get() + have, size_ - have);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      have += static_cast<std::size_t>(n);
      // A regular file that gave exactly its size is at its end (no extra call for the zero).
      if (have == size_hint) break;
    }
    if (have > FsSearchTool::kFileSizeLimit) return std::nullopt;
    return std::string_view(buf_.get(), have);
  }

 private:
  static constexpr std::size_t kCapacity = FsSearchTool::kFileSizeLimit + 1;

  // At least `n` bytes, keeping the first `keep`; never shrinks.
  void reserve(std::size_t n, std::size_t keep = 0) {
    if (n <= size_) return;
    std::unique_ptr<char[]> bigger(new char[n]);  // left uninitialised: it is read into
    if (keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
    buf_ = std::move(bigger);
    size_ = n;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
};

bool too_many_open_files(int err) { return err == EMFILE || err == ENFILE; }

// Reads and tests one file; nothing when it is larger than the limit, unreadable, binary, or
// (for a link, or in a folder that is not itself allowed) outside the allowed folders. A file
// with several hard links is not read: it comes back as left out.
FileLines search_file(const Matcher& m, const SearchConfinement& confinement, const FileGroup& g,
                      const Entry& e, ReadBuffer& buffer) {
  FileLines out;
  auto failed_open = [&] {
    if (too_many_open_files(errno)) out.omission = Omission::file_too_many_open;
    return std::move(out);
  };
  Fd fd;
  if (e.type == DT_LNK) {
    // Only a link to a regular file is opened; where it leads is checked on the open file.
    struct stat st {};
    if (::fstatat(g.dir->get(), e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return out;
    if (static_cast<std::uint64_t>(st.st_size) > FsSearchTool::kFileSizeLimit) return out;
    fd = Fd(::openat(g.dir->get(), e.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failed_open();
    const auto real = os::real_path_of(fd.get());
    if (!real || !confinement.allows(*real)) return out;
  } else {
    if (g.check_real && !confinement.allows(os::join_path(g.dir_real, e.name))) {
      return out;
    }
    fd = Fd(::openat(g.dir->get(), e.name.c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failed_open();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  if (static_cast<std::uint64_t>(st.st_size) > FsSearchTool::kFileSizeLimit) return out;
  ReportedName shown(g.folder.get(), e.name);
  if (st.st_nlink > 1) {
    out.omission = Omission::file_hard_links;
    out.name = shown.get();
    return out;
  }
  const auto bytes = buffer.read(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return out;
  if (std::memchr(bytes->data(), '\0', std::min(bytes->size(), FsSearchTool::kNulProbe))) {
    return out;
  }
  // No line can match without a literal, and decoding adds none: most files end here.
  if (m.literals_rule_out && !holds_a_literal(m, *bytes)) return out;
  if (all_ascii(*bytes) || text::is_valid_utf8(*bytes)) {
    search_text(m, out, shown, *bytes);
  } else {
    search_text(m, out, shown, text::lossy_utf8(*bytes));
  }
  return out;
}

// Where a place lies in the walk order: the item indices from the walk's root down. The walk
// order is the lexicographic order of these, a folder before everything in it.
using WalkKey = std::vector<std::uint32_t>;

bool key_less(const WalkKey& a, const WalkKey& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

WalkKey key_below(const WalkKey& folder, std::uint32_t item) {
  WalkKey k;
  k.reserve(folder.size() + 1);
  k = folder;
  k.push_back(item);
  return k;
}

struct FolderResult;

// One place of a listed folder: a file to search, a folder to enter, or a folder left out.
struct Item {
  bool is_folder = false;
  bool done = false;                  // a file searched, or a place known to give nothing more
  std::unique_ptr<FileLines> result;  // what it gave; null for nothing (most files)
  std::unique_ptr<FolderResult> sub;  // the folder to enter
};

// What one folder gives, in walk order, once it is listed.
struct FolderResult {
  WalkKey key;
  bool listed = false;
  Omission own = Omission::none;  // the folder itself was left out
  std::vector<Item> items;
};

// One piece of work: list a folder, or search a run of files of a listed folder.
struct Task {
  WalkKey key;
  bool is_folder = false;
  FolderResult* out = nullptr;  // the folder listed, or the one whose files these are
  // A folder: its parent's descriptor, or its own for the walk's root. Files: their folder's.
  std::shared_ptr<const Fd> dir;
  std::shared_ptr<const FolderNode> node;  // the folder's (null for the walk's root)
  bool is_root = false;
  bool allowed = false;  // a folder: its real path lies in an allowed folder, and all below it
  unsigned depth = 0;    // a folder: 0 for the walk's root
  std::shared_ptr<const FileGroup> group;  // files: their folder's files
  std::uint32_t from = 0;                  // files: the files [from, to) of the group
  std::uint32_t to = 0;
};

// What running a task gave, put into the shared state under its lock.
struct Outcome {
  Omission own = Omission::none;
  std::vector<Item> items;
  std::vector<Task> tasks;
  std::vector<std::unique_ptr<FileLines>> files;  // per file of a run; stops where it stopped
  std::size_t new_files = 0;
};

// The walk: folders are listed and files searched by a few threads, each taking the earliest
// piece of work in walk order from one shared queue, so the work stays close to the first place
// not yet done and ends soon after the limit. The results are put together in walk order as
// the places before them are done, so the lines, their order and the limit are those of a
// plain depth-first walk; a piece that lies after the limit's last line (counting lines found
// ahead of the first place not yet done) is passed over.
class ParallelWalk {
 public:
  ParallelWalk(const Matcher& m, const SearchConfinement& c,
               const platform::runtime::CancelToken& stop, const std::optional<std::string>& filter,
               std::string root_real, unsigned workers)
      : matcher_(m),
        confinement_(c),
        stop_(stop),
        filter_(filter),
        root_real_(std::move(root_real)),
        workers_(workers) {}
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;
  ~ParallelWalk() { join(); }

  SearchOutput run(std::shared_ptr<const Fd> root) {
    Task t;
    t.is_folder = true;
    t.is_root = true;
    t.out = &root_;
    t.dir = std::move(root);
    t.allowed = confinement_.allows(root_real_);
    push(std::move(t));
    path_.push_back({&root_, 0, false});
    work(true);
    join();
    return {std::move(lines_), std::move(left_out_)};
  }

 private:
  // Files searched, or folders listed, on the calling thread before the others start: a small
  // tree is done before starting threads would pay off.
  static constexpr std::size_t kInlineFiles = 16;
  static constexpr std::size_t kInlineFolders = 4;
  // The most files of one folder in one piece of work: a folder of small files mostly goes
  // whole to one thread, a large one is shared out.
  static constexpr std::uint32_t kRunFiles = 16;

  struct Place {
    FolderResult* folder;
    std::size_t next;
    bool entered;  // its own omission taken
  };

  bool done() const { return full_.load(std::memory_order_relaxed) || stop_.is_cancelled(); }

  void push(Task t) {
    queue_.push_back(std::move(t));
    std::push_heap(queue_.begin(), queue_.end(), later);
  }
  static bool later(const Task& a, const Task& b) { return key_less(b.key, a.key); }

  Task pop() {
    std::pop_heap(queue_.begin(), queue_.end(), later);
    Task t = std::move(queue_.back());
    queue_.pop_back();
    return t;
  }

  // Takes work until there is none left or the search is over. `caller`: the thread that
  // started the walk, which starts the others once the tree proves large enough.
  void work(bool caller) {
    ReadBuffer buffer;
    std::unique_lock lock(mu_);
    for (;;) {
      while (!done() && queue_.empty() && running_ > 0) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (done() || queue_.empty()) break;
      Task t = pop();
      if (is_past_limit(t.key)) {
        pass_over(t);
        continue;
      }
      ++running_;
      lock.unlock();
      Outcome o = t.is_folder ? list(t) : search(t, buffer);
      lock.lock();
      --running_;
      apply(t, std::move(o));
      if (caller && threads_.empty() && workers_ > 1 && !queue_.empty() &&
          (files_seen_ > kInlineFiles || folders_listed_ > kInlineFolders)) {
        lock.unlock();
        for (unsigned i = 1; i < workers_; ++i) threads_.emplace_back([this] { work(false); });
        lock.lock();
      }
    }
    // Nothing more to take: the others, waiting for work that will not come, can leave too.
    if (idle_ > 0) cv_.notify_all();
  }

  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  Outcome list(const Task& t) {
    Outcome o;
    std::shared_ptr<const Fd> dir = t.dir;
    if (!t.is_root) {
      // O_NOFOLLOW: an entry swapped for a link since the listing is not entered.
      Fd sub(::openat(t.dir->get(), t.node->name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        const int err = errno;
        // Gone, or no longer a folder: nothing was left out.
        if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
          o.own = too_many_open_files(err) ? Omission::folder_too_many_open
                                           : Omission::folder_unreadable;
        }
        return o;
      }
      dir = std::make_shared<const Fd>(std::move(sub));
    }
    auto entries = list_folder(dir->get());
    if (!entries) {
      o.own = Omission::folder_unreadable;
      return o;
    }
    auto group = std::make_shared<FileGroup>();
    group->dir = dir;
    group->folder = t.node;
    group->check_real = !t.allowed;
    std::string real;  // this folder's real path, where it is needed
    if (!t.allowed) {
      real = real_path_of_folder(root_real_, t.node.get());
      group->dir_real = real;
    }
    for (Entry& e : *entries) {
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_FIFO;
      }
      const auto index = static_cast<std::uint32_t>(o.items.size());
      if (type == DT_DIR) {
        if (is_skipped_folder_name(e.name)) continue;
        Item item;
        if (t.depth >= FsSearchTool::kMaxFolderDepth) {
          item.done = true;
          item.result = std::make_unique<FileLines>();
          item.result->omission = Omission::folder_too_deep;
          o.items.push_back(std::move(item));
          continue;
        }
        item.is_folder = true;
        item.sub = std::make_unique<FolderResult>();
        item.sub->key = key_below(t.key, index);
        Task sub;
        sub.key = item.sub->key;
        sub.is_folder = true;
        sub.out = item.sub.get();
        sub.dir = dir;
        sub.allowed = t.allowed || confinement_.allows(os::join_path(real, e.name));
        sub.node = std::make_shared<const FolderNode>(FolderNode{t.node, std::move(e.name)});
        sub.depth = t.depth + 1;
        o.items.push_back(std::move(item));
        o.tasks.push_back(std::move(sub));
        continue;
      }
      if (type != DT_REG && type != DT_LNK) continue;
      if (filter_ && !std::string_view(e.name).ends_with(*filter_)) continue;
      e.type = type;
      group->files.push_back(std::move(e));
      group->items.push_back(index);
      o.items.emplace_back();
    }
    // Runs of files between subfolders, a few files to a piece.
    const auto count = static_cast<std::uint32_t>(group->files.size());
    o.new_files = count;
    for (std::uint32_t from = 0; from < count;) {
      std::uint32_t to = from + 1;
      while (to < count && to - from < kRunFiles && group->items[to] == group->items[to - 1] + 1) {
        ++to;
      }
      Task files;
      files.key = key_below(t.key, group->items[from]);
      files.group = group;
      files.from = from;
      files.to = to;
      o.tasks.push_back(std::move(files));
      from = to;
    }
    return o;
  }

  Outcome search(const Task& t, ReadBuffer& buffer) {
    Outcome o;
    o.files.reserve(t.to - t.from);
    for (std::uint32_t i = t.from; i < t.to; ++i) {
      // Once the limit is reached or the run stopped, the rest is not read.
      if (done()) break;
      FileLines r = search_file(matcher_, confinement_, *t.group, t.group->files[i], buffer);
      o.files.push_back(r.lines.empty() && r.omission == Omission::none
                            ? nullptr
                            : std::make_unique<FileLines>(std::move(r)));
    }
    return o;
  }

  // Under the lock: what a task gave goes into the results, its new work into the queue.
  void apply(const Task& t, Outcome o) {
    FolderResult* f = t.out;
    std::size_t added = 0;
    if (t.is_folder) {
      f->listed = true;
      f->own = o.own;
      f->items = std::move(o.items);
      ++folders_listed_;
      files_seen_ += o.new_files;
      for (Task& n : o.tasks) {
        if (!n.is_folder) n.out = f;
        push(std::move(n));
        ++added;
      }
    } else {
      for (std::size_t k = 0; k < o.files.size(); ++k) {
        const std::uint32_t index = t.group->items[t.from + k];
        Item& item = f->items[index];
        item.done = true;
        if (o.files[k] != nullptr && !o.files[k]->lines.empty()) {
          held_lines_ += o.files[k]->lines.size();
          held_.emplace(key_below(f->key, index), o.files[k]->lines.size());
        }
        item.result = std::move(o.files[k]);
      }
    }
    advance();
    if (full_) {
      cv_.notify_all();
    } else {
      for (std::size_t i = 0; i < std::min(added, idle_); ++i) cv_.notify_one();
    }
  }

  // Under the lock: a task whose place lies past the limit is done without running.
  void pass_over(const Task& t) {
    if (t.is_folder) {
      t.out->listed = true;
    } else {
      for (std::uint32_t i = t.from; i < t.to; ++i) t.out->items[t.group->items[i]].done = true;
    }
    advance();
  }

  // True when the lines already found before `key` reach the limit: nothing at `key` or after
  // it can be reported.
  bool is_past_limit(const WalkKey& key) const {
    std::size_t before = lines_.size();
    if (before + held_lines_ < FsSearchTool::kMatchLimit) return false;
    for (const auto& [k, n] : held_) {
      if (!key_less(k, key)) break;
      before += n;
      if (before >= FsSearchTool::kMatchLimit) return true;
    }
    return false;
  }

  // Under the lock: the results are taken in walk order as far as every place is done.
  void advance() {
    while (!path_.empty() && !full_) {
      Place& p = path_.back();
      FolderResult* f = p.folder;
      if (!f->listed) return;
      if (!p.entered) {
        p.entered = true;
        if (f->own != Omission::none) take(FileLines{{}, f->own, {}});
      }
      if (p.next == f->items.size()) {
        path_.pop_back();
        // Everything in it is done: its results can go.
        if (!path_.empty()) path_.back().folder->items[path_.back().next - 1].sub.reset();
        continue;
      }
      Item& item = f->items[p.next];
      if (item.is_folder) {
        ++p.next;
        path_.push_back({item.sub.get(), 0, false});
        continue;
      }
      if (!item.done) return;
      if (item.result != nullptr) {
        if (!item.result->lines.empty()) {
          held_lines_ -= item.result->lines.size();
          held_.erase(key_below(f->key, static_cast<std::uint32_t>(p.next)));
        }
        take(std::move(*item.result));
        item.result.reset();
      }
      ++p.next;
    }
  }

  void take(FileLines r) {
    if (r.omission != Omission::none && lines_.size() < FsSearchTool::kMatchLimit) {
      note(r.omission, std::move(r.name));
    }
    for (auto& l : r.lines) {
      if (lines_.size() >= FsSearchTool::kMatchLimit) break;
      lines_.push_back(std::move(l));
    }
    if (lines_.size() >= FsSearchTool::kMatchLimit) full_ = true;
  }

  void note(Omission o, std::string name) {
    switch (o) {
      case Omission::none:
        break;
      case Omission::folder_too_deep:
        ++left_out_.folders_too_deep;
        break;
      case Omission::folder_too_many_open:
        ++left_out_.folders_too_many_open;
        break;
      case Omission::folder_unreadable:
        ++left_out_.folders_unreadable;
        break;
      case Omission::file_too_many_open:
        ++left_out_.files_too_many_open;
        break;
      case Omission::file_hard_links:
        if (left_out_.hard_linked.size() < FsSearchTool::kNamedHardLinks) {
          left_out_.hard_linked.push_back(std::move(name));
        }
        ++left_out_.hard_linked_count;
        break;
    }
  }

  const Matcher& matcher_;
  const SearchConfinement& confinement_;
  const platform::runtime::CancelToken& stop_;
  const std::optional<std::string>& filter_;
  const std::string root_real_;
  const unsigned workers_;

  std::mutex mu_;  // guards everything below but `full_`'s quick reads
  std::condition_variable cv_;
  std::vector<Task> queue_;  // a heap, earliest in walk order on top
  std::size_t running_ = 0;  // tasks taken and not yet applied
  std::size_t idle_ = 0;
  std::size_t files_seen_ = 0;
  std::size_t folders_listed_ = 0;
  FolderResult root_;
  std::vector<Place> path_;  // where the results have got to
  // Files done ahead of the results with lines to report, by place, and how many lines.
  std::map<WalkKey, std::size_t, bool (*)(const WalkKey&, const WalkKey&)> held_{key_less};
  std::size_t held_lines_ = 0;
  std::vector<std::string> lines_;
  SearchOmissions left_out_;
  std::atomic<bool> full_ = false;
  std::vector<std::thread> threads_;  // started and joined by the calling thread only
};
unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
}

}  // namespace

std::string glob_name_suffix(std::string_view glob) {
  const std::size_t first = glob.find_first_not_of('*');
  return first == std::string_view::npos ? std::string() : std::string(glob.substr(first));
}

std::vector<std::string> SearchOmissions::notes() const {
  std::vector<std::string> out;
  for (const std::string& name : hard_linked) {
    out.push_back(fmt::format(
        "[file left out, it has several hard links (fs_read asks before reading it): {}]", name));
  }
  if (hard_linked_count > hard_linked.size()) {
    out.push_back(fmt::format("[{} more files with several hard links left out]",
                              hard_linked_count - hard_linked.size()));
  }
  std::vector<std::pair<std::size_t, std::string>> reasons;
  if (folders_too_deep > 0) {
    reasons.emplace_back(folders_too_deep,
                         fmt::format("more than {} levels deep", FsSearchTool::kMaxFolderDepth));
  }
  if (folders_too_many_open > 0) {
    reasons.emplace_back(folders_too_many_open, "not opened (too many open files)");
  }
  if (folders_unreadable > 0) reasons.emplace_back(folders_unreadable, "unreadable");
  if (!reasons.empty()) {
    std::size_t total = 0;
    for (const auto& r : reasons) total += r.first;
    std::string why;
    for (const auto& [count, reason] : reasons) {
      if (!why.empty()) why += ", ";
      why += reasons.size() == 1 ? reason : fmt::format("{} {}", count, reason);
    }
    out.push_back(fmt::format("[{} folder{} left out: {}]", total, total == 1 ? "" : "s", why));
  }
  if (files_too_many_open > 0) {
    out.push_back(fmt::format("[{} file{} left out: not opened (too many open files)]",
                              files_too_many_open, files_too_many_open == 1 ? "" : "s"));
  }
  return out;
}

SearchOutput run_search(const SearchJob& job, int* open_error) {
  auto fail = [&](int err) {
    if (open_error != nullptr) *open_error = err;
    SearchOutput out;
    // A root that is there but could not be opened is left out like any folder.
    if (too_many_open_files(err)) {
      out.left_out.folders_too_many_open = 1;
    } else if (err == EACCES || err == EPERM) {
      out.left_out.folders_unreadable = 1;
    }
    return out;
  };
  auto anchored = platform::os::anchor_beneath(job.workspace_roots, job.root);
  if (!anchored) return fail(anchored.error());
  auto probe = os::open_beneath(anchored->base.get(), anchored->rel, O_PATH);
  if (!probe) return fail(probe.error());
  struct stat st {};
  if (::fstat(probe->get(), &st) != 0) return fail(errno);

  std::filesystem::path walk_root = job.root;
  std::optional<std::string> filter = job.name_suffix;
  std::shared_ptr<const Fd> dir;
  if (S_ISREG(st.st_mode)) {
    // A file names itself and its namesakes under its folder; `glob` plays no part.
    walk_root = job.root.parent_path();
    filter = job.root.filename().native();
    auto parent = platform::os::anchor_beneath(job.workspace_roots, walk_root);
    if (!parent) return fail(parent.error());
    auto opened = os::open_beneath(parent->base.get(), parent->rel, O_RDONLY | O_DIRECTORY);
    if (!opened) return fail(opened.error());
    dir = std::make_shared<const Fd>(std::move(*opened));
  } else {
    auto opened = os::open_beneath(anchored->base.get(), anchored->rel, O_RDONLY | O_DIRECTORY);
    if (!opened) return fail(opened.error());
    dir = std::make_shared<const Fd>(std::move(*opened));
  }

  const Candidates candidates = candidate_pattern(*job.pattern);
  const Matcher matcher = make_matcher(*job.pattern, candidates);
  const SearchConfinement confinement(job.allowed_roots);
  ParallelWalk walk(matcher, confinement, job.stop, filter, walk_root.native(),
                    worker_count(job.workers));
  return walk.run(std::move(dir));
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
                                 const ToolPreflight& approved) const {
  auto path = path_argument(args);
  if (!path) return ToolResult::error(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  if (auto changed = approval_mismatch(resolved, approved, "searched")) {
    return ToolResult::error(std::move(*changed));
  }
  if (resolved.link_loop) return ToolResult::error(link_loop_text(*resolved.link_loop));
  const std::string* regex = string_argument(args, "regex");
  auto pattern = compile_search_pattern(regex ? *regex : std::string(), kPatternMemory);
  if (!pattern) return ToolResult::error(fmt::format("invalid regex: {}", pattern.error()));

  SearchJob job;
  job.root = resolved.path;
  job.pattern = std::move(*pattern);
  if (const std::string* glob = string_argument(args, "glob")) {
    job.name_suffix = glob_name_suffix(*glob);
  }
  job.stop = stop;
  job.workspace_roots = ctx.workspace_roots;
  // Files under the workspace roots may be read, and files under the path the call names,
  // which is the one approved (checked above); a link out of both is skipped.
  job.allowed_roots = ctx.workspace_roots;
  job.allowed_roots.push_back(resolved.path);
  int open_error = 0;
  const SearchOutput found = run_search(job, &open_error);
  if (is_change_error(open_error)) {
    return ToolResult::error(changed_while_opening_text(resolved.path, "searched"));
  }
  std::string out = found.lines.empty() ? std::string("no matches") : std::string();
  for (std::size_t i = 0; i < found.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += found.lines[i];
  }
  for (const std::string& note : found.left_out.notes()) {
    out += '\n';
    out += note;
  }
  return ToolResult::text(std::move(out));
}

}  // namespace zz::tools
