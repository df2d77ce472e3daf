// The keyring store against a real gnome-keyring-daemon on a private D-Bus session
// (tests/with_keyring_daemon.sh starts both; ctest runs this program through it).
#include "keystore/keyring_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "keystore/backend.hpp"
#include "keystore/tests/keyring_daemon.hpp"
#include "keystore/tests/run_process.hpp"
#include "keystore/tests/temp_dir.hpp"

namespace zz::keystore {
namespace {

using test::run_process;

// Another program's item, made with secret-tool (which adds an xdg:schema attribute and, with
// `extra`, one more: both still carry service and username).
void store_foreign_item(const std::string& username, const std::string& secret,
                        const std::string& extra = "") {
  std::vector<std::string> argv = {
      "secret-tool", "store", "--label=foreign", "service", std::string(kKeyringService),
      "username",    username};
  if (!extra.empty()) {
    argv.push_back("extra");
    argv.push_back(extra);
  }
  auto r = run_process(argv, secret);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

// What the daemon holds for one entry, read with libsecret directly.
struct ItemView {
  std::string path;
  std::set<std::string> attribute_names;
  std::string secret;
  std::string label;
};

std::vector<ItemView> items_for(const std::string& username) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_NE(service, nullptr) << (error ? error->message : "");
  std::vector<ItemView> out;
  if (service == nullptr) return out;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"),
                      const_cast<char*>(kKeyringService.data()));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(username.c_str()));
  GList* items = secret_service_search_sync(
      service, nullptr, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attrs);
  for (GList* l = items; l != nullptr; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    ItemView v;
    v.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    gchar* label = secret_item_get_label(item);
    v.label = label ? label : "";
    g_free(label);
    GHashTable* a = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key = nullptr;
    g_hash_table_iter_init(&it, a);
    while (g_hash_table_iter_next(&it, &key, nullptr))
      v.attribute_names.insert(static_cast<char*>(key));
    g_hash_table_unref(a);
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize n = 0;
      const gchar* bytes = secret_value_get(value, &n);
      v.secret.assign(bytes, n);
      secret_value_unref(value);
    }
    out.push_back(std::move(v));
  }
  g_list_free_full(items, g_object_unref);
  if (error) g_error_free(error);
  g_object_unref(service);
  return out;
}

std::string default_collection_path() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return "";
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  std::string out = collection ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)) : "";
  if (collection) g_object_unref(collection);
  if (error) g_error_free(error);
  g_object_unref(service);
  return out;
}

class KeyringStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("ZZ_KEYRING_TEST_SESSION"), nullptr)
        << "run this program through keystore/tests/with_keyring_daemon.sh (ctest does), so it "
           "never touches a real keyring";
    auto connected = connect_keyring_store();
    ASSERT_TRUE(connected.ok()) << connected.error().text();
    store_ = std::move(connected).value();
  }
  // An entry name of this test's own, so tests sharing the daemon never meet.
  std::string name(std::string_view suffix = "") const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return fmt::format("provider:{}{}", info->name(), suffix);
  }

  std::shared_ptr<KeyringStore> store_;
};

TEST_F(KeyringStoreTest, AnEntryNeverWrittenReadsAsNothingAndDeletes) {
  EXPECT_EQ(store_->backend_name(), "secret-service");
  auto got = store_->get(name());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), std::nullopt);
  EXPECT_TRUE(store_->remove(name()).ok());
}

TEST_F(KeyringStoreTest, SetCreatesOneItemWithExactlyTheTwoAttributesInTheDefaultCollection) {
  ASSERT_TRUE(store_->set(name(), "sk-first").ok());
  ASSERT_TRUE(store_->set(name(), "sk-second \xc3\xa9").ok());
  EXPECT_EQ(store_->get(name()).value(), "sk-second \xc3\xa9");

  const auto items = items_for(name());
  ASSERT_EQ(items.size(), 1u) << "writing twice keeps one item";
  // gnome-keyring itself may report its generic item type as "xdg:schema" once it has written
  // and reread its keyring file; everything else is what the store sent.
  std::set<std::string> names = items[0].attribute_names;
  names.erase("xdg:schema");
  EXPECT_EQ(names, (std::set<std::string>{"service", "username"}));
  EXPECT_EQ(items[0].secret, "sk-second \xc3\xa9");
  const std::string collection = default_collection_path();
  ASSERT_FALSE(collection.empty());
  EXPECT_EQ(items[0].path.rfind(collection + "/", 0), 0u) << items[0].path;

  ASSERT_TRUE(store_->remove(name()).ok());
  EXPECT_EQ(store_->get(name()).value(), std::nullopt);
  EXPECT_TRUE(items_for(name()).empty());
  EXPECT_TRUE(store_->remove(name()).ok());
}

TEST_F(KeyringStoreTest, AnotherProgramsItemIsReadReplacedAndDeleted) {
  store_foreign_item(name(), "sk-from-elsewhere");
  EXPECT_EQ(store_->get(name()).value(), "sk-from-elsewhere");
  ASSERT_TRUE(store_->set(name(), "sk-ours").ok());
  const auto items = items_for(name());
  ASSERT_EQ(items.size(), 1u) << "the foreign item is replaced, not joined by a second";
  EXPECT_EQ(items[0].secret, "sk-ours");
  EXPECT_EQ(items[0].label, "foreign") << "the item keeps its label";
  ASSERT_TRUE(store_->remove(name()).ok());
  EXPECT_TRUE(items_for(name()).empty());
}

TEST_F(KeyringStoreTest, TwoItemsWithTheSameAttributesMakeEveryOperationFail) {
  store_foreign_item(name(), "one", "1");
  store_foreign_item(name(), "two", "2");
  ASSERT_EQ(items_for(name()).size(), 2u);
  const std::string prefix = "secret backend error: Entry is matched by 2 credentials: ";
  auto got = store_->get(name());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, SecretError::Kind::Backend);
  EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
  auto set = store_->set(name(), "three");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().text().rfind(prefix, 0), 0u) << set.error().text();
  auto removed = store_->remove(name());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().text().rfind(prefix, 0), 0u) << removed.error().text();
  EXPECT_EQ(items_for(name()).size(), 2u) << "nothing was changed";
}

TEST_F(KeyringStoreTest, ASecretThatIsNotUtf8FailsToReadButDeletes) {
  store_foreign_item(name(), "\xff\xfe");
  auto got = store_->get(name());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "secret backend error: Password data is not valid UTF-8");
  EXPECT_TRUE(store_->remove(name()).ok());
  EXPECT_TRUE(items_for(name()).empty());
}

TEST_F(KeyringStoreTest, NamesTheBusCannotCarryAreRefusedWithoutACrash) {
  for (std::string bad : {std::string("provider:\xff"), std::string("provider:a\0b", 12)}) {
    auto got = store_->get(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, SecretError::Kind::Backend);
    EXPECT_FALSE(store_->set(bad, "x").ok());
    EXPECT_FALSE(store_->remove(bad).ok());
  }
}

TEST_F(KeyringStoreTest, ManyThreadsShareOneConnection) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string entry = name(fmt::format("-{}", t));
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = fmt::format("sk-{}-{}", t, i);
        ASSERT_TRUE(store_->set(entry, value).ok());
        auto got = store_->get(entry);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got.value(), value);
      }
      ASSERT_TRUE(store_->remove(entry).ok());
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(KeyringStoreTest, AWorkingSecretServiceIsChosenWithoutWarningOrVault) {
  test::TempDir dir;
  SecretsBackend backend = open_secret_store(dir.path(), /*force_vault=*/false);
  EXPECT_EQ(backend.warning, std::nullopt);
  EXPECT_EQ(backend.vault, nullptr);
  ASSERT_NE(backend.store, nullptr);
  EXPECT_EQ(backend.store->backend_name(), "secret-service");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  SecretsBackend forced = open_secret_store(dir.path(), /*force_vault=*/true);
  EXPECT_EQ(forced.store->backend_name(), "passphrase-vault");
  EXPECT_EQ(forced.warning, "Keys are kept in the passphrase vault.");
}

// A keyring that stops answering (a stopped daemon: the bus still routes to it) or goes away
// (killed, then started again) costs each request its bound and no more, many requests at once
// included; none waits behind another. Once the keyring is back, the next request works and finds
// what was stored before.
class KeyringFaultTest : public KeyringStoreTest,
                         public ::testing::WithParamInterface<test::KeyringFault> {};

// Past the bound, the time a caller may need to be scheduled and to hear the answer.
constexpr auto kSlack = std::chrono::seconds(3);

TEST_P(KeyringFaultTest, EveryRequestAnswersWithinItsBoundAndTheKeyringIsUsedAgainWhenBack) {
  const test::KeyringFault fault = GetParam();
  const std::string entry = name();
  ASSERT_TRUE(store_->set(entry, "sk-before-the-fault").ok());

  const pid_t broken = test::break_keyring(fault);
  ASSERT_NE(broken, 0) << "no daemon owns the Secret Service name";
  struct Answer {
    std::string what;
    std::chrono::steady_clock::duration took;
    std::optional<SecretError> error;
  };
  auto timed = [](std::string what, auto call) {
    const auto start = std::chrono::steady_clock::now();
    auto r = call();
    Answer a{std::move(what), std::chrono::steady_clock::now() - start, std::nullopt};
    if (!r) a.error = r.error();
    return a;
  };
  // Eight requests at once, of every kind: each one answers within one bound of its start.
  std::vector<std::future<Answer>> asked;
  for (int i = 0; i < 8; ++i) {
    asked.push_back(std::async(std::launch::async, [&, i] {
      switch (i % 3) {
        case 0:
          return timed("get", [&] { return store_->get(entry); });
        case 1:
          return timed("set", [&] { return store_->set(entry + "-other", "sk-during"); });
        default:
          return timed("delete", [&] { return store_->remove(entry + "-other"); });
      }
    }));
  }
  for (auto& f : asked) {
    ASSERT_EQ(f.wait_for(kKeyringCallBound * 3 + kKeyringUnlockBound), std::future_status::ready);
    const Answer a = f.get();
    SCOPED_TRACE(a.what);
    if (fault == test::KeyringFault::stopped) {
      EXPECT_LE(a.took, kKeyringCallBound + kSlack);
      // Nothing answers: the request says so, as a keyring that cannot serve at the moment.
      ASSERT_TRUE(a.error.has_value());
      EXPECT_EQ(a.error->kind, SecretError::Kind::Unavailable);
      EXPECT_EQ(a.error->text().rfind(fmt::format("secret backend unavailable: {} (no reply "
                                                  "within {} ms)",
                                                  kKeyringNoAnswer, kKeyringCallBound.count()),
                                      0),
                0u)
          << a.error->text();
    } else {
      // Killed, the bus starts a daemon on demand whose keyring is locked: the request asks the
      // desktop to unlock it, which waits for the user (here no prompt can show) within the
      // unlock step's own bound. Whatever it answers, it answers in time.
      EXPECT_LE(a.took, 2 * kKeyringCallBound + kKeyringUnlockBound + kSlack);
    }
  }

  ASSERT_TRUE(test::mend_keyring(fault, broken));
  auto after = store_->get(entry);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after.value(), "sk-before-the-fault");
  ASSERT_TRUE(store_->set(entry, "sk-after").ok());
  EXPECT_EQ(store_->get(entry).value(), "sk-after");
  EXPECT_TRUE(store_->remove(entry).ok());
  EXPECT_TRUE(store_->remove(entry + "-other").ok());
}

INSTANTIATE_TEST_SUITE_P(Faults, KeyringFaultTest,
                         ::testing::Values(test::KeyringFault::stopped, test::KeyringFault::killed),
                         [](const auto& info) {
                           return std::string(test::fault_name(info.param));
                         });

// A keyring that is stopped at start-up does not hold up the start beyond the bound: the
// connection fails as unavailable and the vault takes over, with the reason in its warning.
TEST_F(KeyringStoreTest, AStoppedKeyringAtStartIsUnavailableWithinTheBound) {
  const pid_t broken = test::break_keyring(test::KeyringFault::stopped);
  ASSERT_NE(broken, 0);
  const auto start = std::chrono::steady_clock::now();
  auto connected = connect_keyring_store();
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(broken, SIGCONT);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind, SecretError::Kind::Unavailable);
  EXPECT_NE(connected.error().text().find(std::string(kKeyringNoAnswer)), std::string::npos)
      << connected.error().text();
  EXPECT_LE(took, kKeyringCallBound + kSlack);
  EXPECT_TRUE(connect_keyring_store().ok());
}

}  // namespace
}  // namespace zz::keystore
