#include "tools/fs_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os/file_write.hpp"
#include "platform/os/paths.hpp"
#include "platform/text/utf8.hpp"
#include "tools/fs_common.hpp"
#include "tools/unified_diff.hpp"
#include "tools/validate_args.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace os = zz::platform::os;

// A failed step: the text after "{path}: ", or a refusal that stands on its own.
struct StepError {
  std::string text;
  bool refusal = false;
  int err = 0;  // the errno behind a system failure
  bool cancelled = false;
};
using Step = Result<void, StepError>;

StepError system_error(int err) { return StepError{os_error_text(err), false, err}; }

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

// Opens the existing regular file (`access` O_RDWR or O_WRONLY, with O_APPEND where asked),
// checked on the open descriptor: anything else (a pipe, a device, a folder) is refused before
// it is opened, and a file the user may not write is refused here, before anything (a temporary
// file renamed over it) could replace it.
Result<Fd, StepError> open_existing(const Target& t, int access, std::string_view verb) {
  auto opened = open_regular_beneath(t.folder.get(), t.name, access);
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

// Opens for reading and writing where the user may read, else for writing alone; `readable`
// tells which.
Result<Fd, StepError> open_existing_rw(const Target& t, int extra, std::string_view verb,
                                       bool& readable) {
  auto fd = open_existing(t, O_RDWR | extra, verb);
  readable = static_cast<bool>(fd);
  if (!fd && fd.error().err == EACCES) fd = open_existing(t, O_WRONLY | extra, verb);
  return fd;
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

// Why a file can only be changed in place, as its refusal says it.
std::string_view in_place_reason(os::WriteFailure::InPlaceReason r) {
  using R = os::WriteFailure::InPlaceReason;
  switch (r) {
    case R::hard_links:
      return "has other hard links";
    case R::owner:
      return "belongs to another user";
    case R::attributes:
      return "carries attributes that a new file could not be given";
    case R::no_temporary:
      return "lies in a folder where no new file may be made";
    case R::mount_point:
      return "is mounted over its name";
    case R::fixed_folder:
      return "lies in a folder whose entries cannot be replaced";
    case R::none:
      break;
  }
  return "cannot be replaced";
}

// A failed write as the result text. Every kind but not_restored left the file as it was (or
// made no file), and a failure past the first step says so, since the system's text alone
// would leave a retry in doubt.
StepError write_failure(const Target& t, const os::WriteFailure& f, std::string_view verb,
                        bool creating) {
  using K = os::WriteFailure::Kind;
  const std::string_view kept = creating ? "no file was made" : "the file is unchanged";
  switch (f.kind) {
    case K::system:
      // Nothing was started where the user may not write at all.
      if (f.err == EACCES || f.err == EPERM || f.err == EROFS) return system_error(f.err);
      return StepError{fmt::format("{}; {}", os_error_text(f.err), kept), false, f.err};
    case K::exists:
      return StepError{fmt::format("{} already exists (use mode overwrite or append)", t.shown),
                       true};
    case K::size_limit:
      return StepError{fmt::format("the new size of {} bytes passes this process's file-size "
                                   "limit of {} bytes; not {}, {}",
                                   f.size, f.limit, verb, kept),
                       false, EFBIG};
    case K::changed:
      return StepError{changed_since_approval_text(t.shown, verb), true};
    case K::locked:
      return StepError{fmt::format("{} is held locked by another write; not {}, the file is "
                                   "unchanged",
                                   t.shown, verb),
                       true};
    case K::in_place_too_large:
      return StepError{fmt::format("{} {}, so it can only be changed in place, which is done for "
                                   "files of at most {} only; not {}, the file is unchanged",
                                   t.shown, in_place_reason(f.reason), kMaxCurrentTextShown, verb),
                       true};
    case K::cannot_reserve:
      return StepError{fmt::format("{} {}, so it can only be changed in place, and its file "
                                   "system cannot reserve the room for the new text first; not "
                                   "{}, the file is unchanged",
                                   t.shown, in_place_reason(f.reason), verb),
                       true};
    case K::not_restored:
      return StepError{fmt::format("{}; the file could not be put back as it was and may be "
                                   "damaged",
                                   os_error_text(f.err)),
                       false, f.err};
  }
  return system_error(f.err);
}

// A new file, linked into place only once complete: 0666 less the umask.
os::WriteResult create_new(const Target& t, std::string_view content) {
  return os::create_file(t.folder.get(), t.name, content);
}

// An existing regular file opened for replacing, read once: its text where it could be read
// (bounded by kMaxCurrentTextBytes) and its status as it was read.
struct OldFile {
  Fd fd;
  bool writable = true;
  CurrentText text;
  struct stat st {};
  bool moved = false;  // it changed while it was read
};

Result<OldFile, StepError> open_old(const Target& t, std::string_view verb,
                                    const CancelToken& stop) {
  OldFile o;
  bool readable = false;
  auto opened = open_existing_rw(t, 0, verb, readable);
  if (!opened && opened.error().err == ETXTBSY) {
    opened = open_busy_for_replacing(t, verb);
    readable = true;
    o.writable = false;
  }
  if (!opened) return zz::err(std::move(opened).error());
  o.fd = std::move(*opened);
  if (::fstat(o.fd.get(), &o.st) != 0) return zz::err(system_error(errno));
  if (!readable) {
    o.text.state = CurrentText::State::unreadable;
    o.text.err = EACCES;
    o.text.error = os_error_text(EACCES);
    return o;
  }
  o.text = read_open_text(o.fd.get(), o.st, kMaxCurrentTextBytes, stop);
  struct stat after {};
  if (::fstat(o.fd.get(), &after) != 0) return zz::err(system_error(errno));
  o.moved = os::identity_of(after) != os::identity_of(o.st);
  return o;
}

// True when the file read as `o` is what the approval's record `seen` describes.
bool matches_seen(const std::string& seen, const OldFile& o, const CancelToken& stop) {
  if (o.moved) return false;
  if (seen.starts_with("whole ")) {
    const bool read =
        o.text.state == CurrentText::State::text || o.text.state == CurrentText::State::not_utf8;
    return read && seen_bytes(o.text.bytes, SeenScope::whole) == seen;
  }
  if (seen.starts_with("file ")) return seen_identity(o.st) == seen;
  return still_as_seen(seen, o.fd.get(), stop);
}

// Replaces an existing regular file's content (see replace_file in platform/os/file_write.hpp):
// through a temporary file renamed over it, or in place after reserving room, never leaving a
// mix. Only a file the user may write is replaced: the old one is opened for writing first.
// With `seen`, the file must still be what the approval showed. Either way it must still be
// what was read here when it is replaced, checked with the file locked against other writes.
Step write_over(const Target& t, const OldFile& o, std::string_view content,
                const std::optional<std::string>& seen, std::string_view verb,
                const CancelToken& stop) {
  if (o.moved || (seen && !matches_seen(*seen, o, stop))) {
    return zz::err(StepError{changed_since_approval_text(t.shown, verb), true});
  }
  os::ReplaceTarget rt;
  rt.dir = t.folder.get();
  rt.name = t.name;
  rt.old = o.fd.get();
  rt.writable = o.writable;
  if (o.text.state == CurrentText::State::text || o.text.state == CurrentText::State::not_utf8) {
    rt.old_bytes = o.text.bytes;
  }
  const os::FileIdentity read_as = os::identity_of(o.st);
  rt.still_same = [read_as](int fd) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && os::identity_of(now) == read_as;
  };
  auto r = os::replace_file(rt, content);
  if (!r) return zz::err(write_failure(t, r.error(), verb, false));
  return {};
}

Step replace_existing(const Target& t, std::string_view content,
                      const std::optional<std::string>& seen, std::string_view verb,
                      const CancelToken& stop) {
  auto o = open_old(t, verb, stop);
  if (!o) return zz::err(std::move(o).error());
  if (stop.is_cancelled()) return zz::err(StepError{std::string(kCancelledText), true, 0, true});
  return write_over(t, *o, content, seen, verb, stop);
}

// Appends to an existing regular file; the end the approval showed must still be its end.
Step append_existing(const Target& t, std::string_view content,
                     const std::optional<std::string>& seen, const CancelToken& stop) {
  bool readable = false;
  auto fd = open_existing_rw(t, O_APPEND, "written", readable);
  if (!fd) return zz::err(std::move(fd).error());
  if (seen && (!readable || !still_as_seen(*seen, fd->get(), stop))) {
    return zz::err(StepError{changed_since_approval_text(t.shown, "written"), true});
  }
  auto r = os::append_file(fd->get(), content);
  if (!r) return zz::err(write_failure(t, r.error(), "written", false));
  return {};
}

// Resolves the path argument again for the execute; it must still be the target the approval
// saw. Then opens the folder that holds it, creating missing folders on the way when asked.
// The error is the call's result.
Result<Target, ToolResult> open_target(const json& args, const ToolContext& ctx,
                                       const ToolPreflight& approved, bool make_folders,
                                       std::string_view verb, const CancelToken& stop) {
  auto path = path_argument(args);
  if (!path) return zz::err(ToolResult::error(std::move(path).error()));
  const ResolvedPath resolved = resolve_target(ctx, *path, stop);
  if (stop.is_cancelled()) return zz::err(ToolResult::cancelled());
  if (auto changed = approval_mismatch(resolved, approved, verb)) {
    return zz::err(ToolResult::error(std::move(*changed), ToolErrorKind::refused));
  }
  if (resolved.link_loop) return zz::err(ToolResult::error(link_loop_text(*resolved.link_loop)));
  auto changed_while_opening = [](const std::filesystem::path& p, std::string_view v) {
    return zz::err(ToolResult::error(changed_while_opening_text(p, v), ToolErrorKind::refused));
  };
  auto io_failure = [](const std::string& shown, int err) {
    return zz::err(
        ToolResult::error(fmt::format("{}: {}", shown, os_error_text(err)), ToolErrorKind::io));
  };
  Target t;
  t.path = resolved.path;
  t.shown = display_path(resolved.path);
  t.may_touch_shared = approved.outside_workspace;
  const std::filesystem::path parent = resolved.path.parent_path();
  t.name = resolved.path.filename().native();
  if (t.name.empty()) return zz::err(ToolResult::error(not_regular_text(t.shown, S_IFDIR)));
  auto anchored = platform::os::anchor_beneath(ctx.workspace_roots, parent, make_folders);
  if (!anchored) {
    if (is_change_error(anchored.error())) return changed_while_opening(parent, verb);
    return io_failure(display_path(parent), anchored.error());
  }
  if (make_folders) {
    auto folder = platform::os::make_folders_at(anchored->base.get(), anchored->rel, 0777,
                                                platform::os::Links::refuse);
    if (!folder) {
      if (folder.error().err == ELOOP) return changed_while_opening(parent, verb);
      return io_failure(display_path(parent), folder.error().err);
    }
    t.folder = std::move(*folder);
  } else {
    // Readable where allowed, so leftovers of ours in it can be found and removed.
    auto folder =
        platform::os::open_beneath(anchored->base.get(), anchored->rel, O_RDONLY | O_DIRECTORY);
    if (!folder && folder.error() == EACCES) {
      folder =
          platform::os::open_beneath(anchored->base.get(), anchored->rel, O_PATH | O_DIRECTORY);
    }
    if (!folder) {
      if (is_change_error(folder.error())) return changed_while_opening(parent, verb);
      return io_failure(t.shown, folder.error());
    }
    t.folder = std::move(*folder);
  }
  return t;
}

ToolErrorKind kind_of(const StepError& e) {
  if (e.cancelled) return ToolErrorKind::cancelled;
  if (e.refusal) return ToolErrorKind::refused;
  return e.err != 0 ? ToolErrorKind::io : ToolErrorKind::failed;
}

// A step's failure as the result text: "{path}: {why}", or a refusal of its own.
ToolResult step_failure(const Target& t, const StepError& e) {
  if (e.refusal) return ToolResult::error(e.text, kind_of(e));
  return ToolResult::error(fmt::format("{}: {}", t.shown, e.text), kind_of(e));
}

// The current text of a resolved path, read without following a link on the way.
CurrentText current_text(const ToolContext& ctx, const std::filesystem::path& p,
                         const CancelToken& stop) {
  auto anchored = platform::os::anchor_beneath(ctx.workspace_roots, p);
  if (!anchored) {
    CurrentText missing;
    missing.err = anchored.error();
    missing.error = os_error_text(anchored.error());
    return missing;
  }
  return read_current_text(anchored->base.get(), anchored->rel, kMaxCurrentTextBytes, stop);
}

// What the preflight records of the target for the execute's check (see seen_bytes): nothing
// there, or its size and content hash; nothing recorded for a file that could not be read.
std::optional<std::string> seen_state(const ToolContext& ctx, const std::filesystem::path& p,
                                      const CurrentText& current, SeenScope scope,
                                      const CancelToken& stop) {
  switch (current.state) {
    case CurrentText::State::missing:
      return seen_missing();
    case CurrentText::State::text:
    case CurrentText::State::not_utf8:
      return seen_bytes(current.bytes, scope);
    case CurrentText::State::too_large: {
      auto anchored = platform::os::anchor_beneath(ctx.workspace_roots, p);
      if (!anchored) return std::nullopt;
      auto opened = open_regular_beneath(anchored->base.get(), anchored->rel);
      if (!opened) return std::nullopt;
      return seen_file(opened->fd.get(), scope, stop);
    }
    case CurrentText::State::not_regular:
    case CurrentText::State::unreadable:
      break;
  }
  return std::nullopt;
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

Result<ToolPreflight, std::string> FsWriteTool::preflight_until_stopped(
    const json& args, const ToolContext& ctx, const CancelToken& stop) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_target(ctx, *path, stop);
  if (resolved.link_loop) return zz::err(link_loop_text(*resolved.link_loop));
  const WriteArgs a = write_args(args);
  const CurrentText current = current_text(ctx, resolved.path, stop);
  if (stopped_by(resolved, current)) return zz::err(std::string(kCancelledText));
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
  p.seen_state = seen_state(ctx, resolved.path, current,
                            a.mode == "append" ? SeenScope::tail : SeenScope::whole, stop);
  if (stop.is_cancelled()) return zz::err(std::string(kCancelledText));
  return p;
}

ToolResult FsWriteTool::execute(json args, const ToolContext& ctx, const CancelToken& stop,
                                const ToolPreflight& approved) const {
  const WriteArgs a = write_args(args);
  // Folders are made before the mode is looked at.
  auto target = open_target(args, ctx, approved, true, "written", stop);
  if (!target) return std::move(target).error();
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
  // The file must still be what the approval showed: nothing, or the same text.
  const std::optional<std::string>& seen = approved.seen_state;
  const bool seen_missing_file = seen && *seen == seen_missing();
  if (a.mode == "create") {
    if (auto made = create_new(t, a.content); !made) {
      return step_failure(t, write_failure(t, made.error(), "written", true));
    }
  } else {
    const bool append = a.mode == "append";
    bool written = false;
    // Twice at most: without a recorded state, a file created by someone else between our look
    // and our exclusive create is then written as an existing file.
    for (int attempt = 0; attempt < 2 && !written; ++attempt) {
      if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return step_failure(t, system_error(errno));
        if (seen && !seen_missing_file) {
          return ToolResult::error(changed_since_approval_text(t.shown, "written"),
                                   ToolErrorKind::refused);
        }
        auto made = create_new(t, a.content);
        if (made) {
          written = true;
        } else if (made.error().kind != os::WriteFailure::Kind::exists) {
          return step_failure(t, write_failure(t, made.error(), "written", true));
        } else if (seen) {
          return ToolResult::error(changed_since_approval_text(t.shown, "written"),
                                   ToolErrorKind::refused);
        }
        continue;
      }
      if (S_ISLNK(st.st_mode)) return step_failure(t, StepError{dangling_link_text()});
      if (seen_missing_file) {
        return ToolResult::error(changed_since_approval_text(t.shown, "written"),
                                 ToolErrorKind::refused);
      }
      // An append adds bytes and never rewrites the old ones, so it goes in place and streams:
      // the file is never read, whatever its size, but for the end the approval showed.
      const Step s = append ? append_existing(t, a.content, seen, stop)
                            : replace_existing(t, a.content, seen, "written", stop);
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

Result<ToolPreflight, std::string> FsEditTool::preflight_until_stopped(
    const json& args, const ToolContext& ctx, const CancelToken& stop) const {
  auto path = path_argument(args);
  if (!path) return zz::err(std::move(path).error());
  const ResolvedPath resolved = resolve_target(ctx, *path, stop);
  if (resolved.link_loop) return zz::err(link_loop_text(*resolved.link_loop));
  const std::string shown = display_path(resolved.path);
  const CurrentText current = current_text(ctx, resolved.path, stop);
  if (stopped_by(resolved, current)) return zz::err(std::string(kCancelledText));
  if (auto refused = current_text_refusal(shown, current)) return zz::err(std::move(*refused));
  const EditArgs a = edit_args(args);
  auto replaced = fs_edit_replace(current.bytes, a.old_text, a.new_text, a.count);
  if (!replaced) return zz::err(std::move(replaced).error());
  ToolPreflight p = preflight_for_write("fs_edit", resolved);
  p.summary = fmt::format("Edit {}", shown);
  p.detail =
      approvals::DiffDetail{shown, build_unified_diff(shown, current.bytes, *replaced), false};
  p.seen_state = seen_bytes(current.bytes, SeenScope::whole);
  return p;
}

ToolResult FsEditTool::execute(json args, const ToolContext& ctx, const CancelToken& stop,
                               const ToolPreflight& approved) const {
  auto target = open_target(args, ctx, approved, false, "edited", stop);
  if (!target) return std::move(target).error();
  const Target& t = *target;
  // Opened and read once; the same descriptor is checked and replaced.
  auto old = open_old(t, "edited", stop);
  if (!old) return step_failure(t, old.error());
  if (stop.is_cancelled()) return ToolResult::cancelled();
  const CurrentText& current = old->text;
  if (current.state != CurrentText::State::text) {
    return ToolResult::error(current_text_refusal(t.shown, current).value_or(std::string()),
                             current.state == CurrentText::State::unreadable
                                 ? ToolErrorKind::io
                                 : ToolErrorKind::failed);
  }
  // The edit applies to the text the approval showed, or not at all.
  const std::optional<std::string>& seen = approved.seen_state;
  if (old->moved || (seen && seen_bytes(current.bytes, SeenScope::whole) != *seen)) {
    return ToolResult::error(changed_since_approval_text(t.shown, "edited"),
                             ToolErrorKind::refused);
  }
  const EditArgs a = edit_args(args);
  auto replaced = fs_edit_replace(current.bytes, a.old_text, a.new_text, a.count);
  if (!replaced) return ToolResult::error(std::move(replaced).error());
  if (Step s = write_over(t, *old, *replaced, seen, "edited", stop); !s) {
    return step_failure(t, s.error());
  }
  return ToolResult::text(fmt::format("edited {} ({} replacement(s))", t.shown, a.count));
}

}  // namespace zz::tools
