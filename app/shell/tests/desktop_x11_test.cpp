// The shell's desktop integration against a real X server (Xvfb) and a private D-Bus session:
// the emergency-stop hotkey pressed with xdotool, saving a new hotkey, the HUD window read back
// through X, the tray against a status-notifier watcher of the test's own, and closing the
// main window with and without a tray.
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/bridge/manifest.hpp"
#include "app/shell/emergency_stop.hpp"
#include "app/shell/hotkey.hpp"
#include "app/shell/hud_window.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/tray_menu.hpp"
#include "platform/webhost/testing/page_harness.hpp"
#include "platform/webhost/testing/sni_watcher.hpp"
#include "platform/webhost/testing/x11_probe.hpp"

// While set, every session-bus lookup made from outside GIO answers only after a pause: the
// indicator library's own lookup then answers after its name watch has found the status area,
// the order that load produces now and then.
namespace {
std::atomic<bool> hold_bus_lookups = false;
constexpr guint kBusLookupPauseMs = 500;
}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
  using Lookup = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!hold_bus_lookups) return lookup(type, cancellable, callback, data);
  struct Held {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
  };
  lookup(
      type, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        static_cast<Held*>(p)->source = source;
        static_cast<Held*>(p)->result = G_ASYNC_RESULT(g_object_ref(result));
        g_timeout_add(
            kBusLookupPauseMs,
            [](gpointer p) {
              auto* held = static_cast<Held*>(p);
              held->callback(held->source, held->result, held->data);
              g_object_unref(held->result);
              delete held;
              return G_SOURCE_REMOVE;
            },
            p);
      },
      new Held{callback, data});
}

namespace zz::app::shell {
namespace {

namespace webhost = platform::webhost;
using namespace std::chrono_literals;
using testing::audit_rows;
using testing::StateFixture;
using webhost::testing::pump_until;
using webhost::testing::X11Probe;
using webhost::testing::xdotool;

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>page</body></html>";
constexpr int kScreenWidth = 1600;  // the display wrapper's Xvfb screen

std::vector<std::string> sources(const std::filesystem::path& db) {
  std::vector<std::string> out;
  for (const auto& row : audit_rows(db)) {
    out.push_back(row.kind == "estop" ? row.detail.value("source", "?") : row.kind);
  }
  return out;
}

// The program's pieces as start-up joins them: a host under the application's manifest, the
// state passed to the close handler, the hotkey and the tray, with the global shortcuts as its
// hotkey registrar.
struct Desktop {
  webhost::testing::TestAssets assets;
  platform::runtime::Runtime runtime;
  std::shared_ptr<StateSlot> slot = std::make_shared<StateSlot>();
  std::unique_ptr<webhost::Host> host;
  std::shared_ptr<webhost::GlobalShortcuts> shortcuts;
  std::unique_ptr<StateFixture> f;

  explicit Desktop(ShellHotkeys::ReachLimit limit = &desktop_shortcut_limit) {
    assets.add("/index.html", kPage);
    auto ctx = bridge::generated_context(assets.set());
    if (!ctx) throw std::runtime_error(ctx.error());
    webhost::HostConfig config;
    config.app_name = ctx->config.product_name;
    config.app_version = ctx->config.version;
    config.assets = assets.set();
    config.content_security_policy = ctx->config.content_security_policy;
    config.grants = ctx->grants;
    auto created = webhost::Host::create(std::move(config));
    if (!created) throw std::runtime_error(created.error());
    host = std::move(created).value();
    webhost::Host* app = host.get();
    host->set_close_handler([app, slot = slot](std::string_view label) {
      return on_close_request(*app, *slot, label);
    });
    // Weakly, as the program does: the state holds the shortcuts.
    shortcuts = std::make_shared<webhost::GlobalShortcuts>(
        [state = std::weak_ptr<const StateSlot>(slot)](const webhost::Accelerator&,
                                                       webhost::KeyState key) {
          if (auto s = state.lock()) estop_shortcut_handler(*s, key);
        });
    f = std::make_unique<StateFixture>(&runtime, [&](AppStateOptions& o) {
      o.estop_hotkey = std::make_shared<HotkeyText>();
      o.hotkeys = std::make_shared<ShellHotkeys>(shortcuts, o.estop_hotkey, limit);
    });
    slot->put(f->state);
  }
  ~Desktop() {
    shortcuts->close();
    (void)runtime.shutdown(platform::runtime::deadline_after(3s));
  }
  AppState& state() { return *f->state; }
  std::size_t stops() { return f->events->named(kEstopEvent).size(); }
  bool wait_stops(std::size_t n) { return f->events->wait_for(kEstopEvent, n, 5s); }
};

TEST(DesktopHotkey, ThePressedCombinationTripsTheStopOncePerPress) {
  Desktop d;
  ASSERT_TRUE(d.state().hotkeys->register_hotkey("Ctrl+Alt+Shift+X").ok());
  EXPECT_EQ(d.state().estop_hotkey->get(), "Ctrl+Alt+Shift+X");

  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  ASSERT_TRUE(d.wait_stops(1));
  EXPECT_TRUE(d.state().estop->latched());

  // With NumLock on the server adds its modifier to the press.
  ASSERT_TRUE(xdotool("key Num_Lock"));
  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  ASSERT_TRUE(d.wait_stops(2));
  ASSERT_TRUE(xdotool("key Num_Lock"));

  // Held past the server's repeat delay: one stop; the short press after it is the next one.
  ASSERT_TRUE(xdotool("keydown ctrl+alt+shift+x"));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(xdotool("keyup ctrl+alt+shift+x"));
  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  ASSERT_TRUE(d.wait_stops(4));
  EXPECT_EQ(sources(d.f->db_path()),
            (std::vector<std::string>{"hotkey", "hotkey", "hotkey", "hotkey"}));
}

// The combination's key moves to another keycode under another layout: the grab follows it.
TEST(DesktopHotkey, TheShortcutFollowsItsKeyToANewLayout) {
  Desktop d;
  ASSERT_TRUE(d.state().hotkeys->register_hotkey("Ctrl+Alt+Shift+X").ok());
  ASSERT_EQ(std::system("setxkbmap -layout us -variant dvorak"), 0);
  // The listener hears of the new map on its own thread: a press before that may go by, so
  // the user presses again, within a bound.
  bool stopped = false;
  for (int press = 0; press < 10 && !stopped; ++press) {
    ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
    stopped = d.f->events->wait_for(kEstopEvent, 1, 500ms);
  }
  EXPECT_EQ(std::system("setxkbmap -layout us"), 0);
  EXPECT_TRUE(stopped) << "the shortcut stayed on the key where X was before";
  EXPECT_EQ(sources(d.f->db_path()), std::vector<std::string>{"hotkey"});
}

// Only a Wayland session limits the grab; whether the portal offers its global-shortcuts
// service only changes the reason.
TEST(DesktopHotkey, OnlyAWaylandSessionLimitsWhereTheShortcutReaches) {
  using platform::desktop::SessionKind;
  struct Case {
    SessionKind session;
    bool portal;
    std::optional<std::string> limit;
  };
  const Case cases[] = {
      {SessionKind::x11, false, std::nullopt},
      {SessionKind::x11, true, std::nullopt},
      {SessionKind::headless, false, std::nullopt},
      {SessionKind::wayland, false,
       "on this Wayland session the shortcut reaches only X11 (XWayland) windows, and the "
       "desktop portal offers no global-shortcuts service"},
      {SessionKind::wayland, true,
       "on this Wayland session the shortcut reaches only X11 (XWayland) windows, and binding "
       "it through the desktop portal's global-shortcuts service is not in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.session) << ", portal " << c.portal);
    EXPECT_EQ(shortcut_reach_limit(c.session, c.portal), c.limit);
  }
}

// Where the shortcut cannot reach every window it is not reported as registered, at start-up
// or on a save, yet it still stops everything from the windows it does reach.
TEST(DesktopHotkey, AShortcutThatCannotReachEveryWindowIsNotReportedRegistered) {
  Desktop d([] { return std::optional<std::string>("it reaches only X11 windows"); });
  auto r = d.state().hotkeys->register_hotkey("Ctrl+Alt+Shift+X");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not register Ctrl+Alt+Shift+X: it reaches only X11 windows");
  EXPECT_EQ(d.state().estop_hotkey->get(), std::nullopt);

  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  ASSERT_TRUE(d.wait_stops(1));
  EXPECT_EQ(sources(d.f->db_path()), std::vector<std::string>{"hotkey"});

  auto next = settings_snapshot(*d.state().settings);
  next.estop_hotkey = "Ctrl+Alt+Shift+Z";
  auto saved = save_settings_body(*d.state().hotkeys, *d.state().settings, next);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "could not register Ctrl+Alt+Shift+Z: it reaches only X11 windows");
  EXPECT_EQ(settings_snapshot(*d.state().settings).estop_hotkey, "Ctrl+Alt+Shift+Z");
  EXPECT_EQ(d.state().estop_hotkey->get(), std::nullopt);
}

TEST(DesktopHotkey, SavingANewHotkeyRegistersItAndARefusedOneLeavesTheOldInForce) {
  Desktop d;
  AppState& s = d.state();
  ASSERT_TRUE(s.hotkeys->register_hotkey("Ctrl+Alt+Shift+X").ok());
  X11Probe other;
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.grab_key(XKB_KEY_q, webhost::kModCtrl | webhost::kModAlt));

  AppSettings next = settings_snapshot(*s.settings);
  next.estop_hotkey = "Ctrl+Alt+Q";
  auto saved = save_settings_body(*s.hotkeys, *s.settings, next);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "could not register Ctrl+Alt+Q: the combination is already taken by another program; "
            "Ctrl+Alt+Shift+X stays registered");
  EXPECT_EQ(settings_snapshot(*s.settings).estop_hotkey, "Ctrl+Alt+Q");  // the save stands
  EXPECT_EQ(s.estop_hotkey->get(), "Ctrl+Alt+Shift+X");
  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  ASSERT_TRUE(d.wait_stops(1));

  // A text that does not parse is refused before anything is stored.
  next.estop_hotkey = "Ctrl+Bogus";
  saved = save_settings_body(*s.hotkeys, *s.settings, next);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "invalid shortcut `Ctrl+Bogus`: unknown key `Bogus`");
  EXPECT_EQ(settings_snapshot(*s.settings).estop_hotkey, "Ctrl+Alt+Q");
  auto row = s.store->read_setting(kAppSettingsKey);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_NE((*row)->find("\"estop_hotkey\":\"Ctrl+Alt+Q\""), std::string::npos);

  // A free combination replaces the old one, which other programs may then take.
  next.estop_hotkey = "  Super+F7  ";
  ASSERT_TRUE(save_settings_body(*s.hotkeys, *s.settings, next).ok());
  EXPECT_EQ(s.estop_hotkey->get(), "  Super+F7  ");
  ASSERT_TRUE(xdotool("key super+F7"));
  ASSERT_TRUE(d.wait_stops(2));
  EXPECT_TRUE(other.grab_key(XKB_KEY_x, webhost::kModCtrl | webhost::kModAlt | webhost::kModShift));
  EXPECT_EQ(sources(d.f->db_path()), (std::vector<std::string>{"hotkey", "hotkey"}));
}

TEST(DesktopHotkey, AStoredTextThatDoesNotParseRegistersNothing) {
  Desktop d;
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c :
       {Case{"", "invalid shortcut ``: the shortcut is empty"},
        Case{"  Ctrl+Alt+Nope ", "invalid shortcut `  Ctrl+Alt+Nope `: unknown key `Nope`"}}) {
    SCOPED_TRACE(c.text);
    auto r = d.state().hotkeys->register_hotkey(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    EXPECT_FALSE(d.state().estop_hotkey->get().has_value());
  }
}

TEST(HudWindow, HiddenAtTheTopRightAboveOthersWithoutTakingTheFocus) {
  Desktop d;
  X11Probe x;
  ASSERT_TRUE(x.connected());
  ASSERT_TRUE(create_hud_window(*d.host).ok());
  const auto hidden = x.find_window(std::string(kHudTitle), false, 10s);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(x.is_viewable(*hidden));

  const std::uint32_t typing_in = x.focused_window_of_our_own();
  d.host->show_window(std::string(kHudLabel));
  std::optional<std::uint32_t> hud;
  ASSERT_TRUE(pump_until(
      [&] { return (hud = x.find_window(std::string(kHudTitle), true, 0ms)).has_value(); }, 30s));
  const auto g = x.geometry(*hud);
  EXPECT_EQ(g.x, kScreenWidth - kHudWidth - kHudMargin);
  EXPECT_EQ(g.y, kHudMargin);
  EXPECT_EQ(g.width, kHudWidth);
  EXPECT_EQ(g.height, kHudHeight);
  const auto state = x.atoms(*hud, "_NET_WM_STATE");
  for (const char* a :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(state.begin(), state.end(), a), state.end()) << a;
  }
  EXPECT_EQ(x.atoms(*hud, "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});
  EXPECT_EQ(x.motif_decorations(*hud), 0u);
  EXPECT_EQ(x.accepts_input(*hud), false);
  EXPECT_EQ(x.user_time(*hud), 0u);
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(x.input_focus(), typing_in);

  d.host->hide_window(std::string(kHudLabel));
  EXPECT_TRUE(pump_until([&] { return !x.is_viewable(*hud); }, 30s));
}

TEST(Tray, TheItemRegistersExportsItsMenuAndItsEntriesReachTheirHandlers) {
  Desktop d;
  webhost::testing::StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  ASSERT_TRUE(build_tray(*d.host, d.slot).ok());
  auto item = watcher.wait_for_item();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(watcher.item_text(*item, "Id"), "zov-agent");
  EXPECT_EQ(watcher.item_text(*item, "Title"), "Zov Zuvid");
  // The tooltip hosts show, by itself and among all the item's properties.
  EXPECT_EQ(watcher.item_tooltip(*item, false), "Zov Zuvid");
  EXPECT_EQ(watcher.item_tooltip(*item, true), "Zov Zuvid");
  EXPECT_EQ(watcher.item_text(*item, "Status"), "Active");
  EXPECT_EQ(watcher.item_text(*item, "Category"), "ApplicationStatus");
  const auto icon = watcher.item_text(*item, "IconName");
  const auto theme = watcher.item_text(*item, "IconThemePath");
  ASSERT_TRUE(icon && theme);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(*theme) / (*icon + ".png")));
  EXPECT_TRUE(pump_until([&] { return d.host->tray_shown(); }, 30s));

  const auto menu = watcher.menu(*item);
  std::vector<std::string> labels;
  for (const auto& e : menu) {
    labels.push_back(e.type == "separator" ? "---" : e.label);
    EXPECT_TRUE(e.enabled && e.visible) << e.label;
  }
  ASSERT_EQ(labels, (std::vector<std::string>{"Show Zov Zuvid", "Emergency stop",
                                              "Resume after emergency stop", "---", "Quit"}));
  auto id_of = [&](const char* label) {
    for (const auto& e : menu) {
      if (e.label == label) return e.id;
    }
    return -1;
  };

  ASSERT_TRUE(watcher.click(*item, id_of("Emergency stop")));
  ASSERT_TRUE(pump_until([&] { return d.stops() == 1; }, 30s));
  EXPECT_TRUE(d.state().estop->latched());
  ASSERT_TRUE(watcher.click(*item, id_of("Emergency stop")));
  ASSERT_TRUE(pump_until([&] { return d.stops() == 2; }, 30s));
  ASSERT_TRUE(watcher.click(*item, id_of("Resume after emergency stop")));
  ASSERT_TRUE(pump_until([&] { return d.stops() == 3; }, 30s));
  EXPECT_FALSE(d.state().estop->latched());
  EXPECT_EQ(sources(d.f->db_path()), (std::vector<std::string>{"tray", "tray", "estop_resume"}));

  // "Show Zov Zuvid" brings a hidden main window back.
  webhost::WindowOptions main;
  main.label = "main";
  main.title = "Zov Zuvid";
  main.visible = false;
  ASSERT_TRUE(d.host->create_window(main).ok());
  X11Probe x;
  ASSERT_TRUE(watcher.click(*item, id_of("Show Zov Zuvid")));
  EXPECT_TRUE(pump_until([&] { return x.find_window("Zov Zuvid", true, 0ms).has_value(); }, 30s));
}

// The indicator library builds its watcher proxy from a bus lookup of its own that may answer
// late; the item must still reach the status area and count as shown.
TEST(Tray, RegistersWhenTheIndicatorsOwnBusLookupAnswersLate) {
  Desktop d;
  webhost::testing::StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  hold_bus_lookups = true;
  const auto built = build_tray(*d.host, d.slot);
  hold_bus_lookups = false;
  ASSERT_TRUE(built.ok());
  auto item = watcher.wait_for_item();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(watcher.item_text(*item, "Id"), "zov-agent");
  EXPECT_TRUE(pump_until([&] { return d.host->tray_shown(); }, 30s));
  const auto menu = watcher.menu(*item);
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu.front().label, "Show Zov Zuvid");
}

// Once the status area is gone the icon waits for one to come back: it does not fall back to an
// old-style tray icon, whose set-up crashes inside the indicator library.
TEST(Tray, AStatusAreaThatGoesAwayLeavesNoOldStyleIconBehind) {
  Desktop d;
  X11Probe x;
  ASSERT_TRUE(x.hold_system_tray());
  webhost::testing::StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  ASSERT_TRUE(build_tray(*d.host, d.slot).ok());
  ASSERT_TRUE(pump_until([&] { return d.host->tray_shown(); }, 30s));
  watcher.release();
  ASSERT_TRUE(pump_until([&] { return !d.host->tray_shown(); }, 30s));
  // The library's fallback timer is a fraction of a second.
  EXPECT_FALSE(pump_until([&] { return x.dock_requested(); }, 3s));

  webhost::testing::StatusNotifierWatcher again;
  ASSERT_TRUE(again.ready());
  EXPECT_TRUE(again.wait_for_item().has_value());
  EXPECT_TRUE(pump_until([&] { return d.host->tray_shown(); }, 30s));
}

TEST(MainWindowClose, HidesWhileTheTrayIsShownAndQuitsThroughTheStopWithoutIt) {
  Desktop d;
  webhost::testing::StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  ASSERT_TRUE(build_tray(*d.host, d.slot).ok());
  ASSERT_TRUE(pump_until([&] { return d.host->tray_shown(); }, 30s));
  webhost::WindowOptions main;
  main.label = "main";
  main.title = "Zov Zuvid";
  ASSERT_TRUE(d.host->create_window(main).ok());
  X11Probe x;
  std::optional<std::uint32_t> win;
  ASSERT_TRUE(
      pump_until([&] { return (win = x.find_window("Zov Zuvid", true, 0ms)).has_value(); }, 30s));

  x.request_close(*win);
  EXPECT_TRUE(pump_until([&] { return !x.is_viewable(*win); }, 30s));
  EXPECT_TRUE(d.host->has_window("main"));
  EXPECT_EQ(d.stops(), 0u);

  // The status area goes away: closing now ends the program through the emergency stop.
  watcher.release();
  ASSERT_TRUE(pump_until([&] { return !d.host->tray_shown(); }, 30s));
  d.host->show_window("main");
  ASSERT_TRUE(
      pump_until([&] { return (win = x.find_window("Zov Zuvid", true, 0ms)).has_value(); }, 30s));
  const int code = d.host->run([&](webhost::Host& h) {
    x.request_close(*win);
    g_timeout_add_seconds(
        30,
        [](gpointer p) {
          static_cast<webhost::Host*>(p)->quit(99);
          return G_SOURCE_REMOVE;
        },
        &h);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sources(d.f->db_path()), std::vector<std::string>{"quit"});
  EXPECT_TRUE(d.state().estop->latched());
}

}  // namespace
}  // namespace zz::app::shell
