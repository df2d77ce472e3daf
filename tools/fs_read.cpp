#include "tools/fs_read.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/utf8.hpp"
#include "tools/fs_common.hpp"
#include "tools/validate_args.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;

constexpr std::string_view kTruncationMarker = "\n[truncated at 256 KB]";
constexpr std::size_t kChunk = 64 * 1024;

// Turns the file into the returned text line by line, so a window over a large file never holds
// more than the output and one line (itself cut off once it cannot fit) in memory.
class WindowWriter {
 public:
  WindowWriter(std::uint64_t skip, std::optional<std::uint64_t> limit)
      : skip_(skip), limit_(limit) {}

  bool done() const { return done_; }
  std::string take() { return std::move(out_); }

  // Feeds the next bytes of the file.
  void feed(std::string_view data) {
    while (!data.empty() && !done_) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      const std::size_t n = nl ? static_cast<const char*>(nl) - data.data() : data.size();
      add_to_line(data.substr(0, n));
      if (nl == nullptr || done_) return;
      end_line(true);
      data.remove_prefix(n + 1);
    }
  }

  // The end of the file: a final line without a line feed still counts.
  void finish() {
    if (!done_ && line_started_) end_line(false);
  }

 private:
  bool selecting() const { return skip_ == 0; }

 public:
  // True once nothing more of the file can change the output: no line is wanted any more.
  bool settled() const { return done_ || (selecting() && limit_ && *limit_ == 0); }

 private:
  void add_to_line(std::string_view piece) {
    if (piece.empty()) return;
    line_started_ = true;
    if (!selecting() || line_over_) return;
    line_.append(piece);
    // Decoding never shrinks a text, and at most one carriage return is dropped, so a line that
    // is already this long can only end in the marker: the answer is settled, and nothing
    // after it is read (the rest of a huge line, or of a file that is one hole).
    if (line_.size() > room() + 1) {
      line_over_ = true;
      if (!(limit_ && *limit_ == 0)) {
        out_ += kTruncationMarker;
        done_ = true;
      }
    }
  }

  std::size_t room() const {
    return out_.size() >= FsReadTool::kSizeLimit ? 0 : FsReadTool::kSizeLimit - out_.size();
  }

  void end_line(bool had_line_feed) {
    if (!selecting()) {
      --skip_;
    } else if (limit_ && *limit_ == 0) {
      done_ = true;
    } else if (line_over_) {
      out_ += kTruncationMarker;
      done_ = true;
    } else {
      std::string_view raw = line_;
      if (had_line_feed && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      std::string decoded = platform::text::lossy_utf8(raw);
      if (out_.size() + decoded.size() > FsReadTool::kSizeLimit) {
        out_ += kTruncationMarker;
        done_ = true;
      } else {
        out_ += decoded;
        out_ += '\n';
        if (limit_ && --*limit_ == 0) done_ = true;
      }
    }
    line_.clear();
    line_over_ = false;
    line_started_ = false;
  }

  std::uint64_t skip_;
  std::optional<std::uint64_t> limit_;
  std::string out_;
  std::string line_;
  bool line_started_ = false;
  bool line_over_ = false;
  bool done_ = false;
};

}  // namespace

ToolDefinition FsReadTool::definition() const {
  return ToolDefinition{
      "fs_read",
      "Read a UTF-8 text file (max 256 KB). Optional 1-based line `offset` and line `limit`.",
      json{{"type", "object"},
           {"properties",
            {{"path",
              {{"type", "string"},
               {"description", "File path, relative to the workspace or absolute"}}},
             {"offset", {{"type", "integer"}, {"minimum", 1}}},
             {"limit", {{"type", "integer"}, {"minimum", 1}}}}},
           {"required", json::array({"path"})},
           {"additionalProperties", false}}};
}

// A file with other hard links counts as lying outside the roots, as for the writing tools: one
// of its other names may lie outside, so reading it reads an outside file.
Result<ToolPreflight, std::string> FsReadTool::preflight_until_stopped(
    const json& args, const ToolContext& ctx, const CancelToken& stop) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_target(ctx, *path, stop);
  if (resolved.stopped) return zz::err(std::string(kCancelledText));
  ToolPreflight p = preflight_for_path("fs_read", resolved);
  p.summary = fmt::format("Read {}", display_path(resolved.path));
  p.detail = approvals::GenericDetail{args};
  return p;
}

ToolResult FsReadTool::execute(json args, const ToolContext& ctx, const CancelToken& stop,
                               const ToolPreflight& approved) const {
  auto path = path_argument(args);
  if (!path) return ToolResult::error(std::move(path).error());
  const ResolvedPath resolved = resolve_target(ctx, *path, stop);
  if (stop.is_cancelled()) return ToolResult::cancelled();
  if (auto changed = approval_mismatch(resolved, approved, "read")) {
    return ToolResult::error(std::move(*changed), ToolErrorKind::refused);
  }
  if (resolved.link_loop) return ToolResult::error(link_loop_text(*resolved.link_loop));
  const std::string shown = display_path(resolved.path);
  auto system_failure = [&](int err) {
    if (is_change_error(err)) {
      return ToolResult::error(changed_while_opening_text(resolved.path, "read"),
                               ToolErrorKind::refused);
    }
    return ToolResult::error(fmt::format("{}: {}", shown, os_error_text(err)), ToolErrorKind::io);
  };

  auto anchored = platform::os::anchor_beneath(ctx.workspace_roots, resolved.path);
  if (!anchored) return system_failure(anchored.error());
  auto opened = open_regular_beneath(anchored->base.get(), anchored->rel);
  if (!opened) {
    if (opened.error().kind == OpenFailure::not_regular) {
      return ToolResult::error(fmt::format("{} is not a file", shown));
    }
    return system_failure(opened.error().err);
  }
  const bool windowed = has_argument(args, "offset") || has_argument(args, "limit");
  if (static_cast<std::uint64_t>(opened->st.st_size) > kSizeLimit && !windowed) {
    return ToolResult::error(
        fmt::format("{} is {} bytes (> 256 KB); read it in parts with offset/limit", shown,
                    opened->st.st_size));
  }
  const int fd = opened->fd.get();
  const auto file_size = static_cast<std::uint64_t>(opened->st.st_size);
  std::uint64_t skip = 0;
  if (args.contains("offset")) {
    if (auto o = non_negative_integer(args["offset"])) skip = *o == 0 ? 0 : *o - 1;
  }
  std::optional<std::uint64_t> limit;
  if (args.contains("limit")) limit = non_negative_integer(args["limit"]);

  WindowWriter writer(skip, limit);
  std::string buf(kChunk, '\0');
  std::size_t have = 0;
  bool probed = false;
  bool eof = false;
  while (!eof && !(probed && writer.settled())) {
    if (stop.is_cancelled()) return ToolResult::cancelled();
    // A read that blocks (a procfs file with nothing to give yet) waits only until the stop,
    // which also comes at the call's time limit.
    const ssize_t n = read_some(fd, buf.data() + have, buf.size() - have, stop);
    if (n < 0) {
      if (errno == ECANCELED) return ToolResult::cancelled();
      return ToolResult::error(fmt::format("{}: {}", shown, os_error_text(errno)),
                               ToolErrorKind::io);
    }
    if (n == 0) eof = true;
    have += static_cast<std::size_t>(n);
    if (!probed) {
      // The probe needs the first 8192 bytes (or the whole of a shorter file) in hand.
      if (have < kBinaryProbe && !eof) continue;
      probed = true;
      if (std::memchr(buf.data(), '\0', std::min(have, kBinaryProbe)) != nullptr) {
        return ToolResult::error(
            fmt::format("{} looks binary ({} bytes); not shown", shown, file_size));
      }
    }
    writer.feed(std::string_view(buf.data(), have));
    have = 0;
  }
  writer.finish();
  return ToolResult::text(writer.take());
}

}  // namespace zz::tools
