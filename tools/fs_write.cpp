#include "tools/fs_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/ids.hpp"
#include "platform/text/utf8.hpp"
#include "tools/fs_common.hpp"
#include "tools/unified_diff.hpp"
#include "tools/validate_args.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A failed step: the text after "{path}: ".
using Step = Result<void, std::string>;

Step fail(int err) { return zz::err(os_error_text(err)); }

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with 0777 less the umask; an existing folder is fine.
Step create_folders(const fs::path& p) {
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(p)) return {};
    return fail(err);
  }
  if (!p.has_relative_path()) return fail(err);
  if (Step s = create_folders(p.parent_path()); !s) return s;
  if (::mkdir(p.c_str(), 0777) == 0 || is_dir(p)) return {};
  return fail(errno);
}

// The path is fully resolved where it exists, so a link still there is one whose target is
// missing (or one put there since). Writing through it could create a file anywhere.
std::string dangling_link_text() {
  return "is a symbolic link that does not lead to an existing file; not followed";
}

// A new file, created in one step with the existence test: 0666 less the umask.
enum class Created { ok, exists, failed };
Created create_new(const fs::path& p, std::string_view content, std::string& error) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return Created::exists;
    error = os_error_text(errno);
    return Created::failed;
  }
  if (!write_all(fd.get(), content)) {
    error = os_error_text(errno);
    ::unlink(p.c_str());  // our own half-written file
    return Created::failed;
  }
  if (::close(fd.release()) != 0) {
    error = os_error_text(errno);
    return Created::failed;
  }
  return Created::ok;
}

Step write_in_place(const fs::path& p, std::string_view content, int flags) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags));
  if (!fd) return fail(errno);
  if (!write_all(fd.get(), content)) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  return {};
}

void sync_folder(const fs::path& folder) {
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
}

// Replaces an existing regular file's content through a temporary file in its folder that is
// renamed over it, so a crash leaves the old or the new text, never a mix. The file keeps its
// permissions and group; a file with other hard links or another owner is written in place,
// since a rename would split it from its other names or change its owner.
Step replace_file(const fs::path& p, std::string_view content, const struct stat& st) {
  if (st.st_nlink > 1 || st.st_uid != ::geteuid()) return write_in_place(p, content, O_TRUNC);
  const fs::path tmp = p.parent_path() / (".zz-write-" + platform::text::new_uuid_v4_simple());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // A folder we may not create in can still hold a file we may write.
  if (!fd) return write_in_place(p, content, O_TRUNC);
  auto give_up = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(err);
  };
  struct stat tst {};
  bool keeps_owner = ::fstat(fd.get(), &tst) == 0;
  if (keeps_owner && tst.st_gid != st.st_gid) keeps_owner = ::fchown(fd.get(), -1, st.st_gid) == 0;
  if (keeps_owner) keeps_owner = ::fchmod(fd.get(), st.st_mode & 07777) == 0;
  if (!keeps_owner) {
    fd = Fd();
    ::unlink(tmp.c_str());
    return write_in_place(p, content, O_TRUNC);
  }
  if (!write_all(fd.get(), content)) return give_up(errno);
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (::close(fd.release()) != 0) return give_up(errno);
  if (::rename(tmp.c_str(), p.c_str()) != 0) return give_up(errno);
  sync_folder(p.parent_path());
  return {};
}

// Resolves the path argument again for the execute. The resolution must still be inside the roots
// when the approval saw it inside; otherwise a link swapped in since then would carry the write
// somewhere never approved.
Result<ResolvedPath, std::string> resolve_approved(const json& args, const ToolContext& ctx,
                                                   const ToolPreflight& approved) {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  if (!resolved.inside && !approved.outside_workspace) {
    return zz::err(fmt::format(
        "{} now lies outside the workspace roots, but the write was approved inside them; not "
        "written",
        display_path(resolved.path)));
  }
  return resolved;
}

struct WriteArgs {
  std::string content;
  std::string mode;
};
WriteArgs write_args(const json& args) {
  const std::string* content = string_argument(args, "content");
  const std::string* mode = string_argument(args, "mode");
  return {content ? *content : std::string(), mode ? *mode : std::string("create")};
}

struct EditArgs {
  std::string old_text;
  std::string new_text;
  std::uint64_t count = 1;
};
EditArgs edit_args(const json& args) {
  EditArgs a;
  if (const std::string* o = string_argument(args, "old")) a.old_text = *o;
  if (const std::string* n = string_argument(args, "new")) a.new_text = *n;
  if (args.contains("count")) {
    if (auto c = non_negative_integer(args["count"])) a.count = *c;
  }
  return a;
}

}  // namespace

Result<std::string, std::string> fs_edit_replace(std::string_view text, std::string_view old_text,
                                                 std::string_view new_text, std::uint64_t count) {
  if (old_text.empty()) return zz::err(std::string("`old` must not be empty"));
  std::uint64_t found = 0;
  for (std::size_t at = text.find(old_text); at != std::string_view::npos;
       at = text.find(old_text, at + old_text.size())) {
    ++found;
  }
  if (found != count) {
    return zz::err(fmt::format("expected {} occurrence(s) of `old`, found {}", count, found));
  }
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(old_text); at != std::string_view::npos;
       at = text.find(old_text, from)) {
    out.append(text.substr(from, at - from));
    out.append(new_text);
    from = at + old_text.size();
  }
  out.append(text.substr(from));
  return out;
}

ToolDefinition FsWriteTool::definition() const {
  return ToolDefinition{
      "fs_write", "Write a text file. mode: create (fails if it exists), overwrite, or append.",
      json{{"type", "object"},
           {"properties",
            {{"path", {{"type", "string"}}},
             {"content", {{"type", "string"}}},
             {"mode",
              {{"type", "string"}, {"enum", json::array({"create", "overwrite", "append"})}}}}},
           {"required", json::array({"path", "content"})},
           {"additionalProperties", false}}};
}

Result<ToolPreflight, std::string> FsWriteTool::preflight(const json& args,
                                                          const ToolContext& ctx) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  const WriteArgs a = write_args(args);
  const CurrentText current = read_current_text(resolved.path);

  // A file that is there but unreadable or not UTF-8 is still a file being changed: it is
  // shown as a modification (not as a new file), with what can be shown of its text.
  std::optional<std::string> old_text;
  switch (current.state) {
    case CurrentText::State::text:
      old_text = current.bytes;
      break;
    case CurrentText::State::not_utf8:
      old_text = platform::text::lossy_utf8(current.bytes);
      break;
    case CurrentText::State::unreadable:
      old_text = std::string();
      break;
    case CurrentText::State::missing:
    case CurrentText::State::not_regular:
      break;
  }
  const std::string new_text = (a.mode == "append" && old_text) ? *old_text + a.content : a.content;

  ToolPreflight p = preflight_for_write("fs_write", resolved);
  const std::string shown = display_path(resolved.path);
  p.summary = fmt::format("{} {}", old_text ? "Modify" : "Create", shown);
  p.detail = approvals::DiffDetail{
      shown, build_unified_diff(resolved.path.native(), old_text ? *old_text : "", new_text),
      !old_text};
  return p;
}

ToolResult FsWriteTool::execute(json args, const ToolContext& ctx,
                                const platform::runtime::CancelToken& /*stop*/,
                                const ToolPreflight& approved) const {
  auto resolved = resolve_approved(args, ctx, approved);
  if (!resolved) return ToolResult::error(std::move(resolved).error());
  const WriteArgs a = write_args(args);
  const fs::path& p = resolved->path;
  const std::string shown = display_path(p);

  if (p.has_relative_path() && !p.parent_path().empty()) {
    if (Step s = create_folders(p.parent_path()); !s) {
      return ToolResult::error(fmt::format("{}: {}", display_path(p.parent_path()), s.error()));
    }
  }
  auto failed = [&](const std::string& why) {
    return ToolResult::error(fmt::format("{}: {}", shown, why));
  };
  std::string error;
  if (a.mode == "create") {
    switch (create_new(p, a.content, error)) {
      case Created::ok:
        break;
      case Created::exists:
        return ToolResult::error(
            fmt::format("{} already exists (use mode overwrite or append)", shown));
      case Created::failed:
        return failed(error);
    }
  } else if (a.mode == "overwrite" || a.mode == "append") {
    const bool append = a.mode == "append";
    bool written = false;
    // Twice at most: a file created by someone else between our look and our exclusive
    // create is then written as an existing file.
    for (int attempt = 0; attempt < 2 && !written; ++attempt) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        if (errno != ENOENT) return failed(os_error_text(errno));
        const Created c = create_new(p, a.content, error);
        if (c == Created::failed) return failed(error);
        written = c == Created::ok;
        continue;
      }
      if (S_ISLNK(st.st_mode)) return failed(dangling_link_text());
      if (S_ISDIR(st.st_mode)) return failed(os_error_text(EISDIR));
      // An append adds bytes and never rewrites the old ones, so it goes in place.
      Step s = append                ? write_in_place(p, a.content, O_APPEND)
               : S_ISREG(st.st_mode) ? replace_file(p, a.content, st)
                                     : write_in_place(p, a.content, O_TRUNC);
      if (!s) return failed(s.error());
      written = true;
    }
    if (!written) return failed(os_error_text(EEXIST));
  } else {
    return ToolResult::error(fmt::format("unknown mode `{}`", a.mode));
  }
  const std::string* mode = string_argument(args, "mode");
  return ToolResult::text(fmt::format("wrote {} bytes to {} ({})", a.content.size(), shown,
                                      mode ? *mode : std::string("create")));
}

ToolDefinition FsEditTool::definition() const {
  return ToolDefinition{
      "fs_edit",
      "Replace exact text in a file. Fails unless `old` occurs exactly `count` times (default 1).",
      json{{"type", "object"},
           {"properties",
            {{"path", {{"type", "string"}}},
             {"old", {{"type", "string"}}},
             {"new", {{"type", "string"}}},
             {"count", {{"type", "integer"}, {"minimum", 1}}}}},
           {"required", json::array({"path", "old", "new"})},
           {"additionalProperties", false}}};
}

Result<ToolPreflight, std::string> FsEditTool::preflight(const json& args,
                                                         const ToolContext& ctx) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_workspace_path(ctx.workspace_roots, *path);
  const std::string shown = display_path(resolved.path);
  const CurrentText current = read_current_text(resolved.path);
  if (current.state != CurrentText::State::text) {
    return zz::err(fmt::format("{}: {}", shown, current.error));
  }
  const EditArgs a = edit_args(args);
  auto replaced = fs_edit_replace(current.bytes, a.old_text, a.new_text, a.count);
  if (!replaced) return zz::err(std::move(replaced).error());
  ToolPreflight p = preflight_for_write("fs_edit", resolved);
  p.summary = fmt::format("Edit {}", shown);
  p.detail = approvals::DiffDetail{
      shown, build_unified_diff(resolved.path.native(), current.bytes, *replaced), false};
  return p;
}

ToolResult FsEditTool::execute(json args, const ToolContext& ctx,
                               const platform::runtime::CancelToken& /*stop*/,
                               const ToolPreflight& approved) const {
  auto resolved = resolve_approved(args, ctx, approved);
  if (!resolved) return ToolResult::error(std::move(resolved).error());
  const fs::path& p = resolved->path;
  const std::string shown = display_path(p);
  const CurrentText current = read_current_text(p);
  if (current.state != CurrentText::State::text) {
    return ToolResult::error(fmt::format("{}: {}", shown, current.error));
  }
  const EditArgs a = edit_args(args);
  auto replaced = fs_edit_replace(current.bytes, a.old_text, a.new_text, a.count);
  if (!replaced) return ToolResult::error(std::move(replaced).error());
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return ToolResult::error(fmt::format("{}: {}", shown, os_error_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return ToolResult::error(fmt::format("{}: {}", shown, dangling_link_text()));
  }
  if (Step s = replace_file(p, *replaced, st); !s) {
    return ToolResult::error(fmt::format("{}: {}", shown, s.error()));
  }
  return ToolResult::text(fmt::format("edited {} ({} replacement(s))", shown, a.count));
}

}  // namespace zz::tools
