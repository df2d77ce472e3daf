// The kind of a store failure, from real failures of a real file: a full disk, a file the
// process may not grow, a damaged file, a row the schema refuses.
#include "storage/store_error.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "storage/store.hpp"
#include "storage/tests/small_disk.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

using testing::TempDir;

providers::Message text_message(std::string text) {
  return providers::new_message(providers::Role::user, {providers::Part::text(std::move(text))});
}

std::shared_ptr<Store> open_store(const std::filesystem::path& path) {
  auto store = Store::open(path);
  if (!store) throw std::runtime_error(store.error().text());
  return std::move(store).value();
}

// The disk fills under an open store: writes fail as full, nothing half-written stays, and once
// the disk has room again the store writes as before.
TEST(StoreErrorKind, AFullDiskIsFull) {
  if (const auto why = testing::small_disk_missing(); !why.empty()) GTEST_SKIP() << why;
  const auto disk = testing::small_disk();
  auto store = open_store(disk / "zov-zuvid.db");
  const auto session = store->create_session("s");
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(store->append_message(session->id, {text_message("kept")}));

  const auto filler = testing::fill_disk(disk);
  // Enough text that the write needs new pages whatever room the last page had.
  auto refused = store->append_message(session->id, {text_message(std::string(64 * 1024, 'a'))});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::full) << refused.error().text();
  EXPECT_EQ(refused.error().text(), "sqlite: database or disk is full");
  auto tool_call = store->upsert_tool_call(
      ToolCallRow{"call_1", session->id, "r1", "fs_read", nlohmann::json::object(), std::nullopt,
                  "allow", std::nullopt, std::nullopt, std::string(64 * 1024, 'b'), false});
  ASSERT_FALSE(tool_call.ok());
  EXPECT_EQ(tool_call.error().kind(), StoreErrorKind::full) << tool_call.error().text();
  UsageEvent usage;
  usage.id = "u1";
  usage.session_id = session->id;
  usage.run_id = "r1";
  usage.model_requested = std::string(64 * 1024, 'c');
  auto usage_row = store->insert(usage);
  ASSERT_FALSE(usage_row.ok());
  EXPECT_EQ(usage_row.error().kind, StoreErrorKind::full) << usage_row.error().text();

  std::filesystem::remove(filler);
  ASSERT_TRUE(store->append_message(session->id, {text_message("after")}));
  auto loaded = store->load_messages(session->id);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(providers::message_text(loaded->back()), "after");
}

// The process may not grow its files past their size (RLIMIT_FSIZE): the write fails as io.
TEST(StoreErrorKind, AFileThatMayNotGrowIsIo) {
  TempDir dir;
  auto store = open_store(dir.db_path());
  const auto session = store->create_session("s");
  ASSERT_TRUE(session);
  std::error_code ec;
  const auto wal = std::filesystem::file_size(dir.path() / "zov-zuvid.db-wal", ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto db = std::filesystem::file_size(dir.db_path());

  // Without SIGXFSZ ignored the kernel would end the test instead of failing the write.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit kept = limit;
  limit.rlim_cur = std::max(wal, db);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto refused = store->append_message(session->id, {text_message(std::string(64 * 1024, 'a'))});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &kept), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &before, nullptr), 0);

  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::io) << refused.error().text();
  EXPECT_EQ(refused.error().text().rfind("sqlite: disk I/O error", 0), 0u)
      << refused.error().text();
  EXPECT_TRUE(store->append_message(session->id, {text_message("after")}));
}

TEST(StoreErrorKind, ADamagedFileIsCorruptAndARefusedRowIsAConstraint) {
  TempDir dir;
  {
    std::ofstream out(dir.db_path(), std::ios::binary);
    out << std::string(8192, 'z');
  }
  auto damaged = Store::open(dir.db_path());
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), StoreErrorKind::corrupt) << damaged.error().text();

  TempDir fresh;
  auto store = open_store(fresh.db_path());
  auto unknown = store->append_message("no-such-session", {text_message("lost")});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), StoreErrorKind::constraint);
}

TEST(StoreErrorKind, JsonFailuresAreBadDataAndCodesOutsideSqliteAreOther) {
  EXPECT_EQ(StoreError::json("missing field `id`").kind(), StoreErrorKind::bad_data);
  EXPECT_EQ(StoreError::sql(SqlError{0, "no row"}).kind(), StoreErrorKind::other);
  EXPECT_EQ(StoreError::sql("x").kind(), StoreErrorKind::other);
  EXPECT_EQ(store_error_kind_name(StoreErrorKind::full), "full");
  EXPECT_EQ(store_error_kind_name(StoreErrorKind::bad_data), "bad data");
}

}  // namespace
}  // namespace zz::storage
