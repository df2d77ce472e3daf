// Start-up of the shared state: where it lives, what a first start creates, how stored settings
// are taken (a bypass never survives a restart, a broken row stops start-up and stays), and that
// every shared cell is one object for the settings service, the commands and the runs. Cases
// that depend on the process environment each run in a child process of their own.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/settings/learned_caps.hpp"
#include "app/settings/settings.hpp"
#include "app/settings/settings_service.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/json/write.hpp"
#include "platform/text/time.hpp"

namespace zz::app::shell {
namespace {

namespace fs = std::filesystem;
using testing::in_child;
using testing::StateFixture;

// Collects the failed checks of a child.
struct Checks {
  // One line for each failed check, in the order they ran. An empty string means that all passed,
  // which is what the parent process compares the child's result with.
  std::string failures;
  // A failed check does not end the child, so one run reports every mismatch. Both arguments are
  // evaluated even when the check holds, so anything that must not be dereferenced has to be
  // guarded before the call or inside the condition with &&.
  void operator()(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

// Takes the variables of whoever runs the tests out of the way, so that a case sees just what it
// sets itself. It changes the whole process and is therefore called only inside in_child.
void clear_profile_environment() {
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  unsetenv(keystore::kForceVaultVariable);
}

// The usual start for the cases below: the environment is read at the time of the call, so a case
// sets its variables first. A case that also needs the StartFailure builds its own options
// instead.
Result<std::shared_ptr<AppState>, std::string> start_from_environment() {
  AppStateOptions options;
  options.vault_params = testing::kCheapVault;
  return build_app_state(startup_environment(), std::move(options));
}

// The environment is passed in as a value, so these cases need neither child processes nor real
// folders.
TEST(ResolveAppDirs, DataAndWorkspaceFoldersFromTheEnvironment) {
  struct Case {
    std::string name;
    // Filled in order with the value of XDG_DATA_HOME, the value of HOME and the home from the
    // password database; the last member is false in every case.
    StartupEnvironment env;
    std::string data_dir;  // empty: fails
    std::string workspace;
  };
  const std::string id = "com.merq.zovagent";
  // The data folder and the workspace are derived separately. With "/x/data" and home "/h" the
  // data goes below /x/data while the workspace is still /h/ZovZuvid; with "rel/data" the data
  // falls back to /h/.local/share as if the variable were unset.
  const Case cases[] = {
      {"XDG_DATA_HOME absolute",
       {"/x/data", "/h", std::nullopt, false},
       "/x/data/" + id,
       "/h/ZovZuvid"},
      {"XDG_DATA_HOME relative is not used",
       {"rel/data", "/h", std::nullopt, false},
       "/h/.local/share/" + id,
       "/h/ZovZuvid"},
      {"XDG_DATA_HOME empty",
       {"", "/h", std::nullopt, false},
       "/h/.local/share/" + id,
       "/h/ZovZuvid"},
      {"HOME empty falls back to the password database",
       {std::nullopt, "", "/pw", false},
       "/pw/.local/share/" + id,
       "/pw/ZovZuvid"},
      {"HOME wins over the password database",
       {std::nullopt, "/h", "/pw", false},
       "/h/.local/share/" + id,
       "/h/ZovZuvid"},
      {"no home: workspace inside the data folder",
       {"/x", std::nullopt, std::nullopt, false},
       "/x/" + id,
       "/x/" + id + "/workspace"},
      {"no home and no data home", {std::nullopt, std::nullopt, std::nullopt, false}, "", ""},
      {"no home and a relative data home", {"rel", "", std::nullopt, false}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dirs = resolve_app_dirs(c.env);
    // An empty expected folder stands for a refusal. The loop moves on here because a failed
    // result has no folders to look at.
    if (c.data_dir.empty()) {
      EXPECT_FALSE(dirs.ok());
      continue;
    }
    ASSERT_TRUE(dirs.ok()) << dirs.error();
    EXPECT_EQ(dirs->data_dir, fs::path(c.data_dir));
    EXPECT_EQ(dirs->workspace, fs::path(c.workspace));
  }
}

TEST(BuildAppState, FirstStartCreatesTheProfileWithDefaults) {
  storage::testing::TempDir tmp;
  // The folder is only named, not created, so the start has to make everything below it.
  const fs::path home = tmp.path() / "home";
  EXPECT_EQ(in_child([&] {
              Checks check;
              clear_profile_environment();
              setenv("HOME", home.c_str(), 1);
              setenv(keystore::kForceVaultVariable, "", 1);  // present though empty
              auto state = start_from_environment();
              // Returning the reason as the child's text makes the parent's comparison with ""
              // fail and print it; it must come before the state is dereferenced.
              if (!state) return "start failed: " + state.error();
              AppState& s = **state;
              const fs::path data = home / ".local/share/com.merq.zovagent";
              check(s.data_dir == data, "data dir " + s.data_dir.string());
              struct stat st {};
              // The mask 0777 drops the file type bits from st_mode, leaving the permissions,
              // which must be exactly 0700: nothing for group or others.
              check(stat(data.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700,
                    "data dir is not private");
              check(fs::is_regular_file(data / "zov-zuvid.db"), "no database file");
              check(fs::is_directory(home / "ZovZuvid"), "no workspace folder");
              const AppSettings settings = settings_snapshot(*s.settings);
              check(settings == default_settings_for(home / "ZovZuvid"), "not the defaults");
              check(s.policy->snapshot() == settings.approvals, "policy differs");
              check(
                  s.budgets->snapshot() == zuvid_core::BudgetConfig{std::nullopt, settings.budgets},
                  "budgets differ");
              // Comparing the pointers shows that the secrets go through the very vault object the
              // state holds, although the variable that forces it was set to an empty text.
              check(s.vault != nullptr && s.secrets.get() == s.vault.get(), "vault not in use");
              check(s.secrets_warning ==
                        std::optional<std::string>("Keys are kept in the passphrase vault."),
                    "warning " + s.secrets_warning.value_or("(none)"));
              check(!s.estop->latched(), "latched at start");
              check(s.runs->all_stop_tokens().empty(), "runs at start");
              check(s.session_grants->snapshot().empty(), "grants at start");
              check(!s.key_info->cached() && !s.key_info->touched(), "key info at start");
              check(!s.estop_hotkey->get(), "hotkey at start");
              check(s.computer != nullptr, "no computer state");
              // Nothing was written: the defaults stay defaults until a save.
              auto row = s.store->read_setting(kAppSettingsKey);
              // Two levels are tested: ok() says that the read worked, and has_value() says
              // whether a row exists. A failed read must not pass for a missing row.
              check(row.ok() && !row->has_value(), "a settings row was written");
              return check.failures;
            }),
            "");
}

TEST(BuildAppState, StoredBypassIsTakenAsAutoSafeAndTheRowKeepsIt) {
  storage::testing::TempDir tmp;
  const fs::path data = tmp.path() / "data" / "com.merq.zovagent";
  // Starts from defaults with the root "/w", which the start under test would not choose by
  // itself, so the row can be recognised later.
  AppSettings stored = default_settings("/w");
  stored.approvals.global = approvals::GlobalMode::bypass_all;
  // Kept as text so that the row can be compared character for character after the start.
  const std::string row = serialize_app_settings(stored);
  {
    // The block ends the parent's store before the child opens the same database file.
    fs::create_directories(data);
    auto store = storage::Store::open(data / "zov-zuvid.db");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->upsert_setting(kAppSettingsKey, row).ok());
  }
  EXPECT_EQ(in_child([&] {
              Checks check;
              clear_profile_environment();
              setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
              setenv("HOME", (tmp.path() / "home").c_str(), 1);
              setenv(keystore::kForceVaultVariable, "1", 1);
              auto state = start_from_environment();
              if (!state) return "start failed: " + state.error();
              AppState& s = **state;
              const AppSettings settings = settings_snapshot(*s.settings);
              // The settings and the policy are separate cells, so the lowered mode is checked in
              // each; approvals are not decided from the settings text alone.
              check(settings.approvals.global == approvals::GlobalMode::auto_safe,
                    "settings keep bypass_all");
              check(s.policy->snapshot().global == approvals::GlobalMode::auto_safe,
                    "policy keeps bypass_all");
              // Tells a row that was read from one that was ignored: defaults would have the
              // ZovZuvid folder under the home as their root, not "/w".
              check(settings.workspace_roots == std::vector<std::string>{"/w"},
                    "stored roots not taken");
              auto text = s.store->read_setting(kAppSettingsKey);
              // The mode is lowered in memory only. The row must still be the text with
              // bypass_all, so a start does not rewrite what the user stored.
              check(text.ok() && *text == std::optional<std::string>(row), "row changed");
              // The stored settings were found, yet the default workspace is still made.
              check(fs::is_directory(tmp.path() / "home" / "ZovZuvid"), "no workspace folder");
              return check.failures;
            }),
            "");
}

TEST(BuildAppState, UnreadableStoredSettingsStopStartUpAndStayStored) {
  struct Case {
    std::string name;
    std::string row;
  };
  AppSettings no_providers = default_settings("/w");
  std::string without = serialize_app_settings(no_providers);
  // Taking the serialised defaults and erasing one key makes the missing "providers" the only
  // thing wrong with that row.
  auto json = nlohmann::json::parse(without);
  json.erase("providers");
  // The first row breaks off in the middle and is no JSON at all, while the other two parse and
  // have to be refused for their content.
  const Case cases[] = {
      {"not JSON", "{\"providers\":"},
      {"providers missing", json.dump()},
      {"wrong kind", "{\"max_steps\": -1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::testing::TempDir tmp;
    const fs::path data = tmp.path() / "data" / "com.merq.zovagent";
    {
      fs::create_directories(data);
      auto store = storage::Store::open(data / "zov-zuvid.db");
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE((*store)->upsert_setting(kAppSettingsKey, c.row).ok());
    }
    EXPECT_EQ(in_child([&] {
                clear_profile_environment();
                setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
                setenv("HOME", (tmp.path() / "home").c_str(), 1);
                setenv(keystore::kForceVaultVariable, "1", 1);
                auto state = start_from_environment();
                if (state) return std::string("started");
                // With start position 0, rfind tests for a prefix: it gives 0 when the error
                // begins with "json: " and npos otherwise, even if the text occurs further on.
                if (state.error().rfind("json: ", 0) != 0) return "error " + state.error();
                return std::string();
              }),
              "");
    // Opened again in the parent once the child is done, to see that the refused row was neither
    // repaired nor replaced by defaults.
    auto store = storage::Store::open(data / "zov-zuvid.db");
    ASSERT_TRUE(store.ok());
    auto text = (*store)->read_setting(kAppSettingsKey);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, std::optional<std::string>(c.row));
  }
}

// Binary mode and a read of the whole buffer give the exact content, so two calls can be compared
// to find any changed byte. A file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A start that cannot go on says why, names the file or folder at fault and what to do, and
// changes nothing in it: a database cut in half, a data folder the user may not write, a damaged
// settings row.
TEST(BuildAppState, ADamagedStartSaysWhyWhereAndWhatToDoAndChangesNoFile) {
  // Root is needed twice: to give the files to another user, and because permission bits do not
  // hold root back, so a folder without write permission would not stop it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user who may not write the folder";
  enum class Damage { cut_in_half, folder_read_only, settings_row };
  struct Case {
    const char* name;
    Damage damage;
    std::vector<std::string> said;  // parts of the sentence besides the path
  };
  const Case cases[] = {
      {"database cut in half", Damage::cut_in_half, {"left as it is", "move it aside", "backup"}},
      {"data folder read-only", Damage::folder_read_only, {"read-only, make it writable"}},
      {"settings row damaged",
       Damage::settings_row,
       {"The settings stored in the database", "left as it is", "default settings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::testing::TempDir tmp;
    const fs::path data = tmp.path() / "data" / "com.merq.zovagent";
    const fs::path db = data / "zov-zuvid.db";
    {
      fs::create_directories(data);
      ::chmod(data.c_str(), 0700);
      auto store = storage::Store::open(db).value();
      // Forty messages of 4000 characters put about 160,000 bytes of text into the database, so
      // cutting it in half takes away real content.
      for (int i = 0; i < 40; ++i) {
        auto session = store->create_session("chat " + std::to_string(i)).value();
        auto m = providers::new_message(providers::Role::user,
                                        {providers::Part::text(std::string(4000, 'x'))});
        ASSERT_TRUE(store->append_message(session.id, {m}).ok());
      }
      // Written through the store itself, so the database stays sound and only the value of the
      // settings row is broken.
      if (c.damage == Damage::settings_row) {
        ASSERT_TRUE(store->upsert_setting(kAppSettingsKey, "{\"providers\":").ok());
      }
    }
    // Done after the block above has let go of the store, so that its size is final and nothing is
    // written behind the cut.
    if (c.damage == Damage::cut_in_half) fs::resize_file(db, fs::file_size(db) / 2);
    // Taken after the damage, since the damaged file is what the start has to leave alone.
    const std::string before = file_bytes(db);
    // The case that drops to another user gives it the profile first.
    if (c.damage == Damage::folder_read_only) {
      // Every folder from the temporary one down is handed over so that the other user can pass
      // through them. As the owner of the data folder it can also set that folder to 0500 itself
      // in the child.
      for (const auto& p : {tmp.path(), tmp.path() / "data", data, db}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
      }
    }
    const std::string failed = in_child([&]() -> std::string {
      clear_profile_environment();
      setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
      setenv("HOME", (tmp.path() / "home").c_str(), 1);
      setenv(keystore::kForceVaultVariable, "1", 1);
      if (c.damage == Damage::folder_read_only) {
        // The user id goes last: once it is no longer root's, the process may not change its
        // groups any more.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
          return "could not become nobody";
        }
        ::chmod(data.c_str(), 0500);
      }
      // Built here and not through start_from_environment, because the case needs the failure's
      // path and text beside the returned error.
      StartFailure failure;
      AppStateOptions options;
      options.vault_params = testing::kCheapVault;
      options.failure = &failure;
      auto state = build_app_state(startup_environment(), std::move(options));
      if (state) return "started";
      std::string missing;
      // The path must be the database file in all three cases, also when it is the folder around
      // it that cannot be written.
      if (failure.path != db) missing += "path " + failure.path.string() + "; ";
      // These two parts are required of every failure text; c.said adds the ones that belong to
      // the kind of damage. All missing parts are collected, so one run shows them together.
      for (const std::string& part :
           std::vector<std::string>{db.string(), "start Zov Zuvid again"}) {
        if (failure.text.find(part) == std::string::npos) missing += "'" + part + "'; ";
      }
      for (const auto& part : c.said) {
        if (failure.text.find(part) == std::string::npos) missing += "'" + part + "'; ";
      }
      // The whole text is appended to what was missed, so a reworded message can be recognised
      // from the test output.
      return missing.empty() ? std::string() : missing + "in: " + failure.text;
    });
    EXPECT_EQ(failed, "");
    ::chmod(data.c_str(), 0700);
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both database files on a
    // mismatch.
    EXPECT_TRUE(file_bytes(db) == before) << "the file changed";
  }
}

TEST(BuildAppState, WithoutAHomeTheWorkspaceLivesInTheDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  storage::testing::TempDir tmp;
  // The child gives up root before it starts the program, so the folder must be open for a user
  // who does not own it to create the profile there.
  fs::permissions(tmp.path(), fs::perms::all);
  // A user id chosen to have no password entry. With HOME cleared as well, no source for a home is
  // left.
  constexpr uid_t kNoEntry = 54321;
  for (bool with_data_home : {true, false}) {
    SCOPED_TRACE(with_data_home ? "XDG_DATA_HOME set" : "XDG_DATA_HOME unset");
    EXPECT_EQ(in_child([&] {
                clear_profile_environment();
                setenv(keystore::kForceVaultVariable, "1", 1);
                if (with_data_home) setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
                // The group is changed first, while the process is still root and may do so.
                if (setgid(kNoEntry) != 0 || setuid(kNoEntry) != 0) return std::string("setuid");
                auto state = start_from_environment();
                // Without a home and without a data home there is no place for the profile, so
                // here a refusal is the pass and gives the empty text.
                if (!with_data_home) return std::string(state ? "started" : "");
                if (!state) return "start failed: " + state.error();
                const fs::path data = tmp.path() / "com.merq.zovagent";
                Checks check;
                check((*state)->data_dir == data, "data dir");
                check(fs::is_directory(data / "workspace"), "no workspace folder");
                // The workspace inside the data folder must be not only created but also be the
                // root in the default settings.
                check(settings_snapshot(*(*state)->settings).workspace_roots ==
                          std::vector<std::string>{(data / "workspace").string()},
                      "roots");
                return check.failures;
              }),
              "");
  }
}

TEST(BuildAppState, AWorkspaceThatCannotBeMadeIsStillTheDefaultRoot) {
  storage::testing::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  // The temporary stream closes at the end of the statement, so the file is there before the child
  // starts. A regular file under this name keeps the folder from being created.
  std::ofstream(home / "ZovZuvid") << "a file where the folder would go";
  EXPECT_EQ(in_child([&] {
              clear_profile_environment();
              setenv("HOME", home.c_str(), 1);
              setenv(keystore::kForceVaultVariable, "1", 1);
              auto state = start_from_environment();
              if (!state) return "start failed: " + state.error();
              // The start must succeed all the same, and the root must still name the intended
              // path rather than be left out or moved elsewhere.
              if (settings_snapshot(*(*state)->settings).workspace_roots !=
                  std::vector<std::string>{(home / "ZovZuvid").string()}) {
                return std::string("roots");
              }
              return std::string();
            }),
            "");
}

TEST(BuildAppState, StoredCatalogueAndLearnedCapabilitiesAreInForceFromTheStart) {
  struct Case {
    std::string name;
    std::optional<std::string> catalogue;  // the stored row's text, or none
    std::optional<std::string> caps;
    std::string error_start;  // empty: starts
  };
  // The one catalogue that the seeding saves and the child compares with: a single model with
  // prices given as decimal strings, and a fixed fetch time so that the comparison is exact.
  providers::OpenRouterCache cache;
  cache.fetched_at = platform::text::from_unix_millis(1'765'000'000'000);
  cache.models.push_back(providers::ModelInfo{
      "vendor/model-x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      nlohmann::json{{"prompt", "0.000001"}, {"completion", "0.000002"}}});
  // In the second case "[1]" is valid JSON but not the object keyed by provider and model that the
  // first case stores, and this alone must stop the start.
  const Case cases[] = {
      {"both stored", "catalogue",
       R"({"openai:gpt-x":{"tools":false,"vision":null,"context":null}})", ""},
      {"learned capabilities that do not read", std::nullopt, "[1]", "json: "},
      {"nothing stored", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::testing::TempDir tmp;
    const fs::path data = tmp.path() / "data" / "com.merq.zovagent";
    {
      fs::create_directories(data);
      auto store = storage::Store::open(data / "zov-zuvid.db");
      ASSERT_TRUE(store.ok());
      // The text in c.catalogue serves only as a marker that there is one; what is saved is the
      // cache built above.
      if (c.catalogue) {
        ASSERT_TRUE((*store)->save_price_catalog(cache).ok());
      }
      if (c.caps) {
        ASSERT_TRUE((*store)->upsert_setting(kLearnedCapsKey, *c.caps).ok());
      }
    }
    EXPECT_EQ(in_child([&] {
                clear_profile_environment();
                setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
                setenv("HOME", (tmp.path() / "home").c_str(), 1);
                setenv(keystore::kForceVaultVariable, "1", 1);
                auto state = start_from_environment();
                // A case that names an error beginning has to fail with it. It returns here in
                // every branch, so the checks below see only states that started.
                if (!c.error_start.empty()) {
                  if (state) return std::string("started");
                  return state.error().rfind(c.error_start, 0) == 0 ? std::string()
                                                                    : "error " + state.error();
                }
                if (!state) return "start failed: " + state.error();
                Checks check;
                const pricing::PriceTable table = (*state)->prices->snapshot();
                // Without a stored catalogue the time must be empty, not a zero or current time,
                // so a table that was never fetched can be told from an old one.
                check(table.openrouter_fetched_at ==
                          (c.catalogue ? std::optional(cache.fetched_at) : std::nullopt),
                      "catalogue time");
                check(table.openrouter_prices.count("vendor/model-x") == (c.catalogue ? 1u : 0u),
                      "catalogue prices");
                // The lambda's result is a copy, so caps can be examined after with() has
                // returned.
                const auto caps = (*state)->fallback->with(
                    [](fallback::FallbackState& s) { return s.learned_caps(); });
                // Learned capabilities are keyed as provider, colon, model. The count is 1 when
                // the row was stored and 0 otherwise.
                check(caps.count("openai:gpt-x") == (c.caps ? 1u : 0u), "learned capabilities");
                return check.failures;
              }),
              "");
  }
}

TEST(AppState, SettingsServiceCommandsAndRunsShareEveryCell) {
  StateFixture f;
  AppState& s = *f.state;
  // Starting from the current snapshot means that the approval mode, the budgets and the fallback
  // chain are the only things changed.
  AppSettings next = settings_snapshot(*s.settings);
  next.approvals.global = approvals::GlobalMode::ask_always;
  next.budgets.push_back(Budget{zuvid_core::BudgetScope::day, std::nullopt, 2.0, 50.0,
                                zuvid_core::SoftAction::warn, true});
  next.fallback.chain = {{providers::ProviderId::openai, "gpt-x"}};
  // One call has to reach the policy, budget and fallback cells, each of which is then read
  // through the state and not through the settings.
  ASSERT_TRUE(apply_settings(*s.settings, next).ok());

  EXPECT_EQ(s.policy->snapshot().global, approvals::GlobalMode::ask_always);
  EXPECT_EQ(s.budgets->snapshot().budgets, next.budgets);
  EXPECT_EQ(s.fallback->with([](fallback::FallbackState& st) { return st.config().chain; }),
            next.fallback.chain);
  // These compare pointers, not contents: a copy with equal values would pass a comparison of
  // contents now and drift apart at the next change.
  EXPECT_EQ(s.settings->holders().store, s.store);
  EXPECT_EQ(s.settings->holders().policy, s.policy);

  // A run's policy change goes through the same service and so reaches the same cell.
  approvals::ApprovalPolicy changed = s.policy->snapshot();
  changed.always_allow.push_back({"fs_read", "/w/a.txt"});
  // Takes the path of a run rather than of the settings commands; reading s.policy afterwards
  // shows that no separate policy was changed.
  ASSERT_TRUE(s.run_shell->apply_policy(changed).ok());
  EXPECT_EQ(s.policy->snapshot().always_allow, changed.always_allow);

  const zuvid_core::RunTaskShared shared = s.run_task_shared();
  EXPECT_EQ(shared.store, s.store);
  EXPECT_EQ(shared.runs, s.runs);
  // Called through the handles given to a run, and checked on the state's own key_info, which
  // shows that the callback is bound to the same object.
  shared.touch_key_info();
  EXPECT_TRUE(s.key_info->touched().has_value());
}

TEST(AppState, AnApprovalRequestIsAnnouncedToEveryWindow) {
  StateFixture f;
  approvals::ApprovalRequest request;
  request.id = "req-1";
  request.tool = "fs_write";
  platform::runtime::CancelToken stop;
  stop.cancel();  // published, then the wait ends at once
  (void)f.state->approvals->request_approval(request, stop);
  auto sent = f.events->named(kApprovalRequestedEvent);
  // An assertion, not an expectation, because the next line reads the first element. It also rules
  // out the request being announced twice.
  ASSERT_EQ(sent.size(), 1u);
  // The event must carry the request exactly as the JSON writer renders it, with nothing wrapped
  // around it.
  EXPECT_EQ(sent[0].payload, platform::json::to_text(request));
}

}  // namespace
}  // namespace zz::app::shell
