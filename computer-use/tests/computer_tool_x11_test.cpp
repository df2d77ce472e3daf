// The computer tool on a real X server (Xvfb) through the X11 backend: the takeover guard
// against a pointer moved by xdotool, a hold stopped half way, an emergency stop during a drag,
// a click after a region zoom, and the HUD and sensitive-window refusals after approval. Without a
// window manager the test itself publishes the window list and the active window on the root, as a
// manager would.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "computer-use/computer_tool.hpp"
#include "platform/desktop/tests/x11_server.hpp"
#include "platform/desktop/x11_backend.hpp"

namespace zz::computer_use {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::runtime::CancelToken;
using testing_x11::Event;
using testing_x11::RecordingWindow;
using testing_x11::WindowOptions;

std::string text_of(const tools::ToolResult& r) {
  std::string out;
  for (const auto& p : r.parts) {
    if (const auto* t = std::get_if<providers::Part::Text>(&p.value)) out += t->text;
  }
  return out;
}

// A client connection of the test: top-level windows with titles, the root's window list and
// active window, the pointer and the keyboard as the server sees them.
class Desk {
 public:
  Desk() : c_(testing_x11::connect()) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Desk() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  xcb_window_t window(const std::string& title, std::int16_t x, std::int16_t y, std::uint16_t w,
                      std::uint16_t h) {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {1};  // override-redirect: placed exactly where asked
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        title.size(), title.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        title.size(), title.data());
    xcb_map_window(c_, id);
    xcb_flush(c_);
    return id;
  }
  // The list bottom to top, as _NET_CLIENT_LIST_STACKING holds it, and the active window.
  void publish(const std::vector<xcb_window_t>& bottom_to_top, xcb_window_t active) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST_STACKING"),
                        XCB_ATOM_WINDOW, 32, bottom_to_top.size(), bottom_to_top.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &active);
    xcb_aux_sync();
  }
  // The manager's list alone, or none at all: no manager, or one that publishes nothing.
  void publish_stacking(const std::vector<xcb_window_t>& bottom_to_top) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST_STACKING"),
                        XCB_ATOM_WINDOW, 32, bottom_to_top.size(), bottom_to_top.data());
    xcb_delete_property(c_, root_, atom("_NET_ACTIVE_WINDOW"));
    xcb_aux_sync();
  }
  void withdraw_lists() {
    xcb_delete_property(c_, root_, atom("_NET_CLIENT_LIST_STACKING"));
    xcb_delete_property(c_, root_, atom("_NET_ACTIVE_WINDOW"));
    xcb_aux_sync();
  }
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_aux_sync();
  }
  PhysicalPoint pointer() {
    auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    PhysicalPoint p{r ? r->root_x : -1, r ? r->root_y : -1};
    buttons_ = r ? r->mask : 0;
    std::free(r);
    return p;
  }
  bool any_button_down() {
    (void)pointer();
    return (buttons_ & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3)) != 0;
  }
  bool any_key_down() {
    auto* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    bool down = false;
    for (int i = 0; r && i < 32; ++i) down = down || r->keys[i] != 0;
    std::free(r);
    return down;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  void xcb_aux_sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  std::uint16_t buttons_ = 0;
};

class ComputerToolX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { started_ = testing_x11::start_xvfb(); }
  static void TearDownTestSuite() { testing_x11::stop_xvfb(); }
  void SetUp() override {
    ASSERT_TRUE(started_) << "Xvfb did not start";
    backend_ = std::make_shared<X11Backend>(SessionKind::x11);
    state_ = make_computer_state(backend_, &runtime_);
    config_.settle_ms = 0;
  }
  std::shared_ptr<ComputerTool> tool() {
    if (!tool_) tool_ = std::make_shared<ComputerTool>(state_, config_);
    return tool_;
  }
  tools::ToolResult run(const json& args, const tools::ToolPreflight& approved = {}) {
    return tool()->execute(args, ctx_, stop_, approved);
  }

  static inline bool started_ = false;
  platform::runtime::Runtime runtime_;
  std::shared_ptr<X11Backend> backend_;
  std::shared_ptr<ComputerState> state_;
  ComputerConfig config_;
  std::shared_ptr<ComputerTool> tool_;
  tools::ToolContext ctx_ = tools::ToolContext::create({}, {});
  CancelToken stop_;
};

// A focused full-screen recording window; the set-up is tried again when the server was not
// ready for a new client yet.
std::unique_ptr<RecordingWindow> recording_window(const WindowOptions& options = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto window = std::make_unique<RecordingWindow>(options);
    if (window->ok()) return window;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// Guarded: the X server needs a moment to show what XTest sent.
template <class F>
bool eventually(F f, std::chrono::milliseconds guard = 5s) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(ComputerToolX11, TheTakeoverGuardTripsWhenXdotoolMovesThePointerPastTheThreshold) {
  config_.step_mode = false;
  Desk desk;
  ASSERT_TRUE(desk.ok());
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  // 1920×1080 shown at 1280×720: screenshot (100, 100) is physical (150, 150).
  ASSERT_FALSE(run({{"action", "mouse_move"}, {"coordinate", {100, 100}}}).is_error);
  ASSERT_TRUE(eventually([&] { return desk.pointer() == PhysicalPoint{150, 150}; }));

  ASSERT_EQ(std::system("xdotool mousemove 158 150"), 0);
  ASSERT_TRUE(eventually([&] { return desk.pointer() == PhysicalPoint{158, 150}; }));
  EXPECT_FALSE(run({{"action", "left_click"}}).is_error);
  EXPECT_FALSE(ctx_.pause.pause_reason());

  ASSERT_EQ(std::system("xdotool mousemove 159 150"), 0);
  ASSERT_TRUE(eventually([&] { return desk.pointer() == PhysicalPoint{159, 150}; }));
  auto tripped = run({{"action", "left_click"}});
  EXPECT_TRUE(tripped.is_error);
  EXPECT_EQ(text_of(tripped), kTakeoverResult);
  EXPECT_EQ(ctx_.pause.pause_reason(), std::string(kTakeoverPauseReason));
}

TEST_F(ComputerToolX11, ARunStoppedDuringAHoldLeavesNoKeyDown) {
  config_.step_mode = false;
  auto recording = recording_window();
  ASSERT_TRUE(recording);
  RecordingWindow& window = *recording;
  Desk desk;
  auto call = std::async(std::launch::async, [&] {
    return run({{"action", "hold_key"}, {"combo", "ctrl+shift"}, {"ms", 5000}});
  });
  ASSERT_GE(window.wait_events(2, 10s).size(), 2u);
  EXPECT_TRUE(desk.any_key_down());
  stop_.cancel();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return !desk.any_key_down(); }));
  EXPECT_TRUE(backend_->held_keys().empty());
  const auto events = window.wait_events(4, 5s);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].kind, Event::key_release);
  EXPECT_EQ(events[3].kind, Event::key_release);
}

// An emergency stop (the run's token, then the release of all input) part way through a chunk
// of typed text: the call says how many characters went, and exactly those arrived.
TEST_F(ComputerToolX11, ATypeCallStoppedMidChunkSaysHowManyCharactersItTyped) {
  config_.step_mode = false;
  WindowOptions options;
  options.xkb = true;
  auto recording = recording_window(options);
  ASSERT_TRUE(recording);
  RecordingWindow& window = *recording;
  std::string text;
  while (text.size() < 200) text += "Stop Me Now Please ";
  text.resize(200);
  auto call = std::async(std::launch::async, [&] {
    return run({{"action", "type"}, {"text", text}});
  });
  // Inside the second chunk of 24 characters.
  window.wait_events(70, 10s);
  stop_.cancel();
  EXPECT_TRUE(backend_->release_all().ok());
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  const tools::ToolResult result = call.get();
  ASSERT_TRUE(result.is_error);
  const std::string said = text_of(result);
  std::size_t n = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "stopped after typing %zu characters", &n), 1) << said;
  EXPECT_LT(n, text.size());
  ASSERT_TRUE(window.drained());  // every key event the server took has reached the window
  EXPECT_EQ(RecordingWindow::typed(window.events()), text.substr(0, n));
  EXPECT_TRUE(eventually([] { return testing_x11::keyboard_state().base == 0; }));
}

// The real backend, with an emergency stop that strikes as the drag's fourth step arrives:
// the run's token is cancelled and held input released from a thread of its own, as the
// stop's entrances do.
class EstopDuringDrag final : public DesktopBackend {
 public:
  EstopDuringDrag(std::shared_ptr<DesktopBackend> real, CancelToken run)
      : real_(std::move(real)), run_(std::move(run)) {}
  ~EstopDuringDrag() override { join(); }
  void join() {
    if (estop_.joinable()) estop_.join();
  }

  ComputerInfo info() override { return real_->info(); }
  Result<std::vector<MonitorInfo>, std::string> monitors() override { return real_->monitors(); }
  InputResult<void> release_all() override { return real_->release_all(); }
  Result<RgbaImage, std::string> capture(const MonitorInfo& m) override {
    return real_->capture(m);
  }
  InputResult<PhysicalPoint> cursor_position() override { return real_->cursor_position(); }
  InputResult<void> move_mouse(std::int32_t x, std::int32_t y) override {
    auto moved = real_->move_mouse(x, y);
    if (pressed_ && ++moves_while_pressed_ == 4) {
      run_.cancel();
      estop_ = std::thread([real = real_] { (void)real->release_all(); });
    }
    return moved;
  }
  InputResult<void> button(MouseButton b, bool down) override {
    if (down) pressed_ = true;
    return real_->button(b, down);
  }
  InputResult<void> scroll(ScrollDirection d, std::int32_t n) override {
    return real_->scroll(d, n);
  }
  InputResult<void> key(const Key& k, bool down) override { return real_->key(k, down); }
  InputResult<std::size_t> type_text(std::string_view t,
                                     const platform::runtime::CancelToken& stop) override {
    return real_->type_text(t, stop);
  }
  std::vector<WindowInfo> windows() override { return real_->windows(); }
  std::optional<WindowInfo> foreground_window() override { return real_->foreground_window(); }

 private:
  std::shared_ptr<DesktopBackend> real_;
  CancelToken run_;
  std::thread estop_;
  bool pressed_ = false;
  int moves_while_pressed_ = 0;
};

TEST_F(ComputerToolX11, AnEmergencyStopDuringADragLeavesTheButtonReleased) {
  config_.step_mode = false;
  auto desktop = std::make_shared<EstopDuringDrag>(backend_, stop_);
  state_ = make_computer_state(desktop, &runtime_);
  auto recording = recording_window();
  ASSERT_TRUE(recording);
  RecordingWindow& window = *recording;
  Desk desk;
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);

  // Physical (150, 150) to (1050, 600) in twelve steps; the stop comes after the fourth.
  auto dragged = run({{"action", "left_click_drag"},
                      {"start_coordinate", {100, 100}},
                      {"coordinate", {700, 400}}});
  desktop->join();
  EXPECT_TRUE(dragged.is_error);
  EXPECT_EQ(text_of(dragged), "stopped");
  EXPECT_TRUE(eventually([&] { return !desk.any_button_down(); }));
  EXPECT_TRUE(backend_->held_buttons().empty());
  // The pointer stayed where the stop found it: (150 + 4·75, 150 + 4·37.5).
  EXPECT_EQ(desk.pointer(), (PhysicalPoint{450, 300}));
  const auto events = window.wait_events(2, 5s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::button_press);
  EXPECT_EQ(events[1].kind, Event::button_release);
  EXPECT_EQ(events[1].detail, 1u);
}

TEST_F(ComputerToolX11, AClickAfterARegionZoomLandsOnItsPhysicalPixel) {
  auto recording = recording_window();
  ASSERT_TRUE(recording);
  RecordingWindow& window = *recording;
  Desk desk;
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  // [640, 360, 320, 180] of the 1280×720 image is 480×270 at (960, 540), shown unscaled.
  auto zoom = run({{"action", "screenshot"}, {"region", {640, 360, 320, 180}}});
  ASSERT_FALSE(zoom.is_error) << text_of(zoom);
  ASSERT_EQ(zoom.parts.size(), 2u);
  EXPECT_EQ(zoom.parts[1].as_image()->width, 480u);

  auto click = run({{"action", "left_click"}, {"coordinate", {10, 20}}});
  ASSERT_FALSE(click.is_error) << text_of(click);
  EXPECT_EQ(desk.pointer(), (PhysicalPoint{970, 560}));
  const auto events = window.wait_events(2, 5s);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::button_press);
  EXPECT_EQ(events[0].detail, 1u);
  // The result carries a fresh screenshot of the whole monitor.
  ASSERT_EQ(click.parts.size(), 2u);
  EXPECT_EQ(click.parts[1].as_image()->width, 1280u);
  EXPECT_EQ(click.parts[1].as_image()->height, 720u);
}

TEST_F(ComputerToolX11, TheHudAndAFocusedSensitiveWindowRefuseControlAfterApproval) {
  config_.step_mode = false;
  config_.sensitive_windows = {"keepass"};
  auto recording = recording_window();
  ASSERT_TRUE(recording);
  RecordingWindow& window = *recording;
  Desk desk;
  const xcb_window_t hud = desk.window("Zov Zuvid HUD", 1600, 0, 320, 64);
  const xcb_window_t notes = desk.window("Notes", 0, 600, 300, 300);
  desk.publish({window.id(), notes, hud}, notes);
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);

  // Screenshot (1100, 20) is physical (1650, 30), on the HUD.
  auto on_hud = run({{"action", "left_click"}, {"coordinate", {1100, 20}}});
  EXPECT_TRUE(on_hud.is_error);
  EXPECT_EQ(text_of(on_hud),
            "refused: physical (1650, 30) is inside the Zov Zuvid HUD, the user's control panel");

  // Approved while the notes had the focus; then a password manager took it.
  auto approved = tool()->preflight({{"action", "type"}, {"text", "hunter2"}}, ctx_);
  ASSERT_TRUE(approved.ok());
  ASSERT_FALSE(approved->hard_guard);
  const xcb_window_t keepass = desk.window("Passwords - KeePassXC", 300, 300, 400, 300);
  desk.publish({window.id(), notes, keepass, hud}, keepass);
  auto typed = run({{"action", "type"}, {"text", "hunter2"}}, *approved);
  EXPECT_TRUE(typed.is_error);
  EXPECT_EQ(text_of(typed).rfind("refused: the focus is on the sensitive window \"Passwords - "
                                 "KeePassXC\" (matches \"keepass\")",
                                 0),
            0u)
      << text_of(typed);
  // Nothing of it arrived: the next allowed input is the first the window sees.
  desk.publish({window.id(), notes, keepass, hud}, notes);
  ASSERT_FALSE(run({{"action", "key"}, {"combo", "x"}}).is_error);
  const auto events = window.wait_events(2, 5s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::key_press);
  EXPECT_EQ(events[0].keysym, std::uint32_t{'x'});
}

WindowOptions titled(const char* title, std::int16_t x, std::int16_t y, std::uint16_t w,
                     std::uint16_t h, bool focus = false) {
  WindowOptions o;
  o.title = title;
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.focus = focus;
  return o;
}

std::size_t buttons_in(const std::vector<Event>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
    return e.kind == Event::button_press || e.kind == Event::button_release;
  }));
}

TEST_F(ComputerToolX11, ActionsAtTheCursorOnTheHudAreRefusedWithOrWithoutTheManagersList) {
  config_.step_mode = false;
  auto background = recording_window();
  ASSERT_TRUE(background);
  auto hud = recording_window(titled("Zov Zuvid HUD", 1600, 0, 320, 64));
  ASSERT_TRUE(hud);
  Desk desk;
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  // Right where the user clicked the HUD's Pause button.
  ASSERT_TRUE(backend_->move_mouse(1700, 30).ok());

  struct Case {
    const char* name;
    json args;
  };
  const Case cases[] = {
      {"left_click", {{"action", "left_click"}}},
      {"middle_click", {{"action", "middle_click"}}},
      {"right_click", {{"action", "right_click"}}},
      {"double_click", {{"action", "double_click"}}},
      {"triple_click", {{"action", "triple_click"}, {"text", "shift"}}},
      {"left_click_drag from the cursor",
       {{"action", "left_click_drag"}, {"coordinate", {100, 100}}}},
      {"left_mouse_down", {{"action", "left_mouse_down"}}},
      {"scroll", {{"action", "scroll"}, {"direction", "down"}}},
  };
  for (const bool listed : {true, false}) {
    if (listed) {
      desk.publish({background->id(), hud->id()}, background->id());
    } else {
      desk.withdraw_lists();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (listed ? "" : ", no window list"));
      auto approved = tool()->preflight(c.args, ctx_);
      ASSERT_TRUE(approved.ok()) << approved.error();
      EXPECT_EQ(approved->hard_guard, std::optional<std::string>("the target is inside the Zov "
                                                                 "Zuvid HUD"));
      auto result = run(c.args, *approved);
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(text_of(result),
                "refused: physical (1700, 30) is inside the Zov Zuvid HUD, the user's control "
                "panel");
    }
  }
  EXPECT_EQ(buttons_in(hud->events()), 0u);
  EXPECT_FALSE(desk.any_button_down());
  EXPECT_EQ(desk.pointer(), (PhysicalPoint{1700, 30}));
  // The window does hear a click that nothing guards.
  ASSERT_EQ(std::system("xdotool click 1"), 0);
  EXPECT_EQ(buttons_in(hud->wait_events(2, 5s)), 2u);
}

// The real backend, with a window manager's part played on the first combo: letting go of Alt
// moves the focus, as alt+Tab does under a manager.
class FocusMovesOnAltTab final : public DesktopBackend {
 public:
  FocusMovesOnAltTab(std::shared_ptr<DesktopBackend> real, std::function<void()> move)
      : real_(std::move(real)), move_(std::move(move)) {}
  ComputerInfo info() override { return real_->info(); }
  Result<std::vector<MonitorInfo>, std::string> monitors() override { return real_->monitors(); }
  InputResult<void> release_all() override { return real_->release_all(); }
  Result<RgbaImage, std::string> capture(const MonitorInfo& m) override {
    return real_->capture(m);
  }
  InputResult<PhysicalPoint> cursor_position() override { return real_->cursor_position(); }
  InputResult<void> key(const Key& k, bool down) override {
    auto sent = real_->key(k, down);
    if (k == Key::of(KeyKind::Alt) && !down) move_();
    return sent;
  }
  std::vector<WindowInfo> windows() override { return real_->windows(); }
  std::optional<WindowInfo> foreground_window() override { return real_->foreground_window(); }

 private:
  std::shared_ptr<DesktopBackend> real_;
  std::function<void()> move_;
};

TEST_F(ComputerToolX11, AKeySequenceStopsWhenItsFirstComboFocusesAPasswordManager) {
  config_.step_mode = false;
  config_.sensitive_windows = {"keepass"};
  auto editor = recording_window(titled("notes.txt - Editor", 0, 0, 800, 600, true));
  ASSERT_TRUE(editor);
  auto keepass = recording_window(titled("Passwords - KeePassXC", 900, 0, 800, 600));
  ASSERT_TRUE(keepass);
  Desk desk;
  // No active window from a manager: the server's input focus is the foreground.
  desk.publish_stacking({editor->id(), keepass->id()});
  state_ = make_computer_state(
      std::make_shared<FocusMovesOnAltTab>(backend_, [&] { desk.focus(keepass->id()); }),
      &runtime_);

  const json args = {{"action", "key"}, {"combo", "alt+Tab ctrl+a ctrl+c"}};
  auto approved = tool()->preflight(args, ctx_);
  ASSERT_TRUE(approved.ok()) << approved.error();
  EXPECT_FALSE(approved->hard_guard);
  auto result = run(args, *approved);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(text_of(result),
            "refused: the focus is on the sensitive window \"Passwords - KeePassXC\" (matches "
            "\"keepass\"), which this action was not approved for");
  // Alt and Tab, pressed and released, reached the editor; nothing reached the password
  // manager, and nothing stays down.
  const auto typed = editor->wait_events(4, 5s);
  ASSERT_EQ(typed.size(), 4u);
  EXPECT_EQ(typed[1].keysym, 0xff09u);  // Tab
  EXPECT_TRUE(eventually([&] { return !desk.any_key_down(); }));
  EXPECT_TRUE(keepass->events().empty());
  EXPECT_TRUE(backend_->held_keys().empty());
}

TEST_F(ComputerToolX11, InputOntoAnUnfocusedSensitiveWindowIsGuarded) {
  config_.step_mode = false;
  config_.sensitive_windows = {"keepass"};
  auto notes = recording_window(titled("Notes", 0, 0, 1920, 1080, true));
  ASSERT_TRUE(notes);
  auto keepass = recording_window(titled("Passwords - KeePassXC", 300, 300, 400, 300));
  ASSERT_TRUE(keepass);
  Desk desk;
  desk.publish({notes->id(), keepass->id()}, notes->id());
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);

  const std::string guard = "sensitive window \"Passwords - KeePassXC\" (matches \"keepass\")";
  // Screenshot (300, 300) is physical (450, 450), on the password manager, which lies above
  // the focused notes.
  struct Case {
    const char* name;
    json args;
  };
  const Case cases[] = {
      {"left_click", {{"action", "left_click"}, {"coordinate", {300, 300}}}},
      {"scroll", {{"action", "scroll"}, {"coordinate", {300, 300}}, {"direction", "down"}}},
      {"left_click_drag",
       {{"action", "left_click_drag"},
        {"start_coordinate", {100, 100}},
        {"coordinate", {300, 300}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto preflight = tool()->preflight(c.args, ctx_);
    ASSERT_TRUE(preflight.ok()) << preflight.error();
    EXPECT_EQ(preflight->hard_guard, std::optional<std::string>(guard));
    // Approved while something else was shown: refused, nothing sent.
    auto refused = run(c.args, tools::ToolPreflight{});
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(text_of(refused), "refused: physical (450, 450) is on the " + guard +
                                    ", which this action was not approved for");
  }
  EXPECT_TRUE(keepass->events().empty());
  EXPECT_TRUE(notes->events().empty());

  // With the approval that showed the window, the click goes through.
  auto approved = tool()->preflight(cases[0].args, ctx_);
  ASSERT_TRUE(approved.ok());
  auto clicked = run(cases[0].args, *approved);
  EXPECT_FALSE(clicked.is_error) << text_of(clicked);
  EXPECT_EQ(buttons_in(keepass->wait_events(2, 5s)), 2u);
}

}  // namespace
}  // namespace zz::computer_use

namespace zz::computer_use {
namespace {

// Input at the cursor names the monitor that holds the cursor, whichever monitor was shot last,
// and no monitor when the cursor lies in the gap between two.
TEST_F(ComputerToolX11, InputAtTheCursorNamesTheMonitorHoldingIt) {
  config_.step_mode = false;
  config_.takeover_guard = false;
  auto window = recording_window();
  ASSERT_NE(window, nullptr);
  // The primary monitor on the right, another on the left, a gap between them.
  ASSERT_EQ(std::system("xrandr --setmonitor LEFT 800/200x500/125+0+100 screen"), 0);
  ASSERT_EQ(std::system("xrandr --setmonitor '*RIGHT' 300/75x500/125+1600+100 none"), 0);
  auto shot = run({{"action", "screenshot"}, {"monitor", 0}});
  ASSERT_FALSE(shot.is_error) << text_of(shot);
  ASSERT_NE(text_of(shot).find("monitor 0 \"RIGHT\""), std::string::npos) << text_of(shot);
  struct Case {
    PhysicalPoint cursor;
    const char* said;
  };
  const Case cases[] = {
      {{1200, 300}, "left_click at the cursor on no monitor"},
      {{100, 300}, "left_click at the cursor on monitor 1 \"LEFT\""},
      {{1700, 300}, "left_click at the cursor on monitor 0 \"RIGHT\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    ASSERT_TRUE(backend_->move_mouse(c.cursor.x, c.cursor.y).ok());
    auto clicked = run({{"action", "left_click"}});
    ASSERT_FALSE(clicked.is_error) << text_of(clicked);
    EXPECT_EQ(text_of(clicked), c.said);
  }
  EXPECT_EQ(std::system("xrandr --delmonitor RIGHT && xrandr --delmonitor LEFT"), 0);
}

// A window manager of the test's own on the root: it announces _NET_ACTIVE_WINDOW and, when
// it grants, gives the focus to the window asked for, as managers and XWayland's compositor do.
class ActivatingManager {
 public:
  explicit ActivatingManager(bool grants) : grants_(grants), c_(testing_x11::connect()) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    active_ = atom("_NET_ACTIVE_WINDOW");
    const xcb_atom_t supported = atom("_NET_SUPPORTED");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, supported, XCB_ATOM_ATOM, 32, 1,
                        &active_);
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    std::free(xcb_request_check(
        c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask)));
    thread_ = std::thread([this] { loop(); });
  }
  ~ActivatingManager() {
    stop_ = true;
    thread_.join();
    xcb_delete_property(c_, root_, atom("_NET_SUPPORTED"));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    xcb_disconnect(c_);
  }
  int asked() const { return asked_; }

 private:
  void loop() {
    while (!stop_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (e == nullptr) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == active_) {
          ++asked_;
          if (grants_) {
            xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, m->window, XCB_CURRENT_TIME);
            xcb_flush(c_);
          }
        }
      }
      std::free(e);
    }
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }

  const bool grants_;
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t active_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

// Typing goes only into a window that has the keyboard focus. Without one, the window under the
// pointer (where the model's own click went) is given it where the session lets the program:
// through a manager's activation, or directly on a server without a manager; otherwise the call
// fails saying the text reached no window, and nothing arrives anywhere.
TEST_F(ComputerToolX11, ATypeCallTypesOnlyIntoAWindowThatHasTheFocus) {
  config_.step_mode = false;
  config_.takeover_guard = false;
  enum class Manager { none, grants, refuses };
  struct Case {
    const char* name;
    SessionKind session;
    Manager manager;
    bool focused;      // the window has the focus before the call
    bool over_window;  // the pointer is over the window
    bool arrives;
    int activations;  // requests the manager sees
  };
  const Case cases[] = {
      {"focused window", SessionKind::x11, Manager::none, true, false, true, 0},
      {"focused window under a manager", SessionKind::x11, Manager::refuses, true, true, true, 0},
      {"no focus, no manager: the program gives it", SessionKind::x11, Manager::none, false, true,
       true, 0},
      {"no focus, a manager that grants", SessionKind::x11, Manager::grants, false, true, true, 1},
      {"no focus, a manager that refuses", SessionKind::x11, Manager::refuses, false, true, false,
       1},
      {"no focus, the pointer over no window", SessionKind::x11, Manager::none, false, false, false,
       0},
      {"no focus on Wayland, the compositor grants", SessionKind::wayland, Manager::grants, false,
       true, true, 1},
      {"no focus on Wayland, the compositor keeps it", SessionKind::wayland, Manager::none, false,
       true, false, 0},
  };
  const std::string text = "hello";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    ASSERT_TRUE(desk.ok());
    WindowOptions options;
    options.width = 800;
    options.height = 600;
    options.focus = false;
    auto window = recording_window(options);
    ASSERT_NE(window, nullptr);
    desk.focus(c.focused ? window->id() : XCB_NONE);
    std::optional<ActivatingManager> manager;
    if (c.manager != Manager::none) manager.emplace(c.manager == Manager::grants);
    auto backend = std::make_shared<X11Backend>(c.session);
    ComputerTool typing(make_computer_state(backend, &runtime_), config_);
    ASSERT_TRUE(
        (c.over_window ? backend->move_mouse(400, 300) : backend->move_mouse(1500, 900)).ok());
    const tools::ToolResult result =
        typing.execute({{"action", "type"}, {"text", text}}, ctx_, stop_, {});
    if (c.arrives) {
      ASSERT_FALSE(result.is_error) << text_of(result);
      EXPECT_EQ(text_of(result).rfind("typed 5 characters", 0), 0u) << text_of(result);
      EXPECT_EQ(RecordingWindow::typed(testing_x11::wait_typed(*window, text.size(), 5s)), text);
    } else {
      ASSERT_TRUE(result.is_error) << text_of(result);
      EXPECT_NE(text_of(result).find("the text reached no window"), std::string::npos)
          << text_of(result);
      ASSERT_TRUE(window->drained());  // every key event the server took has reached it
      EXPECT_EQ(window->events().size(), 0u);
    }
    if (manager) EXPECT_EQ(manager->asked(), c.activations);
    desk.focus(XCB_NONE);
  }
}

}  // namespace
}  // namespace zz::computer_use
