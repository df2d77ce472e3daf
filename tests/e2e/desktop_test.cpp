// The program's desktop side as a user meets it under a real X server: the HUD window at the
// top right of the screen, sharing the main window's web process, and the emergency stop from
// the hotkey and from the HUD ending a run that waits for the user.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "approvals/policy.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/webhost/testing/process_tree.hpp"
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

// Waits until the stop has ended the waiting run (its dialog gone) and latched the page's stop
// button; the button's text then.
Result<nlohmann::json, std::string> wait_stopped(WebDriver& driver) {
  return driver.wait_for(
      "!document.querySelector('.modal-backdrop') &&"
      " document.querySelector('button.estop.latched')?.textContent",
      kPageWait);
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

  auto asking = ask_for_a_read(*driver);
  ASSERT_TRUE(asking.ok()) << asking.error();

  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  auto stopped = wait_stopped(*driver);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "■ STOPPED — Resume");
  EXPECT_EQ(estop_sources(profile.data_dir() / std::string(storage::kDatabaseFileName)),
            std::vector<std::string>{"hotkey"});
  EXPECT_EQ(server.request_count(), 1u);
}

// Whether `rgb` is `want` give or take the rounding of the page's drawing.
bool near_colour(std::uint32_t rgb, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((rgb >> shift) & 0xff);
    const int b = static_cast<int>((want >> shift) & 0xff);
    if (std::abs(a - b) > 8) return false;
  }
  return true;
}

// The HUD's page runs in a web process of its own beside the main window's, so it never waits
// for the main page: a run with the computer tool shows the HUD, a click on its STOP reaches the
// program, and the run's end hides it again.
TEST(Desktop, TheHudHasAWebProcessOfItsOwnAndItsStopReachesTheProgram) {
  namespace wt = platform::webhost::testing;
  FakeServer server;
  Profile profile;
  serve_a_read_that_asks(server, profile,
                         [](app::settings::AppSettings& s) { s.computer.enabled = true; });
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  X11Probe x;
  ASSERT_TRUE(x.connected());
  // The engine starts a view's process as the view is built, before its window exists.
  ASSERT_TRUE(x.find_window("Zov Zuvid HUD", false, kPageWait).has_value());
  const pid_t pid = profile.program_pid();
  ASSERT_GT(pid, 0) << "the program under test is not found";
  std::string tree;
  for (pid_t p : wt::process_tree(pid)) tree += fmt::format(" {}:{}", p, wt::executable_name(p));
  EXPECT_EQ(wt::web_processes(pid).size(), 2u) << "the program's processes:" << tree;

  auto asking = ask_for_a_read(*driver);
  ASSERT_TRUE(asking.ok()) << asking.error();

  auto hud = x.find_window("Zov Zuvid HUD", true, kPageWait);
  ASSERT_TRUE(hud.has_value()) << "a run with the computer tool shows the HUD";
  // STOP ends the bar, 10 pixels in from its right edge; clicked once its page has drawn it.
  const auto g = x.geometry(*hud);
  const int stop_x = g.x + g.width - 20;
  const int stop_y = g.y + g.height / 2;
  constexpr std::uint32_t kStopRed = 0xd0021b;
  std::optional<std::uint32_t> seen;
  ASSERT_TRUE(eventually([&] {
    seen = x.screen_pixel(stop_x, stop_y);
    return seen && near_colour(*seen, kStopRed);
  })) << "the HUD's STOP is not drawn: "
      << fmt::format("{:06x}", seen.value_or(0));
  ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", stop_x, stop_y)));

  auto stopped = wait_stopped(*driver);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "■ STOPPED — Resume");
  // The page's own stop button was never pressed: this one came from the HUD.
  EXPECT_EQ(estop_sources(profile.data_dir() / std::string(storage::kDatabaseFileName)),
            std::vector<std::string>{"button"});
  EXPECT_TRUE(eventually([&] { return !x.is_viewable(*hud); })) << "the run's end hides the HUD";
  EXPECT_EQ(wt::web_processes(pid).size(), 2u);
}

}  // namespace
}  // namespace zz::e2e
