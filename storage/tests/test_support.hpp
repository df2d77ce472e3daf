// Shared by the store tests: a temporary folder, a second connection for looking at the file,
// and small record builders.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/text/time.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"

namespace zz::storage::testing {

// Gives each store test a folder of its own and short ways to read back what was written. TempDir
// creates the folder and removes it with everything inside, so it must outlive the connections
// opened in it. The query helpers run SQL on a connection the caller passes in, usually one from
// inspect(), and so see only what the store has committed. Openers throw on failure, while the
// query helpers record a test failure and return a fallback.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zz-storage-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so the path is taken from pattern only
    // after this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db_path() const { return path_ / std::string(kDatabaseFileName); }

 private:
  std::filesystem::path path_;
};

// A plain connection of its own to look at (or damage) what the store wrote.
inline Db inspect(const std::filesystem::path& path) {
  auto db = Db::open(path.string());
  if (!db) throw std::runtime_error("open for inspection failed: " + db.error().message);
  return std::move(db).value();
}

// Reads column 0 of the first row. ASSERT macros need a void function, hence EXPECT followed by an
// explicit return. A stored text "NULL" looks the same as a real NULL here.
inline std::string query_text(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt ? "" : stmt.error().message);
  if (!stmt) return {};
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  if (!row || !*row) return {};
  if (stmt->column_is_null(0)) return "NULL";
  auto text = stmt->column_text(0);
  EXPECT_TRUE(text.ok()) << (text ? "" : text.error().message);
  return text ? *text : std::string();
}

// Returns -1 after any recorded failure, a NULL column included, so a stored -1 is told apart only
// by the test's own failure.
inline std::int64_t query_int(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt ? "" : stmt.error().message);
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  if (!row || !*row) return -1;
  auto v = stmt->column_int64(0);
  EXPECT_TRUE(v.ok()) << (v ? "" : v.error().message);
  return v ? *v : -1;
}

// All rows of a query, each row's columns joined by "|" (NULL as "NULL").
inline std::vector<std::string> query_rows(Db& db, std::string_view sql) {
  std::vector<std::string> rows;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt ? "" : stmt.error().message);
  if (!stmt) return rows;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    // An error ends the loop as the last row does; the rows read so far are still returned.
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i > 0) line += "|";
      // The order of the reads matters: column_double also accepts integers, so column_int64 goes
      // first. Otherwise 9007199254740993 would lose its last digit as a double.
      if (stmt->column_is_null(i)) {
        line += "NULL";
      } else if (auto t = stmt->column_text(i)) {
        line += *t;
      } else if (auto n = stmt->column_int64(i)) {
        line += std::to_string(*n);
      } else if (auto d = stmt->column_double(i)) {
        line += fmt::format("{}", *d);
      }
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

// An instant from its RFC 3339 text.
inline platform::text::SysTime at(std::string_view rfc3339) {
  return platform::text::parse_rfc3339(rfc3339).value();
}

inline std::shared_ptr<Store> open_store(
    const std::filesystem::path& path,
    std::shared_ptr<const platform::runtime::Clock> clock = nullptr) {
  auto store = Store::open(path, std::move(clock));
  if (!store) throw std::runtime_error("open failed: " + store.error().text());
  return std::move(store).value();
}

}  // namespace zz::storage::testing
