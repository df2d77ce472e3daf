/*
 * Looks up a user by name or id with the reentrant passwd calls. Each lookup supplies its own
 * buffer, and one shared conversion turns the outcome into an entry or nothing.
 */
#include "platform/os/user_db.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace zz::platform::os {

namespace {

// The reentrant lookups write the entry's strings into a buffer the caller gives.
std::vector<char> entry_buffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; 16384 bytes are used then.
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

std::optional<UserEntry> entry_of(int rc, const passwd* found) {
  // A lookup that finds no entry can return 0 and leave found null, so both are checked.
  if (rc != 0 || found == nullptr) return std::nullopt;
  UserEntry e;
  if (found->pw_name != nullptr) e.name = found->pw_name;
  if (found->pw_dir != nullptr) e.home = found->pw_dir;
  return e;
}

}  // namespace

std::optional<UserEntry> user_named(const std::string& name) {
  std::vector<char> buf = entry_buffer();
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  return entry_of(rc, found);
}

std::optional<UserEntry> user_with_id(uid_t uid) {
  std::vector<char> buf = entry_buffer();
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // The strings behind found lie in buf, so they are copied before it is destroyed.
  return entry_of(rc, found);
}

}  // namespace zz::platform::os
