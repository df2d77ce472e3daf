// The store's operations: opening and migration, sessions and messages, tool calls and the
// audit log, the settings rows and the catalogue row. Usage rows are in usage_store.cpp.
#include "storage/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/os/paths.hpp"
#include "platform/text/ids.hpp"
#include "platform/text/log.hpp"
#include "storage/schema.hpp"
#include "storage/store_internal.hpp"

namespace zz::storage {

namespace text = platform::text;

namespace {
constexpr std::string_view kLogTarget = "storage";
}  // namespace

std::string store_time_text(text::SysTime t) {
  return text::format_rfc3339(t, text::UtcSuffix::PlusZero);
}

Result<void, std::string> create_data_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return zz::err(std::string("could not create the data folder: empty path"));
  auto made = platform::os::make_folders(dir, 0700);
  if (!made) {
    // Something other than a folder already standing there reads as "not a directory".
    const int e = made.error().err == EEXIST ? ENOTDIR : made.error().err;
    return zz::err(fmt::format("could not create {}: {}", made.error().folder.string(),
                               platform::os::os_error_message(e)));
  }
  return {};
}

void write_json(platform::json::Writer& w, const SessionSummary& s) {
  w.begin_object()
      .field("id", s.id)
      .field("title", s.title)
      .field("created_at", text::format_rfc3339(s.created_at, text::UtcSuffix::Z))
      .field("updated_at", text::format_rfc3339(s.updated_at, text::UtcSuffix::Z))
      .end_object();
}

// ---- opening ---------------------------------------------------------------------------------

namespace {

// SQLite would create a missing file with 0644 less the umask; conversations and settings are
// private, so the file is made here first. A zero-byte file reads as a new database. The
// write-ahead log and its index take the database file's permissions.
void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (the file exists, the folder is missing) is left to SQLite to report.
}

SqlResult<std::int64_t> read_user_version(Db& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return zz::err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return zz::err(std::move(row).error());
  if (!*row) return zz::err(SqlError{0, "PRAGMA user_version returned no row"});
  return stmt->column_int64(0);
}

// A new file: version 1's tables and version 2's roll-up in one transaction, so a failure leaves
// none of them and the version at 0.
SqlResult<void> create_schema(Db& db) {
  auto result = [&]() -> SqlResult<void> {
    ZZ_SQL_TRY(db.exec("BEGIN DEFERRED"));
    ZZ_SQL_TRY(db.exec(kSchemaV1));
    ZZ_SQL_TRY(db.exec(kSchemaV2));
    ZZ_SQL_TRY(db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
    ZZ_SQL_TRY(db.exec("COMMIT"));
    return {};
  }();
  if (!result && db.in_transaction()) (void)db.exec("ROLLBACK");
  return result;
}

// A version-1 file gets the roll-up, filled from its rows. The write lock is taken first and the
// version read again under it, so two programs opening the file at once migrate it once.
// Returns the version the file has afterwards.
SqlResult<std::int64_t> add_usage_days(Db& db) {
  auto result = [&]() -> SqlResult<std::int64_t> {
    ZZ_SQL_TRY(db.exec("BEGIN IMMEDIATE"));
    auto version = read_user_version(db);
    if (!version) return zz::err(std::move(version).error());
    if (*version != 1) {
      ZZ_SQL_TRY(db.exec("ROLLBACK"));
      return *version;
    }
    ZZ_SQL_TRY(db.exec(kSchemaV2));
    ZZ_SQL_TRY(db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
    ZZ_SQL_TRY(db.exec("COMMIT"));
    return kSchemaVersion;
  }();
  if (!result && db.in_transaction()) (void)db.exec("ROLLBACK");
  return result;
}

}  // namespace

Store::Store(Db db, std::shared_ptr<const platform::runtime::Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

Result<std::shared_ptr<Store>, StoreError> Store::open(
    const std::filesystem::path& path, std::shared_ptr<const platform::runtime::Clock> clock) {
  if (!clock) clock = std::make_shared<platform::runtime::SystemClock>();
  create_private_file(path);
  // A new file gives back the space of deleted rows step by step (see give_back_space); the
  // setting takes only before the first page is written, so before the journal mode.
  struct stat before {};
  const bool empty = ::stat(path.c_str(), &before) == 0 && before.st_size == 0;
  auto db = Db::open(path.string());
  if (!db) return zz::err(StoreError::sql(std::move(db).error()));
  if (empty) {
    if (auto r = db->exec("PRAGMA auto_vacuum = INCREMENTAL;"); !r) {
      return zz::err(StoreError::sql(std::move(r).error()));
    }
  }
  if (auto r = db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
                        "PRAGMA busy_timeout = 5000;");
      !r) {
    return zz::err(StoreError::sql(std::move(r).error()));
  }
  std::shared_ptr<Store> store(new Store(std::move(db).value(), std::move(clock)));
  std::lock_guard lock(store->mutex_);
  store->path_ = path;
  auto version = read_user_version(store->db_);
  if (!version) return zz::err(StoreError::sql(std::move(version).error()));
  // A version above ours is used as it is: its tables are not examined, and its totals are
  // summed from the rows, which every version keeps.
  if (*version <= 0) {
    if (auto r = create_schema(store->db_); !r) {
      return zz::err(StoreError::sql(std::move(r).error()));
    }
    *version = kSchemaVersion;
  } else if (*version == 1) {
    // Without the roll-up the store works as version 1 did, so a failure here (another program
    // holding the file past the busy timeout, a full disk) costs speed, not the start-up.
    auto migrated = add_usage_days(store->db_);
    if (migrated) {
      *version = *migrated;
    } else {
      log::warn(kLogTarget, "usage roll-up not added: " + migrated.error().message);
    }
  }
  store->usage_days_ = *version == kSchemaVersion;
  store->note_files_locked();
  return store;
}

std::string Store::now_text() const { return store_time_text(clock_->utc_now()); }

// ---- sessions and messages -------------------------------------------------------------------

namespace {

text::SysTime read_store_time(const std::string& s) {
  // A damaged time text lists as the epoch rather than hiding the session.
  return text::parse_rfc3339(s).value_or(text::SysTime{});
}

// The role's stored name; empty when the value has no name.
std::string role_text(providers::Role role) {
  const auto names = json_enum_names(role);
  const auto index = static_cast<std::size_t>(role);
  return index < names.size() ? std::string(names[index]) : std::string();
}

}  // namespace

Result<std::vector<SessionSummary>, StoreError> Store::list_sessions(
    std::optional<std::size_t> limit) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> SqlResult<std::vector<SessionSummary>> {
    // Sessions updated at one instant come in the order they were created (rowid), in a whole
    // list and in its first rows alike, so a first screen read alone is the start of the list.
    // LIMIT -1 is no limit.
    auto stmt = db_.prepare_cached(
        "SELECT id, title, created_at, updated_at FROM sessions ORDER BY updated_at DESC, rowid "
        "LIMIT ?1");
    if (!stmt) return zz::err(std::move(stmt).error());
    constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    ZZ_SQL_TRY(stmt->bind_int64(
        1, limit ? static_cast<std::int64_t>(std::min(*limit, kMaxLimit)) : std::int64_t{-1}));
    std::vector<SessionSummary> sessions;
    for (;;) {
      auto row = stmt->step();
      if (!row) return zz::err(std::move(row).error());
      if (!*row) break;
      auto id = stmt->column_text(0);
      auto title = stmt->column_text(1);
      auto created = stmt->column_text(2);
      auto updated = stmt->column_text(3);
      for (auto* r : {&id, &title, &created, &updated}) {
        if (!*r) return zz::err(std::move(*r).error());
      }
      sessions.push_back(SessionSummary{std::move(*id), std::move(*title),
                                        read_store_time(*created), read_store_time(*updated)});
    }
    return sessions;
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return std::move(result).value();
}

Result<SessionSummary, StoreError> Store::create_session(std::string_view title) {
  std::lock_guard lock(mutex_);
  SessionSummary session;
  session.id = text::new_uuid_v4();
  session.title = std::string(title);
  session.created_at = session.updated_at = clock_->utc_now();
  const std::string time = store_time_text(session.created_at);
  auto result = [&]() -> SqlResult<void> {
    auto stmt = db_.prepare_cached(
        "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
    if (!stmt) return zz::err(std::move(stmt).error());
    ZZ_SQL_TRY(bind_all(*stmt, session.id, session.title, time));
    return stmt->run();
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return session;
}

Result<void, StoreError> Store::delete_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> SqlResult<void> {
    auto stmt = db_.prepare_cached("DELETE FROM sessions WHERE id = ?1");
    if (!stmt) return zz::err(std::move(stmt).error());
    ZZ_SQL_TRY(bind_all(*stmt, session_id));
    return stmt->run();
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return {};
}

Result<std::vector<providers::Message>, StoreError> Store::load_messages(
    std::string_view session_id, std::optional<std::size_t> limit,
    std::optional<std::string_view> before) {
  std::lock_guard lock(mutex_);
  // The last rows are read from the end of the session's index, so reading the newest few of a
  // long session, or the few before a message, costs what reading a short one does. A message
  // not in the session gives no position to read before (NULL): nothing is read. LIMIT -1 is no
  // limit.
  auto stmt =
      limit || before
          ? db_.prepare_cached(
                "SELECT json FROM (SELECT json, seq FROM messages WHERE session_id = ?1 AND "
                "seq < CASE WHEN ?3 IS NULL THEN 9223372036854775807 ELSE (SELECT seq FROM "
                "messages "
                "WHERE session_id = ?1 AND id = ?3) END "
                "ORDER BY seq DESC LIMIT ?2) ORDER BY seq")
          : db_.prepare_cached("SELECT json FROM messages WHERE session_id = ?1 ORDER BY seq");
  if (!stmt) return zz::err(StoreError::sql(std::move(stmt).error()));
  if (auto r = bind_all(*stmt, session_id); !r)
    return zz::err(StoreError::sql(std::move(r).error()));
  if (limit || before) {
    constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    if (auto r = stmt->bind_int64(
            2, limit ? static_cast<std::int64_t>(std::min(*limit, kMaxLimit)) : std::int64_t{-1});
        !r)
      return zz::err(StoreError::sql(std::move(r).error()));
    auto r = before ? stmt->bind_text(3, *before) : stmt->bind_null(3);
    if (!r) return zz::err(StoreError::sql(std::move(r).error()));
  }
  std::vector<providers::Message> messages;
  for (;;) {
    auto row = stmt->step();
    if (!row) return zz::err(StoreError::sql(std::move(row).error()));
    if (!*row) break;
    auto text = stmt->column_text(0);
    if (!text) return zz::err(StoreError::sql(std::move(text).error()));
    auto message = providers::deserialize_message(*text);
    if (!message) return zz::err(StoreError::json(std::move(message).error().message));
    messages.push_back(std::move(message).value());
  }
  return messages;
}

Result<void, StoreError> Store::append_message(std::string_view session_id,
                                               const std::vector<providers::Message>& messages) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> SqlResult<void> {
    ZZ_SQL_TRY(db_.exec("BEGIN DEFERRED"));
    std::int64_t seq = 0;
    {
      auto stmt =
          db_.prepare_cached("SELECT COALESCE(MAX(seq), 0) FROM messages WHERE session_id = ?1");
      if (!stmt) return zz::err(std::move(stmt).error());
      ZZ_SQL_TRY(bind_all(*stmt, session_id));
      auto row = stmt->step();
      if (!row) return zz::err(std::move(row).error());
      if (!*row) return zz::err(SqlError{0, "the position query returned no row"});
      auto max = stmt->column_int64(0);
      if (!max) return zz::err(std::move(max).error());
      seq = *max;
    }
    // One time for every row of the call and for the session.
    const std::string time = now_text();
    if (!messages.empty()) {
      auto insert = db_.prepare_cached(
          "INSERT INTO messages (id, session_id, seq, role, json, created_at) VALUES (?1, ?2, "
          "?3, ?4, ?5, ?6)\n"
          "                 ON CONFLICT(id) DO UPDATE SET json = excluded.json");
      if (!insert) return zz::err(std::move(insert).error());
      for (const auto& message : messages) {
        ++seq;  // a re-appended id keeps its old position, so this one stays unused
        const std::string json_text = providers::serialize_message(message);
        insert->reset();
        ZZ_SQL_TRY(bind_all(*insert, message.id, session_id, seq, role_text(message.role),
                            json_text, time));
        ZZ_SQL_TRY(insert->run());
      }
    }
    {
      auto stmt = db_.prepare_cached("UPDATE sessions SET updated_at = ?2 WHERE id = ?1");
      if (!stmt) return zz::err(std::move(stmt).error());
      ZZ_SQL_TRY(bind_all(*stmt, session_id, time));
      ZZ_SQL_TRY(stmt->run());
    }
    return db_.exec("COMMIT");
  }();
  if (!result) {
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
    return zz::err(StoreError::sql(std::move(result).error()));
  }
  return {};
}

// ---- commits that wait for the log only --------------------------------------------------------

LogOnlyWrites::LogOnlyWrites(std::shared_ptr<Store> store) : store_(std::move(store)) {
  if (store_) store_->begin_log_only();
}

LogOnlyWrites& LogOnlyWrites::operator=(LogOnlyWrites&& o) noexcept {
  if (this != &o) {
    end();
    store_ = std::move(o.store_);
  }
  return *this;
}

LogOnlyWrites::~LogOnlyWrites() { end(); }

void LogOnlyWrites::end() {
  if (auto store = std::move(store_)) store->end_log_only();
}

void Store::begin_log_only() {
  std::lock_guard lock(mutex_);
  if (log_only_++ > 0) return;
  // In WAL mode, NORMAL writes each commit to the log and forces nothing; a failure only leaves
  // the commits waiting for the disk, as before.
  if (auto r = db_.exec("PRAGMA synchronous = NORMAL"); !r) {
    log::warn(kLogTarget, "commits keep waiting for the disk: " + r.error().message);
  }
}

void Store::end_log_only() {
  std::lock_guard lock(mutex_);
  if (log_only_ <= 0 || --log_only_ > 0) return;
  if (auto r = db_.exec("PRAGMA synchronous = FULL"); !r) {
    log::warn(kLogTarget, "commits do not wait for the disk: " + r.error().message);
  }
  // A checkpoint forces the log to the disk before it copies it into the database file.
  if (auto r = db_.exec("PRAGMA wal_checkpoint(PASSIVE)"); !r) {
    log::warn(kLogTarget, "the log was not forced to the disk: " + r.error().message);
  }
}

// ---- tool calls and audit log ----------------------------------------------------------------

Result<void, StoreError> Store::upsert_tool_call(const ToolCallRow& row) {
  const std::string args = platform::json::to_text(row.args);
  std::lock_guard lock(mutex_);
  const std::string time = now_text();
  auto result = [&]() -> SqlResult<void> {
    auto stmt = db_.prepare_cached(
        "INSERT OR REPLACE INTO tool_calls (id, session_id, run_id, tool, args, risk, decision, "
        "decided_by, duration_ms, result_summary, is_error, created_at)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!stmt) return zz::err(std::move(stmt).error());
    ZZ_SQL_TRY(bind_all(*stmt, row.id, row.session_id, row.run_id, row.tool, args, row.risk,
                        row.decision, row.decided_by, row.duration_ms, row.result_summary,
                        std::int64_t{row.is_error ? 1 : 0}, time));
    return stmt->run();
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return {};
}

Result<void, StoreError> Store::append_audit(const std::optional<std::string>& run_id,
                                             std::string_view kind,
                                             const std::optional<std::string>& tool,
                                             const nlohmann::json& detail) {
  std::lock_guard lock(mutex_);
  const std::string time = now_text();
  const std::string detail_text = platform::json::to_text(detail);
  auto result = [&]() -> SqlResult<void> {
    auto stmt = db_.prepare_cached(
        "INSERT INTO audit_log (ts, run_id, kind, tool, detail) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return zz::err(std::move(stmt).error());
    ZZ_SQL_TRY(bind_all(*stmt, time, run_id, kind, tool, detail_text));
    return stmt->run();
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return {};
}

// ---- the catalogue row -----------------------------------------------------------------------

Result<std::optional<providers::OpenRouterCache>, StoreError> Store::load_price_catalog() {
  std::string stored;
  {
    std::lock_guard lock(mutex_);
    auto result = [&]() -> SqlResult<std::optional<std::string>> {
      auto stmt = db_.prepare_cached("SELECT json FROM price_catalog WHERE key = 'openrouter'");
      if (!stmt) return zz::err(std::move(stmt).error());
      auto row = stmt->step();
      if (!row) return zz::err(std::move(row).error());
      if (!*row) return std::optional<std::string>();
      auto text = stmt->column_text(0);
      if (!text) return zz::err(std::move(text).error());
      return std::optional<std::string>(std::move(text).value());
    }();
    if (!result) return zz::err(StoreError::sql(std::move(result).error()));
    if (!*result) return std::optional<providers::OpenRouterCache>();
    stored = std::move(**result);
  }
  // Read outside the lock: a large catalogue does not hold up other store users.
  auto cache = providers::deserialize_openrouter_cache(stored);
  if (!cache) return zz::err(StoreError::json(std::move(cache).error().message));
  return std::optional<providers::OpenRouterCache>(std::move(cache).value());
}

Result<void, StoreError> Store::save_price_catalog(const providers::OpenRouterCache& cache) {
  std::lock_guard lock(mutex_);
  const std::string json_text = providers::serialize_openrouter_cache(cache);
  const std::string fetched_at = store_time_text(cache.fetched_at);
  auto result = [&]() -> SqlResult<void> {
    auto stmt = db_.prepare_cached(
        "INSERT INTO price_catalog (key, json, fetched_at) VALUES ('openrouter', ?1, ?2)\n"
        "             ON CONFLICT(key) DO UPDATE SET json = excluded.json, fetched_at = "
        "excluded.fetched_at");
    if (!stmt) return zz::err(std::move(stmt).error());
    ZZ_SQL_TRY(bind_all(*stmt, json_text, fetched_at));
    return stmt->run();
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return {};
}

// ---- settings rows ---------------------------------------------------------------------------

Result<std::optional<std::string>, StoreError> Store::read_setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> SqlResult<std::optional<std::string>> {
    auto stmt = db_.prepare_cached("SELECT json FROM settings WHERE key = ?1");
    if (!stmt) return zz::err(std::move(stmt).error());
    ZZ_SQL_TRY(bind_all(*stmt, key));
    auto row = stmt->step();
    if (!row) return zz::err(std::move(row).error());
    if (!*row) return std::optional<std::string>();
    auto text = stmt->column_text(0);
    if (!text) return zz::err(std::move(text).error());
    return std::optional<std::string>(std::move(text).value());
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return std::move(result).value();
}

Result<std::int64_t, StoreError> Store::upsert_setting(std::string_view key,
                                                       std::string_view json_text) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> SqlResult<std::int64_t> {
    auto stmt = db_.prepare_cached(
        "INSERT INTO settings (key, json) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET json = "
        "excluded.json");
    if (!stmt) return zz::err(std::move(stmt).error());
    ZZ_SQL_TRY(bind_all(*stmt, key, json_text));
    ZZ_SQL_TRY(stmt->run());
    return db_.changes();
  }();
  if (!result) return zz::err(StoreError::sql(std::move(result).error()));
  return *result;
}

}  // namespace zz::storage
