// StoreError: the failure of every store operation, shown to the page and the log as its text,
// with a kind that says what a caller can do about it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "storage/sqlite.hpp"

namespace zz::storage {

// What went wrong, as far as a caller can act on it.
enum class StoreErrorKind {
  busy,        // another connection held the database past the wait: a later try may pass
  full,        // the disk (or the database's size limit) is full
  io,          // the file could not be read or written: a disk fault, or not writable
  constraint,  // a row broke a rule of the schema (an unknown session, say): retrying won't help
  corrupt,     // the file is damaged or is no database
  bad_data,    // a stored JSON text could not be read back
  other,
};

// "busy", "full", "io", "constraint", "corrupt", "bad data" or "other".
std::string_view store_error_kind_name(StoreErrorKind kind);

// The kind of a SQLite primary result code (0 for faults found around SQLite: other).
StoreErrorKind sql_error_kind(int primary_code);

class StoreError {
 public:
  using Kind = StoreErrorKind;

  static StoreError sql(std::string message) {
    return {Layer::sql, Kind::other, std::move(message)};
  }
  static StoreError sql(SqlError e) {
    return {Layer::sql, sql_error_kind(e.code), std::move(e.message)};
  }
  static StoreError json(std::string message) {
    return {Layer::json, Kind::bad_data, std::move(message)};
  }
  // Never produced: C++ mutexes do not poison. It stays so the texts match what callers and the
  // page expect.
  static StoreError poisoned() { return {Layer::poisoned, Kind::other, {}}; }

  Kind kind() const { return kind_; }
  // SQLite's or the JSON layer's own message (empty for poisoned).
  const std::string& message() const { return message_; }
  // "sqlite: {}", "json: {}" or "lock poisoned".
  std::string text() const {
    switch (layer_) {
      case Layer::sql:
        return "sqlite: " + message_;
      case Layer::json:
        return "json: " + message_;
      case Layer::poisoned:
        break;
    }
    return "lock poisoned";
  }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  // Where the failure arose; it decides the text's prefix.
  enum class Layer { sql, json, poisoned };

  StoreError(Layer layer, Kind kind, std::string message)
      : layer_(layer), kind_(kind), message_(std::move(message)) {}

  Layer layer_;
  Kind kind_;
  std::string message_;
};

}  // namespace zz::storage
