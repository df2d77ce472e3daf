#include "platform/webhost/engine_switches.hpp"

#include <EGL/egl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/os/own_environment.hpp"

namespace zz::platform::webhost {

void set_engine_environment() {
  for (const auto& v : kEngineEnvironment) os::set_own_variable(v.name, v.value);
}

namespace {

constexpr const char* kGdkGl = "GDK_GL";
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
// A path under a device file can never exist.
constexpr const char* kNoEglVendor = "/dev/null/no-vendor.json";

}  // namespace

bool start_gtk_without_gl() {
  // The EGL dispatch library reads its vendor list once, at the first EGL call of the process:
  // made while the list names no loadable file, it leaves this process without a driver.
  if (g_getenv(kEglVendorFiles) == nullptr && g_getenv(kEglVendorDirs) == nullptr) {
    g_setenv(kEglVendorFiles, kNoEglVendor, TRUE);
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    g_unsetenv(kEglVendorFiles);
  }
  // GDK reads its GL flags once, while it starts.
  const bool own_gdk_gl = g_getenv(kGdkGl) == nullptr;
  if (own_gdk_gl) g_setenv(kGdkGl, "disable", TRUE);
  const bool started = gtk_init_check(nullptr, nullptr) != FALSE;
  if (own_gdk_gl) g_unsetenv(kGdkGl);
  return started;
}

void apply_engine_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace zz::platform::webhost
