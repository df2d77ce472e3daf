// The real program under WebKitWebDriver: the page loads in the main window and a command goes
// through the bridge and back.
#include <gtest/gtest.h>

#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

TEST(Smoke, PageLoadsAndAppInfoAnswersThroughTheBridge) {
  auto driver = WebDriver::start(ZZ_WEBDRIVER_BINARY, std::chrono::seconds(30));
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto session = driver->new_session(ZZ_APP_UNDER_TEST);
  ASSERT_TRUE(session.ok()) << session.error();

  auto url = driver->get("/url");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "zov://localhost/index.html");
  auto title = driver->get("/title");
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ(*title, "Zov Zuvid");

  // The module script mounts the frame; wait for it with a bound.
  auto brand = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const deadline = Date.now() + 20000;
    (function poll() {
      const el = document.querySelector(".topbar .brand");
      if (el || Date.now() > deadline) done(el ? el.textContent : null);
      else setTimeout(poll, 20);
    })();
  )JS");
  ASSERT_TRUE(brand.ok()) << brand.error();
  EXPECT_EQ(*brand, "Zov Zuvid");

  // The body of app_info comes with the shared state; until then the dispatcher answers that
  // the command is not available, through the same bridge round trip.
  auto info = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke("app_info", {}).then(
      (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info,
            (nlohmann::json{{"ok", false}, {"e", "command `app_info` is not available yet"}}));

  auto unknown = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke("no_such_command", {}).then(
      (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_EQ(*unknown, (nlohmann::json{{"ok", false}, {"e", "Command no_such_command not found"}}));
}

}  // namespace
}  // namespace zz::e2e
