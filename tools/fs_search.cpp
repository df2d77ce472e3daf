// The search walks the tree in order on the calling thread and hands each file to a small pool
// of workers that read and test it; results are put back together in walk order, so the lines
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
#include <deque>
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
// Files searched on the calling thread before the pool starts: a small tree is done before
// starting threads would pay off.
constexpr std::size_t kInlineFiles = 16;
// Files handed out ahead of the first one not yet done; bounds the memory of waiting results
// and the reading done past the file that yields the last match. Wide, because a file done
// out of order with nothing to report costs one bit, and a worker held up (by a slow file, or
// by the scheduler on a busy machine) must not stall the others.
constexpr std::size_t kWindowPerWorker = 512;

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

// The files of one folder that the walk found between two of its subfolders, in walk order:
// the file at position i is the search's file number `first + i`.
struct FileGroup {
  std::size_t first = 0;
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

// The files' results in walk order: each file's lines are appended once every file before it
// is done, until the limit is reached.
class OrderedLines {
 public:
  // The results of the files numbered `first`, `first + 1`, ...
  void complete(std::size_t first, std::vector<FileLines>& results) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < results.size(); ++i) {
        const std::size_t index = first + i;
        if (index == next_) {
          take(std::move(results[i]));
          continue;
        }
        // Most files give nothing: they are only marked done, with no result kept.
        if (index >= finished_.size()) finished_.resize(std::max(index + 1, 2 * finished_.size()));
        finished_[index] = true;
        if (!results[i].lines.empty() || results[i].omission != Omission::none) {
          waiting_.emplace(index, std::move(results[i]));
        }
      }
      while (next_ < finished_.size() && finished_[next_]) {
        auto it = waiting_.begin();
        if (it != waiting_.end() && it->first == next_) {
          take(std::move(it->second));
          waiting_.erase(it);
        } else {
          take(FileLines{});
        }
      }
      // Waiters are woken only once a wide gap has closed: waking them on every file would
      // cost a thread switch each time.
      if (full_ || next_ >= wake_at_) {
        wake = wake_at_ != kNobody;
        wake_at_ = kNobody;
      }
    }
    if (wake) cv_.notify_all();
  }

  bool full() const { return full_.load(std::memory_order_relaxed); }

  // Waits until fewer than `window` files before `index` are still open, or the limit is hit;
  // once it has to wait, it waits until at most `resume` of them are. The file numbered
  // `next_` never waits, so the results always move on.
  void wait_for_room(std::size_t index, std::size_t window, std::size_t resume) {
    if (full() || index < next_.load(std::memory_order_relaxed) + window) return;
    std::unique_lock lock(mu_);
    if (full_ || index < next_ + window) return;
    const std::size_t at = index - resume;
    while (!full_ && next_ < at) {
      wake_at_ = std::min(wake_at_, at);
      cv_.wait(lock);
    }
  }

  SearchOutput take_output() {
    std::lock_guard lock(mu_);
    return {std::move(lines_), std::move(left_out_)};
  }

 private:
  void take(FileLines r) {
    ++next_;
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

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::size_t> next_ = 0;  // changed under the lock; read without it for a quick look
  std::map<std::size_t, FileLines> waiting_;  // done out of order, with something to report
  std::vector<bool> finished_;                // done out of order, by file number
  std::vector<std::string> lines_;
  SearchOmissions left_out_;
  std::atomic<bool> full_ = false;
  // The lowest file number a waiter needs the results to reach.
  static constexpr std::size_t kNobody = SIZE_MAX;
  std::size_t wake_at_ = kNobody;
};

// Runs the files on the calling thread (one worker) or on a pool, completing them into the
// ordered result. The walk hands over a folder's files at once and workers take a few at a
// time, so threads rarely meet on a lock or have to be woken.
class FileRunner {
 public:
  FileRunner(const Matcher& m, const SearchConfinement& c,
             const platform::runtime::CancelToken& stop, unsigned workers)
      : matcher_(m), confinement_(c), stop_(stop), workers_(workers) {}
  FileRunner(const FileRunner&) = delete;
  FileRunner& operator=(const FileRunner&) = delete;
  ~FileRunner() { finish(); }

  bool done() const { return ordered_.full() || stop_.is_cancelled(); }

  void add(FileGroup g) {
    if (g.files.empty()) return;
    g.first = next_index_;
    next_index_ += g.files.size();
    if (threads_.empty() && (workers_ <= 1 || next_index_ <= kInlineFiles)) {
      std::vector<FileLines> results(g.files.size());
      for (std::size_t i = 0; i < g.files.size() && !done(); ++i) {
        results[i] = search_file(matcher_, confinement_, g, g.files[i], own_buffer_);
      }
      ordered_.complete(g.first, results);
      return;
    }
    if (threads_.empty()) {
      for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    }
    const std::size_t window = kWindowPerWorker * threads_.size();
    // The walk waits for the results to get well within the window, so it is woken seldom.
    if (g.first >= window) ordered_.wait_for_room(g.first, window, window / 2);
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::make_shared<const FileGroup>(std::move(g)), 0});
      wake = idle_ > 0;
    }
    if (wake) cv_.notify_all();
  }

  // Something the walk left out, at its place in the walk order.
  void add_omission(Omission o) {
    std::vector<FileLines> r(1);
    r[0].omission = o;
    ordered_.complete(next_index_++, r);
  }

  SearchOutput finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    return ordered_.take_output();
  }

 private:
  // The most files a worker takes at once.
  static constexpr std::size_t kTake = 4;

  struct Queued {
    std::shared_ptr<const FileGroup> group;
    std::size_t taken;  // files of the group already handed to a worker
  };

  void work() {
    ReadBuffer buffer;
    std::vector<FileLines> results;
    for (;;) {
      std::shared_ptr<const FileGroup> g;
      std::size_t from = 0;
      std::size_t to = 0;
      {
        std::unique_lock lock(mu_);
        if (queue_.empty() && !closed_) {
          ++idle_;
          cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
          --idle_;
        }
        if (queue_.empty()) return;
        Queued& q = queue_.front();
        g = q.group;
        from = q.taken;
        to = std::min(from + kTake, g->files.size());
        q.taken = to;
        if (to == g->files.size()) queue_.pop_front();
      }
      results.assign(to - from, FileLines{});
      const std::size_t window = kWindowPerWorker * workers_;
      for (std::size_t i = from; i < to; ++i) {
        // A slow file holds back the results of all after it: reading on past it would only
        // pile them up. The window is wide, so this is rare.
        ordered_.wait_for_room(g->first + i, window, window - 1);
        // Once the limit is reached or the run stopped, the rest is only counted off.
        if (done()) break;
        results[i - from] = search_file(matcher_, confinement_, *g, g->files[i], buffer);
      }
      ordered_.complete(g->first + from, results);
    }
  }

  const Matcher& matcher_;
  const SearchConfinement& confinement_;
  const platform::runtime::CancelToken& stop_;
  const unsigned workers_;
  OrderedLines ordered_;
  ReadBuffer own_buffer_;
  std::size_t next_index_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::size_t idle_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// One folder on the walk's path: its descriptor, its entries and how far the walk has got
// through them, and its files not yet handed to the runner.
struct Frame {
  std::shared_ptr<const Fd> dir;
  std::shared_ptr<const FolderNode> node;  // null for the walk's root
  bool allowed = false;  // its real path lies in an allowed folder, and so does all below it
  unsigned depth = 0;    // 0 for the walk's root
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::vector<Entry> files;
};

// The walk: depth-first, each folder's entries by name bytes; the limit and the stop token are
// looked at before every entry. It keeps its own stack of folders, so a deep tree costs no
// call stack, and a folder whose last entry is the one being entered is let go of first, so a
// plain chain holds one descriptor.
class Walk {
 public:
  Walk(FileRunner& runner, const SearchConfinement& confinement,
       const std::optional<std::string>& filter, std::string root_real)
      : runner_(runner),
        confinement_(confinement),
        filter_(filter),
        root_real_(std::move(root_real)) {}

  void run(std::shared_ptr<const Fd> root) {
    auto entries = list_folder(root->get());
    if (!entries) {
      runner_.add_omission(Omission::folder_unreadable);
      return;
    }
    stack_.push_back(
        {std::move(root), nullptr, confinement_.allows(root_real_), 0, std::move(*entries), 0, {}});
    while (!stack_.empty() && !runner_.done()) {
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        hand_over(f);
        stack_.pop_back();
        continue;
      }
      Entry& e = f.entries[f.next++];
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(f.dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_FIFO;
      }
      if (type == DT_DIR) {
        descend(f, e);
        continue;
      }
      if (type != DT_REG && type != DT_LNK) continue;
      if (filter_ && !std::string_view(e.name).ends_with(*filter_)) continue;
      e.type = type;
      f.files.push_back(std::move(e));
    }
  }

 private:
  // The files of `f` met so far go to the runner, so they are searched before anything met
  // after them.
  void hand_over(Frame& f) {
    if (f.files.empty()) return;
    FileGroup g;
    g.dir = f.dir;
    g.folder = f.node;
    g.check_real = !f.allowed;
    if (g.check_real) g.dir_real = real_path_of_folder(root_real_, f.node.get());
    g.files = std::exchange(f.files, {});
    runner_.add(std::move(g));
  }

  void left_out(Frame& f, Omission o) {
    hand_over(f);
    runner_.add_omission(o);
  }

  // Enters the subfolder `e` of `f` (the top of the stack): `f` is not to be used after this.
  void descend(Frame& f, Entry& e) {
    if (is_skipped_folder_name(e.name)) return;
    if (f.depth >= FsSearchTool::kMaxFolderDepth) return left_out(f, Omission::folder_too_deep);
    // O_NOFOLLOW: an entry swapped for a link since the listing is not entered.
    Fd sub(::openat(f.dir->get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      const int err = errno;
      // Gone, or no longer a folder: nothing was left out.
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) return;
      return left_out(f, too_many_open_files(err) ? Omission::folder_too_many_open
                                                  : Omission::folder_unreadable);
    }
    auto entries = list_folder(sub.get());
    if (!entries) return left_out(f, Omission::folder_unreadable);
    hand_over(f);
    Frame child;
    child.dir = std::make_shared<const Fd>(std::move(sub));
    child.allowed = f.allowed || confinement_.allows(os::join_path(
                                     real_path_of_folder(root_real_, f.node.get()), e.name));
    child.node = std::make_shared<const FolderNode>(FolderNode{f.node, std::move(e.name)});
    child.depth = f.depth + 1;
    child.entries = std::move(*entries);
    if (f.next == f.entries.size()) stack_.pop_back();  // nothing left in it: let it go now
    stack_.push_back(std::move(child));
  }

  FileRunner& runner_;
  const SearchConfinement& confinement_;
  const std::optional<std::string>& filter_;
  const std::string root_real_;
  std::vector<Frame> stack_;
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
  FileRunner runner(matcher, confinement, job.stop, worker_count(job.workers));
  Walk(runner, confinement, filter, walk_root.native()).run(std::move(dir));
  return runner.finish();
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
