// The emergency-stop shortcut on the real program under a real X server: a shortcut of one plain
// key is refused when saved from the settings page, nothing is stored, and the shortcut the
// program held before still stops it from anywhere on the desktop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/webhost/testing/x11_probe.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/settings_page.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;
using platform::webhost::testing::xdotool;

constexpr const char* kDefaultHotkey = "Ctrl+Alt+Shift+X";

TEST(Shortcut, APlainKeyIsRefusedAndTheShortcutBeforeItStillStops) {
  Profile profile;
  auto driver = start_program();
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto opened = open_settings(*driver);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto info = invoke(*driver, "app_info");
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ((*info)["v"]["estop_hotkey"], kDefaultHotkey) << info->dump();

  // Each would be grabbed from every program on the desktop, and from the agent's own typing.
  // Each answer names its text, so every wait sees its own save's answer.
  for (const char* plain : {"X", "Enter", "Space", "Shift+X"}) {
    SCOPED_TRACE(plain);
    auto typed = fill(*driver, "input[aria-label='Emergency-stop shortcut']", plain);
    ASSERT_TRUE(typed.ok()) << typed.error();
    auto saved = press_save(*driver);
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto status = wait_text(
        *driver, "document.querySelector('.sticky .muted')?.textContent",
        fmt::format("invalid shortcut `{0}`: a shortcut needs Ctrl, Alt or Super: `{0}`", plain));
    EXPECT_TRUE(status.ok()) << status.error();
    auto stored = invoke(*driver, "get_settings");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ((*stored)["v"]["estop_hotkey"], kDefaultHotkey) << stored->dump();
    auto now = invoke(*driver, "app_info");
    ASSERT_TRUE(now.ok()) << now.error();
    EXPECT_EQ((*now)["v"]["estop_hotkey"], kDefaultHotkey) << now->dump();
  }

  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  auto stopped =
      driver->wait_for("document.querySelector('button.estop.latched')?.textContent", kPageWait);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "■ STOPPED — Resume");
  auto latched = invoke(*driver, "app_info");
  ASSERT_TRUE(latched.ok()) << latched.error();
  EXPECT_EQ((*latched)["v"]["estop_latched"], true) << latched->dump();
}

}  // namespace
}  // namespace zz::e2e
