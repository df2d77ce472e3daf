// send_message against a state built as at start-up, a real store, keys in memory and an
// OpenAI-compatible provider on a loopback server: what is refused before anything is stored,
// the parts of the stored user message, the chosen model at the front of the chain, and a run
// that starts, answers with its id and streams its events to the page's channel.
#include "app/shell/send_message.hpp"

#include "app/settings/settings_service.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "computer-use/tests/recording_backend.hpp"
#include "keystore/testing/memory_secret_store.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/json/write.hpp"
#include "platform/text/ids.hpp"

namespace zz::app::shell {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using providers::ProviderId;

// Eight signature bytes make twelve base64 characters, the last one padding. The tests look at the
// type and the encoding only, so no real picture is needed.
constexpr const char* kPng = "iVBORw0KGgo=";  // canonical base64 of the PNG signature

// The blank line ends a server-sent event; without it the client would join one chunk to the next.
std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

// Each test gets a fresh state with one session, the openai provider pointed at the loopback
// server, and a channel that records what the page would receive.
class SendMessageTest : public ::testing::Test {
 protected:
  SendMessageTest() : f_(&runtime_) {
    // The key store is swapped in after the state is built, so a run finds its key here and not in
    // the profile's vault; the Authorization header is later checked against this entry.
    keys_ = std::make_shared<keystore::testing::MemorySecretStore>(
        keystore::testing::MemorySecretStore::Entries{{"provider:openai", "sk-test-openai"}});
    f_.state->secrets = keys_;
    AppSettings settings = settings_snapshot(*f_.state->settings);
    // Only openai stays enabled, and its base URL is the loopback server.
    for (auto& [id, p] : settings.providers) p.enabled = id == ProviderId::openai;
    settings.providers[ProviderId::openai].base_url = server_.url("/v1");
    // The model the tests choose stands second, so choosing it has to change the order: first,
    // chosen becomes chosen, first.
    settings.fallback.chain = {{ProviderId::openai, "gpt-first"},
                               {ProviderId::openai, "gpt-chosen"}};
    EXPECT_TRUE(apply_settings(*f_.state->settings, settings).ok());
    auto session = f_.state->store->create_session("t");
    EXPECT_TRUE(session.ok());
    session_id_ = session->id;
  }

  // Reads the store again on each call. A failed load marks the test as failed before it gives an
  // empty list, so it cannot pass for "nothing stored".
  std::vector<providers::Message> stored() {
    auto messages = f_.state->store->load_messages(session_id_);
    EXPECT_TRUE(messages.ok());
    return messages.ok() ? *messages : std::vector<providers::Message>{};
  }

  // Uses whatever channel_ holds at the moment of the call, so a test can put in a new channel
  // between two runs.
  Result<std::string, std::string> send(const std::string& text, std::vector<ImageInput> images,
                                        std::optional<fallback::ChainEntry> model = std::nullopt) {
    return send_message_body(*f_.state, session_id_, text, images, model, channel_);
  }

  // Members are destroyed in reverse order: the state in f_ goes before the server and the runtime
  // it was given a pointer to. Keep runtime_ declared ahead of f_.
  platform::runtime::Runtime runtime_;
  FakeServer server_;
  testing::StateFixture f_;
  std::shared_ptr<keystore::testing::MemorySecretStore> keys_;
  std::shared_ptr<testing::RecordingChannel> channel_ =
      std::make_shared<testing::RecordingChannel>();
  std::string session_id_;
};

TEST(UserMessageParts, TextAsTypedWhenNotBlankThenEveryImage) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<ImageInput> images;
    std::string parts;  // the parts' JSON, or the failure
  };
  // The parts are compared as JSON text, so the order of the keys counts as well as their values.
  const std::string png =
      R"({"type":"image","mime":"image/png","data_b64":")" + std::string(kPng) + R"("})";
  // The ideographic space U+3000 and the no-break space count as blank, yet text that is kept
  // keeps its outer blanks. Images are checked in order and the first failure is reported, counted
  // from 1: `/9j` has three characters, not a multiple of four, and stands second, hence "image
  // 2". `-_-_` has a valid length but letters of the URL-safe alphabet.
  const Case cases[] = {
      {"text kept untrimmed", "  hi \n", {}, R"([{"type":"text","text":"  hi \n"}])"},
      {"blank text with an image", " \t\u3000", {{"image/png", kPng}}, "[" + png + "]"},
      {"no-break space is white space", "\u00a0", {}, "empty message"},
      {"nothing at all", "", {}, "empty message"},
      {"every accepted type",
       "x",
       {{"image/png", kPng}, {"image/gif", "R0lG"}, {"image/jpeg", "/9j/"}, {"image/webp", "UklG"}},
       ""},
      {"type compared exactly", "x", {{"image/PNG", kPng}}, "unsupported image type image/PNG"},
      {"later images are not looked at",
       "x",
       {{"image/svg+xml", kPng}, {"image/png", "%%%"}},
       "unsupported image type image/svg+xml"},
      {"data that is not base64",
       "x",
       {{"image/png", "not base64!"}},
       "image 1 (image/png) is not valid base64 data"},
      {"padding missing",
       "x",
       {{"image/png", kPng}, {"image/jpeg", "/9j"}},
       "image 2 (image/jpeg) is not valid base64 data"},
      {"URL-safe letters",
       "x",
       {{"image/png", "-_-_"}},
       "image 1 (image/png) is not valid base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = user_message_parts(c.text, c.images);
    if (c.name == "every accepted type") {
      ASSERT_TRUE(parts.ok()) << parts.error();
      // One text part and four images. This case has no expected JSON, so only the count is
      // checked.
      EXPECT_EQ(parts->size(), 5u);
      continue;
    }
    // Success gives the JSON and failure gives the error text, so either outcome is held against
    // the same expected string and a wrong outcome shows up as a mismatch.
    EXPECT_EQ(parts ? platform::json::to_text(*parts) : parts.error(), c.parts);
  }
}

TEST(RunFallbackConfig, TheChosenModelGoesFirstAndOnlyOnce) {
  using fallback::ChainEntry;
  // The chain repeats openai/a and has model b at two providers, to tell apart removing the chosen
  // entry, removing every duplicate, and matching by model name alone.
  fallback::FallbackConfig configured;
  configured.chain = {{ProviderId::openai, "a"},
                      {ProviderId::anthropic, "b"},
                      {ProviderId::openai, "a"},
                      {ProviderId::openrouter, "b"}};
  struct Case {
    std::string name;
    std::optional<ChainEntry> chosen;
    std::vector<ChainEntry> chain;
  };
  // An entry is matched by provider and model together. Choosing openai/a drops both its copies,
  // four entries becoming three; anthropic/b moves to the front and leaves openrouter/b and the
  // repeated openai/a alone; gemini/g is new and makes five.
  const Case cases[] = {
      {"none chosen", std::nullopt, configured.chain},
      {"in the chain twice",
       ChainEntry{ProviderId::openai, "a"},
       {{ProviderId::openai, "a"}, {ProviderId::anthropic, "b"}, {ProviderId::openrouter, "b"}}},
      {"same model at another provider",
       ChainEntry{ProviderId::anthropic, "b"},
       {{ProviderId::anthropic, "b"},
        {ProviderId::openai, "a"},
        {ProviderId::openai, "a"},
        {ProviderId::openrouter, "b"}}},
      {"not in the chain",
       ChainEntry{ProviderId::gemini, "g"},
       {{ProviderId::gemini, "g"},
        {ProviderId::openai, "a"},
        {ProviderId::anthropic, "b"},
        {ProviderId::openai, "a"},
        {ProviderId::openrouter, "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_fallback_config(configured, c.chosen).chain, c.chain);
  }
}

TEST_F(SendMessageTest, RefusalsStoreNothingAndStartNoRun) {
  struct Case {
    std::string name;
    bool latched;
    std::string text;
    std::vector<ImageInput> images;
    std::string error;
  };
  const Case cases[] = {
      {"empty message", false, " \n ", {}, "empty message"},
      {"unsupported type", false, "hi", {{"image/bmp", kPng}}, "unsupported image type image/bmp"},
      {"bad base64",
       false,
       "hi",
       {{"image/png", "AAA"}},
       "image 1 (image/png) is not valid base64 data"},
      {"latched", true, "hi", {}, "Emergency stop is active. Click Resume first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stop is tripped just for this case and reset after every send, so a latch left over
    // cannot be what refuses another case.
    if (c.latched) f_.state->estop->trip();
    auto sent = send(c.text, c.images);
    f_.state->estop->reset();
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), c.error);
    // Nothing is cleared between cases, so a message stored by an earlier refusal would show here
    // too.
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(f_.state->runs->all_stop_tokens().empty());
  }
  // Counted over all the cases together: no refusal reached the provider or sent the page an
  // event.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(channel_->messages().empty());

  // An unknown session: the store's own text, and nothing stays.
  auto unknown = send_message_body(*f_.state, "no-such-session", "hi", {}, std::nullopt, channel_);
  ASSERT_FALSE(unknown.ok());
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(unknown.error().rfind("sqlite: ", 0), 0u) << unknown.error();
}

TEST_F(SendMessageTest, StartsARunOnTheChosenModelAndStreamsItsEventsToTheChannel) {
  // The answer comes in two pieces, "Hel" and "lo", then a usage chunk without choices, then the
  // end marker, which is not JSON.
  server_.enqueue(Reply::sse(
      {sse(R"({"id":"g1","model":"gpt-chosen","choices":[{"delta":{"content":"Hel"}}]})"),
       sse(R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})"),
       sse(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2}})"),
       "data: [DONE]\n\n"}));
  auto run_id = send("  look  ", {{"image/png", kPng}},
                     fallback::ChainEntry{ProviderId::openai, "gpt-chosen"});
  ASSERT_TRUE(run_id.ok()) << run_id.error();
  EXPECT_TRUE(platform::text::is_uuid_text(*run_id)) << *run_id;
  // send gives the id while the run may still be going; what follows reads its results, so it has
  // to wait for the last event.
  ASSERT_TRUE(channel_->wait_for_type("run_finished", 30s));

  // The chain in force has the chosen model first, once.
  EXPECT_EQ(f_.state->fallback->with([](fallback::FallbackState& s) { return s.config().chain; }),
            (std::vector<fallback::ChainEntry>{{ProviderId::openai, "gpt-chosen"},
                                               {ProviderId::openai, "gpt-first"}}));
  // One request means that no other entry of the chain was tried; it also guards the index below.
  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = nlohmann::json::parse(server_.requests()[0].body);
  EXPECT_EQ(request["model"], "gpt-chosen");
  EXPECT_EQ(server_.requests()[0].header("Authorization"),
            std::optional<std::string>("Bearer sk-test-openai"));

  std::vector<std::string> types;
  std::string text;
  for (auto& m : channel_->messages()) {
    types.push_back(m["type"]);
    if (m["type"] == "text_delta") text += m["text"].get<std::string>();
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "run_started");
  EXPECT_EQ(types.back(), "run_finished");
  EXPECT_EQ(text, "Hello");
  // messages() returns a copy, so a local keeps the elements alive and takes first and last from
  // the same snapshot.
  const auto messages = channel_->messages();
  EXPECT_EQ(messages.front()["run_id"], *run_id);
  EXPECT_EQ(messages.front()["session_id"], session_id_);
  EXPECT_EQ(messages.back()["outcome"]["kind"], "completed");

  // The user message first, as sent, then the answer.
  auto history = stored();
  // The first message and the last are checked; whether the run stored others between them is left
  // open.
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(
      platform::json::to_text(history[0].parts),
      R"([{"type":"text","text":"  look  "},{"type":"image","mime":"image/png","data_b64":")" +
          std::string(kPng) + R"("}])");
  EXPECT_EQ(providers::message_text(history.back()), "Hello");

  // The run leaves the maps when it has ended.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The last event can arrive before the run is taken out of the maps, so this polls for a while
  // and leaves the verdict to the check after the loop.
  while (!f_.state->runs->all_stop_tokens().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(f_.state->runs->all_stop_tokens().empty());
  EXPECT_TRUE(f_.state->key_info->touched().has_value());
}

// The second message is sent without waiting for the first run, in the same session. Both replies
// are alike, so it does not matter which run asks first, and each channel must see its own run
// finish.
TEST_F(SendMessageTest, TwoMessagesAtOnceGetTwoRuns) {
  for (int i = 0; i < 2; ++i) {
    server_.enqueue(
        Reply::sse({sse(R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"),
                    "data: [DONE]\n\n"}));
  }
  auto a = std::make_shared<testing::RecordingChannel>();
  auto b = std::make_shared<testing::RecordingChannel>();
  auto first = send_message_body(*f_.state, session_id_, "one", {}, std::nullopt, a);
  auto second = send_message_body(*f_.state, session_id_, "two", {}, std::nullopt, b);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(a->wait_for_type("run_finished", 30s));
  EXPECT_TRUE(b->wait_for_type("run_finished", 30s));
}

TEST_F(SendMessageTest, TheComputerSectionAddsTheToolThePromptParagraphAndTheHud) {
  auto desktop = std::make_shared<computer_use::testing::RecordingBackend>();
  // Partial input support and two notes give the prompt its "Limits:" sentence, checked below word
  // for word.
  platform::desktop::ComputerInfo info = desktop->info();
  info.input = platform::desktop::SupportLevel::partial;
  info.notes = {"First limit.", "Second limit."};
  desktop->set_info(info);
  f_.state->computer = platform::desktop::make_computer_state(desktop, &runtime_);

  // Both passes share one state, on first and then off, so the second also shows that a changed
  // setting takes effect at the next run.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    AppSettings settings = settings_snapshot(*f_.state->settings);
    settings.computer.enabled = enabled;
    ASSERT_TRUE(apply_settings(*f_.state->settings, settings).ok());
    server_.enqueue(
        Reply::sse({sse(R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"),
                    "data: [DONE]\n\n"}));
    // wait_for_type looks through everything recorded so far; the old channel already holds a
    // run_finished and would end the wait at once.
    channel_ = std::make_shared<testing::RecordingChannel>();
    // The window log keeps growing, so this pass looks only at the entries after this index.
    const std::size_t windows_before = f_.events->windows().size();
    auto run_id = send("hi", {});
    ASSERT_TRUE(run_id.ok()) << run_id.error();
    ASSERT_TRUE(channel_->wait_for_type("run_finished", 30s));

    const auto request = nlohmann::json::parse(server_.requests().back().body);
    std::vector<std::string> tools;
    for (const auto& t : request["tools"]) tools.push_back(t["function"]["name"]);
    const bool has_tool = std::find(tools.begin(), tools.end(), "computer") != tools.end();
    EXPECT_EQ(has_tool, enabled);
    const std::string prompt = request["messages"][0]["content"];
    const std::string paragraph =
        "\nComputer use: X11 (test). Screens: 0 \"TEST-1\" 1920\u00D71080 (primary). Take a "
        "screenshot before acting; after each action you get a new screenshot. Limits: First "
        "limit. Second limit.";
    // The size test keeps the unsigned subtraction from wrapping, and requires some prompt text
    // ahead of the paragraph.
    const bool ends_with_paragraph = prompt.size() > paragraph.size() &&
                                     prompt.substr(prompt.size() - paragraph.size()) == paragraph;
    EXPECT_EQ(ends_with_paragraph, enabled) << prompt;

    // The HUD comes up for a run with the tool (every status while it runs shows it) and goes
    // away when it ends; the status sent after the run's end may trail its last event.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> windows;
    // With the tool off the body runs once, as there is no event to wait for; with it on, it
    // repeats until the HUD is hidden or the time is up.
    do {
      auto all = f_.events->windows();
      windows.assign(all.begin() + static_cast<std::ptrdiff_t>(windows_before), all.end());
      if (!windows.empty() && windows.back() == "hud hidden") break;
      std::this_thread::sleep_for(5ms);
    } while (enabled && std::chrono::steady_clock::now() < deadline);
    if (enabled) {
      // At least one "hud shown" and the closing "hud hidden". Once the last is popped, all the
      // others must be "hud shown", however many status updates came.
      ASSERT_GE(windows.size(), 2u);
      EXPECT_EQ(windows.back(), "hud hidden");
      windows.pop_back();
      for (const auto& w : windows) EXPECT_EQ(w, "hud shown");
    } else {
      EXPECT_TRUE(windows.empty());
    }
  }
  // Building the prompt read the desktop; no input reached it.
  EXPECT_TRUE(desktop->calls().empty());
}

}  // namespace
}  // namespace zz::app::shell
