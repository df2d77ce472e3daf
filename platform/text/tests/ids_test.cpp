#include "platform/text/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zz::platform::text {
namespace {

bool all_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(IdsTest, UuidV4Shape) {
  std::set<std::string> seen;
  for (int n = 0; n < 200; ++n) {
    const std::string u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    EXPECT_TRUE(is_uuid_text(u)) << u;
    EXPECT_EQ(u[14], '4') << u;                                                    // version
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;  // variant
    seen.insert(u);

    const std::string simple = new_uuid_v4_simple();
    ASSERT_EQ(simple.size(), 32u);
    EXPECT_TRUE(all_lower_hex(simple)) << simple;
    EXPECT_EQ(simple[12], '4') << simple;
    EXPECT_NE(std::string_view("89ab").find(simple[16]), std::string_view::npos) << simple;

    const std::string call = new_call_id();
    ASSERT_EQ(call.size(), 37u);
    EXPECT_EQ(call.substr(0, 5), "call_");
    EXPECT_TRUE(all_lower_hex(call.substr(5))) << call;
    EXPECT_EQ(call[5 + 12], '4') << call;
  }
  // 122 random bits: a repeat among 200 means the random source is not used.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdsTest, RandomBitsVary) {
  // Every position other than the fixed version nibble takes more than one value over a few
  // dozen ids; a constant or half-filled buffer would show up here.
  std::set<char> per_position[36];
  for (int n = 0; n < 64; ++n) {
    const std::string u = new_uuid_v4();
    for (std::size_t i = 0; i < u.size(); ++i) per_position[i].insert(u[i]);
  }
  for (std::size_t i = 0; i < 36; ++i) {
    SCOPED_TRACE(i);
    const bool fixed = i == 8 || i == 13 || i == 18 || i == 23 || i == 14;
    if (fixed) {
      EXPECT_EQ(per_position[i].size(), 1u);
    } else {
      EXPECT_GT(per_position[i].size(), 1u);
    }
  }
}

TEST(IdsTest, IsUuidText) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},  // version 1 counts too
      {"00000000-0000-0000-0000-000000000000", true},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d479", true},
      {"F47AC10B-58CC-4372-A567-0E02B2C3D479", false},  // upper case is not canonical
      {"f47ac10b58cc4372a5670e02b2c3d479", false},      // no hyphens
      {"{f47ac10b-58cc-4372-a567-0e02b2c3d479}", false},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d47", false},    // short
      {"f47ac10b-58cc-4372-a567-0e02b2c3d4799", false},  // long
      {"f47ac10b-58cc-4372-a567_0e02b2c3d479", false},
      {"f47ac10-b58cc-4372-a567-0e02b2c3d479", false},  // hyphen misplaced
      {"g47ac10b-58cc-4372-a567-0e02b2c3d479", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid_text(c.text), c.expected);
  }
}

}  // namespace
}  // namespace zz::platform::text
