// The program's desktop side as a user meets it under a real X server: the HUD window at the
// top right of the screen, and the emergency-stop hotkey ending a run that waits for the user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "approvals/policy.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/webhost/testing/x11_probe.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using platform::webhost::testing::X11Probe;
using platform::webhost::testing::xdotool;

constexpr int kScreenWidth = 1600;  // the display wrapper's Xvfb screen

std::vector<std::string> estop_sources(const std::filesystem::path& db_path) {
  storage::Db db = storage::testing::inspect(db_path);
  auto stmt = db.prepare("SELECT detail FROM audit_log WHERE kind = 'estop' ORDER BY id");
  std::vector<std::string> out;
  if (!stmt) return out;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    out.push_back(nlohmann::json::parse(*stmt->column_text(0)).value("source", "?"));
  }
  return out;
}

TEST(Desktop, TheHudWaitsAtTheTopRightAndTheHotkeyStopsARun) {
  FakeServer server;
  Profile profile;
  serve_a_read_that_asks(server, profile);

  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();

  // The HUD exists from the start, hidden until a computer-use run shows it.
  X11Probe x;
  ASSERT_TRUE(x.connected());
  auto hud = x.find_window("Zov Zuvid HUD", false, kPageWait);
  ASSERT_TRUE(hud.has_value());
  EXPECT_FALSE(x.is_viewable(*hud));
  const auto g = x.geometry(*hud);
  EXPECT_EQ(g.x, kScreenWidth - 320 - 16);
  EXPECT_EQ(g.y, 16);
  EXPECT_EQ(g.width, 320);
  EXPECT_EQ(g.height, 64);

  auto composer = driver->find("footer.composer textarea");
  ASSERT_TRUE(composer.ok()) << composer.error();
  ASSERT_TRUE(driver->type(*composer, "Read notes.txt").ok());
  auto send = driver->find_xpath("//footer[contains(@class,'composer')]//button[.='Send']");
  ASSERT_TRUE(send.ok()) << send.error();
  ASSERT_TRUE(driver->click(*send).ok());
  auto asking = driver->wait_for("document.querySelector('.modal.approval')", kPageWait);
  ASSERT_TRUE(asking.ok()) << asking.error();

  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  auto stopped = driver->wait_for(
      "!document.querySelector('.modal-backdrop') &&"
      " document.querySelector('button.estop.latched')?.textContent",
      kPageWait);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "■ STOPPED — Resume");
  EXPECT_EQ(estop_sources(profile.data_dir() / std::string(storage::kDatabaseFileName)),
            std::vector<std::string>{"hotkey"});
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace zz::e2e
