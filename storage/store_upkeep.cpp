// The store's upkeep while the program is idle: the log moved into the database file, the
// database's files watched for removal or replacement under the open connection, and the space
// of deleted rows given back.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/fd.hpp"
#include "platform/text/log.hpp"
#include "storage/store.hpp"
#include "storage/store_internal.hpp"

namespace zz::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "storage";

std::string log_path(const fs::path& db) { return db.string() + "-wal"; }

// "20261217T210900Z": a name part that sorts by time and says when.
std::string stamp(const platform::runtime::Clock& clock) {
  const std::string t = store_time_text(clock.utc_now());  // 2026-12-17T21:09:00.123…+00:00
  std::string out;
  for (char c : t.substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  return out + "Z";
}

// Forces a written file and the folder entry that names it to the disk.
Result<void, std::string> sync_file_and_folder(const fs::path& file) {
  for (const fs::path& p : {file, file.parent_path()}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int e = errno;
      if (fd >= 0) ::close(fd);
      return zz::err(fmt::format("{}: {}", p.string(), platform::os::os_error_message(e)));
    }
    ::close(fd);
  }
  return {};
}

SqlResult<std::int64_t> pragma_int(Db& db, std::string_view pragma) {
  auto stmt = db.prepare(fmt::format("PRAGMA {}", pragma));
  if (!stmt) return zz::err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return zz::err(std::move(row).error());
  if (!*row) return zz::err(SqlError{0, fmt::format("PRAGMA {} returned no row", pragma)});
  return stmt->column_int64(0);
}

// The connection settings every connection of the store runs with.
SqlResult<Db> open_connection(const fs::path& path) {
  auto db = Db::open(path.string());
  if (!db) return db;
  ZZ_SQL_TRY(
      db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
               "PRAGMA busy_timeout = 5000;"));
  return db;
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Writes a whole copy of what `db` shows (its log included) to `target`, forced to the disk.
SqlResult<void> write_copy(Db& db, const fs::path& target) {
  ::unlink(target.c_str());
  ZZ_SQL_TRY(db.exec("VACUUM INTO " + quoted(target)));
  if (auto synced = sync_file_and_folder(target); !synced) {
    return zz::err(SqlError{0, "the copy could not be forced to disk: " + synced.error()});
  }
  return {};
}

// After the database file was removed or replaced, its old log must never meet the file that
// now has the name: SQLite would read it as that file's log. The connection's own log (all of it
// is in the copy) is deleted; another file under the name is set aside. (SQLite itself cannot
// do this at close: it refuses to write to a moved file, so its closing checkpoint fails and
// the log stays.)
void set_old_log_aside(const std::string& log, const Store::FileId& ours, const Store::FileId& now,
                       const std::string& when) {
  if (!now.known) return;
  if (now == ours) {
    ::unlink(log.c_str());
  } else {
    ::rename(log.c_str(), (log + ".found-" + when).c_str());
  }
}

// Moves every frame of the log into the database file and empties the log.
SqlResult<void> checkpoint_truncate(Db& db) {
  auto stmt = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return zz::err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return zz::err(std::move(row).error());
  if (*row && stmt->column_int64(0).value_or(0) != 0) {
    return zz::err(SqlError{0, "the log is in use by another reader"});
  }
  return {};
}

// What the user reads when the store goes on in a copy beside a name that another file now has.
// What the user reads of a database file removed while open and written back under its name.
std::optional<std::string> written_back(const fs::path& old_path) {
  return fmt::format(
      "The database file {} was removed while Zov Zuvid ran. What it held was written back to "
      "{}; nothing is lost.",
      old_path.string(), old_path.string());
}

std::optional<std::string> kept_in_copy(const fs::path& old_path, const fs::path& copy,
                                        std::string_view what_happened) {
  return fmt::format(
      "The database file {} {}. What Zov Zuvid held is kept in {}, and nothing is lost; Zov Zuvid "
      "uses that file until it ends. To go on with it after that, quit and move it to {}.",
      old_path.string(), what_happened, copy.string(), old_path.string());
}

}  // namespace

void Store::note_files_locked() {
  auto id_of = [](const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return FileId{};
    return FileId{true, static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino)};
  };
  db_file_ = id_of(path_.string());
  log_file_ = id_of(log_path(path_));
  // Every connection the store opens tells of its commits.
  db_.on_commit(&Store::on_commit, this);
}

int Store::on_commit(void* self) {
  // Commits run with mutex_ held, so the listener is read safely.
  auto* store = static_cast<Store*>(self);
  if (store->commit_listener_) store->commit_listener_();
  return 0;
}

void Store::set_commit_listener(std::function<void()> written) {
  std::lock_guard lock(mutex_);
  commit_listener_ = std::move(written);
}

std::int64_t Store::changes_made() {
  std::lock_guard lock(mutex_);
  return db_.total_changes();
}

fs::path Store::path() {
  std::lock_guard lock(mutex_);
  return path_;
}

Result<void, StoreError> Store::checkpoint() {
  std::lock_guard lock(mutex_);
  if (auto moved = checkpoint_truncate(db_); !moved) {
    return zz::err(StoreError::sql(std::move(moved).error()));
  }
  return {};
}

Result<void, StoreError> Store::reopen_locked(const fs::path& path, bool keep_log) {
  {
    Db old = std::move(db_);
    if (keep_log) old.keep_log_at_close();
  }
  auto fresh = open_connection(path);
  if (!fresh) return zz::err(StoreError::sql(std::move(fresh).error()));
  db_ = std::move(fresh).value();
  path_ = path;
  ++opens_;
  note_files_locked();
  return {};
}

Result<std::optional<std::string>, StoreError> Store::check_files() {
  std::lock_guard lock(mutex_);
  const FileId db_before = db_file_;
  const FileId log_before = log_file_;
  note_files_locked();
  const FileId db_now = db_file_;
  const FileId log_now = log_file_;
  // The log is made at the first transaction; one not seen before is the store's own.
  const bool log_lost = log_before.known && !(log_now == log_before);
  const bool db_lost = db_before.known && !(db_now == db_before);
  if (!db_lost && !log_lost) return std::optional<std::string>();
  db_file_ = db_before;
  log_file_ = log_before;
  const std::string when = stamp(*clock_);

  if (db_lost) {
    // Everything the connection shows, log included, goes into a new file beside the old name.
    const fs::path copy = path_.string() + ".saved-" + when;
    if (auto written = write_copy(db_, copy); !written) {
      return zz::err(StoreError::sql(std::move(written).error()));
    }
    const fs::path old_path = path_;
    if (!db_now.known) {
      // Removed: the copy goes back under the old name, unless a file came there meanwhile. A
      // log left under the old name belongs to the removed file and must not meet the copy: a
      // close that does not keep it removes it, as it is the connection's own.
      {
        Db old = std::move(db_);
        old.keep_log_at_close();
      }
      set_old_log_aside(log_path(old_path), log_before, log_now, when);
      const bool back = ::link(copy.c_str(), old_path.c_str()) == 0;
      if (back) {
        ::unlink(copy.c_str());
        (void)sync_file_and_folder(old_path);
      }
      auto fresh = open_connection(back ? old_path : copy);
      if (!fresh) return zz::err(StoreError::sql(std::move(fresh).error()));
      db_ = std::move(fresh).value();
      path_ = back ? old_path : copy;
      ++opens_;
      note_files_locked();
      log::warn(kLogTarget, fmt::format("database file {} removed while open; written back",
                                        old_path.string()));
      if (back) return written_back(old_path);
      return kept_in_copy(old_path, copy,
                          "was removed while Zov Zuvid ran, and another file came "
                          "in its place");
    }
    // Replaced by another file: that file is left as it is; the store goes on in its copy.
    if (auto r = reopen_locked(copy, /*keep_log=*/true); !r) return zz::err(std::move(r).error());
    set_old_log_aside(log_path(old_path), log_before, log_now, when);
    log::warn(kLogTarget, fmt::format("database file {} replaced while open; kept in {}",
                                      old_path.string(), copy.string()));
    return kept_in_copy(old_path, copy,
                        "was replaced by another file while Zov Zuvid ran. The "
                        "other file is left as it is");
  }

  // The log alone: what it holds goes into the database file through the connection, which
  // still has the log open; then a new log is started under the name.
  if (auto moved = checkpoint_truncate(db_); !moved) {
    return zz::err(StoreError::sql(std::move(moved).error()));
  }
  const std::string log_name = log_path(path_);
  if (log_now.known) {
    // Another file under the log's name would be read as this database's log at the next open.
    ::rename(log_name.c_str(), (log_name + ".found-" + when).c_str());
  }
  if (auto r = reopen_locked(path_, /*keep_log=*/true); !r) return zz::err(std::move(r).error());
  log::warn(kLogTarget, fmt::format("database log {} {} while open; moved into the database",
                                    log_name, log_now.known ? "replaced" : "removed"));
  return std::optional<std::string>(fmt::format(
      "The database's log file {} was {} while Zov Zuvid ran. What it held was moved into the "
      "database file {}; nothing is lost.",
      log_name, log_now.known ? "replaced by another file" : "removed", path_.string()));
}

Result<std::int64_t, StoreError> Store::give_back_space(std::int64_t pages) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> SqlResult<std::int64_t> {
    auto mode = pragma_int(db_, "auto_vacuum");
    if (!mode) return zz::err(std::move(mode).error());
    if (*mode == 2 && pages > 0) {
      ZZ_SQL_TRY(db_.exec(fmt::format("PRAGMA incremental_vacuum({})", pages)));
    }
    return pragma_int(db_, "freelist_count");
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return *result;
}

Result<bool, StoreError> Store::convert_to_incremental(std::int64_t min_free_bytes) {
  std::uint64_t opens = 0;
  std::int64_t changes = 0;
  fs::path path;
  {
    std::lock_guard lock(mutex_);
    auto facts = [&]() -> SqlResult<std::int64_t> {
      auto mode = pragma_int(db_, "auto_vacuum");
      if (!mode) return zz::err(std::move(mode).error());
      if (*mode != 0) return std::int64_t{-1};
      auto free = pragma_int(db_, "freelist_count");
      if (!free) return zz::err(std::move(free).error());
      auto size = pragma_int(db_, "page_size");
      if (!size) return zz::err(std::move(size).error());
      return *free * *size;
    }();
    if (!facts) return zz::err(StoreError::sql(std::move(facts).error()));
    if (*facts < 0) return true;  // gives back space already
    if (*facts < min_free_bytes) return false;
    opens = opens_;
    changes = db_.total_changes();
    path = path_;
  }

  // The copy is read from a snapshot of a connection of its own, which a writer does not wait
  // for, so the store serves every call meanwhile.
  const fs::path copy = path.string() + ".compact";
  auto written = [&]() -> SqlResult<void> {
    auto reader = Db::open(path.string());
    if (!reader) return zz::err(std::move(reader).error());
    ZZ_SQL_TRY(reader->exec("PRAGMA auto_vacuum = INCREMENTAL;"));
    return write_copy(*reader, copy);
  }();
  if (!written) {
    ::unlink(copy.c_str());
    return zz::err(StoreError::sql(std::move(written).error()));
  }

  std::lock_guard lock(mutex_);
  // A write since the snapshot is not in the copy: try again at the next idle moment.
  if (opens_ != opens || db_.total_changes() != changes || path_ != path) {
    ::unlink(copy.c_str());
    return false;
  }
  {
    // A plain close: the connection is the file's last, so its log goes into the file first and
    // is removed, and no log is left to meet the copy.
    Db old = std::move(db_);
  }
  const bool swapped = ::rename(copy.c_str(), path.c_str()) == 0;
  if (swapped) {
    (void)sync_file_and_folder(path);
  } else {
    ::unlink(copy.c_str());
  }
  auto fresh = open_connection(path);
  if (!fresh) return zz::err(StoreError::sql(std::move(fresh).error()));
  db_ = std::move(fresh).value();
  ++opens_;
  note_files_locked();
  return swapped;
}

}  // namespace zz::storage
