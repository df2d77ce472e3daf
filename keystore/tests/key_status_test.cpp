// The status of a stored key (present, last four characters) as the page is shown it.
#include <gtest/gtest.h>

#include "keystore/secret_store.hpp"
#include "keystore/testing/memory_secret_store.hpp"

namespace zz::keystore {
namespace {

using testing::MemorySecretStore;

// The text after the prefix that SecretError::text() adds for the Unavailable kind.
const SecretError kLocked =
    SecretError::unavailable("the key vault is locked: enter its passphrase");

TEST(KeyStatus, ShowsTheLastFourCharactersOnlyForKeysOfEightOrMore) {
  struct Case {
    std::string_view name;
    std::string_view value;
    KeyStatus expected;
  };
  // Seven and eight characters sit on either side of kLast4MinChars. The seven two-byte characters
  // make 14 bytes, so counting bytes would wrongly show a tail. In "abcdefg\xff" the bad byte
  // becomes one replacement character, which brings the count to eight, and the tail is "efg" plus
  // that character.
  const Case cases[] = {
      {"empty", "", {false, std::nullopt}},
      {"one character", "x", {true, std::nullopt}},
      {"seven characters", "sk-1234", {true, std::nullopt}},
      {"eight characters", "sk-12345", {true, "2345"}},
      {"long key", "sk-or-v1-0123456789abcdef", {true, "cdef"}},
      // Characters, not bytes: four characters of 2, 4, 2 and 3 bytes come out whole.
      {"non-ASCII tail",
       "abcd\xc3\xa9\xf0\x9f\x99\x82\xd0\xb6\xe2\x82\xac",
       {true, "\xc3\xa9\xf0\x9f\x99\x82\xd0\xb6\xe2\x82\xac"}},
      {"bytes that are not UTF-8 are shown replaced", "abcdefg\xff", {true, "efg\xef\xbf\xbd"}},
      {"seven non-ASCII characters",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       {true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_status_of_value(c.value), c.expected);
    // The same value is also read through a store, which must give the same status; a stored empty
    // value therefore counts as not present.
    MemorySecretStore store(MemorySecretStore::Entries{{"provider:openai", std::string(c.value)}});
    auto status = key_status_of(store, "provider:openai");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), c.expected);
  }
  EXPECT_EQ(key_status_json({true, "2345"}), R"({"present":true,"last4":"2345"})");
  EXPECT_EQ(key_status_json({true, std::nullopt}), R"({"present":true,"last4":null})");
  // The quote and the backslash are escaped, the slash is written as it is.
  EXPECT_EQ(key_status_json({true, "a\"\\/"}), R"({"present":true,"last4":"a\"\\/"})");
}

TEST(KeyStatus, AFailedReadIsTheStatusError) {
  MemorySecretStore store;
  // The store is empty as well, so without the failure this read would succeed with present false;
  // the error must not be mistaken for a missing key.
  store.fail_with(kLocked);
  auto status = key_status_of(store, "provider:openai");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(),
            "secret backend unavailable: the key vault is locked: enter its passphrase");
}

}  // namespace
}  // namespace zz::keystore
