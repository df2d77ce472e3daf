// The single-row tables: settings rows and the OpenRouter catalogue row; a database the process
// may read but not write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/store.hpp"
#include "storage/tests/child_process.hpp"
#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

using testing::inspect;
using testing::query_rows;

// Writes through the store and reads back both through the store and through a second connection,
// so the returned values and the stored rows are checked separately. That second connection also
// damages rows on purpose, to show that a bad value comes back as an error and is not taken for a
// missing row. The read-only test needs a process without root's rights, so it works in a child
// that reports by text and leaves the comparing to the parent.
TEST(SettingsRows, ReadUpsertAndReplace) {
  testing::TempDir dir;
  auto store = testing::open_store(dir.db_path());
  EXPECT_EQ(store->read_setting("app_settings").value(), std::nullopt);
  // The value is the number of rows written: 1 for a first insert and 1 again when an existing key
  // is replaced.
  EXPECT_EQ(store->upsert_setting("app_settings", "{\"a\":1}").value(), 1);
  EXPECT_EQ(store->upsert_setting("app_settings", "{\"a\":2}").value(), 1);
  EXPECT_EQ(store->upsert_setting("learned_caps", "{}").value(), 1);
  EXPECT_EQ(store->read_setting("app_settings").value(), "{\"a\":2}");
  Db db = inspect(dir.db_path());
  EXPECT_EQ(query_rows(db, "SELECT key, json FROM settings ORDER BY key"),
            (std::vector<std::string>{"app_settings|{\"a\":2}", "learned_caps|{}"}));

  // A blob is used because a TEXT column would turn a number into text, while a blob keeps its
  // type and reaches the type check.
  ASSERT_TRUE(db.exec("UPDATE settings SET json = x'00' WHERE key = 'learned_caps'").ok());
  EXPECT_EQ(store->read_setting("learned_caps").error().text(),
            "sqlite: column 0 (json) holds BLOB, expected TEXT");
}

TEST(ReadOnlyDatabase, OpensButEveryWriteFailsAndChangesNothing) {
  testing::TempDir dir;
  {
    auto store = testing::open_store(dir.db_path());
    ASSERT_TRUE(store->upsert_setting("app_settings", "{\"v\":1}").ok());
    ASSERT_TRUE(store->create_session("kept").ok());
  }
  // Readable, not writable; the folder stays writable so the reader can make its side files.
  ASSERT_EQ(chmod(dir.db_path().c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

  testing::Child child([&](int out) {
    // Root may write whatever the mode bits say, so the writes would succeed without this step.
    // Exit code 2 fails the status check in the parent.
    if (!testing::drop_root()) return 2;
    auto store = Store::open(dir.db_path());
    if (!store) {
      // Exit code 0 is intended here: the parent then gets as far as comparing the report and
      // shows the reason for the failed open.
      testing::write_all(out, "open: " + store.error().text() + "\n");
      return 0;
    }
    auto& s = *store.value();
    auto upsert = s.upsert_setting("app_settings", "{\"v\":2}");
    testing::write_all(out,
                       "upsert: " + (upsert ? std::string("ok") : upsert.error().text()) + "\n");
    auto created = s.create_session("new");
    testing::write_all(out,
                       "create: " + (created ? std::string("ok") : created.error().text()) + "\n");
    // Read after two refused writes on the same store, so it also shows that these left the
    // connection usable and the old value in place.
    auto read = s.read_setting("app_settings");
    testing::write_all(out, "read: " + (read && *read ? **read : std::string("?")) + "\n");
    return 0;
  });
  std::string report;
  // The pipe is read to its end before the wait, so the child cannot hang on a full pipe while the
  // parent waits for its exit.
  ASSERT_TRUE(child.read_all(report));
  const int status = child.wait_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report,
            "upsert: sqlite: attempt to write a readonly database\n"
            "create: sqlite: attempt to write a readonly database\n"
            "read: {\"v\":1}\n");

  ASSERT_EQ(chmod(dir.db_path().c_str(), 0600), 0);
  Db db = inspect(dir.db_path());
  EXPECT_EQ(query_rows(db, "SELECT json FROM settings"), std::vector<std::string>{"{\"v\":1}"});
  EXPECT_EQ(query_rows(db, "SELECT title FROM sessions"), std::vector<std::string>{"kept"});
}

// Builds a cache with one model. Time and model id are parameters so that two catalogues differ in
// both and a replaced row can be told from a kept one.
providers::OpenRouterCache catalogue(std::string_view fetched_at, std::string model) {
  providers::OpenRouterCache cache;
  cache.fetched_at = platform::text::parse_rfc3339(fetched_at).value();
  providers::ModelInfo info;
  info.id = std::move(model);
  info.name = "A model";
  info.context_length = 200000;
  info.tools = true;
  info.pricing = nlohmann::json{{"prompt", "0.000003"}, {"completion", "0.000015"}};
  cache.models.push_back(info);
  return cache;
}

TEST(PriceCatalogRow, SaveLoadAndReplace) {
  testing::TempDir dir;
  auto store = testing::open_store(dir.db_path());
  Db db = inspect(dir.db_path());
  EXPECT_EQ(store->load_price_catalog().value(), std::nullopt);

  const auto first = catalogue("2025-03-01T08:15:30.123456789Z", "vendor/one");
  ASSERT_TRUE(store->save_price_catalog(first).ok());
  EXPECT_EQ(store->load_price_catalog().value(), first);
  // The nine digits of the fraction survive and the Z is written as +00:00. A whole second gets no
  // fraction, as the second catalogue shows.
  EXPECT_EQ(query_rows(db, "SELECT key, fetched_at FROM price_catalog"),
            std::vector<std::string>{"openrouter|2025-03-01T08:15:30.123456789+00:00"});

  const auto second = catalogue("2025-03-02T00:00:00Z", "vendor/two");
  ASSERT_TRUE(store->save_price_catalog(second).ok());
  EXPECT_EQ(store->load_price_catalog().value(), second);
  // The query has no filter, so a single result also proves that the second save replaced the row
  // and did not add one.
  EXPECT_EQ(query_rows(db, "SELECT key, fetched_at, json FROM price_catalog"),
            std::vector<std::string>{"openrouter|2025-03-02T00:00:00+00:00|" +
                                     providers::serialize_openrouter_cache(second)});

  // A row that no longer reads fails every load and stays as it is.
  ASSERT_TRUE(db.exec("UPDATE price_catalog SET json = 'not json'").ok());
  auto broken = store->load_price_catalog();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::bad_data);
  // rfind with position 0 is a starts-with test; the rest of the text comes from the JSON parser
  // and is left open.
  EXPECT_EQ(broken.error().text().rfind("json: ", 0), 0u) << broken.error().text();
  EXPECT_EQ(query_rows(db, "SELECT json FROM price_catalog"), std::vector<std::string>{"not json"});
}

}  // namespace
}  // namespace zz::storage
