#include "platform/os/display_connect.hpp"

namespace zz::platform::os {

std::mutex& display_connect_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace zz::platform::os
