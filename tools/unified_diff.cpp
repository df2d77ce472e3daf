#include "tools/unified_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "platform/text/utf8.hpp"

namespace zz::tools {
namespace {

constexpr std::size_t kContext = 3;
constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

// A stretch of the edit script: `count` lines, all kept, removed or added.
struct Step {
  DiffOp op;
  std::size_t count;
};

// Appends `count` lines of `op`, merged into the last step when it is of the same kind.
void append_step(std::vector<Step>& steps, DiffOp op, std::size_t count) {
  if (count == 0) return;
  if (!steps.empty() && steps.back().op == op) {
    steps.back().count += count;
  } else {
    steps.push_back({op, count});
  }
}

// Myers' O((N+M)D) line diff in linear space: the middle snake splits each problem in two,
// so memory stays O(N+M) however large D grows.
class LineDiffer {
 public:
  LineDiffer(const std::vector<int>& a, const std::vector<int>& b, std::size_t budget)
      : a_(a), b_(b), budget_(budget) {}

  std::vector<Step> run() {
    diff(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size()));
    return std::move(steps_);
  }

 private:
  void emit(DiffOp op, long count) { append_step(steps_, op, static_cast<std::size_t>(count)); }

  void diff(long alo, long ahi, long blo, long bhi) {
    long prefix = 0;
    while (alo + prefix < ahi && blo + prefix < bhi && a_[alo + prefix] == b_[blo + prefix]) {
      ++prefix;
    }
    emit(DiffOp::equal, prefix);
    alo += prefix;
    blo += prefix;
    long suffix = 0;
    while (alo < ahi - suffix && blo < bhi - suffix &&
           a_[ahi - suffix - 1] == b_[bhi - suffix - 1]) {
      ++suffix;
    }
    ahi -= suffix;
    bhi -= suffix;

    if (alo == ahi) {
      emit(DiffOp::add, bhi - blo);
    } else if (blo == bhi) {
      emit(DiffOp::remove, ahi - alo);
    } else {
      long x = 0;
      long y = 0;
      if (bisect(alo, ahi, blo, bhi, x, y)) {
        diff(alo, alo + x, blo, blo + y);
        diff(alo + x, ahi, blo + y, bhi);
      } else {
        emit(DiffOp::remove, ahi - alo);
        emit(DiffOp::add, bhi - blo);
      }
    }
    emit(DiffOp::equal, suffix);
  }

  bool spend(std::size_t amount) {
    if (amount > budget_) {
      budget_ = 0;
      return false;
    }
    budget_ -= amount;
    return true;
  }

  // One middle-snake search: the problem's size, the diagonals held (-w..w+1 of v1_ and v2_)
  // and the diagonals at each end that have run off the problem.
  struct Search {
    long alo, ahi, blo, bhi;
    long n, m, delta;
    bool front;  // an odd delta: the forward paths meet the backward ones
    long w;
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  };
  enum class Pass { go_on, met, spent };

  // Finds where a forward and a backward furthest-reaching path meet; (x, y) is a split point
  // strictly inside the problem. False when the budget ran out first.
  bool bisect(long alo, long ahi, long blo, long bhi, long& out_x, long& out_y) {
    const long n = ahi - alo;
    const long m = bhi - blo;
    const long max_d = (n + m + 1) / 2;
    // Diagonals -w..w+1 are held, from w = 1024 up as d grows: a search usually ends long
    // before max_d, and arrays sized for max_d cost more to clear than the search itself. A
    // diagonal not held is one no path has reached yet.
    const long w = std::min(max_d, 1024L);
    Search s{alo, ahi, blo, bhi, n, m, n - m, ((n - m) % 2) != 0, w};
    v1_.assign(static_cast<std::size_t>(2 * w + 2), -1);
    v2_.assign(static_cast<std::size_t>(2 * w + 2), -1);
    v1_[static_cast<std::size_t>(w + 1)] = 0;
    v2_[static_cast<std::size_t>(w + 1)] = 0;
    for (long d = 0; d < max_d; ++d) {
      if (!spend(static_cast<std::size_t>(2 * d + 2))) return false;
      if (d + 1 > s.w) {
        const long grown = std::min(max_d, std::max(2 * s.w, d + 1));
        widen(v1_, s.w, grown);
        widen(v2_, s.w, grown);
        s.w = grown;
      }
      if (const Pass p = forward(s, d, out_x, out_y); p != Pass::go_on) return p == Pass::met;
      if (const Pass p = backward(s, d, out_x, out_y); p != Pass::go_on) return p == Pass::met;
    }
    return false;
  }

  // The forward paths of edit distance d, each as far down its diagonal as it reaches; met when
  // one reaches a backward path.
  Pass forward(Search& s, long d, long& out_x, long& out_y) {
    long* v1 = v1_.data();
    const long* v2 = v2_.data();
    const long v_offset = s.w;
    const long v_length = 2 * s.w + 2;
    for (long k1 = -d + s.k1start; k1 <= d - s.k1end; k1 += 2) {
      const long k1_offset = v_offset + k1;
      long x1;
      if (k1 == -d || (k1 != d && v1[k1_offset - 1] < v1[k1_offset + 1])) {
        x1 = v1[k1_offset + 1];
      } else {
        x1 = v1[k1_offset - 1] + 1;
      }
      long y1 = x1 - k1;
      const long start = x1;
      while (x1 < s.n && y1 < s.m && a_[s.alo + x1] == b_[s.blo + y1]) {
        ++x1;
        ++y1;
      }
      if (!spend(static_cast<std::size_t>(x1 - start))) return Pass::spent;
      v1[k1_offset] = x1;
      if (x1 > s.n) {
        s.k1end += 2;
      } else if (y1 > s.m) {
        s.k1start += 2;
      } else if (s.front) {
        const long k2_offset = v_offset + s.delta - k1;
        if (k2_offset >= 0 && k2_offset < v_length && v2[k2_offset] != -1) {
          const long x2 = s.n - v2[k2_offset];
          if (x1 >= x2) {
            out_x = x1;
            out_y = y1;
            return Pass::met;
          }
        }
      }
    }
    return Pass::go_on;
  }

  // The backward paths of edit distance d, from the problem's end; met when one reaches a
  // forward path.
  Pass backward(Search& s, long d, long& out_x, long& out_y) {
    const long* v1 = v1_.data();
    long* v2 = v2_.data();
    const long v_offset = s.w;
    const long v_length = 2 * s.w + 2;
    for (long k2 = -d + s.k2start; k2 <= d - s.k2end; k2 += 2) {
      const long k2_offset = v_offset + k2;
      long x2;
      if (k2 == -d || (k2 != d && v2[k2_offset - 1] < v2[k2_offset + 1])) {
        x2 = v2[k2_offset + 1];
      } else {
        x2 = v2[k2_offset - 1] + 1;
      }
      long y2 = x2 - k2;
      const long start = x2;
      while (x2 < s.n && y2 < s.m && a_[s.ahi - x2 - 1] == b_[s.bhi - y2 - 1]) {
        ++x2;
        ++y2;
      }
      if (!spend(static_cast<std::size_t>(x2 - start))) return Pass::spent;
      v2[k2_offset] = x2;
      if (x2 > s.n) {
        s.k2end += 2;
      } else if (y2 > s.m) {
        s.k2start += 2;
      } else if (!s.front) {
        const long k1_offset = v_offset + s.delta - k2;
        if (k1_offset >= 0 && k1_offset < v_length && v1[k1_offset] != -1) {
          const long x1 = v1[k1_offset];
          const long y1 = v_offset + x1 - k1_offset;
          if (x1 >= s.n - x2) {
            out_x = x1;
            out_y = y1;
            return Pass::met;
          }
        }
      }
    }
    return Pass::go_on;
  }

  // Re-centres diagonals -from..from+1 of `v` as the middle of -to..to+1, the new ones unset.
  static void widen(std::vector<long>& v, long from, long to) {
    const auto shift = static_cast<std::size_t>(to - from);
    const std::size_t held = v.size();
    v.resize(static_cast<std::size_t>(2 * to + 2), -1);
    std::copy_backward(v.begin(), v.begin() + static_cast<long>(held),
                       v.begin() + static_cast<long>(held + shift));
    std::fill(v.begin(), v.begin() + static_cast<long>(shift), -1);
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::size_t budget_;
  std::vector<Step> steps_;
  // The forward and backward furthest reach on each diagonal, kept between bisections.
  std::vector<long> v1_;
  std::vector<long> v2_;
};

// A line's hash: eight bytes at a time, each folded in with a 128-bit multiply.
std::uint64_t line_hash(std::string_view line) {
  constexpr std::uint64_t k1 = 0xa0761d6478bd642fULL;
  constexpr std::uint64_t k2 = 0xe7037ed1a0b428dbULL;
  auto mix = [](std::uint64_t x, std::uint64_t y) {
    const unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  const char* p = line.data();
  std::size_t n = line.size();
  std::uint64_t h = k1 ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(w ^ k1, h ^ k2);
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return mix(mix(w ^ k2, h ^ k1), k2 ^ line.size());
}

// Numbers lines so that equal lines get equal numbers: a line's number is the place where it
// first appears, counting the old middle then the new one. Open addressing over a power-of-two
// table of (hash tag, place) pairs; the text is compared only when the tags match.
class LineIds {
 public:
  LineIds(const std::string_view* old_lines, std::size_t old_count,
          const std::string_view* new_lines, std::size_t new_count)
      : old_(old_lines), new_(new_lines), old_count_(old_count) {
    const std::size_t lines = old_count + new_count;
    std::size_t size = 16;
    while (size < lines + lines / 4) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
  }

  std::vector<int> number(const std::string_view* lines, std::size_t count, std::size_t first) {
    std::vector<int> out(count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t hash = line_hash(lines[k]);
      const auto tag = static_cast<std::uint32_t>(hash >> 32);
      for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.place_plus_one == 0) {
          slot = {tag, static_cast<std::uint32_t>(first + k + 1)};
          out[k] = static_cast<int>(first + k);
          break;
        }
        if (slot.tag == tag && line_at(slot.place_plus_one - 1) == lines[k]) {
          out[k] = static_cast<int>(slot.place_plus_one - 1);
          break;
        }
      }
    }
    return out;
  }

 private:
  std::string_view line_at(std::size_t place) const {
    return place < old_count_ ? old_[place] : new_[place - old_count_];
  }

  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t place_plus_one = 0;  // 0: empty
  };
  const std::string_view* old_;
  const std::string_view* new_;
  std::size_t old_count_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

bool has_terminator(std::string_view line) {
  return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

std::string header(std::string_view path) {
  const std::string name = platform::text::lossy_utf8(path);
  return fmt::format("--- {}\n+++ {}\n", name, name);
}

std::string range_text(std::size_t start, std::size_t count) {
  if (count == 1) return fmt::format("{}", start + 1);
  if (count == 0) return fmt::format("{},0", start);
  return fmt::format("{},{}", start + 1, count);
}

std::string hunk_header(std::size_t old_start, std::size_t old_count, std::size_t new_start,
                        std::size_t new_count) {
  return fmt::format("@@ -{} +{} @@\n", range_text(old_start, old_count),
                     range_text(new_start, new_count));
}

// Room kept free in a cut diff for its notes: the two at the top and the one at the gap.
constexpr std::size_t kCutNoteRoom = 640;

// One line of the diff: its prefix, the line, and the no-newline note for an unterminated one.
void diff_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  if (!has_terminator(line)) {
    out += '\n';
    out += kNoNewline;
  }
}

std::size_t diff_line_size(std::string_view line) {
  return 1 + line.size() + (has_terminator(line) ? 0 : 1 + kNoNewline.size());
}

std::size_t diff_line_count(std::string_view line) { return has_terminator(line) ? 1 : 2; }

char prefix_of(DiffOp op) { return op == DiffOp::equal ? ' ' : (op == DiffOp::remove ? '-' : '+'); }

// 45001 as "45,001": the notes are read by a person.
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

using Hunk = std::vector<DiffRun>;

// Lines of a diff by kind, to say what a cut left out.
struct LineCounts {
  std::size_t removed = 0;
  std::size_t added = 0;
  std::size_t unchanged = 0;
  void count(DiffOp op, std::size_t n) {
    (op == DiffOp::remove ? removed : op == DiffOp::add ? added : unchanged) += n;
  }
  std::size_t all() const { return removed + added + unchanged; }
};

// Writes a diff too large for the dialog: its beginning and its end, the lines between them left
// out at one marked place. Every hunk header gives the hunk's true ranges in the two texts, so a
// cut hunk reads as the part of the whole change that it is, never as the whole.
class CutDiff {
 public:
  CutDiff(const std::vector<Hunk>& hunks, const std::vector<std::string_view>& old_lines,
          const std::vector<std::string_view>& new_lines)
      : hunks_(hunks), old_(old_lines), new_(new_lines) {}

  std::string_view line(const DiffRun& r, std::size_t k) const {
    return r.op == DiffOp::add ? new_[r.new_start + k] : old_[r.old_start + k];
  }

  static std::string header_of(const Hunk& hunk) {
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    for (const DiffRun& r : hunk) {
      if (r.op != DiffOp::add) old_count += r.length;
      if (r.op != DiffOp::remove) new_count += r.length;
    }
    return hunk_header(hunk.front().old_start, old_count, hunk.front().new_start, new_count);
  }

  std::size_t hunk_size(const Hunk& hunk) const {
    std::size_t n = header_of(hunk).size();
    for (const DiffRun& r : hunk) {
      for (std::size_t k = 0; k < r.length; ++k) n += diff_line_size(line(r, k));
    }
    return n;
  }

  void whole_hunk(std::string& out, const Hunk& hunk) {
    out += header_of(hunk);
    for (const DiffRun& r : hunk) {
      for (std::size_t k = 0; k < r.length; ++k) diff_line(out, prefix_of(r.op), line(r, k));
      shown_.count(r.op, r.length);
    }
  }

  // As much of the hunk from its start as fits `room`, each change's removed and added lines
  // taken in turn, so both texts stay in view however large one change is. `taken[i]` is set to
  // how many lines of run i were shown, always the run's first ones.
  void hunk_head(std::string& out, const Hunk& hunk, std::size_t room,
                 std::vector<std::size_t>& taken) {
    out += header_of(hunk);
    taken.assign(hunk.size(), 0);
    auto put = [&](const DiffRun& r, std::size_t i) {
      const std::string_view l = line(r, taken[i]);
      if (out.size() + diff_line_size(l) > room) return false;
      diff_line(out, prefix_of(r.op), l);
      shown_.count(r.op, 1);
      ++taken[i];
      return true;
    };
    for (std::size_t i = 0; i < hunk.size(); ++i) {
      if (hunk[i].op == DiffOp::equal) {
        while (taken[i] < hunk[i].length) {
          if (!put(hunk[i], i)) return;
        }
        continue;
      }
      // A change: its removed run, and the added run right after it when there is one.
      const std::size_t first = i;
      const bool pair =
          hunk[i].op == DiffOp::remove && i + 1 < hunk.size() && hunk[i + 1].op == DiffOp::add;
      if (pair) ++i;
      while (taken[first] < hunk[first].length || taken[i] < hunk[i].length) {
        if (taken[first] < hunk[first].length && !put(hunk[first], first)) return;
        if (pair && taken[i] < hunk[i].length && !put(hunk[i], i)) return;
      }
    }
  }

  std::string write(std::string_view name) {
    const std::string top = fmt::format("--- {}\n+++ {}\n", name, name);
    const Whole whole = measure(top);
    // The beginning takes three quarters of the room, the end what the beginning left.
    const std::size_t room = kMaxDiffBytes - kCutNoteRoom - top.size();
    std::string head;
    std::vector<std::size_t> taken;
    const std::size_t h = write_head(head, room / 4 * 3, taken);
    const Place at = tail_start(h, taken, head.size(), room);
    std::size_t tail_lines = 0;
    const std::string tail = tail_from(at, h, tail_lines);

    const LineCounts& all = whole.by_kind;
    const LineCounts left = {all.removed - shown_.removed, all.added - shown_.added,
                             all.unchanged - shown_.unchanged};
    const std::size_t head_lines = shown_.all() - tail_lines;
    std::string out = fmt::format(
        "\\ diff cut at 1 MiB: the whole diff is {} bytes in {} lines, with {} removed and {} "
        "added line(s) in {} hunk(s)\n"
        "\\ shown: its first {} and its last {} line(s) of change and context; the {} line(s) "
        "between them are left out where marked\n",
        grouped(whole.size), grouped(whole.lines), grouped(all.removed), grouped(all.added),
        grouped(hunks_.size()), grouped(head_lines), grouped(tail_lines), grouped(left.all()));
    out += top;
    out += head;
    if (left.all() > 0) {
      const std::size_t hidden = hidden_hunks(h, at.hunk);
      out += fmt::format("\\ not shown here: {} line(s): {} removed, {} added and {} unchanged{}\n",
                         grouped(left.all()), grouped(left.removed), grouped(left.added),
                         grouped(left.unchanged),
                         hidden > 0 ? fmt::format(", among them {} whole hunk(s)", grouped(hidden))
                                    : std::string());
    }
    out += tail;
    return out;
  }

 private:
  // The whole diff as it would be written uncut, its top lines `top` included.
  struct Whole {
    LineCounts by_kind;
    std::size_t size = 0;
    std::size_t lines = 0;
  };

  Whole measure(std::string_view top) const {
    Whole whole;
    whole.lines = 2 + hunks_.size();
    for (const Hunk& hunk : hunks_) {
      whole.size += hunk_size(hunk);
      for (const DiffRun& r : hunk) {
        whole.by_kind.count(r.op, r.length);
        for (std::size_t k = 0; k < r.length; ++k) whole.lines += diff_line_count(line(r, k)) - 1;
      }
    }
    whole.lines += whole.by_kind.all();
    whole.size += top.size();
    return whole;
  }

  // The beginning: whole hunks while they fit `room`, then as much of the next one as fits
  // (`taken` says how much of each of its runs). Returns the first hunk not shown whole.
  std::size_t write_head(std::string& head, std::size_t room, std::vector<std::size_t>& taken) {
    std::size_t h = 0;
    for (; h < hunks_.size(); ++h) {
      if (head.size() + hunk_size(hunks_[h]) > room) break;
      whole_hunk(head, hunks_[h]);
    }
    if (h < hunks_.size()) hunk_head(head, hunks_[h], room, taken);
    return h;
  }

  // Line `k` of run `run` of hunk `hunk`; a hunk past the last is no place at all.
  struct Place {
    std::size_t hunk;
    std::size_t run = 0;
    std::size_t k = 0;
  };

  // Where the end starts: lines taken backwards from the last one while they fit beside the
  // beginning's `head_size` bytes, down to what the beginning (up to hunk `h`) already shows.
  Place tail_start(std::size_t h, const std::vector<std::size_t>& taken, std::size_t head_size,
                   std::size_t room) const {
    Place at{hunks_.size()};
    std::size_t tail_size = 0;
    bool full = h >= hunks_.size();
    for (std::size_t hi = hunks_.size(); hi-- > h && !full;) {
      const Hunk& hunk = hunks_[hi];
      const std::size_t own_header = hi > h ? header_of(hunk).size() : 0;
      for (std::size_t ri = hunk.size(); ri-- > 0 && !full;) {
        const std::size_t low = hi == h ? taken[ri] : 0;
        for (std::size_t k = hunk[ri].length; k-- > low;) {
          const std::size_t size = diff_line_size(line(hunk[ri], k));
          if (head_size + tail_size + size + own_header > room) {
            full = true;
            break;
          }
          tail_size += size;
          at = Place{hi, ri, k};
        }
        // Lines the beginning shows end the walk.
        if (hi == h && low > 0) full = true;
      }
      if (!full) tail_size += own_header;
    }
    return at;
  }

  // The end, from `at` to the last line; `lines` is set to the lines of the diff it shows.
  std::string tail_from(Place at, std::size_t h, std::size_t& lines) {
    std::string tail;
    lines = 0;
    if (at.hunk >= hunks_.size()) return tail;
    if (at.hunk > h) tail += header_of(hunks_[at.hunk]);
    for (std::size_t ri = at.run; ri < hunks_[at.hunk].size(); ++ri) {
      const DiffRun& r = hunks_[at.hunk][ri];
      for (std::size_t k = ri == at.run ? at.k : 0; k < r.length; ++k) {
        diff_line(tail, prefix_of(r.op), line(r, k));
        shown_.count(r.op, 1);
        ++lines;
      }
    }
    for (std::size_t hi = at.hunk + 1; hi < hunks_.size(); ++hi) {
      for (const DiffRun& r : hunks_[hi]) lines += r.length;
      whole_hunk(tail, hunks_[hi]);
    }
    return tail;
  }

  // Hunks of which no line is shown: those between the beginning's last and the end's first.
  std::size_t hidden_hunks(std::size_t h, std::size_t tail_hunk) const {
    if (h >= hunks_.size()) return 0;
    const std::size_t last = tail_hunk < hunks_.size() ? tail_hunk : hunks_.size();
    return last > h + 1 ? last - h - 1 : 0;
  }

  const std::vector<Hunk>& hunks_;
  const std::vector<std::string_view>& old_;
  const std::vector<std::string_view>& new_;
  LineCounts shown_;
};

}  // namespace

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto next = [end](const char* from, char c) {
    const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return at ? static_cast<const char*>(at) : end;
  };
  std::vector<std::string_view> lines;
  // The next "\r" is looked for only once the split has passed the last one found, so a text
  // without any is scanned for it once.
  const char* cr = next(p, '\r');
  while (p < end) {
    if (cr < p) cr = next(p, '\r');
    const char* nl = next(p, '\n');
    const char* stop =
        cr < nl ? (cr + 1 < end && cr[1] == '\n' ? cr + 2 : cr + 1) : (nl < end ? nl + 1 : end);
    lines.emplace_back(p, static_cast<std::size_t>(stop - p));
    p = stop;
  }
  return lines;
}

namespace {

// The search's steps over the lines of both texts, with the lines left out of it (found in one
// text only: `in_both` false) put back as removals and additions where they stand, merged where
// they meet.
template <class InBoth>
std::vector<Step> with_left_out_lines(const std::vector<Step>& steps, const std::vector<int>& a,
                                      const std::vector<int>& b, const InBoth& in_both) {
  std::vector<Step> all;
  auto put = [&](DiffOp op, std::size_t n) { append_step(all, op, n); };
  std::size_t ai = 0;
  std::size_t bi = 0;
  auto skip_old = [&] {
    const std::size_t from = ai;
    while (ai < a.size() && !in_both(a[ai])) ++ai;
    put(DiffOp::remove, ai - from);
  };
  auto skip_new = [&] {
    const std::size_t from = bi;
    while (bi < b.size() && !in_both(b[bi])) ++bi;
    put(DiffOp::add, bi - from);
  };
  for (const Step& step : steps) {
    for (std::size_t k = 0; k < step.count; ++k) {
      if (step.op != DiffOp::add) {
        skip_old();
        ++ai;
      }
      if (step.op != DiffOp::remove) {
        skip_new();
        ++bi;
      }
      put(step.op, 1);
    }
  }
  skip_old();
  skip_new();
  return all;
}

// Runs of the steps between a common start of `head` lines and a common end of `tail` lines,
// with every change's removals ahead of its additions.
std::vector<DiffRun> runs_of(const std::vector<Step>& all, std::size_t head, std::size_t tail) {
  std::vector<DiffRun> runs;
  auto push = [&](DiffOp op, std::size_t old_start, std::size_t new_start, std::size_t length) {
    if (length == 0) return;
    if (!runs.empty() && runs.back().op == op) {
      runs.back().length += length;
    } else {
      runs.push_back({op, old_start, new_start, length});
    }
  };
  push(DiffOp::equal, 0, 0, head);
  std::size_t i = 0;
  std::size_t oi = head;
  std::size_t ni = head;
  while (i < all.size()) {
    if (all[i].op == DiffOp::equal) {
      push(DiffOp::equal, oi, ni, all[i].count);
      oi += all[i].count;
      ni += all[i].count;
      ++i;
      continue;
    }
    std::size_t removed = 0;
    std::size_t added = 0;
    for (; i < all.size() && all[i].op != DiffOp::equal; ++i) {
      (all[i].op == DiffOp::remove ? removed : added) += all[i].count;
    }
    push(DiffOp::remove, oi, ni, removed);
    push(DiffOp::add, oi + removed, ni, added);
    oi += removed;
    ni += added;
  }
  push(DiffOp::equal, oi, ni, tail);
  return runs;
}

}  // namespace

std::vector<DiffRun> diff_lines(const std::vector<std::string_view>& old_lines,
                                const std::vector<std::string_view>& new_lines,
                                std::size_t work_budget) {
  // The common start and end are equal runs whatever the search would find, and usually most of
  // the text: they are matched as they are, and only the middle is numbered and searched.
  const std::size_t shorter = std::min(old_lines.size(), new_lines.size());
  std::size_t head = 0;
  while (head < shorter && old_lines[head] == new_lines[head]) ++head;
  std::size_t tail = 0;
  while (tail < shorter - head &&
         old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail]) {
    ++tail;
  }
  // Equal lines get equal numbers, so the search compares integers.
  const std::size_t old_count = old_lines.size() - head - tail;
  const std::size_t new_count = new_lines.size() - head - tail;
  LineIds ids(old_lines.data() + head, old_count, new_lines.data() + head, new_count);
  const std::vector<int> a = ids.number(old_lines.data() + head, old_count, 0);
  const std::vector<int> b = ids.number(new_lines.data() + head, new_count, old_count);

  // A line found in only one text can be in no common run, so leaving it out of the search
  // keeps the diff as short while the search gets smaller: the spread-out edits of a long file
  // are mostly such lines. Left out, it is removed or added where it stands.
  std::vector<std::uint8_t> sides(old_count + new_count, 0);
  for (const int id : a) sides[static_cast<std::size_t>(id)] |= 1;
  for (const int id : b) sides[static_cast<std::size_t>(id)] |= 2;
  auto in_both = [&](int id) { return sides[static_cast<std::size_t>(id)] == 3; };
  auto kept = [&](const std::vector<int>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), in_both);
    return out;
  };
  const std::vector<Step> steps = LineDiffer(kept(a), kept(b), work_budget).run();
  return runs_of(with_left_out_lines(steps, a, b, in_both), head, tail);
}

std::string build_unified_diff(std::string_view path, std::string_view old_text,
                               std::string_view new_text) {
  const auto old_lines = split_diff_lines(old_text);
  const auto new_lines = split_diff_lines(new_text);
  std::vector<DiffRun> runs = diff_lines(old_lines, new_lines);
  const bool changed =
      std::any_of(runs.begin(), runs.end(), [](const DiffRun& r) { return r.op != DiffOp::equal; });
  if (!changed) return {};

  if (runs.front().op == DiffOp::equal && runs.front().length > kContext) {
    const std::size_t drop = runs.front().length - kContext;
    runs.front().old_start += drop;
    runs.front().new_start += drop;
    runs.front().length = kContext;
  }
  if (runs.back().op == DiffOp::equal && runs.back().length > kContext) {
    runs.back().length = kContext;
  }
  std::vector<std::vector<DiffRun>> hunks(1);
  for (const DiffRun& r : runs) {
    if (r.op == DiffOp::equal && r.length > 2 * kContext && !hunks.back().empty()) {
      hunks.back().push_back({r.op, r.old_start, r.new_start, kContext});
      const std::size_t skip = r.length - kContext;
      hunks.push_back({{r.op, r.old_start + skip, r.new_start + skip, kContext}});
    } else {
      hunks.back().push_back(r);
    }
  }

  CutDiff writer(hunks, old_lines, new_lines);
  std::string out = header(path);
  std::size_t size = out.size();
  for (const auto& hunk : hunks) size += writer.hunk_size(hunk);
  if (size > kMaxDiffBytes) return writer.write(platform::text::lossy_utf8(path));
  out.reserve(size);
  for (const auto& hunk : hunks) writer.whole_hunk(out, hunk);
  return out;
}

std::string build_change_summary(std::string_view path, const std::vector<std::string>& notes,
                                 std::string_view added) {
  std::string out = header(path);
  for (const std::string& note : notes) out += fmt::format("\\ {}\n", note);
  const std::vector<std::string_view> lines = split_diff_lines(added);
  std::size_t size = out.size();
  for (std::string_view l : lines) size += diff_line_size(l);
  if (size <= kMaxDiffBytes) {
    for (std::string_view l : lines) diff_line(out, '+', l);
    return out;
  }
  // Too large for the dialog: the top says so, then the beginning, the marked gap and the end.
  const std::size_t room = kMaxDiffBytes - kCutNoteRoom - out.size();
  std::size_t head = 0;
  std::size_t used = 0;
  while (head < lines.size() && used + diff_line_size(lines[head]) <= room / 4 * 3) {
    used += diff_line_size(lines[head++]);
  }
  std::size_t tail = lines.size();
  while (tail > head && used + diff_line_size(lines[tail - 1]) <= room) {
    used += diff_line_size(lines[--tail]);
  }
  std::string cut = fmt::format(
      "\\ cut at 1 MiB: the whole text added is {} bytes in {} lines; shown: its first {} and "
      "its last {} line(s); the {} line(s) between them are left out where marked\n",
      grouped(added.size()), grouped(lines.size()), grouped(head), grouped(lines.size() - tail),
      grouped(tail - head));
  cut += out;
  for (std::size_t i = 0; i < head; ++i) diff_line(cut, '+', lines[i]);
  cut += fmt::format("\\ not shown here: {} added line(s)\n", grouped(tail - head));
  for (std::size_t i = tail; i < lines.size(); ++i) diff_line(cut, '+', lines[i]);
  return cut;
}

}  // namespace zz::tools
