// A thin RAII layer over libsqlite3: one connection (Db) and its prepared statements (Stmt).
// Failures come back as values carrying SQLite's message; column reads are strict about the
// stored type, so a wrong column never turns silently into 0 or "".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zz::storage {

// A failure of the SQLite layer: SQLite's own message, or a short description of a fault found
// around it (no row, an unexpected column type, a parameter left unbound).
struct SqlError {
  int code = 0;  // SQLite's primary result code; 0 for faults found by this layer
  std::string message;
};

template <class T>
using SqlResult = Result<T, SqlError>;

namespace detail {
// A statement the connection keeps prepared between uses; `in_use` while a Stmt borrows it.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  bool orphaned = false;  // the connection closed while it was borrowed: the borrower finalises
};
}  // namespace detail

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1 (?1, ?2, ...). Every parameter must be bound before step.
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_double(int index, double value);
  SqlResult<void> bind_null(int index);
  SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
  int parameter_count() const;

  // True when a row is ready, false when the statement has finished.
  SqlResult<bool> step();
  // Steps a statement that returns no rows (or whose rows do not matter) to its end.
  SqlResult<void> run();
  // Back to the start with the bindings kept, for running the statement again.
  void reset();

  // Columns are numbered from 0. Strict: INTEGER only / INTEGER or FLOAT / TEXT only.
  SqlResult<std::int64_t> column_int64(int index) const;
  SqlResult<double> column_double(int index) const;
  SqlResult<std::string> column_text(int index) const;
  // NULL or TEXT.
  SqlResult<std::optional<std::string>> column_optional_text(int index) const;
  bool column_is_null(int index) const;
  int column_count() const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt);
  Stmt(sqlite3* db, std::shared_ptr<detail::CachedStmt> cached);
  void release();
  SqlResult<void> check_bind(int index, int rc);
  SqlError error(int rc) const;
  SqlError column_type_error(int index, std::string_view expected) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::vector<bool> bound_;
  // Set for a statement borrowed from the connection's cache: given back reset, not finalised.
  std::shared_ptr<detail::CachedStmt> cached_;
};

class Db {
 public:
  // Opens for reading and writing, creating the file when it does not exist, in SQLite's
  // multi-thread mode: the caller serialises every use of the connection.
  static SqlResult<Db> open(const std::string& path);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs a batch of statements in one text; rows they return are ignored.
  SqlResult<void> exec(std::string_view sql);
  SqlResult<Stmt> prepare(std::string_view sql);
  // The same, for a statement run often: it is compiled once per connection and kept, and each
  // call borrows it reset with no parameters bound. A text already borrowed (a nested use) gets a
  // statement of its own.
  SqlResult<Stmt> prepare_cached(std::string_view sql);

  // True while a transaction is open on the connection.
  bool in_transaction() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed through this connection since it opened.
  std::int64_t total_changes() const;
  // The write-ahead log is kept (not deleted by its name) when this connection closes: for a
  // connection whose files were removed or replaced under it, whose names now belong to others.
  void keep_log_at_close();
  // `fn(arg)` runs at every commit of this connection, inside it (it must not use the
  // connection); it returns 0, or the commit becomes a rollback.
  void on_commit(int (*fn)(void*), void* arg);

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  SqlError error(int rc) const;
  SqlResult<sqlite3_stmt*> compile(std::string_view sql);
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<detail::CachedStmt>> cache_;
};

}  // namespace zz::storage
