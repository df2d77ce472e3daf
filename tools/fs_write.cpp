#include "tools/fs_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os/paths.hpp"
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

// A failed step: the text after "{path}: ", or a refusal that stands on its own.
struct StepError {
  std::string text;
  bool refusal = false;
  int err = 0;  // the errno behind a system failure
};
using Step = Result<void, StepError>;

StepError system_error(int err) { return StepError{os_error_text(err), false, err}; }
Step fail(int err) { return zz::err(system_error(err)); }

// The path is fully resolved where it exists, so a link still there is one whose target is
// missing (or one put there since). Writing through it could create a file anywhere.
std::string dangling_link_text() {
  return "is a symbolic link that does not lead to an existing file; not followed";
}

// What an execute writes: the folder that holds the file, opened by walking from the folder the
// path was resolved under, and the file's name in it. Every later step works on that folder's
// descriptor, so no link swapped in on the way moves the write.
struct Target {
  Fd folder;
  std::string name;
  std::filesystem::path path;
  std::string shown;
  bool may_touch_shared = false;  // the approval covered a file with other hard links
};

// The refusal for a file that gained hard links since the approval saw it inside.
std::string gained_links_text(const std::string& shown, std::string_view verb) {
  return fmt::format(
      "{} now has other hard links, but was approved as a file inside the "
      "workspace roots; not {}",
      shown, verb);
}

// Opens the existing regular file for writing, checked on the open descriptor: anything else
// (a pipe, a device, a folder) is refused before it is opened, and a file the user may not
// write is refused here, before anything (a temporary file renamed over it) could replace it.
Result<Fd, StepError> open_existing(const Target& t, int flags, std::string_view verb) {
  auto opened = open_regular_beneath(t.folder.get(), t.name, O_WRONLY | flags);
  if (!opened) {
    const OpenError& e = opened.error();
    if (e.kind == OpenFailure::not_regular) {
      if (S_ISLNK(e.st.st_mode)) return zz::err(StepError{dangling_link_text()});
      return zz::err(StepError{not_regular_text(t.shown, e.st.st_mode), true});
    }
    if (e.err == ELOOP) return zz::err(StepError{dangling_link_text()});
    if (is_change_error(e.err)) {
      return zz::err(StepError{changed_while_opening_text(t.path, verb), true});
    }
    return zz::err(system_error(e.err));
  }
  if (shared_by_hard_links(opened->st) && !t.may_touch_shared) {
    return zz::err(StepError{gained_links_text(t.shown, verb), true});
  }
  return std::move(opened->fd);
}

// Writes `content` through an open descriptor, emptying the file first unless appending.
Step write_through(Fd fd, std::string_view content, bool append) {
  // Truncated only now: every check happened before any byte changes.
  if (!append && ::ftruncate(fd.get(), 0) != 0) return fail(errno);
  if (!write_all(fd.get(), content)) return fail(errno);
  if (fd.close_now() != 0) return fail(errno);
  return {};
}

// A new file, created in one step with the existence test: 0666 less the umask.
enum class Created { ok, exists, failed };
Created create_new(const Target& t, std::string_view content, std::string& error) {
  Fd fd(::openat(t.folder.get(), t.name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return Created::exists;
    error = os_error_text(errno);
    return Created::failed;
  }
  if (!write_all(fd.get(), content)) {
    error = os_error_text(errno);
    ::unlinkat(t.folder.get(), t.name.c_str(), 0);  // our own half-written file
    return Created::failed;
  }
  if (fd.close_now() != 0) {
    error = os_error_text(errno);
    return Created::failed;
  }
  return Created::ok;
}

// Copies every extended attribute (ACLs among them) of `from` onto `to`; false when one
// cannot be read or set.
bool copy_xattrs(int from, int to) {
  std::vector<char> names(1024);
  ssize_t n = 0;
  while ((n = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
    const ssize_t need = ::flistxattr(from, nullptr, 0);
    if (need < 0) return false;
    names.resize(static_cast<std::size_t>(need) + 1);
  }
  if (n < 0) return errno == ENOTSUP;  // a file system without them has none to keep
  std::vector<char> value;
  for (ssize_t i = 0; i < n;) {
    const char* name = names.data() + i;
    i += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
    if (got < 0) return false;
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) return false;
  }
  return true;
}

// A running program cannot be opened for writing, but it can still be replaced by a rename:
// for one, whether the user may write it is asked of the system instead.
Result<Fd, StepError> open_busy_for_replacing(const Target& t, std::string_view verb) {
  auto opened = open_regular_beneath(t.folder.get(), t.name, O_RDONLY);
  if (!opened) return zz::err(system_error(opened.error().err));
  if (::faccessat(t.folder.get(), t.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return zz::err(system_error(errno));
  }
  if (shared_by_hard_links(opened->st) && !t.may_touch_shared) {
    return zz::err(StepError{gained_links_text(t.shown, verb), true});
  }
  return std::move(opened->fd);
}

// Replaces an existing regular file's content through a temporary file in its folder that is
// renamed over it, so a crash leaves the old or the new text, never a mix. The file keeps its
// permissions, group, extended attributes and ACLs; a file with other hard links or another
// owner, or one whose attributes cannot be carried over, is written in place, since a rename
// would split it from its other names or lose what it carries. Only a file the user may write is
// replaced: the old one is opened for writing first.
Step replace_file(const Target& t, std::string_view content, std::string_view verb) {
  auto opened = open_existing(t, 0, verb);
  bool busy = false;
  if (!opened && opened.error().err == ETXTBSY) {
    opened = open_busy_for_replacing(t, verb);
    busy = true;
  }
  if (!opened) return zz::err(std::move(opened).error());
  Fd old = std::move(*opened);
  struct stat st {};
  if (::fstat(old.get(), &st) != 0) return fail(errno);
  const bool in_place_only = st.st_nlink > 1 || st.st_uid != ::geteuid();
  if (in_place_only) {
    if (busy) return fail(ETXTBSY);
    return write_through(std::move(old), content, false);
  }
  const std::string tmp = ".zz-write-" + platform::text::new_uuid_v4_simple();
  Fd fd(::openat(t.folder.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  // A folder we may not create in can still hold a file we may write.
  if (!fd) {
    if (busy) return fail(errno);
    return write_through(std::move(old), content, false);
  }
  auto drop_tmp = [&] { ::unlinkat(t.folder.get(), tmp.c_str(), 0); };
  auto give_up = [&](int err) {
    drop_tmp();
    return fail(err);
  };
  struct stat tst {};
  bool keeps = ::fstat(fd.get(), &tst) == 0;
  if (keeps && tst.st_gid != st.st_gid) keeps = ::fchown(fd.get(), -1, st.st_gid) == 0;
  if (keeps) keeps = ::fchmod(fd.get(), st.st_mode & 07777) == 0;
  if (keeps) keeps = copy_xattrs(old.get(), fd.get());
  if (!keeps) {
    fd = Fd();
    drop_tmp();
    if (busy) return fail(ETXTBSY);
    return write_through(std::move(old), content, false);
  }
  if (!write_all(fd.get(), content)) return give_up(errno);
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (fd.close_now() != 0) return give_up(errno);
  if (::renameat(t.folder.get(), tmp.c_str(), t.folder.get(), t.name.c_str()) != 0) {
    return give_up(errno);
  }
  ::fsync(t.folder.get());
  return {};
}

// Resolves the path argument again for the execute; it must still be the target the approval
// saw. Then opens the folder that holds it, creating missing folders on the way when asked.
Result<Target, std::string> open_target(const json& args, const ToolContext& ctx,
                                        const ToolPreflight& approved, bool make_folders,
                                        std::string_view verb, const CancelToken& stop) {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_target(ctx, *path, stop);
  if (stop.is_cancelled()) return zz::err(std::string("cancelled"));
  if (auto changed = approval_mismatch(resolved, approved, verb)) {
    return zz::err(std::move(*changed));
  }
  Target t;
  t.path = resolved.path;
  t.shown = display_path(resolved.path);
  t.may_touch_shared = approved.outside_workspace;
  const std::filesystem::path parent = resolved.path.parent_path();
  t.name = resolved.path.filename().native();
  if (t.name.empty()) return zz::err(not_regular_text(t.shown, S_IFDIR));
  auto anchored = anchor_path(ctx.workspace_roots, parent, make_folders);
  if (!anchored) {
    if (is_change_error(anchored.error())) return zz::err(changed_while_opening_text(parent, verb));
    return zz::err(fmt::format("{}: {}", display_path(parent), os_error_text(anchored.error())));
  }
  if (make_folders) {
    auto folder = platform::os::make_folders_at(anchored->base.get(), anchored->rel, 0777,
                                                platform::os::Links::refuse);
    if (!folder) {
      if (folder.error().err == ELOOP) return zz::err(changed_while_opening_text(parent, verb));
      return zz::err(
          fmt::format("{}: {}", display_path(parent), os_error_text(folder.error().err)));
    }
    t.folder = std::move(*folder);
  } else {
    auto folder =
        platform::os::open_beneath(anchored->base.get(), anchored->rel, O_PATH | O_DIRECTORY);
    if (!folder) {
      if (is_change_error(folder.error())) return zz::err(changed_while_opening_text(parent, verb));
      return zz::err(fmt::format("{}: {}", t.shown, os_error_text(folder.error())));
    }
    t.folder = std::move(*folder);
  }
  return t;
}

// A step's failure as the result text: "{path}: {why}", or a refusal of its own.
ToolResult step_failure(const Target& t, const StepError& e) {
  if (e.refusal) return ToolResult::error(e.text);
  return ToolResult::error(fmt::format("{}: {}", t.shown, e.text));
}

// The current text of a resolved path, read without following a link on the way.
CurrentText current_text(const ToolContext& ctx, const std::filesystem::path& p,
                         const CancelToken& stop) {
  auto anchored = anchor_path(ctx.workspace_roots, p);
  if (!anchored) {
    CurrentText missing;
    missing.err = anchored.error();
    missing.error = os_error_text(anchored.error());
    return missing;
  }
  return read_current_text(anchored->base.get(), anchored->rel, kMaxCurrentTextBytes, stop);
}

// True when the stop cut a preflight's look at its target short.
bool stopped_by(const ResolvedPath& resolved, const CurrentText& current) {
  return resolved.stopped ||
         (current.state == CurrentText::State::unreadable && current.err == ECANCELED);
}

// The size of a file too large to diff or edit, as its text shows it.
std::string size_text(const CurrentText& c) {
  return c.size > 0 ? fmt::format("{} bytes", c.size)
                    : fmt::format("more than {}", kMaxCurrentTextShown);
}

// Why fs_edit cannot work on the current text; nothing when it is text it can edit.
std::optional<std::string> current_text_refusal(const std::string& shown, const CurrentText& c) {
  switch (c.state) {
    case CurrentText::State::text:
      return std::nullopt;
    case CurrentText::State::not_regular:
      return not_regular_text(shown, c.mode);
    case CurrentText::State::too_large:
      return fmt::format("{} is {}; fs_edit changes files of at most {}", shown, size_text(c),
                         kMaxCurrentTextShown);
    case CurrentText::State::not_utf8:
    case CurrentText::State::missing:
    case CurrentText::State::unreadable:
      break;
  }
  return fmt::format("{}: {}", shown, c.error);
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
  return preflight(args, ctx, CancelToken());
}

Result<ToolPreflight, std::string> FsWriteTool::preflight(const json& args, const ToolContext& ctx,
                                                          const CancelToken& stop) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_target(ctx, *path, stop);
  const WriteArgs a = write_args(args);
  const CurrentText current = current_text(ctx, resolved.path, stop);
  if (stopped_by(resolved, current)) return zz::err(std::string("cancelled"));
  const std::string shown = display_path(resolved.path);
  if (current.state == CurrentText::State::not_regular) {
    return zz::err(not_regular_text(shown, current.mode));
  }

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
    case CurrentText::State::too_large:
      old_text = std::string();
      break;
    case CurrentText::State::missing:
    case CurrentText::State::not_regular:
      break;
  }

  ToolPreflight p = preflight_for_write("fs_write", resolved);
  p.summary = fmt::format("{} {}", old_text ? "Modify" : "Create", shown);
  if (current.state == CurrentText::State::too_large) {
    // Too large to read and diff here: the approval says what the call does to it instead.
    const bool append = a.mode == "append";
    const std::vector<std::string> notes = {
        fmt::format("{} is {}, too large to show as a diff", shown, size_text(current)),
        append ? fmt::format("the call adds {} bytes at its end:", a.content.size())
               : fmt::format("the call replaces all of its text with {} bytes:", a.content.size())};
    p.detail = approvals::DiffDetail{shown, build_change_summary(shown, notes, a.content), false};
  } else {
    const std::string new_text =
        (a.mode == "append" && old_text) ? *old_text + a.content : a.content;
    p.detail = approvals::DiffDetail{
        shown, build_unified_diff(shown, old_text ? *old_text : "", new_text), !old_text};
  }
  return p;
}

ToolResult FsWriteTool::execute(json args, const ToolContext& ctx, const CancelToken& stop,
                                const ToolPreflight& approved) const {
  const WriteArgs a = write_args(args);
  // Folders are made before the mode is looked at.
  auto target = open_target(args, ctx, approved, true, "written", stop);
  if (!target) return ToolResult::error(std::move(target).error());
  const Target& t = *target;
  if (a.mode != "create" && a.mode != "overwrite" && a.mode != "append") {
    return ToolResult::error(fmt::format("unknown mode `{}`", a.mode));
  }
  // Only a regular file (or nothing) is written: a pipe or device is never opened for it.
  struct stat st {};
  if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return ToolResult::error(not_regular_text(t.shown, st.st_mode));
  }
  std::string error;
  if (a.mode == "create") {
    switch (create_new(t, a.content, error)) {
      case Created::ok:
        break;
      case Created::exists:
        return ToolResult::error(
            fmt::format("{} already exists (use mode overwrite or append)", t.shown));
      case Created::failed:
        return step_failure(t, StepError{error});
    }
  } else {
    const bool append = a.mode == "append";
    bool written = false;
    // Twice at most: a file created by someone else between our look and our exclusive
    // create is then written as an existing file.
    for (int attempt = 0; attempt < 2 && !written; ++attempt) {
      if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return step_failure(t, system_error(errno));
        const Created c = create_new(t, a.content, error);
        if (c == Created::failed) return step_failure(t, StepError{error});
        written = c == Created::ok;
        continue;
      }
      if (S_ISLNK(st.st_mode)) return step_failure(t, StepError{dangling_link_text()});
      // An append adds bytes and never rewrites the old ones, so it goes in place and streams:
      // the file is never read, whatever its size.
      Step s = Step{};
      if (append) {
        auto fd = open_existing(t, O_APPEND, "written");
        s = fd ? write_through(std::move(*fd), a.content, true) : Step(zz::err(fd.error()));
      } else {
        s = replace_file(t, a.content, "written");
      }
      if (!s) return step_failure(t, s.error());
      written = true;
    }
    if (!written) return step_failure(t, system_error(EEXIST));
  }
  const std::string* mode = string_argument(args, "mode");
  return ToolResult::text(fmt::format("wrote {} bytes to {} ({})", a.content.size(), t.shown,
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
  return preflight(args, ctx, CancelToken());
}

Result<ToolPreflight, std::string> FsEditTool::preflight(const json& args, const ToolContext& ctx,
                                                         const CancelToken& stop) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_target(ctx, *path, stop);
  const std::string shown = display_path(resolved.path);
  const CurrentText current = current_text(ctx, resolved.path, stop);
  if (stopped_by(resolved, current)) return zz::err(std::string("cancelled"));
  if (auto refused = current_text_refusal(shown, current)) return zz::err(std::move(*refused));
  const EditArgs a = edit_args(args);
  auto replaced = fs_edit_replace(current.bytes, a.old_text, a.new_text, a.count);
  if (!replaced) return zz::err(std::move(replaced).error());
  ToolPreflight p = preflight_for_write("fs_edit", resolved);
  p.summary = fmt::format("Edit {}", shown);
  p.detail =
      approvals::DiffDetail{shown, build_unified_diff(shown, current.bytes, *replaced), false};
  return p;
}

ToolResult FsEditTool::execute(json args, const ToolContext& ctx, const CancelToken& stop,
                               const ToolPreflight& approved) const {
  auto target = open_target(args, ctx, approved, false, "edited", stop);
  if (!target) return ToolResult::error(std::move(target).error());
  const Target& t = *target;
  const CurrentText current = read_current_text(t.folder.get(), t.name, kMaxCurrentTextBytes, stop);
  if (stop.is_cancelled()) return ToolResult::error("cancelled");
  if (current.state != CurrentText::State::text) {
    if (current.err == ELOOP) {
      struct stat st {};
      if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return step_failure(t, StepError{dangling_link_text()});
      }
    }
    return ToolResult::error(current_text_refusal(t.shown, current).value_or(std::string()));
  }
  const EditArgs a = edit_args(args);
  auto replaced = fs_edit_replace(current.bytes, a.old_text, a.new_text, a.count);
  if (!replaced) return ToolResult::error(std::move(replaced).error());
  if (Step s = replace_file(t, *replaced, "edited"); !s) return step_failure(t, s.error());
  return ToolResult::text(fmt::format("edited {} ({} replacement(s))", t.shown, a.count));
}

}  // namespace zz::tools
