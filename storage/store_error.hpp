// StoreError: the failure of every store operation, shown to the page and the log as its text.
#pragma once

#include <string>
#include <utility>

#include "storage/sqlite.hpp"

namespace zz::storage {

class StoreError {
 public:
  // Poisoned is never produced: C++ mutexes do not poison. It stays so the kinds and texts
  // match what callers and the page expect.
  enum class Kind { Sql, Json, Poisoned };

  static StoreError sql(std::string message) { return {Kind::Sql, std::move(message)}; }
  static StoreError sql(SqlError e) { return {Kind::Sql, std::move(e.message)}; }
  static StoreError json(std::string message) { return {Kind::Json, std::move(message)}; }
  static StoreError poisoned() { return {Kind::Poisoned, {}}; }

  Kind kind() const { return kind_; }
  // SQLite's or the JSON layer's own message (empty for Poisoned).
  const std::string& message() const { return message_; }
  // "sqlite: {}", "json: {}" or "lock poisoned".
  std::string text() const {
    switch (kind_) {
      case Kind::Sql:
        return "sqlite: " + message_;
      case Kind::Json:
        return "json: " + message_;
      case Kind::Poisoned:
        break;
    }
    return "lock poisoned";
  }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace zz::storage
