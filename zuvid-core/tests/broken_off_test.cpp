// An answer that breaks off and is not replaced by a later attempt, or that the user stops:
// every way a stream can end early, on each protocol, played by the loopback server in the
// service's wire form. The page must hear the text become a finished message marked with why
// before run_finished, so no bubble stays streaming, and the store must hold it for a reopen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "zuvid-core/tests/run_e2e_fixture.hpp"

namespace zz::zuvid_core {
namespace {

using nlohmann::json;
using providers::ProviderId;
using testing::Reply;

std::string data(const json& j) { return "data: " + j.dump() + "\n\n"; }
std::string named(const std::string& name, const json& j) {
  return "event: " + name + "\n" + data(j);
}

// The start of an answer that has streamed "Partly " on each protocol.
std::vector<std::string> partial(ProviderId id) {
  switch (id) {
    case ProviderId::anthropic:
      return {
          named("message_start", {{"type", "message_start"},
                                  {"message",
                                   {{"id", "msg_1"},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"model", "m1"},
                                    {"content", json::array()},
                                    {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}),
          named("content_block_start", {{"type", "content_block_start"},
                                        {"index", 0},
                                        {"content_block", {{"type", "text"}, {"text", ""}}}}),
          named("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", "Partly "}}}})};
    case ProviderId::gemini:
      return {data(
          {{"candidates",
            {{{"content", {{"parts", {{{"text", "Partly "}}}}, {"role", "model"}}}, {"index", 0}}}},
           {"modelVersion", "m1"},
           {"responseId", "r1"}})};
    default:
      return {data({{"id", "chatcmpl-1"},
                    {"object", "chat.completion.chunk"},
                    {"model", "m1"},
                    {"choices", {{{"index", 0}, {"delta", {{"content", "Partly "}}}}}}})};
  }
}

// An error the service puts into a stream it had begun.
std::string error_event(ProviderId id) {
  switch (id) {
    case ProviderId::anthropic:
      return named("error", {{"type", "error"},
                             {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
    case ProviderId::gemini:
      return data(
          {{"error",
            {{"code", 500}, {"message", "Internal error encountered."}, {"status", "INTERNAL"}}}});
    default:
      return data({{"error", {{"code", "server_error"}, {"message", "Provider disconnected"}}},
                   {"choices",
                    {{{"index", 0}, {"delta", {{"content", ""}}}, {"finish_reason", "error"}}}}});
  }
}

enum class Break { error_event, closed, no_end_marker };

struct BreakCase {
  std::shared_ptr<const testing::Protocol> protocol;
  Break how;
};

void PrintTo(const BreakCase& c, std::ostream* os) {
  *os << c.protocol->name() << "_"
      << (c.how == Break::error_event ? "error_event"
          : c.how == Break::closed    ? "closed"
                                      : "no_end_marker");
}

Reply broken(const BreakCase& c) {
  std::vector<std::string> pieces = partial(c.protocol->id());
  if (c.how == Break::error_event) pieces.push_back(error_event(c.protocol->id()));
  Reply reply = Reply::sse(std::move(pieces));
  if (c.how == Break::closed) reply.close_now();
  return reply;
}

std::vector<BreakCase> break_cases() {
  std::vector<BreakCase> out;
  for (const auto& p : testing::all_protocols()) {
    for (Break how : {Break::error_event, Break::closed, Break::no_end_marker}) {
      out.push_back({p, how});
    }
  }
  return out;
}

class BrokenOffTest : public testing::RunE2eFixture,
                      public ::testing::WithParamInterface<BreakCase> {
 protected:
  void SetUp() override {
    RunE2eFixture::SetUp();
    use(GetParam().protocol);
    // One model: after its retry nothing replaces the text.
    config_.fallback = std::make_shared<fallback::FallbackCell>(
        fallback::FallbackState(fallback::FallbackConfig{{{protocol_->id(), "m1"}}}));
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, BrokenOffTest, ::testing::ValuesIn(break_cases()),
                         [](const auto& info) {
                           std::ostringstream os;
                           PrintTo(info.param, &os);
                           return os.str();
                         });

TEST_P(BrokenOffTest, TheLastShownTextIsKeptAsTheAnswerMarkedWithWhy) {
  server_.enqueue(broken(GetParam()));
  server_.enqueue(broken(GetParam()));
  start();
  const json outcome = finish();
  EXPECT_EQ(outcome.at("kind"), "no_model") << outcome;
  EXPECT_EQ(server_.request_count(), 2u) << "retried once, then the only model cools down";

  // What the page hears after the last reset: the text, then it ends as a finished message
  // before the run does.
  const auto events = page_->events();
  std::size_t last_reset = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].at("type") == "stream_reset") last_reset = i;
  }
  ASSERT_GT(last_reset, 0u) << "the second attempt drops the first one's text";
  std::string streamed;
  std::optional<json> done;
  std::size_t finished_at = events.size();
  for (std::size_t i = last_reset; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.at("type") == "text_delta") streamed += e.at("text").get<std::string>();
    if (e.at("type") == "message_done") {
      EXPECT_FALSE(done) << "one message for the broken answer";
      done = e.at("message");
    }
    if (e.at("type") == "run_finished") finished_at = i;
    if (e.at("type") == "stream_reset" && i != last_reset) ADD_FAILURE() << "a later reset";
  }
  EXPECT_EQ(streamed, "Partly ");
  ASSERT_TRUE(done) << "the text shown never became a message";
  EXPECT_EQ(finished_at, events.size() - 1) << "run_finished is the page's last event";
  EXPECT_EQ(done->at("role"), "assistant");
  EXPECT_EQ(done->at("parts"), json::array({{{"type", "text"}, {"text", "Partly "}}}));
  EXPECT_EQ(done->at("broken_off").at("cause"), "failed");
  const std::string why = done->at("broken_off").at("reason").get<std::string>();
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why.rfind("decode", 0), std::string::npos) << why;

  // Stored as the answer, with its mark, for a reopened session.
  auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(providers::message_text(messages[1]), "Partly ");
  ASSERT_TRUE(messages[1].broken_off);
  EXPECT_EQ(messages[1].broken_off->cause, providers::BrokenOff::Cause::failed);
  EXPECT_EQ(messages[1].broken_off->reason, why);
  EXPECT_EQ(messages[1].provider, protocol_->id());
  EXPECT_EQ(messages[1].model_requested, "m1");
}

// The second attempt answers in full: nothing of the first is kept.
TEST_P(BrokenOffTest, AnAnswerThatReplacesTheTextLeavesNoBrokenMessage) {
  server_.enqueue(broken(GetParam()));
  server_.enqueue(protocol_->text({"Whole."}, "m1"));
  start();
  EXPECT_EQ(finish(), json({{"kind", "completed"}}));
  auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(providers::message_text(messages[1]), "Whole.");
  EXPECT_FALSE(messages[1].broken_off);
  EXPECT_EQ(page_->of_type("message_done").size(), 1u);
}

struct StopCase {
  std::shared_ptr<const testing::Protocol> protocol;
  bool emergency = false;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.protocol->name() << (c.emergency ? "_emergency_stop" : "_stop");
}

std::vector<StopCase> stop_cases() {
  std::vector<StopCase> out;
  for (const auto& p : testing::all_protocols()) {
    out.push_back({p, false});
    out.push_back({p, true});
  }
  return out;
}

class StoppedStreamTest : public testing::RunE2eFixture,
                          public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    RunE2eFixture::SetUp();
    use(GetParam().protocol);
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, StoppedStreamTest, ::testing::ValuesIn(stop_cases()),
                         [](const auto& info) {
                           std::ostringstream os;
                           PrintTo(info.param, &os);
                           return os.str();
                         });

TEST_P(StoppedStreamTest, AStopMidStreamKeepsTheTextMarkedStopped) {
  const bool emergency = GetParam().emergency;
  Reply reply = Reply::sse(partial(protocol_->id()));
  reply.hold_open();
  server_.enqueue(std::move(reply));
  start();
  ASSERT_TRUE(page_->wait_for("text_delta"));
  if (emergency) {
    emergency_stop();
  } else {
    stop_run();
  }
  EXPECT_EQ(finish().at("kind"), emergency ? "e_stopped" : "cancelled");
  const auto events = page_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("type"), "run_finished");
  auto done = page_->of_type("message_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("message").at("broken_off"),
            json({{"cause", "stopped"},
                  {"reason", emergency ? "Stopped by the emergency stop." : "Stopped."}}));
  auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(providers::message_text(messages[1]), "Partly ");
  ASSERT_TRUE(messages[1].broken_off);
  EXPECT_EQ(messages[1].broken_off->cause, providers::BrokenOff::Cause::stopped);
  EXPECT_EQ(server_.request_count(), 1u) << "a stopped answer is not tried again";
}

}  // namespace
}  // namespace zz::zuvid_core
