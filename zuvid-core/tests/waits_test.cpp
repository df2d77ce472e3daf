/*
 * Tests the points where a run blocks, a pause and a retry delay, and the linked stop token that
 * lets a user's stop or the emergency latch end them. Blocking calls run as tasks on runtime_, and
 * the test acts only once the call is known to be waiting, seen through an event hook or a
 * sleeper. It then compares the outcome, where an empty one means the run goes on, with the events
 * that were emitted. Latch, stop token, pause signal and fallback state outlive a single call, so
 * the table tests build new ones for each case.
 */
#include "zuvid-core/waits.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "zuvid-core/tests/run_fixture.hpp"

namespace zz::zuvid_core {
namespace {

using platform::runtime::CancelToken;
using platform::runtime::TestSleeper;
using providers::ProviderError;
using providers::ProviderErrorKind;
using testing::test_deadline;

// Records every event, then hands it to a hook, so a test can act at an exact point of a wait.
class HookSink final : public EventSink {
 public:
  explicit HookSink(testing::RecordingSink& inner) : inner_(inner) {}
  std::function<void(const ZuvidEvent&)> hook;
  void emit(ZuvidEvent event) override {
    // The event is moved into the inner sink before the hook runs, so the hook needs its own copy.
    // Recording first keeps the event order right even when the hook causes further events.
    const ZuvidEvent copy = event;
    inner_.emit(std::move(event));
    if (hook) hook(copy);
  }

 private:
  // Held by reference, so the recording sink must outlive this one.
  testing::RecordingSink& inner_;
};

// The names are picked by variant index, so their order must match the alternatives of
// RunOutcome's value. A new or moved alternative needs the same change here, or the wrong name is
// read, or one past the end.
std::string outcome_kind(const std::optional<RunOutcome>& outcome) {
  if (!outcome) return "go on";
  static constexpr const char* kNames[] = {"completed",      "max_steps", "cancelled", "e_stopped",
                                           "budget_reached", "no_model",  "paused"};
  return kNames[outcome->value.index()];
}

class WaitsTest : public testing::RunFixture {
 protected:
  // Refers to the signal now in config_. A test that replaces that signal must call this again
  // afterwards.
  tools::PauseSignal& pause() { return config_.tool_context.pause; }

  // Runs the call on a task of its own, so a wait that never ends fails the test; the stop is
  // cancelled afterwards so a stuck task can leave.
  std::optional<RunOutcome> guarded(std::function<std::optional<RunOutcome>()> call) {
    auto handle = runtime_.spawn("wait", std::move(call));
    // The new token is never cancelled, so only the task's end or the deadline ends this wait.
    auto got = handle.wait(test_deadline(), CancelToken());
    if (!got) {
      ADD_FAILURE() << "the wait did not end";
      // This frees the stuck task only when the stop it waits on was linked to own_.
      own_.cancel();
      // An empty result also reads as "go on", so the failure added above is what tells a stuck
      // wait from a normal return.
      return std::nullopt;
    }
    return std::move(got).value();
  }

  // The user's stop. Cases that cancel it start from a new token, so that an earlier stop does not
  // carry over.
  CancelToken own_;
};

TEST_F(WaitsTest, LinkedStopFollowsBothParentsButNotTheOtherWay) {
  enum class Fire { own, trip, linked };
  // The two flags are the expected state of the parents after firing. The linked token itself must
  // be cancelled in every case, while cancelling it leaves both parents untouched.
  struct Case {
    const char* name;
    Fire fire;
    bool own_cancelled;
    bool latched;
  };
  const Case cases[] = {
      {"own stop", Fire::own, true, false},
      {"emergency stop", Fire::trip, false, true},
      {"end of the run", Fire::linked, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    approvals::EstopLatch estop;
    CancelToken own;
    CancelToken linked = link_cancellation(own, estop);
    EXPECT_FALSE(linked.is_cancelled());
    switch (c.fire) {
      case Fire::own:
        own.cancel();
        break;
      case Fire::trip:
        estop.trip();
        break;
      case Fire::linked:
        linked.cancel();
        break;
    }
    EXPECT_TRUE(linked.is_cancelled());
    EXPECT_EQ(own.is_cancelled(), c.own_cancelled);
    EXPECT_EQ(estop.latched(), c.latched);
  }
}

TEST_F(WaitsTest, ARunStartedAfterAResetIsNotStoppedByTheEarlierTrip) {
  approvals::EstopLatch estop;
  // The latch is tripped and reset before the link is made, so the new link must start
  // uncancelled.
  estop.trip();
  estop.reset();
  CancelToken own;
  CancelToken linked = link_cancellation(own, estop);
  EXPECT_FALSE(linked.is_cancelled());
  // Shows that the link still follows the latch after a reset, and did not just ignore it.
  estop.trip();
  EXPECT_TRUE(linked.is_cancelled());
}

TEST_F(WaitsTest, WaitWhilePaused) {
  // What happens once the wait announced the pause.
  enum class Then { nothing, resume, stop, trip, resume_and_stop, second_reason_then_resume };
  // The types are the expected events in order. They are empty for "latched before" and "stopped
  // before" although a pause reason is set, so a stop that already fired wins before the pause is
  // announced.
  struct Case {
    const char* name;
    bool paused;
    bool latched_before;
    bool stopped_before;
    Then then;
    std::vector<std::string> types;
    std::string outcome;
  };
  const Case cases[] = {
      {"not paused", false, false, false, Then::nothing, {}, "go on"},
      {"latched before", true, true, false, Then::nothing, {}, "e_stopped"},
      {"stopped before", true, false, true, Then::nothing, {}, "cancelled"},
      {"paused then resumed", true, false, false, Then::resume, {"paused", "resumed"}, "go on"},
      {"paused then stopped", true, false, false, Then::stop, {"paused"}, "cancelled"},
      {"paused then emergency stop", true, false, false, Then::trip, {"paused"}, "e_stopped"},
      {"resumed and stopped at once",
       true,
       false,
       false,
       Then::resume_and_stop,
       {"paused", "resumed"},
       "cancelled"},
      {"a second reason changes nothing",
       true,
       false,
       false,
       Then::second_reason_then_resume,
       {"paused", "resumed"},
       "go on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.estop = std::make_shared<approvals::EstopLatch>();
    config_.tool_context.pause = tools::new_pause_signal();
    own_ = CancelToken();
    testing::RecordingSink recorded;
    HookSink sink(recorded);
    if (c.paused) {
      ASSERT_TRUE(set_pause_reason(pause(), "Paused by the user"));
    }
    if (c.latched_before) config_.estop->trip();
    if (c.stopped_before) own_.cancel();
    // Linked after the earlier trip or stop, so in those cases the wait receives a link whose
    // parent has already fired.
    const CancelToken stop = link_cancellation(own_, *config_.estop);

    // These copies share state with the originals: cancelling own also cancels the stop linked
    // from own_, and clearing signal resumes the run that waits on config_'s signal.
    auto estop = config_.estop;
    tools::PauseSignal signal = pause();
    CancelToken own = own_;
    bool second_accepted = true;
    sink.hook = [&, estop, signal, own](const ZuvidEvent& e) mutable {
      // The "resumed" event passes through this hook too; without the check it would set off the
      // action a second time.
      if (!e.get_if<ZuvidEvent::Paused>()) return;
      // Done inside emit, on the wait's own thread, so the wait cannot run between the two calls.
      // The expected result is "paused", "resumed", then "cancelled": resuming does not hide the
      // stop.
      if (c.then == Then::resume_and_stop) {
        // Both land before the wait looks again: the resume is still reported.
        signal.clear_pause();
        own.cancel();
        return;
      }
      // The rest comes from another thread while the run waits.
      runtime_.spawn("act", [&, estop, signal, own]() mutable {
        switch (c.then) {
          case Then::resume:
            signal.clear_pause();
            break;
          case Then::stop:
            own.cancel();
            break;
          case Then::trip:
            estop->trip();
            break;
          case Then::second_reason_then_resume:
            // Refused because the first reason still stands. The result is stored before the pause
            // is cleared, and the wait needs that clearing to end, so the check after guarded()
            // reads a finished value.
            second_accepted = set_pause_reason(signal, "Screen taken over");
            signal.clear_pause();
            break;
          default:
            break;
        }
      });
    };

    auto outcome = guarded([&] { return wait_while_paused(config_, sink, stop); });
    EXPECT_EQ(outcome_kind(outcome), c.outcome);
    EXPECT_EQ(recorded.types(), c.types);
    // Holds for the second-reason case too: the announced reason stays the first one.
    for (const auto& p : recorded.all<ZuvidEvent::Paused>()) {
      EXPECT_EQ(p.reason, "Paused by the user");
    }
    if (c.then == Then::second_reason_then_resume) {
      EXPECT_FALSE(second_accepted);
    }
  }
}

TEST_F(WaitsTest, SetPauseReasonKeepsTheFirstReasonUntilCleared) {
  tools::PauseSignal signal;
  // The version serves as a change mark: an accepted reason changes it, a refused one must leave
  // it equal.
  const auto before = signal.subscribe().version;
  EXPECT_TRUE(set_pause_reason(signal, "Paused by the user"));
  const auto after_first = signal.subscribe().version;
  EXPECT_NE(after_first, before);
  EXPECT_FALSE(set_pause_reason(signal, "Screen taken over"));
  EXPECT_EQ(signal.subscribe().version, after_first) << "a refused request wakes nobody";
  EXPECT_EQ(signal.pause_reason(), "Paused by the user");
  // Clearing makes room for a new reason; the same text that was refused above is now accepted.
  signal.clear_pause();
  EXPECT_TRUE(set_pause_reason(signal, "Screen taken over"));
  EXPECT_EQ(signal.pause_reason(), "Screen taken over");
}

// The delay stands for the wait the provider asked for, in milliseconds; leaving it out means the
// provider named none.
ProviderError error_of(ProviderErrorKind kind, std::string message,
                       std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
  ProviderError e(kind, message);
  e.retry_after_ms = retry_after_ms;
  return e;
}

TEST_F(WaitsTest, HandleTurnErrorReportsTheReactionAndItsOutcome) {
  struct Case {
    const char* name;
    ProviderError error;
    // Decides between the first two cases, which share one error: with 0 earlier failures a rate
    // limit is retried, with 1 the turn moves to the next model.
    std::uint32_t earlier_failures;  // of this model in this turn
    std::string action;
    std::string outcome;
    std::string note;
  };
  const Case cases[] = {
      {"retry without delay", error_of(ProviderErrorKind::rate_limited, "slow down", 0), 0,
       "retry in 0 ms", "go on", "openrouter:m1: RateLimited slow down"},
      {"second rate limit moves on", error_of(ProviderErrorKind::rate_limited, "slow down", 0), 1,
       "next model (rate limited)", "go on", "openrouter:m1: RateLimited slow down"},
      {"a model without image input",
       error_of(ProviderErrorKind::unsupported(providers::Capability::vision), "no images"), 0,
       "next model (model lacks image input)", "go on",
       "openrouter:m1: Unsupported { capability: Vision } no images"},
      {"give up", error_of(ProviderErrorKind::bad_request, "bad input"), 0, "stop: bad input",
       "paused", "openrouter:m1: BadRequest bad input"},
  };
  const fallback::ChainEntry entry{providers::ProviderId::openrouter, "m1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reaction can put the model on cooldown, so each case gets its own state and none starts
    // with a cooldown from the one before.
    config_.fallback = std::make_shared<fallback::FallbackCell>(
        fallback::FallbackState(fallback::FallbackConfig{{entry}}));
    // Nothing releases this sleeper and the call runs on the test's own thread, so the default
    // mode must let waits return by themselves.
    auto sleeper = std::make_shared<TestSleeper>();
    config_.sleeper = sleeper;
    testing::RecordingSink sink;
    TurnAttempts attempts;
    // Keyed by provider and model joined with a colon, the same text that opens each note.
    if (c.earlier_failures > 0) attempts.per_model["openrouter:m1"] = c.earlier_failures;

    auto outcome = handle_turn_error(config_, entry, c.error, attempts, sink, own_);
    EXPECT_EQ(outcome_kind(outcome), c.outcome);
    if (outcome && c.outcome == "paused") {
      // The reason is the give-up message alone, not the action text.
      EXPECT_EQ(std::get<RunOutcome::Paused>(outcome->value).reason, "bad input");
    }
    auto reported = sink.all<ZuvidEvent::ProviderError>();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].action, c.action);
    EXPECT_EQ(reported[0].provider, providers::ProviderId::openrouter);
    EXPECT_EQ(reported[0].model, "m1");
    EXPECT_EQ(reported[0].error, c.error);
    // The failure is counted whatever the reaction, also when the turn gives up or skips the
    // model.
    EXPECT_EQ(attempts.per_model["openrouter:m1"], c.earlier_failures + 1);
    EXPECT_EQ(attempts.notes, std::vector<std::string>{c.note});
    // True only for actions that begin with "retry". A retry of 0 ms still asks the sleeper once;
    // moving on or giving up never does.
    EXPECT_EQ(sleeper->requests().size(), c.action.rfind("retry", 0) == 0 ? 1u : 0u);
  }
}

TEST_F(WaitsTest, TwoRateLimitsOfOneModelRetryThenMoveOn) {
  const fallback::ChainEntry entry{providers::ProviderId::openrouter, "m1"};
  config_.fallback = std::make_shared<fallback::FallbackCell>(
      fallback::FallbackState(fallback::FallbackConfig{{entry, {entry.provider, "m2"}}}));
  config_.sleeper = std::make_shared<TestSleeper>();
  TurnAttempts attempts;
  const auto limited = error_of(ProviderErrorKind::rate_limited, "slow down", 0);
  // An empty outcome means the turn goes on. The shared attempts object carries the count from
  // this call to the next, 0 to 1 and then 1 to 2, which turns the second reaction into a move to
  // the next model.
  EXPECT_FALSE(handle_turn_error(config_, entry, limited, attempts, sink_, own_));
  EXPECT_FALSE(handle_turn_error(config_, entry, limited, attempts, sink_, own_));
  auto reported = sink_.all<ZuvidEvent::ProviderError>();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].action, "retry in 0 ms");
  EXPECT_EQ(reported[1].action, "next model (rate limited)");
  EXPECT_EQ(attempts.notes.size(), 2u);
  EXPECT_EQ(attempts.per_model["openrouter:m1"], 2u);
  // After both calls the model is cooling down, which lets planning pass it over for the next
  // entry.
  EXPECT_TRUE(config_.fallback->with([&](fallback::FallbackState& s) {
    return s.is_cooling_down(entry, config_.clock->monotonic_now());
  }));
}

TEST_F(WaitsTest, AStopDuringTheRetryWaitEndsItBeforeTheTimer) {
  struct Case {
    const char* name;
    bool emergency;
    std::string outcome;
  };
  const Case cases[] = {{"stop", false, "cancelled"}, {"emergency stop", true, "e_stopped"}};
  const fallback::ChainEntry entry{providers::ProviderId::anthropic, "claude"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.estop = std::make_shared<approvals::EstopLatch>();
    config_.fallback = std::make_shared<fallback::FallbackCell>(
        fallback::FallbackState(fallback::FallbackConfig{{entry}}));
    // The timer is never released, so the wait can end only through the stop.
    auto sleeper = std::make_shared<TestSleeper>(TestSleeper::Mode::OnDemand);
    config_.sleeper = sleeper;
    own_ = CancelToken();
    const CancelToken stop = link_cancellation(own_, *config_.estop);
    testing::RecordingSink sink;
    TurnAttempts attempts;

    // The handler blocks in its wait, so it needs its own task. It captures the locals by
    // reference, so they must live until the task has ended.
    auto handle = runtime_.spawn("retry", [&] {
      return handle_turn_error(config_, entry,
                               error_of(ProviderErrorKind::overloaded, "busy", 1500), attempts,
                               sink, stop);
    });
    // Acting earlier could stop the call before its wait began, which is not the case under test.
    ASSERT_TRUE(sleeper->wait_for_sleeping(1, test_deadline()));
    if (c.emergency) {
      // Both branches cancel the same linked token; the latch is what makes the outcome
      // "e_stopped" instead of "cancelled".
      config_.estop->trip();
    } else {
      own_.cancel();
    }
    auto got = handle.wait(test_deadline(), CancelToken());
    ASSERT_TRUE(got) << "the retry wait did not end";
    EXPECT_EQ(outcome_kind(*got), c.outcome);
    // One request only: the stopped wait is not started again.
    ASSERT_EQ(sleeper->requests().size(), 1u);
    // The provider's delay plus less than a quarter second of spread.
    EXPECT_GE(sleeper->requests()[0], std::chrono::milliseconds(1500));
    EXPECT_LT(sleeper->requests()[0], std::chrono::milliseconds(1750));
    auto reported = sink.all<ZuvidEvent::ProviderError>();
    ASSERT_EQ(reported.size(), 1u);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(sleeper->requests()[0]).count();
    // The reported delay must be the one really waited, spread included and cut to whole
    // milliseconds. A wait of 1612 ms, for example, has to read "retry in 1612 ms".
    EXPECT_EQ(reported[0].action, "retry in " + std::to_string(waited) + " ms");
  }
}

}  // namespace
}  // namespace zz::zuvid_core
