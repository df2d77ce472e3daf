// The program on a Wayland session as its users run it: headless sway with two outputs (the
// second at scale 2) and XWayland, the desktop portal with its wlroots backend, PipeWire, and a
// scripted model on loopback. with_sway.sh makes the session; the program runs as a native
// Wayland client, its input goes through XWayland, and the user's keyboard is a virtual one the
// compositor hands to the focused window. Each row prints what it saw.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/tests/x11_server.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/webhost/testing/x11_probe.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/scripted_run.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::webhost::testing::X11Probe;
using namespace std::chrono_literals;
namespace tx = platform::desktop::testing_x11;

// The outputs with_sway.sh sets up, in X (logical) pixels: XWayland's screen.
struct Output {
  int x, y, w, h;
  double scale;
};
constexpr Output kLeft{0, 0, 1280, 720, 1.0};
constexpr Output kRight{1280, 0, 960, 540, 2.0};

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool sway(const std::string& command) {
  return std::system(("swaymsg -q -- '" + command + "'").c_str()) == 0;
}

// The user's keyboard: a virtual one whose keys the compositor gives the focused window.
bool user_presses_hotkey() {
  return std::system("wtype -M ctrl -M alt -M shift -k x -m shift -m alt -m ctrl") == 0;
}

// The focused node of sway's tree: its name (a window's title) and its pid.
struct Focused {
  std::string name;
  long pid = 0;
};
std::optional<Focused> sway_focus() {
  const json tree = json::parse(output_of("swaymsg -t get_tree -r"), nullptr, false);
  std::optional<Focused> found;
  std::function<void(const json&)> walk = [&](const json& n) {
    if (n.value("focused", false)) {
      found = Focused{n.value("name", std::string()), n.value("pid", 0L)};
    }
    for (const char* k : {"nodes", "floating_nodes"}) {
      if (n.contains(k)) {
        for (const json& c : n[k]) walk(c);
      }
    }
  };
  if (!tree.is_discarded()) walk(tree);
  return found;
}

// A command's answer as a JSON value (the bridge hands some over as text).
json value_of(const json& reply) {
  const json& v = reply["v"];
  return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
}

// Every text of the tool results the model was sent in its `n`th turn (from 0).
std::string tool_results_in_turn(const FakeServer& server, std::size_t n) {
  std::size_t seen = 0;
  for (const auto& r : server.requests()) {
    if (r.path != "/v1/chat/completions") continue;
    if (seen++ != n) continue;
    const json body = json::parse(r.body, nullptr, false);
    std::string out;
    std::function<void(const json&)> texts = [&](const json& j) {
      if (j.is_string()) out += j.get<std::string>() + "\n";
      if (j.is_array() || j.is_object()) {
        for (const json& e : j) texts(e);
      }
    };
    if (body.is_object() && body.contains("messages")) {
      for (const json& m : body["messages"]) {
        if (m.value("role", "") == "tool" && m.contains("content")) texts(m["content"]);
      }
    }
    return out;
  }
  return {};
}

// The last tool result of turn `n`: what follows the last result marker is enough for the rows.
bool turn_says(const FakeServer& server, std::size_t n, const std::string& text) {
  return tool_results_in_turn(server, n).find(text) != std::string::npos;
}

void allow_with_full_screenshots(app::settings::AppSettings& s) {
  allow_the_agent(s);
  // Screenshots at the capture's own size, so every pixel the model names is one of the output.
  s.computer.max_long_edge = 4000;
}

tx::WindowOptions window_at(const Output& o, const std::string& title) {
  tx::WindowOptions w;
  w.x = static_cast<std::int16_t>(o.x);
  w.y = static_cast<std::int16_t>(o.y);
  w.width = static_cast<std::uint16_t>(o.w);
  w.height = static_cast<std::uint16_t>(o.h);
  w.title = title;
  w.focus = false;
  return w;
}

bool run_ends(WebDriver& driver) {
  return eventually([&] { return live_run_count(driver) == 0; });
}

void report(const std::string& row, const std::string& what) {
  std::printf("[wayland] %s: %s\n", row.c_str(), what.c_str());
  std::fflush(stdout);
}

// ---- Start and detection -----------------------------------------------------------------

TEST(Wayland, TheProgramStartsAndReportsTheSessionTruly) {
  ScriptedProgram scripted({});
  auto& [server, profile, driver] = scripted;
  ASSERT_TRUE(driver.ok()) << driver.error();
  report("start", "the main page reached its composer");

  auto reply = invoke(*driver, "computer_info");
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ((*reply)["ok"], true) << reply->dump();
  const json info = value_of(*reply);
  EXPECT_EQ(info["info"]["session"], "wayland");
  EXPECT_EQ(info["info"]["screenshot"], "partial");
  EXPECT_EQ(info["info"]["input"], "partial");
  // The shortcut cannot reach native Wayland windows: it is not reported as registered, so the
  // settings page says so and points at the tray, the HUD and the E-STOP button.
  EXPECT_TRUE(info["estop_hotkey"].is_null()) << info.dump();
  ASSERT_EQ(info["monitors"].size(), 2u) << info.dump();
  const Output outputs[] = {kLeft, kRight};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& m = info["monitors"][i];
    EXPECT_EQ(m["index"], i);
    EXPECT_EQ(
        m["rect"],
        (json{{"x", outputs[i].x}, {"y", outputs[i].y}, {"w", outputs[i].w}, {"h", outputs[i].h}}));
    EXPECT_EQ(m["scale_factor"].get<double>(), outputs[i].scale);
  }
  auto app = invoke(*driver, "app_info");
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_TRUE(value_of(*app)["estop_hotkey"].is_null()) << app->dump();
  report("detection",
         info["info"]["backend"].get<std::string>() + "; monitors " + info["monitors"].dump());
}

// ---- Screenshots and clicks on both outputs ----------------------------------------------

TEST(Wayland, ScreenshotsAndClicksLandOnTheExactPixelOfEachOutput) {
  tx::RecordingWindow left(window_at(kLeft, "zz-left"));
  tx::RecordingWindow right(window_at(kRight, "zz-right"));
  ASSERT_TRUE(left.ok() && right.ok());
  // The portal's wlroots backend captures the whole layout at its highest scale, 2: the left
  // output comes at 2560×1440 for its 1280×720 of the X screen, the right one at 1920×1080 for
  // its 960×540. The centre of each screenshot is the centre of its output's window.
  ScriptedProgram scripted(
      {computer("c1", {{"action", "screenshot"}, {"monitor", 0}}),
       computer("c2", {{"action", "left_click"}, {"coordinate", {1280, 720}}}),
       computer("c3", {{"action", "screenshot"}, {"monitor", 1}}),
       computer("c4", {{"action", "left_click"}, {"coordinate", {960, 540}}}), answer("Done.")},
      allow_with_full_screenshots);
  auto& [server, profile, driver] = scripted;
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto run = send_in_new_session(*driver, "Click both.");
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(server.wait_for_requests(5, kPageWait));
  ASSERT_TRUE(run_ends(*driver));

  EXPECT_TRUE(turn_says(server, 1, "Screenshot is 2560\u00d71440 of monitor 0"))
      << tool_results_in_turn(server, 1);
  EXPECT_TRUE(turn_says(server, 3, "Screenshot is 1920\u00d71080 of monitor 1"))
      << tool_results_in_turn(server, 3);
  report("screenshot per output",
         "monitor 0 2560x1440, monitor 1 1920x1080 through the portal, each its output's area");

  struct Want {
    const char* name;
    tx::RecordingWindow* window;
    int x, y;
  };
  for (const Want& w :
       {Want{"left output", &left, 640, 360}, Want{"right output", &right, 480, 270}}) {
    SCOPED_TRACE(w.name);
    const auto got = w.window->wait_events(2, 5s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, tx::Event::button_press);
    EXPECT_EQ(got[0].detail, 1u);
    EXPECT_EQ(got[0].x, w.x);
    EXPECT_EQ(got[0].y, w.y);
    report(std::string("click on the ") + w.name,
           fmt::format("button 1 at ({}, {}) of its window", got[0].x, got[0].y));
  }
}

// ---- Typing after the model's own click --------------------------------------------------

// The model clicks an XWayland window and types. A synthetic click does not move the
// compositor's keyboard focus, which stays on the program's own (native) window where the user
// clicked Send. The program asks for the focus; where sway grants activation the text arrives,
// where it only marks the window urgent (its default) the call fails and says so.
TEST(Wayland, TypingAfterTheModelsOwnClickArrivesOrSaysItReachedNoWindow) {
  struct Case {
    const char* activation;  // sway's focus_on_window_activation
    bool arrives;
  };
  for (const Case& c : {Case{"urgent", false}, Case{"focus", true}}) {
    SCOPED_TRACE(c.activation);
    ASSERT_TRUE(sway(std::string("focus_on_window_activation ") + c.activation));
    ScriptedProgram scripted({}, allow_with_full_screenshots);
    auto& [server, profile, driver] = scripted;
    ASSERT_TRUE(driver.ok()) << driver.error();
    tx::WindowOptions options;
    options.managed = true;
    options.focus = false;
    options.width = 400;
    options.height = 300;
    options.title = "zz-typing";
    tx::RecordingWindow window(options);
    ASSERT_TRUE(window.ok());
    X11Probe x;
    ASSERT_TRUE(x.connected());
    // Where sway tiled it; then the user's focus goes back to the program's window.
    ASSERT_TRUE(sway("[title=\"zz-typing\"] move container to output HEADLESS-1"));
    platform::webhost::testing::WindowGeometry g{};
    ASSERT_TRUE(eventually([&] {
      g = x.geometry(window.id());
      return g.width > 0 && g.x + g.width <= kLeft.w && g.x >= 0;
    }));
    const pid_t program = profile.program_pid();
    ASSERT_NE(program, 0);
    ASSERT_TRUE(sway(fmt::format("[pid={}] focus", program)));
    ASSERT_TRUE(eventually([&] {
      auto f = sway_focus();
      return f && f->pid == program;
    }));
    const int cx = g.x + g.width / 2;
    const int cy = g.y + g.height / 2;
    server.enqueue(computer("c1", {{"action", "screenshot"}, {"monitor", 0}}));
    // The left output's screenshot has two pixels for each of its X pixels (see above).
    server.enqueue(computer("c2", {{"action", "left_click"}, {"coordinate", {2 * cx, 2 * cy}}}));
    server.enqueue(computer("c3", {{"action", "type"}, {"text", "hello"}}));
    server.enqueue(answer("Done."));
    auto run = send_in_new_session(*driver, "Type hello.");
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(server.wait_for_requests(4, kPageWait));
    ASSERT_TRUE(run_ends(*driver));
    const std::string said = tool_results_in_turn(server, 3);
    if (c.arrives) {
      EXPECT_NE(said.find("typed 5 characters"), std::string::npos) << said;
      EXPECT_EQ(tx::RecordingWindow::typed(tx::wait_typed(window, 5, 5s)), "hello");
    } else {
      EXPECT_NE(said.find("the text reached no window"), std::string::npos) << said;
      EXPECT_EQ(said.find("typed 5 characters"), std::string::npos) << said;
      ASSERT_TRUE(window.drained());  // every key event the server took has reached it
      EXPECT_EQ(tx::RecordingWindow::typed(window.events()), "");
    }
    report(std::string("type after the model's click, activation ") + c.activation,
           c.arrives ? "typed and arrived" : "refused: the text reached no window");
  }
  ASSERT_TRUE(sway("focus_on_window_activation urgent"));
}

// ---- The HUD -----------------------------------------------------------------------------

// The bytes of a grim capture of a region of the layout.
std::string capture_region(int x, int y, int w, int h) {
  return output_of(fmt::format("grim -t ppm -g '{},{} {}x{}' -", x, y, w, h));
}

TEST(Wayland, TheHudSitsAtTheTopRightOfThePrimaryOutputWithoutTakingTheFocus) {
  ScriptedProgram scripted({computer("c1", {{"action", "wait"}, {"ms", 4000}}), answer("Done.")});
  auto& [server, profile, driver] = scripted;
  ASSERT_TRUE(driver.ok()) << driver.error();
  const pid_t program = profile.program_pid();
  ASSERT_TRUE(sway(fmt::format("[pid={}] focus", program)));
  ASSERT_TRUE(eventually([&] {
    auto f = sway_focus();
    return f && f->pid == program;
  }));
  // Where the HUD belongs: 16 pixels in from the top right corner of the primary output.
  const int hx = kLeft.x + kLeft.w - 320 - 16, hy = kLeft.y + 16;
  const std::string corner_before = capture_region(hx, hy, 320, 64);
  ASSERT_FALSE(corner_before.empty()) << "grim captured nothing";
  auto run = send_in_new_session(*driver, "Wait.");
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(eventually([&] { return capture_region(hx, hy, 320, 64) != corner_before; }, 10s))
      << "nothing appeared at the top right of the primary output";
  // The HUD is no window the compositor tiles or floats, and the focus stayed where it was.
  const std::string tree = output_of("swaymsg -t get_tree -r");
  EXPECT_EQ(tree.find("Zov Zuvid HUD"), std::string::npos);
  auto f = sway_focus();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->pid, program) << f->name;
  ASSERT_TRUE(run_ends(*driver));
  report("HUD place and focus", "top right of the primary output; the focus stayed on " + f->name);
}

// ---- The hotkey --------------------------------------------------------------------------

// The grab lives on XWayland: with an XWayland window focused the user's press stops
// everything; with a native window focused it cannot, which the program reports (no registered
// shortcut) and leaves the tray, the HUD and the page's button as the stop's entrances.
TEST(Wayland, TheHotkeyStopsFromAnXWaylandWindowAndIsNotClaimedForNativeOnes) {
  ScriptedProgram scripted({});
  auto& [server, profile, driver] = scripted;
  ASSERT_TRUE(driver.ok()) << driver.error();
  tx::WindowOptions options;
  options.managed = true;
  options.focus = false;
  options.title = "zz-xwayland";
  options.width = 300;
  options.height = 200;
  tx::RecordingWindow xwindow(options);
  ASSERT_TRUE(xwindow.ok());
  struct Case {
    const char* name;
    std::string focus;  // sway criteria
    bool stops;
  };
  const Case cases[] = {
      {"an XWayland window focused", "[title=\"zz-xwayland\"]", true},
      {"the program's own window focused", fmt::format("[pid={}]", profile.program_pid()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = estop_rows(profile).size();
    ASSERT_TRUE(sway(c.focus + " focus"));
    ASSERT_TRUE(eventually([&] { return sway_focus().has_value(); }));
    if (c.stops) {
      // The virtual keyboard brings its own keymap, which XWayland takes with the first press
      // and the shortcut's grab then follows to its keycodes: a press before that goes by, so
      // the user presses again, within a bound. A real keyboard's map stays put.
      bool stopped = false;
      for (int press = 0; press < 10 && !stopped; ++press) {
        ASSERT_TRUE(user_presses_hotkey());
        stopped = eventually([&] { return estop_rows(profile).size() > before; }, 700ms);
      }
      ASSERT_TRUE(stopped) << "the hotkey never stopped";
      EXPECT_EQ(estop_rows(profile).back().source, "hotkey");
      auto resumed = invoke(*driver, "resume_after_estop");
      ASSERT_TRUE(resumed.ok()) << resumed.error();
    } else {
      ASSERT_TRUE(user_presses_hotkey());
      // Bounded: a stop the press caused would have been written well within this.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(estop_rows(profile).size(), before);
      auto info = invoke(*driver, "computer_info");
      ASSERT_TRUE(info.ok()) << info.error();
      EXPECT_TRUE(value_of(*info)["estop_hotkey"].is_null());
    }
    report(std::string("hotkey with ") + c.name, c.stops ? "stopped" : "not reached, not claimed");
  }
}

// ---- The stop releases held keys ---------------------------------------------------------

// The agent holds a key; meanwhile XWayland takes the virtual keyboard's keymap (the user types
// through the compositor), which replaces every key's symbols. The page's E-STOP lets the key go
// on the keycode it went down on.
TEST(Wayland, TheStopReleasesAHeldKeyAfterXWaylandTookAnotherKeymap) {
  struct Case {
    const char* name;
    const char* combo;
  };
  for (const Case& c : {Case{"a borrowed letter", "\u00e9"}, Case{"Shift", "shift"}}) {
    SCOPED_TRACE(c.name);
    ScriptedProgram scripted(
        {computer("c1", {{"action", "hold_key"}, {"combo", c.combo}, {"ms", 5000}}),
         answer("Done.")});
    auto& [server, profile, driver] = scripted;
    ASSERT_TRUE(driver.ok()) << driver.error();
    tx::WindowOptions options;
    options.managed = true;
    options.focus = false;
    options.title = "zz-keymap";
    tx::RecordingWindow xwindow(options);
    ASSERT_TRUE(xwindow.ok());
    X11Probe x;
    ASSERT_TRUE(x.connected());
    auto run = send_in_new_session(*driver, "Hold it.");
    ASSERT_TRUE(run.ok()) << run.error();
    std::vector<std::uint8_t> held;
    ASSERT_TRUE(eventually([&] { return !(held = x.keys_down()).empty(); }, 10s))
        << "the agent never held its key";
    const auto map_before = tx::keyboard_mapping();
    ASSERT_TRUE(sway("[title=\"zz-keymap\"] focus"));
    ASSERT_EQ(std::system("wtype q"), 0);
    EXPECT_TRUE(eventually([&] { return tx::keyboard_mapping() != map_before; }, 5s))
        << "XWayland kept its keymap";
    const auto pressed = WallClock::now();
    auto stopped = invoke(*driver, "emergency_stop");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    const auto released = when([&] { return nothing_held(x, held); });
    ASSERT_TRUE(released.has_value()) << "the agent's key stayed down";
    EXPECT_TRUE(run_ends(*driver));
    std::printf("[stop timing] wayland, %s held across a keymap change: press → release %.1f ms\n",
                c.name, ms_between(pressed, *released));
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace zz::e2e
