// A whole run with the computer tool on a real X server: send_message starts the run on an
// OpenAI-compatible provider served from the loopback server, the scripted model takes a
// screenshot, clicks a form's button, clicks into its text field and types there, and the
// form's own record of the input it received shows each step.
#include <gtest/gtest.h>

#include "app/settings/settings_service.hpp"
#include "app/shell/send_message.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "keystore/testing/memory_secret_store.hpp"
#include "platform/desktop/tests/x11_server.hpp"
#include "platform/desktop/x11_backend.hpp"
#include "platform/http/testing/fake_server.hpp"

namespace zz::app::shell {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing_x11::Event;
using platform::desktop::testing_x11::RecordingWindow;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using providers::ProviderId;

std::string sse(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }

Reply computer_call(const std::string& id, const nlohmann::json& args) {
  const nlohmann::json call = {
      {"index", 0}, {"id", id}, {"function", {{"name", "computer"}, {"arguments", args.dump()}}}};
  return Reply::sse(
      {sse({{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}),
       sse({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}}),
       "data: [DONE]\n\n"});
}

// A form laid over the full-screen recording window, in physical pixels: a button and a text
// field. A press on the button counts as its click; a press in the field gives it the focus,
// and the keys typed while it has the focus are its text.
struct Rect {
  std::int16_t x, y, w, h;
  bool contains(const Event& e) const { return x <= e.x && e.x < x + w && y <= e.y && e.y < y + h; }
};
constexpr Rect kButton{300, 300, 200, 60};
constexpr Rect kField{300, 450, 600, 50};

struct FormState {
  int button_clicks = 0;
  std::string field_text;
};

FormState form_state(const std::vector<Event>& events) {
  FormState form;
  bool field_focused = false;
  std::vector<Event> keys;
  for (const Event& e : events) {
    if (e.kind == Event::button_press && e.detail == 1) {
      if (kButton.contains(e)) ++form.button_clicks;
      field_focused = kField.contains(e);
    } else if ((e.kind == Event::key_press || e.kind == Event::key_release) && field_focused) {
      keys.push_back(e);
    }
  }
  form.field_text = RecordingWindow::typed(keys);
  return form;
}

class ComputerRunX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { started_ = platform::desktop::testing_x11::start_xvfb(); }
  static void TearDownTestSuite() { platform::desktop::testing_x11::stop_xvfb(); }

  void SetUp() override {
    ASSERT_TRUE(started_) << "Xvfb did not start";
    f_ = std::make_unique<testing::StateFixture>(&runtime_);
    f_->state->secrets = std::make_shared<keystore::testing::MemorySecretStore>(
        keystore::testing::MemorySecretStore::Entries{{"provider:openai", "sk-test-openai"}});
    f_->state->computer = platform::desktop::make_computer_state(
        std::make_shared<platform::desktop::X11Backend>(platform::desktop::SessionKind::x11),
        &runtime_);
    AppSettings settings = settings_snapshot(*f_->state->settings);
    for (auto& [id, p] : settings.providers) p.enabled = id == ProviderId::openai;
    settings.providers[ProviderId::openai].base_url = server_.url("/v1");
    settings.fallback.chain = {{ProviderId::openai, "gpt-desk"}};
    settings.computer.enabled = true;
    settings.computer.step_mode = true;
    settings.computer.settle_ms = 0;
    // The user lets the agent use the desktop without asking each time.
    settings.approvals.per_tool["computer"] = approvals::ToolRule::auto_;
    ASSERT_TRUE(apply_settings(*f_->state->settings, settings).ok());
    auto session = f_->state->store->create_session("desk");
    ASSERT_TRUE(session.ok());
    session_id_ = session->id;
  }

  static inline bool started_ = false;
  platform::runtime::Runtime runtime_;
  FakeServer server_;
  std::unique_ptr<testing::StateFixture> f_;
  std::shared_ptr<testing::RecordingChannel> channel_ =
      std::make_shared<testing::RecordingChannel>();
  std::string session_id_;
};

TEST_F(ComputerRunX11, TheModelScreenshotsClicksTheButtonAndTypesIntoTheField) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  // 1920×1080 is shown to the model at 1280×720: its pixels are 1.5 physical ones.
  server_.enqueue(computer_call("c1", {{"action", "screenshot"}}));
  server_.enqueue(computer_call("c2", {{"action", "left_click"}, {"coordinate", {266, 220}}}));
  server_.enqueue(computer_call("c3", {{"action", "left_click"}, {"coordinate", {400, 316}}}));
  server_.enqueue(computer_call("c4", {{"action", "type"}, {"text", "Hello, form!\n"}}));
  server_.enqueue(Reply::sse(
      {sse({{"choices", {{{"delta", {{"content", "Done."}}}, {"finish_reason", "stop"}}}}}),
       "data: [DONE]\n\n"}));

  auto run_id =
      send_message_body(*f_->state, session_id_, "Fill in the form.", {}, std::nullopt, channel_);
  ASSERT_TRUE(run_id.ok()) << run_id.error();
  ASSERT_TRUE(channel_->wait_for_type("run_finished", 90s)) << "the run did not finish";

  const FormState form = form_state(window.wait_events(4, 5s));
  EXPECT_EQ(form.button_clicks, 1);
  EXPECT_EQ(form.field_text, "Hello, form!\n");

  // Every call succeeded, and the model saw the desktop: the first result is the screenshot,
  // each control action answered with a fresh one.
  const auto results = channel_->of_type("tool_result");
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_EQ(r["is_error"], false) << r.dump();
  EXPECT_EQ(channel_->of_type("run_finished").at(0)["outcome"]["kind"], "completed");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(requests[i].body.rfind("data:image/"), std::string::npos);
  }
  // The model's pixels were mapped onto the physical ones.
  EXPECT_NE(requests[2].body.find("physical (399, 330)"), std::string::npos);
  EXPECT_NE(requests[3].body.find("physical (600, 474)"), std::string::npos);
}

}  // namespace
}  // namespace zz::app::shell
