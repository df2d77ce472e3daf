// The search lists folders and reads and tests files on a few threads, each taking the earliest
// piece of work in walk order; results are put back together in walk order, so the lines
// reported, their order and the limit are those of a plain depth-first walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/os/paths.hpp"
#include "tools/fs_list.hpp"
#include "tools/fs_search.hpp"
#include "tools/search_file.hpp"

namespace zz::tools {
namespace {

namespace os = zz::platform::os;
using namespace search;

constexpr unsigned kMaxWorkers = 12;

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
  // whole to one thread, a large one is shared out. Each piece passes the shared lock twice:
  // with many small folders, smaller pieces had the threads waiting on it.
  static constexpr std::uint32_t kRunFiles = 32;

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
    std::size_t wake = 0;  // threads to wake for the work the last task added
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
      // Woken outside the lock, so they do not wake only to wait for it.
      for (; wake > 0; --wake) cv_.notify_one();
      Outcome o = t.is_folder ? list(t, buffer) : search(t, buffer);
      lock.lock();
      --running_;
      wake = apply(t, std::move(o));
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

  Outcome list(const Task& t, ReadBuffer& buffer) {
    Outcome o;
    std::shared_ptr<const Fd> dir = t.dir;
    if (!t.is_root) {
      auto sub = os::open_subfolder(t.dir->get(), t.node->name);
      if (!sub) {
        const int err = sub.error();
        // Gone, or no longer a folder: nothing was left out.
        if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
          o.own = too_many_open_files(err) ? Omission::folder_too_many_open
                                           : Omission::folder_unreadable;
        }
        return o;
      }
      dir = std::make_shared<const Fd>(std::move(*sub));
    }
    auto entries = os::list_folder(dir->get());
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
      const unsigned char type = e.type;
      const auto index = static_cast<std::uint32_t>(o.items.size());
      if (type == DT_DIR) {
        if (!is_skipped_folder_name(e.name)) add_subfolder(t, dir, real, std::move(e.name), o);
        continue;
      }
      if (type != DT_REG && type != DT_LNK) continue;
      if (filter_ && !std::string_view(e.name).ends_with(*filter_)) continue;
      group->files.push_back(std::move(e));
      group->items.push_back(index);
      o.items.emplace_back();
    }
    if (group->files.size() <= kRunFiles) {
      search_here(*group, buffer, o);
    } else {
      add_file_runs(t, group, o);
    }
    return o;
  }

  // The files of a folder that holds no more than one piece's worth, searched by the thread
  // that listed it: most folders are small, and a piece of work of their own cost a pass of
  // the shared lock each, which the threads then queued for.
  void search_here(const FileGroup& group, ReadBuffer& buffer, Outcome& o) {
    o.new_files = group.files.size();
    for (std::size_t i = 0; i < group.files.size(); ++i) {
      if (done()) break;
      FileLines r = search_file(matcher_, confinement_, group, group.files[i], buffer);
      Item& item = o.items[group.items[i]];
      item.done = true;
      if (!r.lines.empty() || r.omission != Omission::none) {
        item.result = std::make_unique<FileLines>(std::move(r));
      }
    }
  }

  // A subfolder's place in the results and the task that lists it, or its omission when it
  // lies too deep.
  void add_subfolder(const Task& t, const std::shared_ptr<const Fd>& dir, const std::string& real,
                     std::string name, Outcome& o) {
    const auto index = static_cast<std::uint32_t>(o.items.size());
    Item item;
    if (t.depth >= FsSearchTool::kMaxFolderDepth) {
      item.done = true;
      item.result = std::make_unique<FileLines>();
      item.result->omission = Omission::folder_too_deep;
      o.items.push_back(std::move(item));
      return;
    }
    item.is_folder = true;
    item.sub = std::make_unique<FolderResult>();
    item.sub->key = key_below(t.key, index);
    Task sub;
    sub.key = item.sub->key;
    sub.is_folder = true;
    sub.out = item.sub.get();
    sub.dir = dir;
    sub.allowed = t.allowed || confinement_.allows(os::join_path(real, name));
    sub.node = std::make_shared<const FolderNode>(FolderNode{t.node, std::move(name)});
    sub.depth = t.depth + 1;
    o.items.push_back(std::move(item));
    o.tasks.push_back(std::move(sub));
  }

  // Runs of files between subfolders, a few files to a piece.
  static void add_file_runs(const Task& t, const std::shared_ptr<FileGroup>& group, Outcome& o) {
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

  // Under the lock: what a task gave goes into the results, its new work into the queue; how
  // many of the waiting threads the new work is for.
  std::size_t apply(const Task& t, Outcome o) {
    FolderResult* f = t.out;
    std::size_t added = 0;
    if (t.is_folder) {
      f->listed = true;
      f->own = o.own;
      f->items = std::move(o.items);
      ++folders_listed_;
      files_seen_ += o.new_files;
      for (std::size_t index = 0; index < f->items.size(); ++index) {
        const Item& item = f->items[index];
        if (item.result != nullptr && !item.result->lines.empty()) {
          hold(key_below(f->key, static_cast<std::uint32_t>(index)), item.result->lines.size());
        }
      }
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
          hold(key_below(f->key, index), o.files[k]->lines.size());
        }
        item.result = std::move(o.files[k]);
      }
    }
    advance();
    if (full_) {
      cv_.notify_all();
      return 0;
    }
    return std::min(added, idle_);
  }

  // Under the lock: a file done ahead of the results gave `lines` lines at `key`.
  void hold(WalkKey key, std::size_t lines) {
    held_lines_ += lines;
    held_.emplace(std::move(key), lines);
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
}  // namespace zz::tools
