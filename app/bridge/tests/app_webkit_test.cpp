// The application's grant table enforced by the real host: every command from the main window,
// the HUD and any other window, through the page bridge.
#include <gtest/gtest.h>

#include <set>

#include "app/bridge/command_registry.hpp"
#include "app/bridge/manifest.hpp"
#include "app/bridge/tests/probe_host.hpp"
#include "platform/webhost/host.hpp"
#include "platform/webhost/testing/page_harness.hpp"

namespace zz::app::bridge {
namespace {

namespace webhost = platform::webhost;

// The page takes the command names from its own query string and calls them one after another.
// Both outcomes are turned into plain values, so a refused command does not end the loop, and a
// single report at the end carries all the answers keyed by name.
constexpr const char* kProbe = R"JS("use strict";
window.addEventListener("load", async () => {
  const B = window.__ZZ_BRIDGE__;
  const out = {};
  for (const c of new URLSearchParams(location.search).get("cmds").split(",")) {
    out[c] = await B.invoke(c, {}).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
  }
  await B.invoke("report", { results: out });
});
)JS";

// Opens the same page in three windows and compares the full answer to each command. With an empty
// registry, an admitted call is recognised by the "not available yet" rejection, which comes from
// the registry and so proves the call got past the grants.
TEST(AppGrants, EveryCommandFromMainHudAndAnotherWindow) {
  webhost::testing::TestAssets assets;
  auto host = testing::probe_host(assets, kProbe, {"main", "hud", "other"});
  ASSERT_TRUE(host.ok()) << host.error();

  CommandRegistry registry;  // no bodies yet: each admitted command says so
  webhost::testing::Reports reports;
  webhost::Host& app = **host;
  app.set_command_handler(
      reports.handler([&](webhost::CommandCall& call) { return registry.invoke(app, call); }));

  std::string cmds;
  for (auto c : kCommandNames) cmds += std::string(c) + ",";
  // The query decoding turns `%20` into a space, so the page calls `app_info ` with a trailing
  // blank. `App_Info` tests the case of the letters.
  cmds += "plugin:zov-android|status,app_info%20,App_Info";
  for (const char* label : {"main", "hud", "other"}) {
    webhost::WindowOptions o;
    o.label = label;
    o.page = "index.html?cmds=" + cmds;
    o.width = 320;
    o.height = 200;
    // All windows are opened before the first wait, so their pages can run side by side.
    ASSERT_TRUE(app.create_window(o).ok());
  }
  for (const char* label : {"main", "hud", "other"}) {
    ASSERT_TRUE(reports.wait_for(label, "results", std::chrono::seconds(60))) << label;
  }

  const std::set<std::string_view> hud = {"app_info", "emergency_stop", "pause_run", "resume_run"};
  for (const char* label : {"main", "hud", "other"}) {
    const auto& results = reports.find(label, "results")->args["results"];
    for (auto c : kCommandNames) {
      std::string command(c);
      SCOPED_TRACE(std::string(label) + " " + command);
      // The main window may call everything in the table, the HUD its four commands, and the third
      // window nothing.
      bool admitted = std::string(label) == "main" || (std::string(label) == "hud" && hud.count(c));
      std::string want = admitted ? "command `" + command + "` is not available yet"
                                  : "Command " + command + " not allowed by ACL";
      EXPECT_EQ(results[command], (nlohmann::json{{"ok", false}, {"e", want}}));
    }
    SCOPED_TRACE(label);
    EXPECT_EQ(results["plugin:zov-android|status"]["e"],
              "Command plugin:zov-android|status not allowed by ACL");
    // The two spaces are right: the first belongs to the name. A misspelt name is answered "not
    // found", unlike a known command that the window may not call.
    EXPECT_EQ(results["app_info "]["e"], "Command app_info  not found");
    EXPECT_EQ(results["App_Info"]["e"], "Command App_Info not found");
  }
}

}  // namespace
}  // namespace zz::app::bridge
