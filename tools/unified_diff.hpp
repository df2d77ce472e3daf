// The unified diff an approval shows before a file tool changes a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zz::tools {

// The diff from `old_text` to `new_text` under the header name `path` (shown as UTF-8, invalid
// bytes replaced), with 3 lines of context; the empty text when nothing changed. Lines end after
// "\n", "\r\n" or a lone "\r" and compare with their terminators. Never fails.
//
// Bounded for the approval dialog: a diff whose text would pass kMaxDiffBytes is cut. Two notes
// ahead of its header lines ("\ diff cut at 1 MiB: ...") give the whole diff's size, line count,
// removed and added lines and hunks; then come its beginning and its end, with one "\ not shown
// here: ..." note where the lines between them are left out. Every hunk header keeps the hunk's
// true ranges. A pair of texts too far apart for the line diff's work budget is shown with the
// unmatched middle removed and added whole (still a correct diff, only not the shortest).
std::string build_unified_diff(std::string_view path, std::string_view old_text,
                               std::string_view new_text);

inline constexpr std::size_t kMaxDiffBytes = 1024 * 1024;

// What an approval shows in place of a diff when the old text is too large to diff: the two
// header lines, each note on a line of its own after "\ ", then the lines of `added` as added
// lines (with the no-newline note where it applies), bounded and cut like a diff.
std::string build_change_summary(std::string_view path, const std::vector<std::string>& notes,
                                 std::string_view added);

// Roughly the number of line comparisons the line diff may spend (a few tenths of a second).
inline constexpr std::size_t kDefaultDiffWorkBudget = 100'000'000;

// The line diff on its own, for callers that need the runs rather than text.
enum class DiffOp { equal, remove, add };
struct DiffRun {
  DiffOp op;
  std::size_t old_start;  // first line of the run in the old text (0-based)
  std::size_t new_start;  // first line of the run in the new text
  std::size_t length;     // number of lines
};

// Splits text into lines that keep their terminators ("\n", "\r\n", lone "\r").
std::vector<std::string_view> split_diff_lines(std::string_view text);

// A shortest line diff (Myers, linear space), as runs; removed lines come before added lines
// within one change. `work_budget` bounds the search; once spent, remaining unmatched middles
// are reported removed and added whole.
std::vector<DiffRun> diff_lines(const std::vector<std::string_view>& old_lines,
                                const std::vector<std::string_view>& new_lines,
                                std::size_t work_budget = kDefaultDiffWorkBudget);

}  // namespace zz::tools
