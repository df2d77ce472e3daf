// What the program reports about the desktop when the page asks for it: the real program on a
// real X server with a monitor layout of the test's own, the report read through the page's
// bridge and held against what another client (xrandr) reads from the same server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/webhost/testing/x11_probe.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/settings_page.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;
using platform::webhost::testing::X11Probe;

// Runs `xrandr <args>` on $DISPLAY; its output, or nothing when it failed or ran over 10 s.
std::optional<std::string> xrandr(const std::string& args) {
  FILE* pipe = popen(("timeout 10 xrandr " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (const std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The monitors of `xrandr --listmonitors`, each as {"name", "rect", "primary"}. A line reads
// " 1: +*DP-2 1000/265x700/185+600+400  outputs": "+" marks a monitor the server made of an
// output, "*" the primary one.
std::vector<json> listed_monitors(const std::string& listing) {
  std::vector<json> out;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    char name[256] = {};
    unsigned w = 0;
    unsigned h = 0;
    int x = 0;
    int y = 0;
    if (std::sscanf(line.c_str(), " %*u: %255s %u/%*ux%u/%*u%d%d", name, &w, &h, &x, &y) != 5) {
      continue;
    }
    std::string_view shown = name;
    if (shown.starts_with('+')) shown.remove_prefix(1);
    const bool primary = shown.starts_with('*');
    if (primary) shown.remove_prefix(1);
    out.push_back({{"name", std::string(shown)},
                   {"rect", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}},
                   {"primary", primary}});
  }
  return out;
}

// Monitors added to the X server for one test and taken away again at its end.
class MonitorLayout {
 public:
  // Each entry: a name ("*" first for the primary one) and an xrandr geometry.
  explicit MonitorLayout(std::vector<std::pair<std::string, std::string>> monitors) {
    for (const auto& [name, geometry] : monitors) {
      ok_ = ok_ && xrandr("--setmonitor '" + name + "' " + geometry + " none").has_value();
      names_.push_back(name.starts_with('*') ? name.substr(1) : name);
    }
  }
  ~MonitorLayout() {
    for (const std::string& name : names_) (void)xrandr("--delmonitor '" + name + "'");
  }
  MonitorLayout(const MonitorLayout&) = delete;
  MonitorLayout& operator=(const MonitorLayout&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
  std::vector<std::string> names_;
};

TEST(ComputerInfo, TheRunningProgramReportsTheXServersOwnMonitors) {
  Profile profile;
  // The session as an X11 login presents it, whatever the desktop that runs the tests is.
  setenv("XDG_SESSION_TYPE", "x11", 1);
  // A client that stays connected for the whole test: an X server with no client left resets
  // and forgets the layout before the program connects.
  X11Probe x;
  ASSERT_TRUE(x.connected());
  // Two monitors beside the one of Xvfb's own output; the primary one is neither the first
  // listed nor at the origin, and no two share an origin.
  MonitorLayout layout(
      {{"*DP-2", "1000/265x700/185+600+400"}, {"HDMI-1", "600/159x1000/265+0+200"}});
  ASSERT_TRUE(layout.ok()) << "xrandr could not add the monitors";
  const auto listing = xrandr("--listmonitors");
  ASSERT_TRUE(listing.has_value());
  std::vector<json> server = listed_monitors(*listing);
  ASSERT_EQ(server.size(), 3u) << *listing;
  ASSERT_EQ(std::count_if(server.begin(), server.end(),
                          [](const json& m) { return m["primary"].get<bool>(); }),
            1)
      << *listing;

  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto reply = invoke(*driver, "computer_info");
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ((*reply)["ok"], true) << reply->dump();
  const json& answer = (*reply)["v"];

  EXPECT_EQ(answer.at("available"), true);
  EXPECT_EQ(answer.at("error"), nullptr) << answer.dump();
  const json& info = answer.at("info");
  ASSERT_TRUE(info.is_object()) << answer.dump();
  EXPECT_EQ(info.at("session"), "x11");
  const std::string backend = info.value("backend", "");
  for (const char* part : {"X11", "XCB", "RandR", "XTest"}) {
    EXPECT_NE(backend.find(part), std::string::npos) << part << " in " << backend;
  }
  EXPECT_EQ(info.at("screenshot"), "full");
  EXPECT_EQ(info.at("input"), "full");
  EXPECT_EQ(info.at("takeover_guard"), true);
  EXPECT_EQ(info.at("notes"), json::array());
  auto settings = invoke(*driver, "get_settings");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(answer.at("estop_hotkey"), (*settings)["v"]["estop_hotkey"]);

  // Every monitor the server lists, as it lists it, numbered in order: the primary one first,
  // then from left to right and top to bottom.
  const json& monitors = answer.at("monitors");
  ASSERT_TRUE(monitors.is_array()) << answer.dump();
  std::vector<json> reported;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const json& m = monitors[i];
    EXPECT_EQ(m.at("index"), i) << m.dump();
    reported.push_back(
        {{"name", m.at("name")}, {"rect", m.at("rect")}, {"primary", m.at("primary")}});
  }
  const auto order = [](const json& m) {
    return std::tuple{!m["primary"].get<bool>(), m["rect"]["x"].get<int>(),
                      m["rect"]["y"].get<int>()};
  };
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end(), [&](const json& a, const json& b) {
    return order(a) < order(b);
  })) << monitors.dump();
  const auto by_name = [](const json& a, const json& b) { return a["name"] < b["name"]; };
  std::sort(reported.begin(), reported.end(), by_name);
  std::sort(server.begin(), server.end(), by_name);
  EXPECT_EQ(json(reported), json(server)) << *listing;
}

}  // namespace
}  // namespace zz::e2e
