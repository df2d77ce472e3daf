// A stream that stalls ends as an interrupted attempt that says so; a quiet one that stays alive
// does not. The bounds' bookkeeping under a fake clock, fed by the real framer and decoders
// (silence, a drip of keep-alive comments or pings, endless empty deltas, keep-alives inside the
// bound), and the driver ending a real loopback stream by it.
#include "providers/stall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "providers/anthropic_stream.hpp"
#include "providers/factory.hpp"
#include "providers/openai_stream.hpp"
#include "providers/sse_framer.hpp"
#include "providers/tests/test_support.hpp"

namespace zz::providers {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using platform::runtime::CancelToken;
using platform::runtime::ManualClock;
using platform::runtime::TestSleeper;

// The line starts with a colon, so the framer yields no event: it counts as bytes only.
const std::string kComment = ": OPENROUTER PROCESSING\n\n";
// A whole event that reaches the decoder, yet its empty content must not count as an answer.
const std::string kEmptyDelta =
    "data: "
    "{\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"m1\",\"choices\":[{\"index\":"
    "0,"
    "\"delta\":{\"content\":\"\"},\"finish_reason\":null}]}\n\n";
const std::string kText =
    "data: "
    "{\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"m1\",\"choices\":[{\"index\":"
    "0,"
    "\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n";
// Content is empty here too; the reasoning text alone has to count as progress.
const std::string kReasoning =
    "data: "
    "{\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"m1\",\"choices\":[{\"index\":"
    "0,"
    "\"delta\":{\"content\":\"\",\"reasoning\":\"Thinking\"},\"finish_reason\":null}]}\n\n";
// Unlike a comment this is an event with data, so the framer passes it on and the decoder must
// report no progress for it.
const std::string kPing = "event: ping\ndata: {\"type\": \"ping\"}\n\n";

// Plays a stream against the bounds on a fake clock: every `every`, the piece arrives, through
// the framer and the decoder as the driver reads it. The instant (since the head) at which the
// watch first says stalled, and why; or nothing within `until`.
struct Played {
  // Stays nullopt, with why empty, when the stream got through to `until`.
  std::optional<std::chrono::seconds> at;
  std::string why;
};
// Walks the clock in steps of one second. When a piece is due it notes the bytes, decodes them and
// notes content if an event is progress; only then does it ask the watch. The order matters: a
// piece that arrives in the very second a bound runs out is counted before the question. At most
// one piece arrives per step, so `every` has to be at least 1 s.
Played play(std::unique_ptr<StreamDecoder> decoder, const std::vector<std::string>& pieces,
            std::chrono::seconds every, std::chrono::seconds until) {
  ManualClock clock;
  StallWatch watch(kStallBounds, clock.monotonic_now());
  watch.saw_head(clock.monotonic_now());
  SseFramer framer;
  const auto start = clock.monotonic_now();
  std::size_t next = 0;
  auto arrival = start + every;
  while (clock.monotonic_now() - start < until) {
    clock.advance(1s);
    const auto now = clock.monotonic_now();
    if (now >= arrival) {
      arrival += every;
      const std::string& piece = pieces[next++ % pieces.size()];
      watch.saw_bytes(now);
      std::vector<StreamEvent> out;
      for (const auto& ev : framer.feed(piece)) decoder->on_event(ev, out);
      if (std::any_of(out.begin(), out.end(), is_stream_progress)) watch.saw_content(now);
    }
    if (auto why = watch.stalled(now)) {
      return {std::chrono::duration_cast<std::chrono::seconds>(now - start), *why};
    }
    // Both answers must agree: while the watch is not stalled, its deadline lies in the future.
    EXPECT_GT(watch.deadline(), now);
  }
  return {};
}

std::unique_ptr<StreamDecoder> openai() {
  OpenAiStreamState s;
  s.kind = ProviderId::openrouter;
  s.requested_model = "m1";
  return std::make_unique<OpenAiDecoder>(std::move(s));
}
std::unique_ptr<StreamDecoder> anthropic() {
  AnthropicStreamState s;
  s.requested_model = "m1";
  return std::make_unique<AnthropicDecoder>(std::move(s));
}

TEST(StallWatch, EachBoundEndsAStreamThatMakesNoProgressAndNothingElse) {
  // The cast gives whole seconds, the unit of Played::at. The expected messages put the two bounds
  // at 5 and 8 min, that is 300 s and 480 s.
  const auto no_bytes = std::chrono::duration_cast<std::chrono::seconds>(kStreamNoBytesBound);
  const auto no_content = std::chrono::duration_cast<std::chrono::seconds>(kStreamNoContentBound);
  struct Case {
    const char* name;
    std::unique_ptr<StreamDecoder> decoder;
    std::vector<std::string> pieces;
    std::chrono::seconds every;
    std::optional<std::chrono::seconds> at;
    std::string why;
  };
  std::vector<Case> cases;
  // The first piece would come at 100000 s, far past the 3600 s played, so no bytes arrive at all.
  cases.push_back({"silence after the head",
                   openai(),
                   {kComment},
                   100000s,
                   no_bytes,
                   "the stream stalled: no data for 5 min"});
  // Each comment restarts the silence count but not the content count. The 96th lands at 480 s,
  // together with the bound, and does not save the stream.
  cases.push_back({"a byte of comment every 5 s",
                   openai(),
                   {kComment},
                   5s,
                   no_content,
                   "the stream stalled: no answer for 8 min, only keep-alives"});
  cases.push_back({"endless empty deltas",
                   openai(),
                   {kEmptyDelta},
                   5s,
                   no_content,
                   "the stream stalled: no answer for 8 min, only keep-alives"});
  cases.push_back({"pings every 10 s",
                   anthropic(),
                   {kPing},
                   10s,
                   no_content,
                   "the stream stalled: no answer for 8 min, only keep-alives"});
  // Alive: keep-alives inside the bound, and an answer often enough.
  cases.push_back({"keep-alives between pieces of text",
                   openai(),
                   {kComment, kComment, kComment, kComment, kText},
                   60s,
                   std::nullopt,
                   ""});
  cases.push_back({"reasoning is progress", openai(), {kReasoning}, 240s, std::nullopt, ""});
  cases.push_back(
      {"a silence just inside the bound", openai(), {kText}, no_bytes - 1s, std::nullopt, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An hour is 12 silence bounds and 7.5 content bounds, so a row that must stay alive is tested
    // well past both.
    const Played p = play(std::move(c.decoder), c.pieces, c.every, 3600s);
    EXPECT_EQ(p.at, c.at);
    EXPECT_EQ(p.why, c.why);
  }
}

TEST(StallWatch, WaitingForTheHeadIsBoundedByTheSilence) {
  ManualClock clock;
  StallWatch watch(kStallBounds, clock.monotonic_now());
  // saw_head is not called, so the time counts from the construction. At 299 s nothing is
  // reported, at 300 s it is: reaching the bound already counts as stalled.
  clock.advance(kStreamNoBytesBound - 1s);
  EXPECT_FALSE(watch.stalled(clock.monotonic_now()));
  clock.advance(1s);
  EXPECT_EQ(watch.stalled(clock.monotonic_now()), "the stream stalled: no data for 5 min");
}

// Puts a scripted reply on the fake server and lets a real provider client stream it, so that
// stall handling is seen through the events a caller gets. The tests choose the bounds, and where
// needed the clock, and pass them in through ProviderConfig.
class StalledStreamTest : public ::testing::Test {
 protected:
  ProviderStream start(Reply reply, StallOptions stall, const CancelToken& stop = CancelToken()) {
    server.enqueue(std::move(reply));
    ProviderConfig config;
    config.base_url = server.url("/v1");
    config.api_key = "k";
    config.runtime = &runtime;
    config.stall = stall;
    // This handle is gone when start returns, so the stream has to keep working without it.
    auto client = create_provider_client(ProviderId::openrouter, config);
    ChatRequest r;
    r.model = "m1";
    r.messages = {new_message(Role::user, {Part::text("hi")})};
    return client->stream_chat(r, stop);
  }
  std::vector<StreamEvent> run(Reply reply, StallOptions stall) {
    auto stream = start(std::move(reply), stall);
    return drain(stream);
  }
  static std::string text_of(const std::vector<StreamEvent>& events) {
    std::string s;
    for (const auto& e : events) {
      if (const auto* t = e.get_if<StreamEvent::TextDelta>()) s += t->text;
    }
    return s;
  }

  // The config carries its address. Streams are locals of the test bodies and so end before it,
  // and the server, declared after it, is destroyed first.
  platform::runtime::Runtime runtime;
  FakeServer server;
};

// Under the fake clock: the watchdog's wait runs its course only when the test lets it.
TEST_F(StalledStreamTest, ASilentStreamEndsStalledWhenItsBoundHasPassed) {
  ManualClock clock;
  TestSleeper sleeper(TestSleeper::Mode::OnDemand, &clock);
  // Holds plain pointers, so clock and sleeper are declared before the stream and outlive it.
  StallOptions stall{kStallBounds, &clock, &sleeper};
  Reply reply = Reply::sse({kText});
  // Without this the reply would end after the text, and the silence would never build up.
  reply.hold_open();
  auto stream = start(std::move(reply), stall);
  auto first = stream.next_until(platform::runtime::deadline_after(kGuard), CancelToken());
  ASSERT_TRUE(first && first.value());
  ASSERT_NE(first.value()->get_if<StreamEvent::TextDelta>(), nullptr);
  // The text came: the watchdog waits out the silence bound, which nothing shortens.
  ASSERT_TRUE(sleeper.wait_for_sleeping(1, platform::runtime::deadline_after(kGuard)));
  // Released only once the sleep is known to have begun. The test does not advance the clock
  // itself; this one release leads to the stall.
  ASSERT_TRUE(sleeper.release_one());
  auto events = drain(stream);
  ASSERT_EQ(events.size(), 1u);
  const auto* f = events[0].get_if<StreamEvent::Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->error.kind, ProviderErrorKind::interrupted);
  EXPECT_EQ(f->error.message, "the stream stalled: no data for 5 min");
  // The server holds the connection open, so the disconnect has to come from the client side.
  EXPECT_TRUE(server.wait_for_client_disconnects(1, kGuard)) << "the connection is let go";
}

// The same bounds, short, on the real clock: each shape ends, or finishes, in bounded time.
TEST_F(StalledStreamTest, EveryShapeOfStallEndsAndAQuietLiveStreamFinishes) {
  const StallOptions short_bounds{{200ms, 600ms}};
  struct Case {
    const char* name;
    Reply reply;
    std::string failure;  // empty: finishes
    std::string text;
  };
  // 100 pieces 40 ms apart last about 4 s. Each gap is well under 200 ms, so silence should not
  // end the stream, while the 600 ms content bound passes after some 15 pieces.
  auto drip = [](const std::string& piece, int times) {
    Reply r = Reply::sse({});
    r.gap(40ms);
    for (int i = 0; i < times; ++i) r.write(piece);
    return r.hold_open();
  };
  std::vector<Case> cases;
  cases.push_back({"no head", Reply::sse({kText}).delay_head(3000ms),
                   "the stream stalled: no data for 200 ms", ""});
  cases.push_back({"head, then silence", Reply::sse({}).hold_open(),
                   "the stream stalled: no data for 200 ms", ""});
  cases.push_back({"text, then silence", Reply::sse({kText}).hold_open(),
                   "the stream stalled: no data for 200 ms", "Hi"});
  cases.push_back({"a drip of comments", drip(kComment, 100),
                   "the stream stalled: no answer for 600 ms, only keep-alives", ""});
  cases.push_back({"endless empty deltas", drip(kEmptyDelta, 100),
                   "the stream stalled: no answer for 600 ms, only keep-alives", ""});
  {
    // Eight writes 40 ms apart take about 300 ms: longer than the silence bound, so the comments
    // must be what keeps the stream alive, and shorter than the content bound. There is no
    // hold_open, so the body ends.
    Reply alive = Reply::sse({});
    alive.gap(40ms);
    for (int i = 0; i < 5; ++i) alive.write(kComment);
    alive.write(kText);
    alive.write(
        "data: {\"id\":\"c1\",\"model\":\"m1\",\"choices\":[{\"index\":0,\"delta\":{},"
        "\"finish_reason\":\"stop\"}]}\n\n");
    alive.write("data: [DONE]\n\n");
    cases.push_back({"keep-alives inside the bound", std::move(alive), "", "Hi"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = run(std::move(c.reply), short_bounds);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(text_of(events), c.text);
    if (c.failure.empty()) {
      EXPECT_NE(events.back().get_if<StreamEvent::Finished>(), nullptr);
    } else {
      const auto* f = events.back().get_if<StreamEvent::Failed>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->error.kind, ProviderErrorKind::interrupted);
      EXPECT_EQ(f->error.message, c.failure);
    }
  }
}

// The run's own stop is a stop, not a stall.
TEST_F(StalledStreamTest, AStopIsNotReadAsAStall) {
  Reply reply = Reply::sse({kText});
  reply.hold_open();
  CancelToken stop;
  // Same short bounds as above: a stop that went unnoticed would end as interrupted after 200 ms,
  // so the error kind below tells the two apart.
  auto stream = start(std::move(reply), {{200ms, 600ms}}, stop);
  auto first = stream.next_until(platform::runtime::deadline_after(kGuard), CancelToken());
  ASSERT_TRUE(first && first.value());
  // Has to come within 200 ms of the last bytes, or the silence bound could fire first.
  stop.cancel();
  auto events = drain(stream);
  ASSERT_FALSE(events.empty());
  const auto* f = events.back().get_if<StreamEvent::Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->error.kind, ProviderErrorKind::cancelled);
}

}  // namespace
}  // namespace zz::providers
