// The emergency stop's entrances in states where an entrance used to do nothing or leave
// something behind, on the real program under a real X server with a scripted model: the hotkey
// while other keys or buttons are held, the program ended by a signal while the agent holds
// input, two runs that use the computer ending in either order with the HUD and its STOP pressed
// while the other still goes, the main page's web process killed during a run, and a command's
// detached grandchild after the call, at the stop and at Quit. Each row prints its press → latch
// and press → last effect times.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/text/time.hpp"
#include "platform/webhost/testing/process_tree.hpp"
#include "platform/webhost/testing/x11_probe.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/scripted_run.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using platform::webhost::testing::X11Probe;
using platform::webhost::testing::xdotool;
using namespace std::chrono_literals;

// Keycodes of the display wrapper's Xvfb keymap.
constexpr std::uint8_t kShiftL = 0x32;
constexpr std::uint8_t kSuperL = 0x85;

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Presses the default hotkey as the user's keyboard would; the time the X key went down.
WallClock::time_point press_hotkey(X11Probe& x) {
  EXPECT_TRUE(x.fake_key(XKB_KEY_Control_L, true));
  EXPECT_TRUE(x.fake_key(XKB_KEY_Alt_L, true));
  EXPECT_TRUE(x.fake_key(XKB_KEY_Shift_L, true));
  const auto pressed = WallClock::now();
  EXPECT_TRUE(x.fake_key(XKB_KEY_x, true));
  EXPECT_TRUE(x.fake_key(XKB_KEY_x, false));
  EXPECT_TRUE(x.fake_key(XKB_KEY_Shift_L, false));
  EXPECT_TRUE(x.fake_key(XKB_KEY_Alt_L, false));
  EXPECT_TRUE(x.fake_key(XKB_KEY_Control_L, false));
  return pressed;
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

// Clicks the HUD's STOP as the user's pointer would, once its page has drawn it; the time of the
// click, or none when it was never drawn.
std::optional<WallClock::time_point> click_hud_stop(X11Probe& x, std::uint32_t hud) {
  // STOP ends the bar, 10 pixels in from its right edge.
  const auto g = x.geometry(hud);
  const int stop_x = g.x + g.width - 20;
  const int stop_y = g.y + g.height / 2;
  constexpr std::uint32_t kStopRed = 0xd0021b;
  if (!eventually([&] {
        const auto seen = x.screen_pixel(stop_x, stop_y);
        return seen && near_colour(*seen, kStopRed);
      })) {
    return std::nullopt;
  }
  const auto pressed = WallClock::now();
  if (!xdotool(fmt::format("mousemove {} {} click 1", stop_x, stop_y))) return std::nullopt;
  return pressed;
}

// The `sleep` processes below the program.
std::vector<pid_t> sleeps_of(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t p : platform::webhost::testing::process_tree(program)) {
    if (platform::webhost::testing::executable_name(p) == "sleep") out.push_back(p);
  }
  return out;
}

// When the process started, in clock ticks since the machine's start; 0 when it is gone.
unsigned long long start_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // The fields after the name, from the state (3rd) on; the start time is the 22nd.
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long ticks = 0;
  rest >> ticks;
  return ticks;
}

void report(const std::string& row, std::optional<double> latch_ms, double effect_ms) {
  std::printf("[stop timing] %s: press → latch %s, press → last effect %.1f ms\n", row.c_str(),
              latch_ms ? fmt::format("{:.1f} ms", *latch_ms).c_str() : "(no latch)", effect_ms);
  std::fflush(stdout);
}

// ---- The hotkey whatever else is held ------------------------------------------------------

TEST(StopEntrance, TheHotkeyStopsWhateverIsHeldAndNeverReachesTheFocusedWindow) {
  struct Case {
    const char* name;
    std::vector<Reply> script;  // the model's turns; the last one keeps the agent holding
    std::vector<std::uint8_t> agent_keys;  // what the agent holds at the press
    bool agent_button;
    std::uint32_t user_holds;  // a keysym the user holds through the press, or 0
  };
  std::vector<Case> cases;
  cases.push_back({"Super held by the agent",
                   {computer("c1", {{"action", "hold_key"}, {"combo", "super"}, {"ms", 5000}})},
                   {kSuperL},
                   false,
                   0});
  cases.push_back({"Mod5 held, a button held by the agent",
                   {computer("c1", {{"action", "left_mouse_down"}}),
                    computer("c2", {{"action", "wait"}, {"ms", 10000}})},
                   {},
                   true,
                   XKB_KEY_ISO_Level3_Shift});
  cases.push_back({"button 1 held by the agent",
                   {computer("c1", {{"action", "left_mouse_down"}}),
                    computer("c2", {{"action", "wait"}, {"ms", 10000}})},
                   {},
                   true,
                   0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script.push_back(answer("Done."));
    ScriptedProgram scripted(std::move(c.script));
    auto& [server, profile, driver] = scripted;
    ASSERT_TRUE(driver.ok()) << driver.error();
    X11Probe x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(xdotool("mousemove 5 1190"));  // away from every window of the program
    auto run = send_in_new_session(*driver, "Hold it.");
    ASSERT_TRUE(run.ok()) << run.error();
    // The agent holds what the row says before the user reaches for the stop.
    ASSERT_TRUE(when([&] { return !nothing_held(x, c.agent_keys); }))
        << "the agent never held its input";
    if (c.agent_button) {
      ASSERT_TRUE(eventually([&] { return server.request_count() >= 2; }));
      std::this_thread::sleep_for(100ms);  // the wait has begun
    }
    x.focused_window_of_our_own();
    (void)x.key_presses_seen(XKB_KEY_x);
    if (c.user_holds != 0) {
      ASSERT_TRUE(x.fake_key(c.user_holds, true));
    }
    const auto pressed = press_hotkey(x);
    const auto released = when([&] { return nothing_held(x, c.agent_keys); });
    if (c.user_holds != 0) {
      ASSERT_TRUE(x.fake_key(c.user_holds, false));
    }
    ASSERT_TRUE(released.has_value()) << "the agent's input stayed held";
    std::vector<EstopRow> rows;
    ASSERT_TRUE(eventually([&] {
      rows = estop_rows(profile);
      return !rows.empty();
    })) << "the hotkey did not latch the stop";
    EXPECT_EQ(rows.at(0).source, "hotkey");
    EXPECT_EQ(x.key_presses_seen(XKB_KEY_x), 0) << "the X reached the focused window";
    auto latched = invoke(*driver, "app_info");
    ASSERT_TRUE(latched.ok()) << latched.error();
    EXPECT_EQ((*latched)["v"]["estop_latched"], true);
    EXPECT_TRUE(eventually([&] { return live_run_count(*driver) == 0; })) << "the run goes on";
    report(std::string("hotkey, ") + c.name, ms_between(pressed, rows.at(0).at),
           ms_between(pressed, *released));
  }
}

// ---- A held key across a change of layout -------------------------------------------------

// The agent holds a key; meanwhile the user switches the keyboard layout, which moves or drops
// the key's symbol. The page's E-STOP lets it go on the keycode it went down on.
TEST(StopEntrance, TheStopReleasesAHeldKeyAfterTheLayoutChanged) {
  struct Case {
    const char* name;
    const char* combo;
    const char* layout;  // setxkbmap during the hold
  };
  const Case cases[] = {
      {"a borrowed letter", "\u00e9", "fr"},
      {"a letter of the layout", "a", "fr"},
      {"Shift", "shift", "ru"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProgram scripted(
        {computer("c1", {{"action", "hold_key"}, {"combo", c.combo}, {"ms", 5000}}),
         answer("Done.")});
    auto& [server, profile, driver] = scripted;
    ASSERT_TRUE(driver.ok()) << driver.error();
    X11Probe x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(xdotool("mousemove 5 1190"));  // away from every window of the program
    auto run = send_in_new_session(*driver, "Hold it.");
    ASSERT_TRUE(run.ok()) << run.error();
    std::vector<std::uint8_t> held;
    ASSERT_TRUE(eventually([&] { return !(held = x.keys_down()).empty(); }))
        << "the agent never held its key";
    ASSERT_EQ(std::system((std::string("setxkbmap -layout ") + c.layout).c_str()), 0);
    const auto pressed = WallClock::now();
    auto stopped = invoke(*driver, "emergency_stop");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    const auto released = when([&] { return nothing_held(x, held); });
    EXPECT_EQ(std::system("setxkbmap -layout us"), 0);
    ASSERT_TRUE(released.has_value()) << "the agent's key stayed down";
    EXPECT_TRUE(eventually([&] { return live_run_count(*driver) == 0; })) << "the run goes on";
    std::printf("[stop timing] x11, %s held across a switch to %s: press \u2192 release %.1f ms\n",
                c.name, c.layout, ms_between(pressed, *released));
    std::fflush(stdout);
  }
}

// ---- Ending the program by a signal ----------------------------------------------------------

TEST(StopEntrance, AProgramEndedByASignalLeavesNothingHeld) {
  struct Case {
    const char* name;
    int signal;
    const char* source;  // of the stop it takes, or null for none
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, "quit"}, {"SIGINT", SIGINT, "quit"}, {"SIGKILL", SIGKILL, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProgram scripted(
        {computer("c1", {{"action", "left_mouse_down"}}),
         computer("c2", {{"action", "hold_key"}, {"combo", "shift"}, {"ms", 5000}}),
         answer("Done.")});
    auto& [server, profile, driver] = scripted;
    ASSERT_TRUE(driver.ok()) << driver.error();
    X11Probe x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(xdotool("mousemove 5 1190"));
    const pid_t pid = profile.program_pid();
    ASSERT_GT(pid, 0);
    auto run = send_in_new_session(*driver, "Hold them.");
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(when([&] {
      const auto down = x.keys_down();
      return !x.buttons_down().empty() &&
             std::find(down.begin(), down.end(), kShiftL) != down.end();
    })) << "the agent never held button 1 and Shift";

    // Every process the program had; the reaper among them lets go of what it held.
    const std::vector<pid_t> tree = platform::webhost::testing::process_tree(pid);
    const auto sent = WallClock::now();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    const auto released = when([&] { return nothing_held(x, {kShiftL}); });
    ASSERT_TRUE(released.has_value()) << "input stayed held after " << c.name;
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "the program did not end";
    const auto rows = estop_rows(profile);
    std::optional<double> latch;
    if (c.source != nullptr) {
      ASSERT_EQ(rows.size(), 1u) << "no stop was recorded";
      EXPECT_EQ(rows[0].source, c.source);
      latch = ms_between(sent, rows[0].at);
    }
    // Still nothing held once every process of the program is gone (and the look is a round
    // trip to the server after their last requests): nobody pressed anything again.
    EXPECT_TRUE(eventually([&] {
      return std::none_of(tree.begin(), tree.end(), [](pid_t p) { return process_alive(p); });
    })) << "a process of the program outlived it";
    EXPECT_TRUE(nothing_held(x, {kShiftL}));
    report(std::string("kill -") + c.name + " with button 1 and Shift held", latch,
           ms_between(sent, *released));
  }
}

// ---- The HUD while two runs go ---------------------------------------------------------------

// One run's end leaves the HUD up while the other still works the desktop, and its STOP then ends
// that run, cutting its wait short, also when the HUD's page loaded after the runs began; the
// stop's end of the last run hides the HUD.
TEST(StopEntrance, TheHudStaysWhileAnyComputerRunGoes) {
  struct Case {
    const char* name;
    std::vector<Reply> script;       // in the order the two runs ask
    bool a_remains;                  // which run still waits when one has ended
    std::chrono::milliseconds wait;  // the wait of the run that remains
  };
  std::vector<Case> cases;
  cases.push_back({"the later run ends first",
                   {computer("a1", {{"action", "wait"}, {"ms", 8000}}), answer("B is done."),
                    answer("A is done.")},
                   true,
                   8000ms});
  cases.push_back({"the earlier run ends first",
                   {computer("a1", {{"action", "wait"}, {"ms", 4000}}),
                    computer("b1", {{"action", "wait"}, {"ms", 10000}}), answer("A is done."),
                    answer("B is done.")},
                   false,
                   10000ms});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProgram scripted(std::move(c.script));
    auto& [server, profile, driver] = scripted;
    ASSERT_TRUE(driver.ok()) << driver.error();
    X11Probe x;
    ASSERT_TRUE(x.connected());
    auto hud = x.find_window("Zov Zuvid HUD", false, kPageWait);
    ASSERT_TRUE(hud.has_value());
    // The remaining run's wait begins after its send: it cannot end on its own before this.
    auto waited_out = std::chrono::steady_clock::now() + c.wait;
    auto a = send_in_new_session(*driver, "Run A.");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(eventually([&] { return server.request_count() >= 1; }));
    if (!c.a_remains) waited_out = std::chrono::steady_clock::now() + c.wait;
    auto b = send_in_new_session(*driver, "Run B.");
    ASSERT_TRUE(b.ok()) << b.error();
    // Both runs have asked the model; the one answered at once may be over before a look finds
    // two runs going.
    ASSERT_TRUE(eventually([&] { return server.request_count() >= 2; }));
    ASSERT_TRUE(eventually([&] { return x.is_viewable(*hud); })) << "no HUD for the runs";
    // One run ends; the other still works the desktop, and the HUD with its STOP stays.
    ASSERT_TRUE(eventually([&] { return live_run_count(*driver) == 1; }));
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(x.is_viewable(*hud)) << "the HUD went while a run still goes";
      std::this_thread::sleep_for(50ms);
    }
    const auto pressed = click_hud_stop(x, *hud);
    ASSERT_TRUE(pressed.has_value()) << "the HUD's STOP is not drawn or cannot be clicked";
    std::vector<EstopRow> rows;
    ASSERT_TRUE(eventually([&] {
      rows = estop_rows(profile);
      return !rows.empty();
    })) << "the HUD's STOP did not latch the stop";
    EXPECT_EQ(rows.at(0).source, "button");
    // The stop, not the end of its wait, ends the remaining run.
    const auto ended = when([&] { return live_run_count(*driver) == 0; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                waited_out - std::chrono::steady_clock::now()));
    ASSERT_TRUE(ended.has_value()) << "the HUD's STOP left the run still going to its own end";
    EXPECT_TRUE(eventually([&] { return !x.is_viewable(*hud); })) << "the last end hides it";
    report(std::string("HUD STOP after one of two runs ended, ") + c.name,
           ms_between(*pressed, rows.at(0).at), ms_between(*pressed, *ended));
  }
}

// ---- The main page's web process killed ------------------------------------------------------

// The main page's web process is killed during a run, as the kernel's out-of-memory killer does:
// the program loads the page again in a new process, the page takes up the run, and its E-STOP
// ends the run's `sleep 1000`.
TEST(StopEntrance, AfterTheMainPagesWebProcessIsKilledItsPageComesBackAndStops) {
  namespace wt = platform::webhost::testing;
  ScriptedProgram scripted(
      {tool_call("s1", "shell_exec", {{"command", "sleep 1000"}, {"timeout_s", 300}}),
       answer("Slept.")});
  auto& [server, profile, driver] = scripted;
  ASSERT_TRUE(driver.ok()) << driver.error();
  X11Probe x;
  ASSERT_TRUE(x.connected());
  // The HUD's page starts its own process once the main page has loaded: both are there.
  ASSERT_TRUE(x.find_window("Zov Zuvid HUD", false, kPageWait).has_value());
  const pid_t pid = profile.program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return wt::web_processes(pid).size() == 2; }));
  auto run = send_in_new_session(*driver, "Sleep.");
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(eventually([&] { return !sleeps_of(pid).empty(); }))
      << "the run's `sleep 1000` never started";

  // Where the page's E-STOP is on the screen: the page is laid out the same when it comes back.
  auto main_window = x.find_window("Zov Zuvid", true, kPageWait);
  ASSERT_TRUE(main_window.has_value());
  const auto g = x.geometry(*main_window);
  auto at = driver->execute(
      "const r = document.querySelector('header.topbar button.estop').getBoundingClientRect();"
      "return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };");
  ASSERT_TRUE(at.ok()) << at.error();
  const int stop_x = g.x + (*at)["x"].get<int>();
  const int stop_y = g.y + (*at)["y"].get<int>();

  // The main page's process is the older of the two.
  auto web = wt::web_processes(pid);
  std::sort(web.begin(), web.end(), [](pid_t a, pid_t b) { return start_time(a) < start_time(b); });
  const pid_t main_page = web.front();
  ASSERT_EQ(::kill(main_page, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const auto now = wt::web_processes(pid);
    return now.size() == 2 && std::find(now.begin(), now.end(), main_page) == now.end();
  })) << "no new web process took the main page";

  // The driver's session ends with the process it drove; the user's pointer clicks E-STOP. The
  // window keeps its last frame until the page is back, so a click may find no page yet: it is
  // clicked again until the stop latches. The press is the click that latched it.
  WallClock::time_point pressed;
  std::vector<EstopRow> rows;
  const auto until = std::chrono::steady_clock::now() + kPageWait;
  while (rows.empty() && std::chrono::steady_clock::now() < until) {
    pressed = WallClock::now();
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", stop_x, stop_y)));
    (void)eventually(
        [&] {
          rows = estop_rows(profile);
          return !rows.empty();
        },
        std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(rows.empty()) << "the reloaded page's E-STOP did not latch the stop";
  EXPECT_EQ(rows.at(0).source, "button");
  const auto ended = when([&] { return sleeps_of(pid).empty(); });
  ASSERT_TRUE(ended.has_value()) << "the run's `sleep 1000` went on after the stop";
  report("E-STOP on the page loaded again after its web process was killed",
         ms_between(pressed, rows.at(0).at), ms_between(pressed, *ended));
}

// ---- A command's detached grandchild ---------------------------------------------------------

TEST(StopEntrance, ADetachedGrandchildEndsWithTheCallAtTheStopAndAtQuit) {
  enum class End { call, stop, quit };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"after the call", End::call}, {"at the stop", End::stop}, {"at Quit", End::quit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string detach =
        "setsid bash -c 'echo $$ > bg.pid; exec sleep 1000' </dev/null >/dev/null 2>&1 & "
        "while [ ! -s bg.pid ]; do sleep 0.01; done";
    ScriptedProgram scripted(
        {tool_call("s1", "shell_exec",
                   {{"command", c.end == End::call ? detach : detach + "; sleep 60"},
                    {"timeout_s", 120}}),
         answer("Started.")});
    auto& [server, profile, driver] = scripted;
    ASSERT_TRUE(driver.ok()) << driver.error();
    X11Probe x;
    ASSERT_TRUE(x.connected());
    const pid_t pid = profile.program_pid();
    ASSERT_GT(pid, 0);
    auto run = send_in_new_session(*driver, "Start it.");
    ASSERT_TRUE(run.ok()) << run.error();
    const auto pid_file = profile.work_dir() / "bg.pid";
    pid_t bg = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> bg) && bg > 0;
    })) << "the command never started its grandchild";

    WallClock::time_point pressed;
    std::optional<double> latch;
    switch (c.end) {
      case End::call:
        ASSERT_TRUE(eventually([&] { return live_run_count(*driver) == 0; }));
        pressed = WallClock::now();
        break;
      case End::stop:
        pressed = press_hotkey(x);
        break;
      case End::quit:
        pressed = WallClock::now();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        break;
    }
    const auto gone = when([&] { return !process_alive(bg); });
    EXPECT_TRUE(gone.has_value()) << "the detached grandchild " << bg << " survived";
    if (c.end != End::call) {
      std::vector<EstopRow> rows;
      EXPECT_TRUE(eventually([&] {
        rows = estop_rows(profile);
        return !rows.empty();
      }));
      if (!rows.empty()) {
        EXPECT_EQ(rows[0].source, c.end == End::stop ? "hotkey" : "quit");
        latch = ms_between(pressed, rows[0].at);
      }
    }
    if (c.end == End::quit) {
      EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "Quit did not end it";
    }
    ::kill(bg, SIGKILL);  // never leave it behind, whatever the outcome
    if (gone) {
      report(std::string("detached grandchild ") + c.name, latch, ms_between(pressed, *gone));
    }
  }
}

}  // namespace
}  // namespace zz::e2e
