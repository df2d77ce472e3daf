// The key file on a disk filled to its last byte (a tmpfs of the test's own, from
// storage/tests/with_small_disk.sh): a change that cannot be written is refused with the system's
// words, the file and the unlocked keys stay as they were, nothing of the write is left beside
// it, and once there is room again the next change lands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "keystore/vault_store.hpp"
#include "storage/tests/small_disk.hpp"

namespace zz::keystore {
namespace {

namespace fs = std::filesystem;

constexpr KdfParams kFast{64, 1, 1};
constexpr std::string_view kPass = "correct horse battery";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_bytes(const fs::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

TEST(VaultOnAFullDisk, AChangeThatCannotBeWrittenIsRefusedAndLosesNothing) {
  if (const auto why = storage::testing::small_disk_missing(); !why.empty()) GTEST_SKIP() << why;
  const fs::path data = storage::testing::small_disk() / "data";
  const fs::path vault = data / "secrets.vault";
  VaultStore store(vault, kFast);
  ASSERT_TRUE(store.unlock(kPass).ok());
  ASSERT_TRUE(store.set("provider:openai", "sk-before").ok());
  const std::string before = read_bytes(vault);

  const fs::path filler = storage::testing::fill_disk(storage::testing::small_disk());
  // Longer than any room the last page of the disk may have had.
  auto refused = store.set("provider:anthropic", std::string(64 * 1024, 'k'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SecretError::Kind::Backend);
  EXPECT_EQ(refused.error().text(),
            "secret backend error: vault write: No space left on device (os error 28)");
  EXPECT_EQ(read_bytes(vault), before);
  EXPECT_EQ(names_in(data), std::vector<std::string>{"secrets.vault"});
  struct stat st {};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The refused change is not taken for a key: memory and file agree.
  auto missing = store.get("provider:anthropic");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());
  {
    auto reopened = open_vault(vault, kPass);
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    EXPECT_EQ(reopened.value()->get("provider:openai").value(), "sk-before");
    EXPECT_FALSE(reopened.value()->get("provider:anthropic").value().has_value());
  }

  fs::remove(filler);
  ASSERT_TRUE(store.set("provider:anthropic", "sk-after").ok());
  auto reopened = open_vault(vault, kPass);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened.value()->get("provider:openai").value(), "sk-before");
  EXPECT_EQ(reopened.value()->get("provider:anthropic").value(), "sk-after");
  EXPECT_EQ(names_in(data), std::vector<std::string>{"secrets.vault"});
}

}  // namespace
}  // namespace zz::keystore
