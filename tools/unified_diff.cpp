#include "tools/unified_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "platform/text/utf8.hpp"

namespace zz::tools {
namespace {

constexpr std::size_t kContext = 3;
constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";
constexpr std::string_view kTruncated = "\\ diff truncated at 1 MiB\n";

// Myers' O((N+M)D) line diff in linear space: the middle snake splits each problem in two,
// so memory stays O(N+M) however large D grows.
class LineDiffer {
 public:
  LineDiffer(const std::vector<int>& a, const std::vector<int>& b, std::size_t budget)
      : a_(a), b_(b), budget_(budget) {
    ops_.reserve(a.size() + b.size());
  }

  std::vector<DiffOp> run() {
    diff(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size()));
    return std::move(ops_);
  }

 private:
  void emit(DiffOp op, long count) {
    for (long i = 0; i < count; ++i) ops_.push_back(op);
  }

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

  // Finds where a forward and a backward furthest-reaching path meet; (x, y) is a split point
  // strictly inside the problem. False when the budget ran out first.
  bool bisect(long alo, long ahi, long blo, long bhi, long& out_x, long& out_y) {
    const long n = ahi - alo;
    const long m = bhi - blo;
    const long max_d = (n + m + 1) / 2;
    const long v_offset = max_d;
    const long v_length = 2 * max_d + 2;
    std::vector<long> v1(static_cast<std::size_t>(v_length), -1);
    std::vector<long> v2(static_cast<std::size_t>(v_length), -1);
    v1[v_offset + 1] = 0;
    v2[v_offset + 1] = 0;
    const long delta = n - m;
    const bool front = (delta % 2) != 0;
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    for (long d = 0; d < max_d; ++d) {
      if (!spend(static_cast<std::size_t>(2 * d + 2))) return false;
      for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const long k1_offset = v_offset + k1;
        long x1;
        if (k1 == -d || (k1 != d && v1[k1_offset - 1] < v1[k1_offset + 1])) {
          x1 = v1[k1_offset + 1];
        } else {
          x1 = v1[k1_offset - 1] + 1;
        }
        long y1 = x1 - k1;
        const long start = x1;
        while (x1 < n && y1 < m && a_[alo + x1] == b_[blo + y1]) {
          ++x1;
          ++y1;
        }
        if (!spend(static_cast<std::size_t>(x1 - start))) return false;
        v1[k1_offset] = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const long k2_offset = v_offset + delta - k1;
          if (k2_offset >= 0 && k2_offset < v_length && v2[k2_offset] != -1) {
            const long x2 = n - v2[k2_offset];
            if (x1 >= x2) {
              out_x = x1;
              out_y = y1;
              return true;
            }
          }
        }
      }
      for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const long k2_offset = v_offset + k2;
        long x2;
        if (k2 == -d || (k2 != d && v2[k2_offset - 1] < v2[k2_offset + 1])) {
          x2 = v2[k2_offset + 1];
        } else {
          x2 = v2[k2_offset - 1] + 1;
        }
        long y2 = x2 - k2;
        const long start = x2;
        while (x2 < n && y2 < m && a_[ahi - x2 - 1] == b_[bhi - y2 - 1]) {
          ++x2;
          ++y2;
        }
        if (!spend(static_cast<std::size_t>(x2 - start))) return false;
        v2[k2_offset] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const long k1_offset = v_offset + delta - k2;
          if (k1_offset >= 0 && k1_offset < v_length && v1[k1_offset] != -1) {
            const long x1 = v1[k1_offset];
            const long y1 = v_offset + x1 - k1_offset;
            if (x1 >= n - x2) {
              out_x = x1;
              out_y = y1;
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::size_t budget_;
  std::vector<DiffOp> ops_;
};

bool has_terminator(std::string_view line) {
  return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

// The diff text, kept under kMaxDiffBytes: a piece that would pass the bound ends the text
// with the truncation note instead.
class BoundedText {
 public:
  explicit BoundedText(std::string start) : out_(std::move(start)) {}
  bool truncated() const { return truncated_; }
  void append(std::string_view piece) {
    if (truncated_) return;
    if (out_.size() + piece.size() + kTruncated.size() > kMaxDiffBytes) {
      out_ += kTruncated;
      truncated_ = true;
      return;
    }
    out_ += piece;
  }
  // One line of the diff: its prefix, the line, and the no-newline note for an unterminated one.
  void line(char prefix, std::string_view line) {
    buf_.clear();
    buf_ += prefix;
    buf_ += line;
    if (!has_terminator(line)) {
      buf_ += '\n';
      buf_ += kNoNewline;
    }
    append(buf_);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string buf_;
  bool truncated_ = false;
};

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

// Room kept free at the end of a cut diff for its closing notes.
constexpr std::size_t kCutNoteRoom = 160;

// One line of the diff: its prefix, the line, and the no-newline note for an unterminated one.
void diff_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  if (!has_terminator(line)) {
    out += '\n';
    out += kNoNewline;
  }
}

char prefix_of(DiffOp op) { return op == DiffOp::equal ? ' ' : (op == DiffOp::remove ? '-' : '+'); }

// Appends the whole hunk when out stays within `room`; false (out unchanged) when it does not.
bool append_hunk(std::string& out, const std::vector<DiffRun>& hunk,
                 const std::vector<std::string_view>& old_lines,
                 const std::vector<std::string_view>& new_lines, std::size_t room,
                 std::string& piece, std::size_t& removed_shown, std::size_t& added_shown) {
  std::size_t old_count = 0;
  std::size_t new_count = 0;
  std::size_t removed = 0;
  std::size_t added = 0;
  for (const DiffRun& r : hunk) {
    if (r.op != DiffOp::add) old_count += r.length;
    if (r.op != DiffOp::remove) new_count += r.length;
    if (r.op == DiffOp::remove) removed += r.length;
    if (r.op == DiffOp::add) added += r.length;
  }
  piece = hunk_header(hunk.front().old_start, old_count, hunk.front().new_start, new_count);
  for (const DiffRun& r : hunk) {
    for (std::size_t k = 0; k < r.length; ++k) {
      diff_line(piece, prefix_of(r.op),
                r.op == DiffOp::add ? new_lines[r.new_start + k] : old_lines[r.old_start + k]);
      if (out.size() + piece.size() > room) return false;
    }
  }
  out += piece;
  removed_shown += removed;
  added_shown += added;
  return true;
}

// Appends as much of the hunk as fits in `room`, each change's removed and added lines taken
// in turn (still a correct diff of the lines it shows), with a header that counts those lines.
void append_cut_hunk(std::string& out, const std::vector<DiffRun>& hunk,
                     const std::vector<std::string_view>& old_lines,
                     const std::vector<std::string_view>& new_lines, std::size_t room,
                     std::string& piece, std::size_t& removed_shown, std::size_t& added_shown) {
  // The header's own size, at most, is kept free for it.
  const std::string widest =
      hunk_header(old_lines.size(), old_lines.size(), new_lines.size(), new_lines.size());
  if (out.size() + widest.size() >= room) return;
  const std::size_t line_room = room - out.size() - widest.size();
  piece.clear();
  std::size_t old_count = 0;
  std::size_t new_count = 0;
  auto put = [&](char prefix, std::string_view line) {
    const std::size_t before = piece.size();
    diff_line(piece, prefix, line);
    if (piece.size() > line_room) {
      piece.resize(before);
      return false;
    }
    return true;
  };
  bool full = false;
  for (std::size_t i = 0; i < hunk.size() && !full; ++i) {
    const DiffRun& r = hunk[i];
    if (r.op == DiffOp::equal) {
      for (std::size_t k = 0; k < r.length && !full; ++k) {
        full = !put(' ', old_lines[r.old_start + k]);
        if (!full) {
          ++old_count;
          ++new_count;
        }
      }
      continue;
    }
    // A change: its removed run, and the added run right after it when there is one.
    const DiffRun* removed = r.op == DiffOp::remove ? &r : nullptr;
    const DiffRun* added = r.op == DiffOp::add ? &r : nullptr;
    if (removed && i + 1 < hunk.size() && hunk[i + 1].op == DiffOp::add) added = &hunk[++i];
    const std::size_t nr = removed ? removed->length : 0;
    const std::size_t na = added ? added->length : 0;
    for (std::size_t k = 0; (k < nr || k < na) && !full; ++k) {
      if (k < nr) {
        full = !put('-', old_lines[removed->old_start + k]);
        if (full) break;
        ++old_count;
        ++removed_shown;
      }
      if (k < na) {
        full = !put('+', new_lines[added->new_start + k]);
        if (full) break;
        ++new_count;
        ++added_shown;
      }
    }
  }
  if (old_count == 0 && new_count == 0) return;
  out += hunk_header(hunk.front().old_start, old_count, hunk.front().new_start, new_count);
  out += piece;
}

}  // namespace

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = ++i;
    } else if (c == '\r') {
      const std::size_t end = (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
      lines.push_back(text.substr(start, end - start));
      start = i = end;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<DiffRun> diff_lines(const std::vector<std::string_view>& old_lines,
                                const std::vector<std::string_view>& new_lines,
                                std::size_t work_budget) {
  // Equal lines get equal numbers, so the search compares integers.
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) {
      out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    }
    return out;
  };
  const std::vector<int> a = number(old_lines);
  const std::vector<int> b = number(new_lines);
  const std::vector<DiffOp> ops = LineDiffer(a, b, work_budget).run();

  // Runs, with every change's removals ahead of its additions.
  std::vector<DiffRun> runs;
  auto push = [&](DiffOp op, std::size_t old_start, std::size_t new_start, std::size_t length) {
    if (length == 0) return;
    if (!runs.empty() && runs.back().op == op) {
      runs.back().length += length;
    } else {
      runs.push_back({op, old_start, new_start, length});
    }
  };
  std::size_t i = 0;
  std::size_t oi = 0;
  std::size_t ni = 0;
  while (i < ops.size()) {
    if (ops[i] == DiffOp::equal) {
      std::size_t j = i;
      while (j < ops.size() && ops[j] == DiffOp::equal) ++j;
      push(DiffOp::equal, oi, ni, j - i);
      oi += j - i;
      ni += j - i;
      i = j;
      continue;
    }
    std::size_t removed = 0;
    std::size_t added = 0;
    while (i < ops.size() && ops[i] != DiffOp::equal) {
      (ops[i] == DiffOp::remove ? removed : added) += 1;
      ++i;
    }
    push(DiffOp::remove, oi, ni, removed);
    push(DiffOp::add, oi + removed, ni, added);
    oi += removed;
    ni += added;
  }
  return runs;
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

  // Whole hunks while they fit. The first that does not is shown cut, its changes with removed
  // and added lines taken in turn, so both the old and the new text stay in view however large
  // one change is; a note then counts what was left out.
  std::string out = header(path);
  const std::size_t room = kMaxDiffBytes - kCutNoteRoom;
  std::size_t removed_shown = 0;
  std::size_t added_shown = 0;
  std::size_t hunks_shown = 0;
  bool cut = false;
  std::string piece;
  for (const auto& hunk : hunks) {
    if (append_hunk(out, hunk, old_lines, new_lines, room, piece, removed_shown, added_shown)) {
      ++hunks_shown;
      continue;
    }
    append_cut_hunk(out, hunk, old_lines, new_lines, room, piece, removed_shown, added_shown);
    cut = true;
    break;
  }
  if (cut) {
    std::size_t removed = 0;
    std::size_t added = 0;
    for (const DiffRun& r : runs) {
      if (r.op == DiffOp::remove) removed += r.length;
      if (r.op == DiffOp::add) added += r.length;
    }
    out += fmt::format("\\ not shown: {} removed and {} added line(s), in {} of {} hunk(s)\n",
                       removed - removed_shown, added - added_shown, hunks.size() - hunks_shown,
                       hunks.size());
    out += kTruncated;
  }
  return out;
}

std::string build_change_summary(std::string_view path, const std::vector<std::string>& notes,
                                 std::string_view added) {
  BoundedText out(header(path));
  for (const std::string& note : notes) out.append(fmt::format("\\ {}\n", note));
  for (std::string_view line : split_diff_lines(added)) {
    if (out.truncated()) break;
    out.line('+', line);
  }
  return out.take();
}

}  // namespace zz::tools
