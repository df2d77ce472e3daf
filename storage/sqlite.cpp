// The libsqlite3 wrapper: connection, statements, strict column reads.
#include "storage/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace zz::storage {
namespace {

// Turns SQLite's connection and statement calls into values or SqlErrors. Db compiles SQL and
// either gives the statement to a Stmt outright or lends it from its cache; the Stmt is bound,
// stepped and read, and on release finalises the statement or hands it back. A borrowed
// statement's CachedStmt record is shared by both sides, and its flags settle who finalises,
// whichever of Db and Stmt ends first.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; }

}  // namespace

// ---- Stmt ------------------------------------------------------------------------------------

Stmt::Stmt(sqlite3* db, sqlite3_stmt* stmt)
    : db_(db), stmt_(stmt), bound_(static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt))) {}

// The record is marked before the move, which leaves `cached` empty. bound_ starts all false,
// matching the cleared bindings of a returned statement.
Stmt::Stmt(sqlite3* db, std::shared_ptr<detail::CachedStmt> cached) : Stmt(db, cached->stmt) {
  cached->in_use = true;
  cached_ = std::move(cached);
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bound_(std::move(other.bound_)),
      cached_(std::move(other.cached_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // Whatever this object held is given back first, or it would leak or stay marked in use.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bound_ = std::move(other.bound_);
    cached_ = std::move(other.cached_);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  // Null after a move or an earlier release, so the destructor of a moved-from Stmt does nothing.
  if (stmt_ == nullptr) return;
  if (cached_ && !cached_->orphaned) {
    // Given back as a fresh one: no row pending, no value of this use kept alive.
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bindings, so they need a call of their own.
    sqlite3_clear_bindings(stmt_);
    cached_->in_use = false;
  } else {
    // Taken for a statement owned outright, and for a borrowed one whose connection has closed.
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_.reset();
}

// Extended codes keep the primary code in the low byte: 1555, a primary key conflict, gives 1555 &
// 0xff = 19, SQLITE_CONSTRAINT. The message is the connection's latest, so this must run before
// another call on it.
SqlError Stmt::error(int rc) const {
  // After sqlite3_prepare_v2 the step result carries the specific code and errmsg matches it.
  return SqlError{rc & 0xff, sqlite3_errmsg(db_)};
}

SqlResult<void> Stmt::check_bind(int index, int rc) {
  // SQLite answers an index outside 1..count with SQLITE_RANGE, so this return also keeps the
  // write to bound_ in range.
  if (rc != SQLITE_OK) return zz::err(error(rc));
  bound_[static_cast<std::size_t>(index - 1)] = true;
  return {};
}

SqlResult<void> Stmt::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the view need not outlive
  // the call.
  return check_bind(index, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> Stmt::bind_int64(int index, std::int64_t value) {
  return check_bind(index, sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> Stmt::bind_double(int index, double value) {
  return check_bind(index, sqlite3_bind_double(stmt_, index, value));
}

SqlResult<void> Stmt::bind_null(int index) {
  return check_bind(index, sqlite3_bind_null(stmt_, index));
}

SqlResult<void> Stmt::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

int Stmt::parameter_count() const { return static_cast<int>(bound_.size()); }

SqlResult<bool> Stmt::step() {
  // SQLite reads an unbound parameter as NULL; here that is a fault of the caller.
  for (std::size_t i = 0; i < bound_.size(); ++i) {
    if (!bound_[i]) {
      return zz::err(
          SqlError{0, fmt::format("parameter ?{} of {} is not bound", i + 1, bound_.size())});
    }
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return zz::err(error(rc));
}

SqlResult<void> Stmt::run() {
  // One step stops at the first row, so a statement that returns rows has to be stepped on until
  // it is done.
  for (;;) {
    auto r = step();
    if (!r) return zz::err(std::move(r).error());
    if (!*r) return {};
  }
}

// bound_ is left alone because SQLite keeps the values too, so a rerun passes the check in step().
// The code returned here only repeats the last step's failure, so it is dropped.
void Stmt::reset() { sqlite3_reset(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

bool Stmt::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

SqlError Stmt::column_type_error(int index, std::string_view expected) const {
  // Checked first, since SQLite's column calls are undefined for an index outside the result.
  if (index < 0 || index >= column_count()) {
    return SqlError{0, fmt::format("no column {} in the result", index)};
  }
  const char* name = sqlite3_column_name(stmt_, index);
  return SqlError{
      0, fmt::format("column {} ({}) holds {}, expected {}", index, name != nullptr ? name : "?",
                     type_name(sqlite3_column_type(stmt_, index)), expected)};
}

SqlResult<std::int64_t> Stmt::column_int64(int index) const {
  // The range test must come before the type test. The type is read before any conversion, which
  // could change it.
  if (index < 0 || index >= column_count() || sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
    return zz::err(column_type_error(index, "INTEGER"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<double> Stmt::column_double(int index) const {
  // 0 is none of SQLite's type codes, so an index out of range falls into the error below. INTEGER
  // is accepted too: a stored 3 reads as 3.0.
  const int type = index >= 0 && index < column_count() ? sqlite3_column_type(stmt_, index) : 0;
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return zz::err(column_type_error(index, "REAL"));
  }
  return sqlite3_column_double(stmt_, index);
}

SqlResult<std::string> Stmt::column_text(int index) const {
  if (index < 0 || index >= column_count() || sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
    return zz::err(column_type_error(index, "TEXT"));
  }
  // Text first, then its size: the first call may convert the value, and the size must be that of
  // the UTF-8 result. SQLite owns the bytes only until the next step or reset, hence the copy,
  // which by its explicit size keeps embedded zero bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return zz::err(SqlError{SQLITE_NOMEM, "out of memory"});
  return std::string(data, static_cast<std::size_t>(size));
}

SqlResult<std::optional<std::string>> Stmt::column_optional_text(int index) const {
  // An index out of range is not taken for NULL; it falls through to column_text, which reports
  // it.
  if (index >= 0 && index < column_count() && column_is_null(index)) {
    return std::optional<std::string>();
  }
  auto text = column_text(index);
  if (!text) return zz::err(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

// ---- Db --------------------------------------------------------------------------------------

SqlResult<Db> Db::open(const std::string& path) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &handle,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied before that. The handle is null when SQLite could not allocate one.
    SqlError e{rc & 0xff, handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)};
    sqlite3_close(handle);
    return zz::err(std::move(e));
  }
  return Db(handle);
}

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // A moved-from map has unspecified contents; any entry left would be finalised by the other
  // object's close() although it now belongs here.
  other.cache_.clear();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    // Borrowed statements survive the move, as they hold the raw handle and the shared record, not
    // a pointer to the Db.
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  // A cached statement still borrowed is finalised by its borrower; close_v2 defers the close
  // until the last statement is finalised, so an order mistake between a Stmt and its Db leaks
  // nothing.
  for (auto& [sql, cached] : cache_) {
    if (cached->in_use) {
      cached->orphaned = true;
    } else {
      sqlite3_finalize(cached->stmt);
    }
  }
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlError Db::error(int rc) const { return SqlError{rc & 0xff, sqlite3_errmsg(db_)}; }

SqlResult<void> Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise. It stops at the first
  // failing statement; earlier ones are not undone unless a transaction around them is rolled
  // back.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqlError e{rc & 0xff, message != nullptr ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    return zz::err(std::move(e));
  }
  return {};
}

// The pointer returned is owned by the caller: prepare() wraps it in a Stmt, prepare_cached() puts
// it in the cache.
SqlResult<sqlite3_stmt*> Db::compile(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return zz::err(error(rc));
  // SQLite reports success with no statement for text that is empty or holds only comments.
  if (stmt == nullptr) return zz::err(SqlError{0, "no statement in the SQL text"});
  // One statement per prepare: a second one would never run.
  for (const char* end = sql.data() + sql.size(); tail != nullptr && tail < end; ++tail) {
    if (!is_blank(*tail)) {
      sqlite3_finalize(stmt);
      return zz::err(SqlError{0, "more than one statement in the SQL text"});
    }
  }
  return stmt;
}

SqlResult<Stmt> Db::prepare(std::string_view sql) {
  auto stmt = compile(sql);
  if (!stmt) return zz::err(std::move(stmt).error());
  return Stmt(db_, *stmt);
}

SqlResult<Stmt> Db::prepare_cached(std::string_view sql) {
  const std::string key(sql);
  // The key is the exact text, so a difference in spacing makes another entry. Entries stay until
  // the connection closes, so values belong in parameters, not in the text.
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    auto stmt = compile(sql);
    if (!stmt) return zz::err(std::move(stmt).error());
    auto cached = std::make_shared<detail::CachedStmt>();
    cached->stmt = *stmt;
    it = cache_.emplace(key, std::move(cached)).first;
  }
  // The second borrower gets a separate statement, finalised on release and not cached; sharing
  // one would reset the outer use's rows.
  if (it->second->in_use) return prepare(sql);
  return Stmt(db_, it->second);
}

// Autocommit is off from BEGIN until COMMIT or ROLLBACK, and SQLite turns it back on when an error
// makes it roll back by itself.
bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

std::int64_t Db::total_changes() const { return sqlite3_total_changes64(db_); }

void Db::on_commit(int (*fn)(void*), void* arg) {
  // A connection has one commit hook, so a later call replaces the earlier one; `arg` must stay
  // valid while it is set.
  if (db_ != nullptr) sqlite3_commit_hook(db_, fn, arg);
}

void Db::keep_log_at_close() {
  // SQLite reads the setting through this pointer and writes the resulting one back, so it has to
  // be a variable.
  int keep = 1;
  (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

}  // namespace zz::storage
