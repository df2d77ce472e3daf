/*
 * Keeps a process-wide list of variable names behind one mutex: setting a variable adds its name,
 * and the query searches the list.
 */
#include "platform/os/own_environment.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace zz::platform::os {
namespace {

std::mutex& names_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& own_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_own_variable(std::string_view name, std::string_view value) {
  const std::string n(name);
  // Needed besides the 0 passed to setenv, which reports success even when it leaves an existing
  // value alone; the name would then be listed wrongly.
  if (std::getenv(n.c_str()) != nullptr) return;
  if (::setenv(n.c_str(), std::string(value).c_str(), 0) != 0) return;
  std::lock_guard lock(names_mutex());
  for (const auto& known : own_names()) {
    if (known == n) return;
  }
  own_names().push_back(n);
}

bool is_own_variable(std::string_view name) {
  std::lock_guard lock(names_mutex());
  for (const auto& known : own_names()) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace zz::platform::os
