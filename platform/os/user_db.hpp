// The one reader of the user database (the password file and whatever the system's name
// service adds to it), for the home folder and name of a user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zz::platform::os {

struct UserEntry {
  std::string name;
  std::string home;  // as the database holds it; empty when it holds none
};

// The user with this name; nothing when there is none or the database cannot be read.
std::optional<UserEntry> user_named(const std::string& name);

// The user with this id; nothing when there is none or the database cannot be read.
std::optional<UserEntry> user_with_id(uid_t uid);

}  // namespace zz::platform::os
