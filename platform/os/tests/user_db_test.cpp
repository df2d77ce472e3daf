#include "platform/os/user_db.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zz::platform::os {
namespace {

// The system's own database: every system has the superuser, with id 0.
TEST(UserDbTest, FindsTheSameUserByNameAndById) {
  const auto by_id = user_with_id(0);
  ASSERT_TRUE(by_id);
  EXPECT_FALSE(by_id->name.empty());
  EXPECT_TRUE(by_id->home.starts_with('/'));
  const auto by_name = user_named(by_id->name);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->name, by_id->name);
  EXPECT_EQ(by_name->home, by_id->home);
}

TEST(UserDbTest, NoEntryForAUserThatDoesNotExist) {
  EXPECT_FALSE(user_named("zz-no-such-user-here"));
  EXPECT_FALSE(user_named(""));
  // The highest id means "no id" to the kernel's own calls, so no user has it.
  EXPECT_FALSE(user_with_id(static_cast<uid_t>(-1)));
}

}  // namespace
}  // namespace zz::platform::os
