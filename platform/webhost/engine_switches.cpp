#include "platform/webhost/engine_switches.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

namespace zz::platform::webhost {

void set_engine_environment() {
  for (const auto& v : kEngineEnvironment) {
    g_setenv(std::string(v.name).c_str(), std::string(v.value).c_str(), FALSE);
  }
}

void apply_engine_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace zz::platform::webhost
