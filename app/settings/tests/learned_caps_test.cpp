// The "learned_caps" row over a real database file: absent, written whole, and stored texts
// that read or stop start-up.
#include "app/settings/learned_caps.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zz::app::settings {
namespace {

using providers::LearnedCaps;
using providers::ModelCaps;

// Each test opens its own database in a fresh directory, so it starts without a row.
class LearnedCapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable string, which afterwards
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "zz-caps-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto store = storage::Store::open(dir_ / "zov-zuvid.db");
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = std::move(store).value();
  }
  void TearDown() override {
    // The fixture lets go of the store before the directory holding its file is removed.
    store_.reset();
    // With an error_code a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string row() {
    auto r = store_->read_setting(kLearnedCapsKey);
    return r && r->has_value() ? **r : "<none>";
  }

  std::filesystem::path dir_;
  std::shared_ptr<storage::Store> store_;
};

TEST_F(LearnedCapsTest, NoRowThenWrittenWholeAtEveryRunEnd) {
  auto none = read_learned_caps(*store_);
  ASSERT_TRUE(none.ok()) << none.error().text();
  // A missing row is a success holding no value, which differs from the empty map stored next as
  // "{}".
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(save_learned_caps(*store_, kLearnedCapsKey, {}).ok());
  EXPECT_EQ(row(), "{}");

  LearnedCaps caps;
  // Only tools is set here, so the other two members stay unset and are expected as null in the
  // text.
  caps[providers::model_key(providers::ProviderId::openrouter, "openai/gpt-5.4-mini")].tools =
      false;
  caps["ollama:qwen3"] = ModelCaps{true, false, 32768};
  ASSERT_TRUE(save_learned_caps(*store_, kLearnedCapsKey, caps).ok());
  // The ollama key comes first although it was added second: the keys are written in sorted order,
  // and 'l' sorts before 'p'.
  EXPECT_EQ(row(),
            R"({"ollama:qwen3":{"tools":true,"vision":false,"context":32768},)"
            R"("openrouter:openai/gpt-5.4-mini":{"tools":false,"vision":null,"context":null}})");
  auto back = read_learned_caps(*store_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->value(), caps);
}

TEST_F(LearnedCapsTest, StoredTexts) {
  struct Case {
    std::string name;
    std::string text;
    LearnedCaps expected;  // when `error` is empty
    std::string error;
  };
  // Columns count from 1. In the short array, column 12 is the closing bracket, where the missing
  // elements are noticed; in the repeated member, column 26 is the closing quote of the second
  // "tools". A repeated key is accepted instead, and its later entry replaces the earlier one
  // whole: tools ends up unset, not true.
  const std::vector<Case> cases = {
      {"empty map", "{}", {}, ""},
      {"object entry with an unknown member",
       R"({"k":{"tools":false,"note":1}})",
       {{"k", ModelCaps{false, std::nullopt, std::nullopt}}},
       ""},
      {"array entry",
       R"({"k":[false,null,null]})",
       {{"k", ModelCaps{false, std::nullopt, std::nullopt}}},
       ""},
      {"a key twice keeps the later",
       R"({"k":{"tools":true},"k":{"vision":false}})",
       {{"k", ModelCaps{std::nullopt, false, std::nullopt}}},
       ""},
      {"short array entry",
       R"({"k":[false]})",
       {},
       "json: invalid length 1, expected struct ModelCaps with 3 elements at line 1 column 12"},
      {"not JSON", "caps", {}, "json: expected value at line 1 column 1"},
      {"an array", "[]", {}, "json: invalid type: sequence, expected a map at line 1 column 1"},
      {"a member twice in an entry",
       R"({"k":{"tools":true,"tools":false}})",
       {},
       "json: duplicate field `tools` at line 1 column 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight to the store, so texts the writer would not produce can be tried; each case
    // overwrites the row of the one before.
    ASSERT_TRUE(store_->upsert_setting(kLearnedCapsKey, c.text).ok());
    auto caps = read_learned_caps(*store_);
    if (c.error.empty()) {
      ASSERT_TRUE(caps.ok()) << caps.error().text();
      EXPECT_EQ(caps->value(), c.expected);
    } else {
      ASSERT_FALSE(caps.ok());
      EXPECT_EQ(caps.error().kind(), storage::StoreError::Kind::bad_data);
      EXPECT_EQ(caps.error().text(), c.error);
      // A failed read leaves the stored text as it was.
      EXPECT_EQ(row(), c.text);
    }
  }
}

}  // namespace
}  // namespace zz::app::settings
