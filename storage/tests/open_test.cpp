// Opening the store: the whole schema (version 2) on a new or empty file, no migration on
// reopen, a clashing version-0 file left alone, file and folder permissions, the error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

using testing::inspect;
using testing::open_store;
using testing::query_int;
using testing::query_rows;
using testing::query_text;
using testing::TempDir;

// Opens a store on a file in a TempDir of its own and then checks that file through a second,
// plain connection from inspect, so the assertions rest on what the file holds and not on what the
// store reports. Files that must exist beforehand are prepared by write_file or by such a
// connection, which is closed again before the store opens. query_rows gives one string per row
// with the columns joined by a bar, the form the expected lists use. The last tests leave the
// store aside and check create_data_dir and the error texts.
std::vector<std::string> schema_objects(Db& db) {
  return query_rows(db, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name");
}

// Gives the permission bits with the file type masked off: a regular file whose st_mode is 0100600
// yields 0600. A path that cannot be read yields 0, which matches none of the modes expected here,
// so a missing file shows up as a failed comparison.
mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The stream closes when the function returns, so the bytes are in the file before the caller
// opens it. Empty content still creates the file, with zero bytes.
void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

TEST(StoreOpen, NewFileGetsTheWholeSchemaAtVersionTwo) {
  TempDir dir;
  // The returned store is dropped at the end of this statement, so the checks below see a file
  // that was opened once and closed again.
  open_store(dir.db_path());
  Db db = inspect(dir.db_path());
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
  // WAL mode is recorded in the database file itself, so a connection that never asked for it
  // still reports it.
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  // The sqlite_autoindex entries are made by SQLite for the text primary keys, and sqlite_sequence
  // appears because audit_log uses AUTOINCREMENT. usage_days has a two-column key but no autoindex
  // here, as is the case for a table declared WITHOUT ROWID. A new table, index, view or trigger
  // must be added to this list at its place by name.
  EXPECT_EQ(schema_objects(db), (std::vector<std::string>{
                                    "table|audit_log|audit_log",
                                    "table|messages|messages",
                                    "index|messages_session|messages",
                                    "table|price_catalog|price_catalog",
                                    "table|sessions|sessions",
                                    "table|settings|settings",
                                    "index|sqlite_autoindex_messages_1|messages",
                                    "index|sqlite_autoindex_price_catalog_1|price_catalog",
                                    "index|sqlite_autoindex_sessions_1|sessions",
                                    "index|sqlite_autoindex_settings_1|settings",
                                    "index|sqlite_autoindex_tool_calls_1|tool_calls",
                                    "index|sqlite_autoindex_usage_events_1|usage_events",
                                    "table|sqlite_sequence|sqlite_sequence",
                                    "table|tool_calls|tool_calls",
                                    "table|usage_days|usage_days",
                                    "trigger|usage_days_apply|usage_days_change",
                                    "view|usage_days_change|usage_days_change",
                                    "trigger|usage_days_delete|usage_events",
                                    "trigger|usage_days_insert|usage_events",
                                    "trigger|usage_days_replace|usage_events",
                                    "trigger|usage_days_update|usage_events",
                                    "table|usage_events|usage_events",
                                    "index|usage_run|usage_events",
                                    "index|usage_session|usage_events",
                                    "index|usage_ts|usage_events",
                                }));

  // Columns as "name type notnull pk", in declaration order.
  struct Case {
    std::string table;
    // The last number is the column's place in the primary key, counted from 1, or 0 outside it:
    // day is 1 and provider is 2 in usage_days. SQLite lets a text primary key hold NULL unless it
    // is declared NOT NULL, hence "id|TEXT|0|1".
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"sessions", {"id|TEXT|0|1", "title|TEXT|1|0", "created_at|TEXT|1|0", "updated_at|TEXT|1|0"}},
      {"messages",
       {"id|TEXT|0|1", "session_id|TEXT|1|0", "seq|INTEGER|1|0", "role|TEXT|1|0", "json|TEXT|1|0",
        "created_at|TEXT|1|0"}},
      {"tool_calls",
       {"id|TEXT|0|1", "session_id|TEXT|1|0", "run_id|TEXT|1|0", "tool|TEXT|1|0", "args|TEXT|1|0",
        "risk|TEXT|0|0", "decision|TEXT|1|0", "decided_by|TEXT|0|0", "duration_ms|INTEGER|0|0",
        "result_summary|TEXT|0|0", "is_error|INTEGER|1|0", "created_at|TEXT|1|0"}},
      {"usage_events",
       {"id|TEXT|0|1", "ts|TEXT|1|0", "ts_ms|INTEGER|1|0", "session_id|TEXT|1|0", "run_id|TEXT|1|0",
        "message_id|TEXT|0|0", "provider|TEXT|1|0", "model_requested|TEXT|1|0",
        "model_actual|TEXT|1|0", "input_tokens|INTEGER|1|0", "cached_input_tokens|INTEGER|1|0",
        "cache_write_5m_tokens|INTEGER|1|0", "cache_write_1h_tokens|INTEGER|1|0",
        "output_tokens|INTEGER|1|0", "reasoning_tokens|INTEGER|1|0", "image_count|INTEGER|1|0",
        "cost_usd|REAL|0|0", "cost_source|TEXT|1|0", "fallback_reason|TEXT|0|0"}},
      {"price_catalog", {"key|TEXT|0|1", "json|TEXT|1|0", "fetched_at|TEXT|1|0"}},
      {"settings", {"key|TEXT|0|1", "json|TEXT|1|0"}},
      {"audit_log",
       {"id|INTEGER|0|1", "ts|TEXT|1|0", "run_id|TEXT|0|0", "kind|TEXT|1|0", "tool|TEXT|0|0",
        "detail|TEXT|1|0"}},
      {"usage_days",
       {"day|INTEGER|1|1", "provider|TEXT|1|2", "calls|INTEGER|0|0", "input_tokens|INTEGER|0|0",
        "cached_input_tokens|INTEGER|0|0", "cache_write_tokens|INTEGER|0|0",
        "output_tokens|INTEGER|0|0", "reasoning_tokens|INTEGER|0|0", "cost_usd|REAL|0|0",
        "estimated_calls|INTEGER|0|0", "unknown_cost_calls|INTEGER|0|0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // notnull is a keyword in SQLite and has to be quoted to be read as a column name; the same
    // holds for table, from and to in the foreign key query. Sorting by cid gives the declaration
    // order.
    EXPECT_EQ(query_rows(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" +
                                 c.table + "') ORDER BY cid"),
              c.columns);
    const auto keys = query_rows(db,
                                 "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                                 "pragma_foreign_key_list('" +
                                     c.table + "')");
    // tool_calls and usage_events carry a session_id as well but declare no foreign key, so their
    // rows can outlive the session. Adding a reference there would change what deleting a session
    // does.
    if (c.table == "messages") {
      EXPECT_EQ(keys, std::vector<std::string>{"sessions|session_id|id|CASCADE"});
    } else {
      EXPECT_TRUE(keys.empty());
    }
  }
  // The order of the two columns matters: with session_id first, one session's messages lie
  // together in the index, already sorted by position.
  EXPECT_EQ(query_rows(db, "SELECT name FROM pragma_index_info('messages_session') ORDER BY seqno"),
            (std::vector<std::string>{"session_id", "seq"}));
  EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'audit_log'"),
            "CREATE TABLE audit_log (\n  id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, "
            "run_id TEXT, kind TEXT NOT NULL, tool TEXT, detail TEXT NOT NULL\n)");
}

TEST(StoreOpen, ReopeningMigratesNothing) {
  TempDir dir;
  {
    // The inner scope closes the store before the first snapshot is taken, so the later open is a
    // real reopening of a finished file.
    auto store = open_store(dir.db_path());
    ASSERT_TRUE(store->create_session("kept").ok());
  }
  std::vector<std::string> before;
  {
    Db db = inspect(dir.db_path());
    before = query_rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }
  auto store = open_store(dir.db_path());
  Db db = inspect(dir.db_path());
  EXPECT_EQ(query_rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(query_rows(db, "SELECT title FROM sessions"), std::vector<std::string>{"kept"});
}

TEST(StoreOpen, VersionZeroOrBelowGetsTheSchemaAndOtherVersionsAreUsedAsTheyAre) {
  struct Case {
    std::string name;
    std::string prepare;  // SQL run on the file before the store opens it; empty: zero bytes
    std::int64_t version_after;
    // Counts sqlite_sequence too, since it is listed as a table: the 8 tables of the schema and
    // that one make 9.
    std::size_t tables_after;
  };
  // Versions 0 and -3 both end at 2 with the whole schema. Versions 2, 3 and 7 keep their number
  // and gain no table, so a file with a foreign table still has just that 1.
  const Case cases[] = {
      {"zero-byte file", "", 2, 9},
      {"version 0 without tables", "PRAGMA user_version = 0", 2, 9},
      {"negative version", "PRAGMA user_version = -3", 2, 9},
      {"version 7 without tables", "PRAGMA user_version = 7", 7, 0},
      {"version 2 with a foreign table", "CREATE TABLE other (x); PRAGMA user_version = 2", 2, 1},
      {"version 3 with a foreign table", "CREATE TABLE other (x); PRAGMA user_version = 3", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.prepare.empty()) {
      write_file(dir.db_path(), "");
    } else {
      Db db = inspect(dir.db_path());
      ASSERT_TRUE(db.exec(c.prepare).ok());
    }
    // Keeps the first two cases apart: setting user_version, even to 0, must have written a real
    // database header, or the second case would merely repeat the zero-byte one.
    ASSERT_EQ(c.prepare.empty(), std::filesystem::file_size(dir.db_path()) == 0);
    auto store = Store::open(dir.db_path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    Db db = inspect(dir.db_path());
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), c.version_after);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"),
              static_cast<std::int64_t>(c.tables_after));
  }
}

TEST(StoreOpen, ANewerFileWithoutOurTablesFailsItsOperationsNotItsOpening) {
  TempDir dir;
  {
    Db db = inspect(dir.db_path());
    ASSERT_TRUE(db.exec("PRAGMA user_version = 7").ok());
  }
  auto store = open_store(dir.db_path());
  // Opening does not look for the tables, so their absence first shows when a statement needs one,
  // as SQLite's own message.
  EXPECT_EQ(store->list_sessions().error().text(), "sqlite: no such table: sessions");
}

TEST(StoreOpen, AVersionZeroFileThatHasOneOfTheTablesFailsAndIsLeftUnchanged) {
  struct Case {
    std::string existing;  // an object that clashes with the schema
    std::string message;
  };
  const Case cases[] = {
      // The first statement of the batch clashes.
      {"CREATE TABLE sessions (x)", "sqlite: table sessions already exists"},
      // The last one: every table made before it is rolled back.
      {"CREATE TABLE audit_log (x)", "sqlite: table audit_log already exists"},
      {"CREATE TABLE t (x); CREATE INDEX usage_run ON t(x)",
       "sqlite: index usage_run already exists"},
      // The roll-up comes after version 1's batch in the same transaction.
      {"CREATE TABLE usage_days (x)", "sqlite: table usage_days already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    {
      Db db = inspect(dir.db_path());
      ASSERT_TRUE(db.exec(c.existing).ok());
      // Unrelated content that must survive: a failed open has to leave the user's rows as well as
      // the schema unchanged.
      ASSERT_TRUE(db.exec("CREATE TABLE keep (v); INSERT INTO keep VALUES ('mine')").ok());
    }
    std::vector<std::string> before;
    {
      Db db = inspect(dir.db_path());
      before = query_rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    }
    auto store = Store::open(dir.db_path());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind(), StoreError::Kind::other);
    EXPECT_EQ(store.error().text(), c.message);
    Db db = inspect(dir.db_path());
    // The usage_days case fails after version 1's batch has run, so a version still at 0 shows
    // that the batch was not committed on its own.
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 0);
    EXPECT_EQ(query_rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
    EXPECT_EQ(query_rows(db, "SELECT v FROM keep"), std::vector<std::string>{"mine"});
  }
}

TEST(StoreOpen, AFileThatIsNotADatabaseOrAMissingFolderFails) {
  TempDir dir;
  // The bytes do not begin with SQLite's header string. An empty file, by contrast, counts as a
  // new database and gets the schema.
  write_file(dir.db_path(), std::string(4096, 'x'));
  auto store = Store::open(dir.db_path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "sqlite: file is not a database");

  // SQLite creates a missing file but not a missing folder, and Store::open does not make one
  // either; create_data_dir is the call for that.
  auto missing = Store::open(dir.path() / "absent" / "zov-zuvid.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "sqlite: unable to open database file");
}

TEST(StoreOpen, TheDatabaseAndItsSideFilesArePrivate) {
  TempDir dir;
  // The mask belongs to the whole process, so it is put back right after the open, before any
  // assertion can leave the test early.
  const mode_t old_mask = umask(022);  // the usual mask, which SQLite alone would give 0644
  auto store = open_store(dir.db_path());
  umask(old_mask);
  ASSERT_TRUE(store->create_session("s").ok());
  EXPECT_EQ(file_mode(dir.db_path()), 0600u);
  // The store must still be open here: SQLite removes both side files when the last connection
  // closes cleanly.
  for (const char* side : {"-wal", "-shm"}) {
    SCOPED_TRACE(side);
    const auto path = dir.db_path().string() + side;
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(file_mode(path), 0600u);
  }
}

TEST(StoreOpen, AnExistingDatabaseKeepsItsMode) {
  TempDir dir;
  { Db db = inspect(dir.db_path()); }
  // The private mode is for files the store creates. An existing file keeps what its owner chose,
  // here read access for the group.
  ASSERT_EQ(chmod(dir.db_path().c_str(), 0640), 0);
  open_store(dir.db_path());
  EXPECT_EQ(file_mode(dir.db_path()), 0640u);
}

TEST(StoreOpen, WaitsForAnotherWriterWithinTheBusyTimeout) {
  TempDir dir;
  auto store = open_store(dir.db_path());
  Db other = inspect(dir.db_path());
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('x', '1');").ok());
  // An explicit async launch starts the write on its own thread at once. A deferred one would not
  // run before get, and wait_for would report deferred instead of timeout.
  auto write = std::async(std::launch::async, [&] { return store->create_session("waits"); });
  // Without a busy timeout the write fails at once with "database is locked".
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(other.exec("COMMIT").ok());
  // The commit releases the write lock, so the waiting insert can go through; the 10 seconds are
  // just an upper bound for a slow machine.
  ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(write.get().ok());
}

TEST(DataDir, CreatesMissingFoldersPrivateAndLeavesExistingOnes) {
  TempDir dir;
  const auto existing = dir.path() / "existing";
  std::filesystem::create_directory(existing);
  // Set explicitly because the mode given at creation depends on the mask. 0755 differs from the
  // 0700 of new folders, so a call that also changed existing parents would be noticed.
  ASSERT_EQ(chmod(existing.c_str(), 0755), 0);
  const auto nested = existing / "a" / "b";
  ASSERT_TRUE(create_data_dir(nested).ok());
  EXPECT_EQ(file_mode(existing), 0755u);
  EXPECT_EQ(file_mode(existing / "a"), 0700u);
  EXPECT_EQ(file_mode(nested), 0700u);
  EXPECT_TRUE(create_data_dir(nested).ok());  // again: nothing to do

  write_file(dir.path() / "file", "x");
  // A regular file stands where a parent folder is needed, so creation fails whatever rights the
  // process has, even as root.
  auto blocked = create_data_dir(dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("could not create"), std::string::npos) << blocked.error();
}

TEST(StoreErrorText, ShowsTheKindBeforeTheMessage) {
  EXPECT_EQ(StoreError::sql("disk I/O error").text(), "sqlite: disk I/O error");
  EXPECT_EQ(StoreError::json("missing field `id`").text(), "json: missing field `id`");
  // This kind has no message of its own, so its text has no prefix and colon. UsageStoreError puts
  // its prefix before a text that already carries one, which gives two in a row.
  EXPECT_EQ(StoreError::poisoned().text(), "lock poisoned");
  EXPECT_EQ(UsageStoreError{"sqlite: x"}.text(), "usage store: sqlite: x");
}

}  // namespace
}  // namespace zz::storage
