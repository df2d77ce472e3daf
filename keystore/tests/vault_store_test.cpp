// The passphrase vault against real files in a temporary folder.
#include "keystore/vault_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "keystore/tests/temp_dir.hpp"
#include "keystore/vault_file.hpp"
#include "platform/os/file_write.hpp"
#include "platform/os/testing/child_process.hpp"
#include "platform/text/base64.hpp"

namespace zz::keystore {
namespace {

using platform::text::base64_decode;
using platform::text::base64_encode;
using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;

// Small costs keep the tests fast; the derivation is the same code at any cost.
constexpr KdfParams kFast{64, 1, 1};
// 21 characters, so it clears the eight-character minimum that applies when a vault is created.
constexpr std::string_view kPass = "correct horse battery";
// The prefix comes from the error's kind: Unavailable reads "secret backend unavailable: ",
// Backend reads "secret backend error: ". Tests that compare whole texts therefore pin the kind as
// well.
constexpr std::string_view kLockedText =
    "secret backend unavailable: the key vault is locked: enter its passphrase";
// One text for two causes: a failed authenticated decryption cannot tell a wrong key from changed
// bytes, so the tamper tests expect this same string for an edited header.
constexpr std::string_view kWrongPass =
    "secret backend error: wrong passphrase (or the vault file was modified)";

std::string text_of(const SecretError& e) { return e.text(); }

// Google Test builds a new fixture for each test, so no vault carries over between them. The data
// folder is deliberately not made here; the first successful unlock has to create it.
class VaultStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path vault_path() const { return data_dir() / "secrets.vault"; }
  // Where the writer names the new file right before the rename.
  std::filesystem::path tmp_path() const {
    // Asks the platform function for the name, so that files planted by the tests sit exactly
    // where the writer will look.
    return data_dir() / platform::os::temporary_name_for("secrets.vault");
  }
  // Where earlier versions named it.
  std::filesystem::path earlier_tmp_path() const { return data_dir() / "secrets.tmp"; }

  // Builds a locked or new store only. A second call on the same path stands for a restarted
  // program, since the two objects share nothing but the file.
  std::unique_ptr<VaultStore> make_store() const {
    return std::make_unique<VaultStore>(vault_path(), kFast);
  }
  // The first call in a test creates the vault and later ones open it. A failed unlock is reported
  // with EXPECT, because ASSERT cannot be used in a function that returns a value; the store is
  // returned either way.
  std::unique_ptr<VaultStore> unlocked_store() const {
    auto store = make_store();
    auto unlocked = store->unlock(kPass);
    EXPECT_TRUE(unlocked.ok()) << (unlocked.ok() ? "" : text_of(unlocked.error()));
    return store;
  }
  // What a fresh process would read from the file with the passphrase.
  std::optional<std::string> reopen_get(std::string_view name) const {
    // Opens the file directly instead of asking a store, so contents that exist only in some
    // store's memory cannot hide a write that never reached the disk.
    auto opened = open_vault(vault_path(), kPass);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : text_of(opened.error()));
    if (!opened.ok()) return std::nullopt;
    auto value = opened.value()->get(name);
    EXPECT_TRUE(value.ok());
    // An absent name and a failed read both come back as nullopt; only the failed expectation
    // above tells them apart.
    return value.ok() ? value.value() : std::nullopt;
  }
  // Unlock error of a fresh store on the current file, as text ("" when it opened).
  std::string unlock_error(std::string_view passphrase = kPass) const {
    // A fresh store each time, so that neither contents nor state from an earlier attempt affect
    // the answer.
    auto store = make_store();
    auto unlocked = store->unlock(passphrase);
    return unlocked.ok() ? "" : text_of(unlocked.error());
  }
  // The ordered variant keeps the members in file order, which the layout test compares; the plain
  // json type would sort them by name.
  nlohmann::ordered_json file_json() const {
    return nlohmann::ordered_json::parse(read_file(vault_path()));
  }

  TempDir dir_;
};

// Walks the three states: New while no file exists, Unlocked after the passphrase was accepted,
// and Locked for a store that finds a file it has not opened yet.
TEST_F(VaultStoreTest, NewThenUnlockedThenLockedAfterARestart) {
  auto store = make_store();
  EXPECT_EQ(store->status(), VaultState::New);
  EXPECT_EQ(store->backend_name(), "passphrase-vault");
  EXPECT_FALSE(std::filesystem::exists(data_dir())) << "building the store touches no file";

  ASSERT_TRUE(store->unlock(kPass).ok());
  EXPECT_EQ(store->status(), VaultState::Unlocked);
  ASSERT_TRUE(store->set("provider:openai", "sk-first").ok());

  // The first store is still alive and unlocked here, yet the second starts Locked: being unlocked
  // belongs to the object, not to the file.
  auto restarted = make_store();
  EXPECT_EQ(restarted->status(), VaultState::Locked);
  auto wrong = restarted->unlock("not the passphrase");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(text_of(wrong.error()), kWrongPass);
  EXPECT_EQ(restarted->status(), VaultState::Locked);

  ASSERT_TRUE(restarted->unlock(kPass).ok());
  EXPECT_EQ(restarted->status(), VaultState::Unlocked);
  auto value = restarted->get("provider:openai");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "sk-first");
  // A name that is not stored is a successful read with an empty optional, not an error, so
  // callers must check both levels.
  auto absent = restarted->get("provider:gemini");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());
}

// A key file damaged in a way that shows without its passphrase is said as such, and can be set
// aside: kept whole under a new name beside it, after which a new key file is created; a file
// that reads is not damaged; an unlocked one, or none at all, is not set aside.
TEST_F(VaultStoreTest, ADamagedKeyFileIsToldAndSetAsideKeptForANewOne) {
  {
    // The inner scope ends this store before its file is moved and overwritten below.
    auto first = unlocked_store();
    ASSERT_TRUE(first->set("provider:openai", "sk-first-1234").ok());
  }
  const std::string good = read_file(vault_path());
  {
    auto store = make_store();
    EXPECT_EQ(store->damage(), std::nullopt);
    // A locked file that reads may be set aside too (a passphrase forgotten): it is kept.
    auto kept = store->set_aside("x");
    ASSERT_TRUE(kept.ok()) << kept.error().text();
    EXPECT_EQ(read_file(*kept), good);
    // Once the file has moved away the same object reports New again, without being rebuilt.
    EXPECT_EQ(store->status(), VaultState::New);
    std::filesystem::remove(*kept);
  }
  auto json = nlohmann::ordered_json::parse(good);
  struct Case {
    const char* name;
    std::string bytes;
    const char* said;
  };
  // Changes one member of a copy of the good file, so each case has a single cause. Assigning to
  // an existing key keeps its place in the ordered object.
  auto with = [&](const char* member, nlohmann::ordered_json value) {
    auto j = json;
    j[member] = std::move(value);
    return j.dump(2);
  };
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() / 2), "vault file is damaged: "},
      {"not JSON", "\x01\x02garbage", "vault file is damaged: "},
      {"a later format", with("v", 9), "unsupported vault format v9"},
      {"nonce not base64", with("nonce", "!!!"), "vault file is damaged"},
      {"empty", "", "vault file is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(vault_path(), std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    auto store = make_store();
    const auto damage = store->damage();
    ASSERT_TRUE(damage.has_value());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The rest of the message may hold parser details and is left open. Unlike the
    // unlock errors, this text has no "secret backend" prefix.
    EXPECT_EQ(damage->rfind(c.said, 0), 0u) << *damage;
    auto kept = store->set_aside("20261217T210900Z");
    ASSERT_TRUE(kept.ok()) << kept.error().text();
    // The new name is the full file name, then ".damaged-", then the caller's text, so the kept
    // file stays in the same folder.
    EXPECT_EQ(*kept, std::filesystem::path(vault_path().string() + ".damaged-20261217T210900Z"));
    EXPECT_EQ(read_file(*kept), c.bytes);
    EXPECT_EQ(store->status(), VaultState::New);
    // Set aside once more under the same name, an earlier kept file is never replaced.
    {
      std::ofstream out(vault_path(), std::ios::binary);
      out << c.bytes << "again";
    }
    // The bytes written just above differ from the kept ones by "again", so a replacement would
    // show in the next comparison.
    EXPECT_FALSE(store->set_aside("20261217T210900Z").ok());
    EXPECT_EQ(read_file(*kept), c.bytes);
    // The refused call left the second damaged file in place. It has to go first, or the unlock
    // would try to open it instead of creating a vault.
    std::filesystem::remove(vault_path());
    ASSERT_TRUE(store->unlock(kPass).ok());
    EXPECT_EQ(store->status(), VaultState::Unlocked);
    // The new vault starts empty; nothing is carried over from the file that was set aside.
    EXPECT_EQ(store->get("provider:openai").value(), std::nullopt);
    EXPECT_FALSE(store->set_aside("y").ok()) << "an unlocked key file is in use";
    std::filesystem::remove(vault_path());
    // The next case uses the same suffix, and a kept file left here would make its first set_aside
    // fail.
    std::filesystem::remove(*kept);
  }
  EXPECT_FALSE(make_store()->set_aside("z").ok()) << "no file to set aside";
}

// Reads and changes alike need the contents in memory, so all three operations give the same
// refusal until an unlock succeeds. The last check makes sure that a refused set did not create a
// file on the way.
TEST_F(VaultStoreTest, EntryOperationsBeforeUnlockAreRefusedAsUnavailable) {
  auto store = make_store();
  auto got = store->get("provider:openai");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, SecretError::Kind::Unavailable);
  EXPECT_EQ(text_of(got.error()), kLockedText);
  auto set = store->set("provider:openai", "sk");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(text_of(set.error()), kLockedText);
  auto removed = store->remove("provider:openai");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(text_of(removed.error()), kLockedText);
  EXPECT_FALSE(std::filesystem::exists(vault_path()));
}

TEST_F(VaultStoreTest, NewVaultFileHasTheDocumentedLayoutAndOwnerOnlyModes) {
  ::umask(0);  // the modes must not depend on the umask
  // With the umask at 0 nothing is masked off, so 0600 and 0700 can only come from modes the code
  // asks for itself. The umask belongs to the whole process and is therefore put back straight
  // after.
  auto store = unlocked_store();
  ::umask(022);
  EXPECT_EQ(mode_of(vault_path()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(tmp_path()));

  const std::string text = read_file(vault_path());
  EXPECT_EQ(text.front(), '{');
  // The text ends at the brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  auto f = file_json();
  std::vector<std::string> names;
  for (auto& [k, v] : f.items()) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"v", "kdf", "m_kib", "t", "p", "salt", "nonce", "ct"}));
  EXPECT_EQ(f["v"], 1);
  EXPECT_EQ(f["kdf"], "argon2id");
  EXPECT_EQ(f["m_kib"], kFast.m_kib);
  EXPECT_EQ(f["t"], kFast.t);
  EXPECT_EQ(f["p"], kFast.p);
  const std::string salt = f["salt"];
  // A 16-byte salt takes 24 base64 symbols: five full groups of three bytes, then one byte left
  // over, which is why the last two symbols are padding.
  EXPECT_EQ(salt.size(), 24u);
  EXPECT_EQ(salt.substr(22), "==");
  // 24 bytes divide evenly by three, so the nonce is 32 symbols with no padding.
  EXPECT_EQ(f["nonce"].get<std::string>().size(), 32u);
  // An empty vault is the two bytes "{}"; with the 16-byte tag that is 18 bytes, or 24 symbols.
  EXPECT_EQ(f["ct"].get<std::string>().size(), 24u) << "two plaintext bytes and the tag";

  // Puts the parsed values through the serializer again and compares bytes, which pins
  // indentation, member order and number format as well as the values.
  VaultFile rebuilt;
  rebuilt.v = 1;
  rebuilt.kdf = "argon2id";
  rebuilt.m_kib = kFast.m_kib;
  rebuilt.t = kFast.t;
  rebuilt.p = kFast.p;
  rebuilt.salt = salt;
  rebuilt.nonce = f["nonce"];
  rebuilt.ct = f["ct"];
  EXPECT_EQ(vault_file_text(rebuilt), text);
}

// The key depends on the passphrase, the salt and the costs, and these stay the same from write to
// write. The nonce is then the one thing that keeps two encryptions under that key apart, so it
// must change even when the contents do not.
TEST_F(VaultStoreTest, EveryWriteDrawsAFreshNonceAndKeepsSaltAndCosts) {
  auto store = unlocked_store();
  ASSERT_TRUE(store->set("provider:openai", "sk-1").ok());
  const auto first = file_json();
  // Setting the same value again leaves the plaintext as it was, so a different ct can come only
  // from the new nonce.
  ASSERT_TRUE(store->set("provider:openai", "sk-1").ok());
  const auto second = file_json();
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["ct"], second["ct"]);
  for (const char* same : {"salt", "m_kib", "t", "p"}) EXPECT_EQ(first[same], second[same]);

  // Removing a name that is not there still succeeds and rewrites the file.
  ASSERT_TRUE(store->remove("provider:never-set").ok());
  EXPECT_NE(file_json()["nonce"], second["nonce"]);
  EXPECT_EQ(reopen_get("provider:openai"), "sk-1");
}

// Each value is read back through the file while the store is still open, so a write put off until
// the store is destroyed or unlocked again would fail here.
TEST_F(VaultStoreTest, ChangesReachTheFileBeforeTheyReturn) {
  auto store = unlocked_store();
  ASSERT_TRUE(store->set("provider:openai", "sk-old").ok());
  ASSERT_TRUE(store->set("provider:openai", "sk-new").ok());
  // The empty string is an ordinary key, distinct from a name that was never set.
  ASSERT_TRUE(store->set("", "an empty name is a name").ok());
  ASSERT_TRUE(store->set("provider:\xc3\xa9", "caf\xc3\xa9").ok());
  EXPECT_EQ(reopen_get("provider:openai"), "sk-new");
  EXPECT_EQ(reopen_get(""), "an empty name is a name");
  EXPECT_EQ(reopen_get("provider:\xc3\xa9"), "caf\xc3\xa9");
  ASSERT_TRUE(store->remove("provider:openai").ok());
  EXPECT_EQ(reopen_get("provider:openai"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(tmp_path()));
}

TEST_F(VaultStoreTest, PassphraseLengthIsCheckedOnlyWhenCreating) {
  auto store = make_store();
  // Seven characters, one below the minimum. The refusal comes before anything is written, so the
  // state stays New and the same store can be tried again.
  auto short_one = store->unlock("1234567");
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(text_of(short_one.error()),
            "secret backend error: the passphrase needs at least 8 characters");
  EXPECT_EQ(store->status(), VaultState::New);
  EXPECT_FALSE(std::filesystem::exists(vault_path()));

  // Eight characters in sixteen bytes: characters are counted, not bytes.
  const std::string eight_wide = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  ASSERT_TRUE(store->unlock(eight_wide).ok());
  EXPECT_EQ(store->status(), VaultState::Unlocked);

  // Opening never checks the length: a one-character passphrase fails at the decryption.
  EXPECT_EQ(unlock_error("x"), kWrongPass);
  EXPECT_EQ(unlock_error(eight_wide), "");
}

// An unlock may replace the contents in memory only after the decryption succeeded. Replacing or
// clearing them earlier would lose a working session to one mistyped passphrase.
TEST_F(VaultStoreTest, AFailedUnlockKeepsTheUnlockedContents) {
  auto store = unlocked_store();
  ASSERT_TRUE(store->set("provider:anthropic", "sk-ant").ok());
  auto wrong = store->unlock("wrong passphrase!");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(text_of(wrong.error()), kWrongPass);
  EXPECT_EQ(store->status(), VaultState::Unlocked);
  EXPECT_EQ(store->get("provider:anthropic").value(), "sk-ant");
}

TEST_F(VaultStoreTest, UnlockingAgainReadsTheFileAgain) {
  auto store = unlocked_store();
  auto other = unlocked_store();  // another process on the same file
  ASSERT_TRUE(other->set("provider:gemini", "g-key").ok());
  // Reads are answered from memory, so a change made by another store stays unseen until the next
  // unlock reads the file.
  EXPECT_EQ(store->get("provider:gemini").value(), std::nullopt);
  ASSERT_TRUE(store->unlock(kPass).ok());
  EXPECT_EQ(store->get("provider:gemini").value(), "g-key");
}

// An unlocked store keeps the contents, salt and key in memory, so the next change can write a
// complete file again. The salt has to be the old one: the data is sealed under the key derived
// from it, and a reader derives its key from the salt in the file.
TEST_F(VaultStoreTest, ADeletedFileIsWrittenAgainWithTheSameSaltAndKey) {
  auto store = unlocked_store();
  const std::string salt = file_json()["salt"];
  std::filesystem::remove(vault_path());
  EXPECT_EQ(store->status(), VaultState::Unlocked);
  ASSERT_TRUE(store->set("provider:openai", "sk").ok());
  EXPECT_EQ(file_json()["salt"], salt);
  EXPECT_EQ(reopen_get("provider:openai"), "sk");
}

// Something other than a regular file does not count as a vault, so the store goes on to create
// one. The failure surfaces only when the finished file is to be renamed over the directory, hence
// the "vault write: " prefix.
TEST_F(VaultStoreTest, ADirectoryAtTheVaultPathIsNewAndFailsAtTheRename) {
  std::filesystem::create_directories(vault_path());
  auto store = make_store();
  EXPECT_EQ(store->status(), VaultState::New);
  auto unlocked = store->unlock(kPass);
  ASSERT_FALSE(unlocked.ok());
  EXPECT_EQ(unlocked.error().kind, SecretError::Kind::Backend);
  EXPECT_EQ(text_of(unlocked.error()).rfind("secret backend error: vault write: ", 0), 0u)
      << text_of(unlocked.error());
  // A creation that failed on disk must not leave the store unlocked with contents that no file
  // holds.
  EXPECT_EQ(store->status(), VaultState::New);
  EXPECT_TRUE(std::filesystem::is_directory(vault_path()));
}

TEST_F(VaultStoreTest, AFileWhereTheFolderShouldBeIsReportedWithoutPrefix) {
  write_file(dir_.path() / "blocker", "x");
  // The parent "sub" would have to be made beneath a regular file, so it is preparing the folder
  // that fails, before any vault write begins.
  VaultStore store(dir_.path() / "blocker" / "sub" / "secrets.vault", kFast);
  auto unlocked = store.unlock(kPass);
  ASSERT_FALSE(unlocked.ok());
  // Compares the bare message, not text(): there is no "vault write: " in it, just the system
  // error for ENOTDIR.
  EXPECT_EQ(unlocked.error().message, "Not a directory (os error 20)");
}

TEST_F(VaultStoreTest, APlantedSymlinkAtTheTemporaryPathIsNotFollowed) {
  auto store = unlocked_store();
  const auto victim = dir_.path() / "victim";
  write_file(victim, "do not touch");
  const auto dangling = dir_.path() / "would-be-created";
  struct Case {
    std::string_view name;
    std::filesystem::path target;
  };
  // The two targets show different harm if the link were followed: the first file would be
  // overwritten, the second would be created.
  const Case cases[] = {{"link to an existing file", victim}, {"dangling link", dangling}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // create_symlink throws when the name is taken, so the second round also depends on the first
    // write having cleared the temporary path.
    std::filesystem::create_symlink(c.target, tmp_path());
    ASSERT_TRUE(store->set("provider:openai", "sk-after-link").ok());
    EXPECT_EQ(read_file(victim), "do not touch");
    EXPECT_FALSE(std::filesystem::exists(dangling));
    EXPECT_FALSE(std::filesystem::is_symlink(vault_path()));
    EXPECT_EQ(mode_of(vault_path()), 0600u);
    // symlink_status looks at the link itself. A plain exists() follows it and would report a
    // dangling link as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_path())));
    EXPECT_EQ(reopen_get("provider:openai"), "sk-after-link");
  }
}

// A vault kept elsewhere (another disk, a synced folder) and reached through a link at the
// program's path: unlocked and changed through the link, the file at the link's end is
// the one written, in its own folder, and the link stays a link.
TEST_F(VaultStoreTest, AVaultBehindASymbolicLinkIsWrittenThroughTheLink) {
  struct Case {
    std::string_view name;
    // Makes the link(s) from the vault path to `target`.
    void (*link)(const std::filesystem::path& vault, const std::filesystem::path& target);
  };
  const Case cases[] = {
      {"absolute link", [](const auto& vault,
                           const auto& target) { std::filesystem::create_symlink(target, vault); }},
      {"relative link",
       [](const auto& vault, const auto& target) {
         // A relative link is resolved from the folder that holds it, so the path is computed from
         // the vault's parent: "../elsewhere/kept.vault".
         std::filesystem::create_symlink(std::filesystem::relative(target, vault.parent_path()),
                                         vault);
       }},
      {"a link to a link",
       [](const auto& vault, const auto& target) {
         const auto middle = vault.parent_path() / "middle.vault";
         std::filesystem::create_symlink(target, middle);
         std::filesystem::create_symlink(middle, vault);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, because the listing of the link's folder at the end must show
    // nothing from another case.
    TempDir dir;
    const auto home = dir.path() / "data";
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(elsewhere);
    const auto target = elsewhere / "kept.vault";
    const auto vault = home / "secrets.vault";
    {
      // The vault is made directly at the target before any link exists, since creating through a
      // link with no target is refused.
      auto made = create_vault(target, kPass, kFast);
      ASSERT_TRUE(made.ok()) << text_of(made.error());
      ASSERT_TRUE(made.value()->set("provider:openai", "sk-before").ok());
    }
    c.link(vault, target);
    const std::string link_text = std::filesystem::read_symlink(vault).string();

    VaultStore store(vault, kFast);
    EXPECT_EQ(store.status(), VaultState::Locked);
    ASSERT_TRUE(store.unlock(kPass).ok());
    EXPECT_EQ(store.get("provider:openai").value(), "sk-before");
    // Two changes, because a write that replaced the link with a regular file would still read
    // back correctly through the vault path. The second round shows that the store goes on
    // reaching the target.
    for (const char* value : {"sk-first-change", "sk-second-change"}) {
      ASSERT_TRUE(store.set("provider:openai", value).ok());
      // The link is untouched and the file at its end holds the change.
      ASSERT_TRUE(std::filesystem::is_symlink(vault));
      EXPECT_EQ(std::filesystem::read_symlink(vault).string(), link_text);
      // Opened by the target's own path, so the check does not depend on the link.
      auto at_target = open_vault(target, kPass);
      ASSERT_TRUE(at_target.ok()) << text_of(at_target.error());
      EXPECT_EQ(at_target.value()->get("provider:openai").value(), value);
      EXPECT_EQ(mode_of(target), 0600u);
    }
    // Nothing of the write stays beside the link; the temporary file was the target's sibling.
    std::vector<std::string> in_home;
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
      in_home.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(in_home.begin(), in_home.end());
    const std::vector<std::string> links =
        c.name.starts_with("a link to a link")
            ? std::vector<std::string>{"middle.vault", "secrets.vault"}
            : std::vector<std::string>{"secrets.vault"};
    EXPECT_EQ(in_home, links);
    // Looks for leftovers under both naming schemes, the earlier ".tmp" extension and the writer's
    // current name.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "kept.tmp"));
    EXPECT_FALSE(
        std::filesystem::exists(elsewhere / platform::os::temporary_name_for("kept.vault")));
  }
}

// A link whose target is missing (say, on a drive that is not mounted) is not taken for a
// missing vault: creating refuses and leaves the link, so no second set of keys comes to be.
TEST_F(VaultStoreTest, ADanglingLinkAtTheVaultPathIsRefusedAndLeftAsItIs) {
  const auto missing = dir_.path() / "unmounted" / "kept.vault";
  std::filesystem::create_directories(data_dir());
  std::filesystem::create_symlink(missing, vault_path());
  auto store = make_store();
  // The state follows the link to a missing file, so it is New here and cannot reveal the dangling
  // link; only the unlock reports it.
  EXPECT_EQ(store->status(), VaultState::New);
  auto unlocked = store->unlock(kPass);
  ASSERT_FALSE(unlocked.ok());
  EXPECT_EQ(unlocked.error().kind, SecretError::Kind::Backend);
  EXPECT_EQ(text_of(unlocked.error()),
            fmt::format("secret backend error: the vault path {} is a symbolic link to {}, which "
                        "does not exist; no vault is made in its place",
                        vault_path().string(), missing.string()));
  EXPECT_EQ(store->status(), VaultState::New);
  ASSERT_TRUE(std::filesystem::is_symlink(vault_path()));
  EXPECT_EQ(std::filesystem::read_symlink(vault_path()), missing);
  // Not even the missing parent folder may appear: on an unmounted drive that would put a vault on
  // the wrong disk.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "unmounted"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_path())));
}

TEST_F(VaultStoreTest, ALeftoverTemporaryFileIsReplacedNotReused) {
  auto store = unlocked_store();
  // Longer than the vault and readable by others: if the file were reused, its mode would come
  // through the rename, and without truncation a tail of x would follow the JSON.
  write_file(tmp_path(), std::string(4096, 'x'));
  ::chmod(tmp_path().c_str(), 0644);
  ASSERT_TRUE(store->set("provider:openai", "sk").ok());
  EXPECT_EQ(mode_of(vault_path()), 0600u);
  EXPECT_EQ(reopen_get("provider:openai"), "sk");
}

// Writes killed at any moment leave no temporary file (the new file is unnamed while it is
// written), and one left by a kill between naming and renaming goes at the next start; the vault
// always opens, with the last value written or the one before.
TEST_F(VaultStoreTest, KilledWritesLeaveNothingBehindOnceTheStoreStartsAgain) {
  // The key exists before the first kill, so every later reopening must find some value for it.
  ASSERT_TRUE(unlocked_store()->set("k", "0").ok());
  int left_right_after = 0;
  // The delay grows from 5 ms in the first round to 5 + 7 * 17 = 124 ms in the last, which spreads
  // the kills over the child's start, its unlock and its writes.
  for (int kill = 0; kill < 18; ++kill) {
    SCOPED_TRACE(kill);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      VaultStore store(vault_path(), kFast);
      // _exit leaves without running destructors or flushing stdio, so the child neither runs the
      // parent's fixture cleanup nor prints buffered test output twice.
      if (!store.unlock(kPass).ok()) ::_exit(2);
      // The loop has no end of its own. If a write fails the child exits with code 3, which the
      // parent sees as an exit rather than a signal.
      for (int i = 1;; ++i) {
        if (!store.set("k", std::to_string(i)).ok()) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * kill));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaping the child first ensures that it can no longer change the folder while the checks
    // look at it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
    // Must be counted before the next store is built, because building one removes the leftover.
    if (std::filesystem::exists(std::filesystem::symlink_status(tmp_path()))) ++left_right_after;
    // Constructing the store is enough for the cleanup; no passphrase is given.
    const VaultStore started(vault_path(), kFast);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_path())));
    // Which number survived depends on the moment of the kill, so only the presence of a value is
    // checked.
    EXPECT_TRUE(reopen_get("k").has_value());
  }
  // Naming and renaming are two calls in a row: a kill lands between them rarely, if ever.
  EXPECT_LE(left_right_after, 2);
  // A leftover that a start finds is removed, under the writer's name or an earlier version's.
  write_file(tmp_path(), "a complete encrypted copy");
  write_file(earlier_tmp_path(), "a complete encrypted copy");
  const VaultStore started(vault_path(), kFast);
  EXPECT_FALSE(std::filesystem::exists(tmp_path()));
  EXPECT_FALSE(std::filesystem::exists(earlier_tmp_path()));
}

// The danger is an unlock that reads the file, is overtaken by a set, and then installs its older
// contents. The change would be gone from memory, and the next set would write the whole vault
// without it. Both memory and file are checked for all 40 names.
TEST_F(VaultStoreTest, ConcurrentUnlocksAndChangesNeverLoseAChange) {
  auto store = unlocked_store();
  constexpr int kSets = 40;
  std::atomic<bool> done{false};
  std::thread unlocker([&] {
    while (!done.load()) ASSERT_TRUE(store->unlock(kPass).ok());
  });
  for (int i = 0; i < kSets; ++i) {
    ASSERT_TRUE(store->set(fmt::format("k{}", i), fmt::format("v{}", i)).ok());
  }
  // Cleared for exit only after the last set, so the unlocks overlap the whole run of changes.
  done = true;
  unlocker.join();
  for (int i = 0; i < kSets; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store->get(fmt::format("k{}", i)).value(), fmt::format("v{}", i));
    EXPECT_EQ(reopen_get(fmt::format("k{}", i)), fmt::format("v{}", i));
  }
}

// Both threads may find no file. If each created a vault with its own salt, one could win on disk
// and the other in memory, and later changes would be sealed under a key that the file's salt does
// not give.
TEST_F(VaultStoreTest, TwoFirstUnlocksAtOnceLeaveFileAndMemoryTogether) {
  auto store = make_store();
  std::thread a([&] { EXPECT_TRUE(store->unlock(kPass).ok()); });
  std::thread b([&] { EXPECT_TRUE(store->unlock(kPass).ok()); });
  a.join();
  b.join();
  // A change sealed under the contents in memory must open from the file on disk.
  ASSERT_TRUE(store->set("provider:openai", "sk").ok());
  EXPECT_EQ(reopen_get("provider:openai"), "sk");
  EXPECT_EQ(make_store()->unlock(kPass).ok(), true);
}

// Three readers run against one writer. The key is set before they start, so an empty optional or
// a value that does not begin with 'v' would mean that a half-made change was visible.
TEST_F(VaultStoreTest, ConcurrentReadersAndWritersSeeWholeValues) {
  auto store = unlocked_store();
  ASSERT_TRUE(store->set("k", "v0").ok());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto v = store->get("k");
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.value().has_value());
        ASSERT_EQ(v.value()->front(), 'v');
      }
    });
  }
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(store->set("k", fmt::format("v{}", i)).ok());
  done = true;
  for (auto& t : readers) t.join();
  // The writer counts from 1 to 19, so the file must end with the last of them.
  EXPECT_EQ(reopen_get("k"), "v19");
}

TEST_F(VaultStoreTest, NonUtf8EntriesAreRefusedBeforeTheyCanSpoilTheFile) {
  auto store = unlocked_store();
  ASSERT_TRUE(store->set("provider:openai", "sk").ok());
  // The bytes 0xff and 0xfe never occur in UTF-8, and 0xc3 in the next line opens a two-byte
  // sequence that is not finished. Value and name are both checked, since the contents are stored
  // as JSON text.
  EXPECT_FALSE(store->set("provider:openai", "\xff\xfe").ok());
  EXPECT_FALSE(store->set("\xc3", "x").ok());
  // The refused change must leave the earlier value of the same name in place.
  EXPECT_EQ(reopen_get("provider:openai"), "sk");
}

TEST_F(VaultStoreTest, TheRealCostsRoundTrip) {
  VaultStore store(vault_path());  // 64 MiB, three passes, one lane
  ASSERT_TRUE(store.unlock(kPass).ok());
  ASSERT_TRUE(store.set("provider:openrouter", "sk-or-v1-abc").ok());
  auto f = file_json();
  // The file counts in KiB: 64 MiB is 64 * 1024 = 65536.
  EXPECT_EQ(f["m_kib"], 65536);
  EXPECT_EQ(f["t"], 3);
  EXPECT_EQ(f["p"], 1);
  VaultStore again(vault_path(), kFast);  // the file's own costs win over the store's
  ASSERT_TRUE(again.unlock(kPass).ok());
  EXPECT_EQ(again.get("provider:openrouter").value(), "sk-or-v1-abc");
}

// ---- tampering: every refusal text of opening a file ----

class VaultTamperTest : public VaultStoreTest {
 protected:
  // Leaves a valid vault with one entry and keeps its exact bytes, from which each test makes its
  // own altered copy. The store is gone by then, so nothing rewrites the file behind the test.
  void SetUp() override {
    auto store = unlocked_store();
    ASSERT_TRUE(store->set("provider:openai", "sk-secret").ok());
    original_ = read_file(vault_path());
  }
  std::string original_;
};

TEST_F(VaultTamperTest, EditedHeaderValuesAreRefusedWithTheirTexts) {
  // As long as the real salt, so the change passes the length check and is noticed only through
  // the key it leads to.
  const std::vector<std::uint8_t> other_salt(16, 0x42);
  struct Case {
    std::string_view name;
    // std::function rather than a plain function pointer, because the salt case captures a local.
    std::function<void(nlohmann::ordered_json&)> edit;
    std::string expected;
  };
  // The texts show how far each edit gets. Malformed fields and unknown formats are refused by the
  // reader, impossible costs and a short salt by the key derivation. Values that are well-formed
  // but different reach the decryption and end as a wrong passphrase, as does a ct too short to
  // hold the tag. An empty expected text means that the file still opens.
  const Case cases[] = {
      {"m_kib changed", [](auto& f) { f["m_kib"] = 128; }, std::string(kWrongPass)},
      {"t changed", [](auto& f) { f["t"] = 2; }, std::string(kWrongPass)},
      {"p changed", [](auto& f) { f["p"] = 2; }, std::string(kWrongPass)},
      {"salt changed", [&](auto& f) { f["salt"] = base64_encode(other_salt); },
       std::string(kWrongPass)},
      {"nonce changed", [](auto& f) { f["nonce"] = base64_encode(std::vector<std::uint8_t>(24)); },
       std::string(kWrongPass)},
      {"ct under 16 bytes", [](auto& f) { f["ct"] = base64_encode(std::vector<std::uint8_t>(15)); },
       std::string(kWrongPass)},
      {"version 2", [](auto& f) { f["v"] = 2; },
       "secret backend error: unsupported vault format v2 argon2id"},
      {"kdf capitalised", [](auto& f) { f["kdf"] = "Argon2id"; },
       "secret backend error: unsupported vault format v1 Argon2id"},
      {"salt without padding",
       [](auto& f) {
         // The first 22 symbols already carry all 16 bytes; only the "==" is cut, so this shows
         // that padding is required.
         std::string s = f["salt"];
         f["salt"] = s.substr(0, 22);
       },
       "secret backend error: vault file is damaged"},
      {"nonce of 12 bytes",
       [](auto& f) { f["nonce"] = base64_encode(std::vector<std::uint8_t>(12)); },
       "secret backend error: vault file is damaged"},
      {"ct with a line break",
       [](auto& f) {
         // Some base64 decoders skip line breaks; this one must not.
         std::string s = f["ct"];
         f["ct"] = s.substr(0, 4) + "\n" + s.substr(4);
       },
       "secret backend error: vault file is damaged"},
      {"ct with non-zero unused bits",
       [](auto& f) {
         std::string s = f["ct"];
         // The last symbol before "=" carries unused bits; set one of them.
         const std::size_t at = s.find('=') - 1;
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         // The alphabet is ordered by value, so the index is the symbol's six bits, and setting
         // the lowest turns for example 'A' (0) into 'B' (1). A lenient decoder would return the
         // same bytes, giving two spellings of one ct. The edit needs a padded ct: if the
         // encrypted length were a multiple of three there would be no '=' to find.
         s[at] = alphabet[alphabet.find(s[at]) | 1];
         f["ct"] = s;
       },
       "secret backend error: vault file is damaged"},
      {"salt of 4 bytes", [](auto& f) { f["salt"] = "AAAAAA=="; },
       "secret backend error: kdf: salt is too short"},
      {"m_kib 4", [](auto& f) { f["m_kib"] = 4; },
       "secret backend error: kdf params: memory cost is too small"},
      {"t 0", [](auto& f) { f["t"] = 0; },
       "secret backend error: kdf params: time cost is too small"},
      {"p 0", [](auto& f) { f["p"] = 0; }, "secret backend error: kdf params: not enough threads"},
      {"m_kib absurd", [](auto& f) { f["m_kib"] = 4294967295u; },
       "secret backend error: kdf params: memory cost is too large"},
      {"t absurd", [](auto& f) { f["t"] = 4294967295u; },
       "secret backend error: kdf params: time cost is too large"},
      {"extra member",
       [](auto& f) {
         // Unknown members are ignored whatever their shape, so this file opens.
         f["comment"] = {{"any", {1, 2, 3}}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, so that edits do not add up.
    auto f = nlohmann::ordered_json::parse(original_);
    c.edit(f);
    write_file(vault_path(), f.dump(2));
    EXPECT_EQ(unlock_error(), c.expected);
  }
}

TEST_F(VaultTamperTest, TheTextFormsOfTheReaderOpenOrAreDamaged) {
  const auto f = nlohmann::ordered_json::parse(original_);
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // Drops the names and keeps the values in file order; the reader then assigns them by position,
  // so that order is part of the format.
  for (const auto& [k, v] : f.items()) array.push_back(v);
  write_file(vault_path(), array.dump());
  EXPECT_EQ(unlock_error(), "") << "the eight values in member order open like the object";

  std::string repeated = original_;
  repeated.insert(repeated.find("  \"nonce\""), "  \"salt\": " + f["salt"].dump() + ",\n");
  write_file(vault_path(), repeated);
  EXPECT_EQ(
      unlock_error(),
      "secret backend error: vault file is damaged: duplicate field `salt` at line 8 column 8");

  write_file(vault_path(), "");
  EXPECT_EQ(unlock_error().rfind("secret backend error: vault file is damaged: ", 0), 0u);
}

TEST_F(VaultTamperTest, AnyFlippedByteOrTruncationIsRefused) {
  // Covers names, punctuation and whitespace as well as values: a flipped space becomes '!' and a
  // flipped newline a control character, neither valid between JSON tokens. The test unlocks about
  // twice per byte of the file, which is affordable only at the small costs.
  for (std::size_t i = 0; i < original_.size(); ++i) {
    std::string changed = original_;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    write_file(vault_path(), changed);
    EXPECT_NE(unlock_error(), "") << "flipped byte " << i << " in\n" << changed;
  }
  // Runs from the empty file up to the one that lacks just the closing brace.
  for (std::size_t n = 0; n < original_.size(); ++n) {
    write_file(vault_path(), original_.substr(0, n));
    EXPECT_NE(unlock_error(), "") << "truncated to " << n;
  }
  // The control: the untouched bytes still open, so the refusals above came from the changes.
  write_file(vault_path(), original_);
  EXPECT_EQ(unlock_error(), "");
}

// Encrypts bad contents under the right key, so the decryption succeeds and the check of the
// plaintext is what refuses them. This takes the file's own salt and costs, since the reader
// derives its key from those.
TEST_F(VaultTamperTest, AnAuthenticPlaintextThatIsNotAnObjectOfStringsIsDamagedContent) {
  const auto f = nlohmann::ordered_json::parse(original_);
  VaultFile file;
  file.v = 1;
  file.kdf = "argon2id";
  file.m_kib = f["m_kib"];
  file.t = f["t"];
  file.p = f["p"];
  file.salt = f["salt"];
  auto salt = base64_decode(file.salt);
  ASSERT_TRUE(salt.has_value());
  auto key = derive_vault_key(kPass, *salt, file.params());
  ASSERT_TRUE(key.ok());
  // In turn: no JSON at all, JSON of another type, a value that is not a string, and a good object
  // followed by extra text.
  for (std::string_view plain : {"", "[]", R"({"a":1})", R"({"a":"b"} x)"}) {
    SCOPED_TRACE(plain);
    std::vector<std::uint8_t> nonce(kVaultNonceSize, 3);
    file.nonce = base64_encode(nonce);
    // Sealed with the same associated data that belongs to this header; any other would make the
    // decryption fail and report a wrong passphrase instead.
    auto ct = vault_encrypt(key.value(), nonce, vault_associated_data(file),
                            {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    ASSERT_TRUE(ct.ok());
    file.ct = base64_encode(ct.value());
    write_file(vault_path(), vault_file_text(file));
    EXPECT_EQ(unlock_error(), "secret backend error: vault content is damaged");
  }
}

// Calls open_vault directly, because a store that finds no file would create one. A missing file
// is Unavailable, not Backend: nothing in it was found to be wrong.
TEST_F(VaultStoreTest, OpeningAMissingFileReportsTheSystemErrorAsUnavailable) {
  auto opened = open_vault(data_dir() / "missing.vault", kPass);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, SecretError::Kind::Unavailable);
  EXPECT_EQ(text_of(opened.error()),
            "secret backend unavailable: vault: No such file or directory (os error 2)");
}

// ---- a failing write, as a user who cannot write the folder ----

// Root writes through any mode, so the parent runs the body in a child that drops to nobody.
constexpr const char* kChildDirVariable = "ZZ_KEYSTORE_CHILD_DIR";

// Returns void so that ASSERT can stop it early. It runs either in the test process or in the
// child and must not be run as root, for whom the modes set here would not bind.
void read_only_folder_body(const std::filesystem::path& data) {
  const auto path = data / "secrets.vault";
  VaultStore store(path, kFast);
  ASSERT_TRUE(store.unlock(kPass).ok());
  ASSERT_TRUE(store.set("provider:openai", "sk-old").ok());
  const std::string before = read_file(path);
  // Only the folder loses its write permission; the vault file itself stays writable. The set
  // fails all the same because it has to put a new file into the folder and rename it.
  ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
  auto set = store.set("provider:openai", "sk-new");
  ::chmod(data.c_str(), 0700);
  // Checked only after the mode was put back, since a failed ASSERT returns at once and would
  // leave the folder read-only.
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(text_of(set.error()),
            "secret backend error: vault write: Permission denied (os error 13)");
  // Memory must follow the file: a value whose write failed may not be served until the next
  // restart and then vanish.
  EXPECT_EQ(store.get("provider:openai").value(), "sk-old");
  EXPECT_EQ(read_file(path), before);
  VaultStore fresh(path, kFast);
  ASSERT_TRUE(fresh.unlock(kPass).ok());
  EXPECT_EQ(fresh.get("provider:openai").value(), "sk-old");

  // A vault file that cannot be read makes the unlock fail as Unavailable and changes nothing.
  ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
  VaultStore unreadable(path, kFast);
  // Seeing that a file exists needs access to its folder, not to its contents, so the state is
  // Locked rather than New and no new vault is started over it.
  EXPECT_EQ(unreadable.status(), VaultState::Locked);
  auto unlocked = unreadable.unlock(kPass);
  ::chmod(path.c_str(), 0600);
  ASSERT_FALSE(unlocked.ok());
  EXPECT_EQ(unlocked.error().kind, SecretError::Kind::Unavailable);
  EXPECT_EQ(text_of(unlocked.error()),
            "secret backend unavailable: vault: Permission denied (os error 13)");
  EXPECT_EQ(unreadable.status(), VaultState::Locked);
}

TEST(VaultStorePermissions, AReadOnlyFolderOrFileFailsAndKeepsTheOldValue) {
  // Has to come first: the child runs this same test, and the variable tells it to do the checks
  // instead of starting another child.
  if (const char* child_dir = std::getenv(kChildDirVariable)) {
    read_only_folder_body(child_dir);
    return;
  }
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  // An ordinary user is already bound by the modes, so no child is needed.
  if (::geteuid() != 0) {
    read_only_folder_body(data);
    return;
  }
  // 65534 is the usual id of nobody. Both folders are handed over, so that the child can get
  // through the outer one and change modes on the inner one.
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::os::testing::rerun_test_as_nobody(
                "VaultStorePermissions.AReadOnlyFolderOrFileFailsAndKeepsTheOldValue",
                {fmt::format("{}={}", kChildDirVariable, data.string())}),
            0)
      << "the child's checks failed (its output is above)";
}

// A wipe that freed or replaced the buffer would leave the secret in released memory, so the
// address must be the same afterwards and the bytes there must be zero.
TEST(SecretWipe, ZeroesTheWholeCapacityAndKeepsTheBuffer) {
  std::string s;
  s.reserve(64);
  // 55 characters fit into the 64 reserved, so the assignment keeps the buffer, and they are too
  // many for the usual small-string storage inside the object.
  s = "sk-secret-value-that-is-long-enough-to-live-on-the-heap";
  const char* buffer = s.data();
  const std::size_t capacity = s.capacity();
  wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), buffer);
  // Goes to the capacity and not just to the old length, because bytes of an earlier, longer value
  // can remain behind the current end.
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;
}

}  // namespace
}  // namespace zz::keystore
