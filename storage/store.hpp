// Store: the application's one SQLite connection behind one mutex. Every operation takes the
// lock for its whole run (a transaction included) and never calls another operation under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/write.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/text/result.hpp"
#include "platform/text/time.hpp"
#include "providers/models.hpp"
#include "providers/records.hpp"
#include "storage/sqlite.hpp"
#include "storage/store_error.hpp"
#include "storage/usage_store.hpp"

namespace zz::storage {

// The file name of the database in the application-data folder.
inline constexpr std::string_view kDatabaseFileName = "zov-zuvid.db";

// The schema version this code writes and reads: 2 adds the daily roll-up of usage rows.
inline constexpr std::int64_t kSchemaVersion = 2;

// Creates the application-data folder and any missing ancestors, each with mode 0700; an
// existing folder is left as it is.
Result<void, std::string> create_data_dir(const std::filesystem::path& dir);

struct SessionSummary {
  std::string id;
  std::string title;
  platform::text::SysTime created_at;
  platform::text::SysTime updated_at;

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// {"id":..,"title":..,"created_at":..,"updated_at":..}, the instants ending in "Z".
void write_json(platform::json::Writer& w, const SessionSummary& s);

// One row of tool_calls as the run's recorder hands it over.
struct ToolCallRow {
  std::string id;
  std::string session_id;
  std::string run_id;
  std::string tool;
  nlohmann::json args;
  std::optional<std::string> risk;
  std::string decision;
  std::optional<std::string> decided_by;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> result_summary;
  bool is_error = false;
};

class Store;

// While one of these lives, the store's commits write the write-ahead log without waiting for
// the disk. What they wrote survives the program being killed (the log's pages are in the
// system's cache at once); it reaches the disk with the next commit that waits for it, the next
// checkpoint, and at the latest when the last of these ends, which forces the log to the disk
// before it returns. A run holds one over its steps, so that a step does not wait for the disk
// once for each of its rows.
class LogOnlyWrites {
 public:
  LogOnlyWrites() = default;
  explicit LogOnlyWrites(std::shared_ptr<Store> store);
  LogOnlyWrites(LogOnlyWrites&& o) noexcept = default;
  LogOnlyWrites& operator=(LogOnlyWrites&& o) noexcept;
  ~LogOnlyWrites();
  // Ends it now: once it returns, everything written so far is on the disk (unless another
  // holder still lives).
  void end();

 private:
  std::shared_ptr<Store> store_;
};

class Store final : public UsageStore {
 public:
  // A file's identity on disk (device and inode), to tell a file from another under its name.
  struct FileId {
    bool known = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };

  // Opens (creating it 0600 when missing) the database at `path` and brings its schema to
  // version 2 (a version-1 file is migrated; when that fails it is used as version 1). `clock`
  // gives the times written into rows; the system clock when null.
  static Result<std::shared_ptr<Store>, StoreError> open(
      const std::filesystem::path& path,
      std::shared_ptr<const platform::runtime::Clock> clock = nullptr);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- sessions and messages
  // Every session, most recently updated first (sessions updated at the same instant in the
  // order they were created), or only the first `limit` of them.
  Result<std::vector<SessionSummary>, StoreError> list_sessions(
      std::optional<std::size_t> limit = std::nullopt);
  // A new session with a fresh UUID v4 id; the title is stored exactly as passed.
  Result<SessionSummary, StoreError> create_session(std::string_view title);
  // Deletes the session and its messages (an unknown id is no error). Its usage, tool-call and
  // audit rows stay.
  Result<void, StoreError> delete_session(std::string_view session_id);
  // The session's messages in order, or only the last `limit` of them (still in order); with
  // `before`, only those stored before the message of that id (none when the session holds no
  // such message). Empty for an unknown session.
  Result<std::vector<providers::Message>, StoreError> load_messages(
      std::string_view session_id, std::optional<std::size_t> limit = std::nullopt,
      std::optional<std::string_view> before = std::nullopt);
  // Appends the messages at the end of the session and marks it updated, in one transaction.
  // A message whose id is stored already has only its JSON replaced. An unknown session fails
  // (foreign key) and nothing stays.
  Result<void, StoreError> append_message(std::string_view session_id,
                                          const std::vector<providers::Message>& messages);

  // ---- tool calls and audit log
  // Writes the row, replacing a row with the same id whole.
  Result<void, StoreError> upsert_tool_call(const ToolCallRow& row);
  // One audit line; detail is written as compact JSON with sorted object members.
  Result<void, StoreError> append_audit(const std::optional<std::string>& run_id,
                                        std::string_view kind,
                                        const std::optional<std::string>& tool,
                                        const nlohmann::json& detail);

  // ---- usage (UsageStore). Failures: SQLite's message; totals prefixes it with "sqlite: ".
  Result<void, UsageStoreError> insert(const UsageEvent& event) override;
  Result<UsageTotals, UsageStoreError> totals(const UsageFilter& filter) override;
  Result<std::vector<std::uint64_t>, UsageStoreError> recent_output_tokens(
      std::uint64_t limit) override;
  Result<bool, UsageStoreError> update_usage(std::string_view id,
                                             const providers::NormalizedUsage& usage) override;
  // Cost per UTC day of the rows at or after `since`, oldest day first.
  Result<std::vector<DailyCost>, StoreError> daily_costs(platform::text::SysTime since);

  // ---- the OpenRouter catalogue row
  // Nothing when no catalogue was saved yet.
  Result<std::optional<providers::OpenRouterCache>, StoreError> load_price_catalog();
  Result<void, StoreError> save_price_catalog(const providers::OpenRouterCache& cache);

  // ---- settings rows ("app_settings", "learned_caps"): one JSON text per key
  // Nothing when the key has no row.
  Result<std::optional<std::string>, StoreError> read_setting(std::string_view key);
  // Inserts or replaces the row; returns the number of rows changed.
  Result<std::int64_t, StoreError> upsert_setting(std::string_view key, std::string_view json_text);

  // ---- upkeep (store_upkeep.cpp), run by the StoreKeeper while the program is idle
  // Rows changed through the store since it opened: when this moved since the last checkpoint,
  // the write-ahead log holds rows the database file does not.
  std::int64_t changes_made();
  // Moves what the write-ahead log holds into the database file and empties the log, so a log
  // that is lost afterwards (removed by a cleaner, a sync tool, a user) takes nothing with it.
  Result<void, StoreError> checkpoint();
  // Compares the files at the store's paths with those it has open. When the database file or
  // its log was removed or replaced, secures what the store holds (the log moved into the
  // database file, or a whole copy of the database written beside it and used from then on)
  // and returns what the user should read; nothing while every file is in place.
  Result<std::optional<std::string>, StoreError> check_files();
  // The file the store writes to now (it moves when its file was replaced under it).
  std::filesystem::path path();
  // One bounded step of giving back the space of deleted rows: at most `pages` free pages of a
  // file that gives back space incrementally. Returns the pages that are still free.
  Result<std::int64_t, StoreError> give_back_space(std::int64_t pages);
  // A file made before the store gave back space (auto_vacuum none) is rewritten once so that it
  // does: a copy is written from a snapshot by a connection of its own, so the store goes on
  // serving meanwhile, and swapped in only if nothing was written since the snapshot (else
  // false: try again at the next idle moment). Only worth it when `min_free_bytes` are free.
  Result<bool, StoreError> convert_to_incremental(std::int64_t min_free_bytes);
  // `written` runs after every commit, on the writing thread with the store held: it may only
  // signal (the keeper sleeps until something was written). Empty stops it.
  void set_commit_listener(std::function<void()> written);

 private:
  friend class LogOnlyWrites;
  void begin_log_only();
  void end_log_only();

  Store(Db db, std::shared_ptr<const platform::runtime::Clock> clock);
  std::string now_text() const;
  // Notes the identity of the database file and of its log as they are now.
  void note_files_locked();
  static int on_commit(void* self);
  // Closes the connection (with `keep_log`, leaving alone the file under its log's name, which
  // is no longer its own) and opens `path` in its place, with the connection settings of open.
  Result<void, StoreError> reopen_locked(const std::filesystem::path& path, bool keep_log);

  std::filesystem::path path_;
  FileId db_file_;
  FileId log_file_;
  // Counts the connections opened on the store's file, so a count of changes is compared only
  // with one of the same connection.
  std::uint64_t opens_ = 1;

  std::mutex mutex_;
  std::function<void()> commit_listener_;  // under mutex_
  Db db_;
  std::shared_ptr<const platform::runtime::Clock> clock_;
  // The file holds our daily roll-up of usage rows (schema version 2); set once by open.
  bool usage_days_ = false;
  // How many LogOnlyWrites live; the connection waits for the disk at each commit while 0.
  int log_only_ = 0;
};

// Store time text: RFC 3339 UTC ending in "+00:00", fraction only when not zero (3, 6 or 9
// digits); string order is time order.
std::string store_time_text(platform::text::SysTime t);

}  // namespace zz::storage
