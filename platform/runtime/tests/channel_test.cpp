// BoundedChannel, OneShot and Watch.
#include "platform/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/watch.hpp"

namespace zz::platform::runtime {
namespace {

using namespace std::chrono_literals;

Deadline guard() { return deadline_after(10s); }
// An expired deadline turns a blocking call into a poll: it succeeds if it can do so at once and
// otherwise reports TimedOut.
Deadline past() { return std::chrono::steady_clock::now() - 1s; }

template <class Pred>
bool eventually(Pred pred, Deadline deadline = guard()) {
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Returned by value, which works because copies of a token share one state.
CancelToken cancelled_token() {
  CancelToken t;
  t.cancel();
  return t;
}

TEST(BoundedChannel, FullChannelBlocksTheSenderUntilAReceive) {
  auto [tx, rx] = BoundedChannel<int>::create(2);
  const CancelToken never;
  ASSERT_TRUE(tx.send(1, past(), never));  // room: a past deadline is no obstacle
  ASSERT_TRUE(tx.send(2, past(), never));
  // Both slots are taken, so the poll fails. The value 99 must not be queued either; the receives
  // below expect exactly 1, 2, 3.
  auto polled = tx.send(99, past(), never);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), ChannelError::TimedOut);

  std::atomic<bool> sent{false};
  std::optional<ChannelError> failure;
  std::thread sender([&] {
    auto r = tx.send(3, guard(), never);
    if (!r) failure = r.error();
    sent = true;
  });
  // A send that returned within these 50 ms would mean that the capacity of 2 is not enforced.
  EXPECT_FALSE(eventually([&] { return sent.load(); }, deadline_after(50ms)));
  // Taking 1 frees a slot, which lets the blocked send of 3 finish.
  auto first = rx.recv(guard(), never);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  sender.join();
  EXPECT_FALSE(failure.has_value());
  for (int want : {2, 3}) {
    auto got = rx.recv(guard(), never);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
}

TEST(BoundedChannel, FullChannelReleasesTheSenderWhenTheReceiverDrops) {
  auto [tx, rx] = BoundedChannel<std::string>::create(1);
  const CancelToken never;
  ASSERT_TRUE(tx.send("queued", guard(), never));
  std::optional<ChannelError> failure;
  std::thread sender([&, &tx = tx] {
    auto r = tx.send("blocked", guard(), never);
    if (!r) failure = r.error();
  });
  { auto gone = std::move(rx); }
  // The receiver may go away before or after the sender starts to wait; in both orders the send
  // has to end with Closed rather than run into its guard.
  sender.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, ChannelError::Closed);
  EXPECT_TRUE(tx.is_closed());
  auto later = tx.send("later", guard(), never);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), ChannelError::Closed);
}

TEST(BoundedChannel, ClosedChannelDrainsThenReportsClosed) {
  struct Case {
    const char* name;
    bool drop_sender;  // else close()
  };
  // Both ways of ending the sending side must look the same to the receiver: queued items first,
  // then Closed.
  for (const Case& c : {Case{"close", false}, Case{"sender dropped", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = BoundedChannel<std::unique_ptr<int>>::create(4);
    const CancelToken never;
    // Three items fit into the capacity of 4, so these sends finish without a receiver.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i), guard(), never));
    if (c.drop_sender) {
      // The moved-to sender is destroyed at the end of this branch, which closes the channel with
      // three items still queued.
      auto gone = std::move(tx);
    } else {
      tx.close();
      auto after = tx.send(std::make_unique<int>(9), guard(), never);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error(), ChannelError::Closed);
    }
    for (int i = 0; i < 3; ++i) {
      auto got = rx.recv(guard(), cancelled_token());  // items win over a cancelled token
      ASSERT_TRUE(got);
      // The first dereference opens the result, the second the unique_ptr inside it.
      EXPECT_EQ(**got, i);
    }
    // Asked twice because Closed is a lasting state: receiving again must report it again instead
    // of waiting.
    for (int i = 0; i < 2; ++i) {
      auto end = rx.recv(guard(), never);
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error(), ChannelError::Closed);
    }
  }
}

TEST(BoundedChannel, BlockedReceiverWakesOnClose) {
  auto [tx, rx] = BoundedChannel<int>::create(1);
  std::optional<ChannelError> failure;
  std::thread receiver([&, &rx = rx] {
    auto r = rx.recv(guard(), CancelToken());
    if (!r) failure = r.error();
  });
  // The close may come before or after the receiver starts to wait, and either way recv must
  // report Closed. The channel is empty, so there is nothing to drain first.
  tx.close();
  receiver.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, ChannelError::Closed);
}

TEST(BoundedChannel, WaitsTimeOutAndCancel) {
  struct Case {
    const char* name;
    bool full;           // wait in send on a full channel, else in recv on an empty one
    bool cancel_later;   // cancel from another thread while waiting
    bool cancel_before;  // token already cancelled
    ChannelError expected;
  };
  const Case cases[] = {
      {"recv times out", false, false, false, ChannelError::TimedOut},
      {"recv already cancelled", false, false, true, ChannelError::Cancelled},
      {"recv cancelled while waiting", false, true, false, ChannelError::Cancelled},
      {"send times out", true, false, false, ChannelError::TimedOut},
      {"send already cancelled", true, false, true, ChannelError::Cancelled},
      {"send cancelled while waiting", true, true, false, ChannelError::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = BoundedChannel<int>::create(1);
    if (c.full) {
      // Fills the single slot, so that the send under test has to wait.
      ASSERT_TRUE(tx.send(0, guard(), CancelToken()));
    }
    CancelToken token;
    if (c.cancel_before) token.cancel();
    // Rows that cancel later get the long guard, so that the cancel ends the wait and not the
    // clock. The others use 20 ms, which the timeout rows run out and the already cancelled rows
    // should not need.
    const Deadline deadline = c.cancel_later ? guard() : deadline_after(20ms);
    std::thread canceller;
    if (c.cancel_later) canceller = std::thread([&] { token.cancel(); });
    ChannelError got;
    if (c.full) {
      auto r = tx.send(1, deadline, token);
      ASSERT_FALSE(r);
      got = r.error();
    } else {
      auto r = rx.recv(deadline, token);
      ASSERT_FALSE(r);
      got = r.error();
    }
    // Joined before the expectation because the thread refers to the token of this iteration, and
    // destroying a joinable std::thread terminates the program.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(got, c.expected) << channel_error_name(got);
  }
}

TEST(BoundedChannel, StreamsManyItemsInOrderBetweenThreads) {
  constexpr int kItems = 5000;
  auto [tx, rx] = BoundedChannel<int>::create(4);
  // The lambda owns the sender, so the channel closes when the thread's function object is
  // destroyed. That is what ends the receive loop below, which has no item count of its own.
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      if (!tx.send(i, guard(), CancelToken())) return;
    }
  });
  int expected = 0;
  for (;;) {
    auto got = rx.recv(guard(), CancelToken());
    if (!got) {
      // Closed is the regular end of the stream; TimedOut here would mean that the producer or a
      // wake-up got stuck.
      EXPECT_EQ(got.error(), ChannelError::Closed);
      break;
    }
    // Comparing with a running counter catches lost, repeated and reordered items alike. With 5000
    // items and four slots, the queue has to be refilled over and over.
    ASSERT_EQ(*got, expected);
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kItems);
}

TEST(BoundedChannel, ZeroCapacityIsRefused) {
  // Zero is rejected when the channel is created, by an exception and not by an error result.
  EXPECT_THROW(BoundedChannel<int>::create(0), std::invalid_argument);
}

TEST(OneShot, DeliversTheValueAcrossThreads) {
  auto [tx, rx] = OneShot<std::unique_ptr<std::string>>::create();
  std::thread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("yes")));
    // A OneShot takes one value: the second send returns false and must not replace "yes".
    EXPECT_FALSE(tx.send(std::make_unique<std::string>("twice")));
  });
  auto got = rx.recv(guard(), CancelToken());
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "yes");
  // Once the value has been taken there is nothing left to wait for, so recv reports Closed at
  // once instead of using up the guard.
  auto again = rx.recv(guard(), CancelToken());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ChannelError::Closed);
}

TEST(OneShot, DroppedSenderIsSeenAsClosed) {
  struct Case {
    const char* name;
    bool receiver_waiting;  // the receiver is already blocked when the sender dies
  };
  for (const Case& c : {Case{"dropped before recv", false}, Case{"dropped during recv", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = OneShot<int>::create();
    std::optional<ChannelError> failure;
    auto receive = [&, &rx = rx] {
      auto r = rx.recv(guard(), CancelToken());
      if (!r) failure = r.error();
    };
    if (c.receiver_waiting) {
      std::thread receiver(receive);
      // The empty body is enough: the sender lives in the closure and is destroyed with it on that
      // thread, without having sent anything.
      std::thread dropper([tx = std::move(tx)] {});
      dropper.join();
      receiver.join();
    } else {
      { auto gone = std::move(tx); }
      receive();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, ChannelError::Closed);
  }
}

TEST(OneShot, TimedOutOrCancelledReceiverCanStillReceive) {
  auto [tx, rx] = OneShot<int>::create();
  // A failed receive must not use up the channel. After one timeout and one cancel the same
  // receiver still gets the 7 sent later.
  auto timed_out = rx.recv(deadline_after(10ms), CancelToken());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), ChannelError::TimedOut);
  auto cancelled = rx.recv(guard(), cancelled_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ChannelError::Cancelled);
  EXPECT_TRUE(tx.send(7));
  auto got = rx.recv(past(), cancelled_token());  // a value that is there wins
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

TEST(OneShot, SendToAGoneReceiverFails) {
  auto [tx, rx] = OneShot<int>::create();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // The sender learns of the drop without sending, and a send then returns false.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Watch, EveryWaiterWakesOnEachWrite) {
  constexpr int kWaiters = 4;
  constexpr int kWrites = 50;
  Watch<int> watch(0);
  // Lock-step: before each write every waiter has read the current version, so a waiter that
  // missed a wake-up would see a skipped value or time out.
  std::atomic<int> ready{0};
  std::vector<std::vector<int>> seen(kWaiters);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      // Read before this waiter first counts itself ready, so the version is in hand before the
      // first write can happen.
      std::uint64_t version = watch.version();
      for (int i = 0; i < kWrites; ++i) {
        ++ready;
        if (watch.wait_changed(version, guard(), CancelToken()) != WaitOutcome::Ready) return;
        auto snap = watch.snapshot();
        seen[w].push_back(snap.value);
        version = snap.version;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    // A waiter adds one per round and cannot start the next round without a new write. So before
    // write 2 a count of 8 means that all four waiters have recorded value 1 and hold its version.
    ASSERT_TRUE(eventually([&] { return ready.load() >= kWaiters * i; }));
    // Versions start at 0 and grow by one per write, so set(i) returns i.
    EXPECT_EQ(watch.set(i), static_cast<std::uint64_t>(i));
  }
  for (auto& t : waiters) t.join();
  std::vector<int> all(kWrites);
  for (int i = 0; i < kWrites; ++i) all[i] = i + 1;
  for (int w = 0; w < kWaiters; ++w) EXPECT_EQ(seen[w], all) << "waiter " << w;
}

TEST(Watch, UpdateBumpsTheVersionOnlyWhenItChangesTheValue) {
  Watch<std::optional<std::string>> pause;
  Watch<std::optional<std::string>> same = pause;  // copies share the value
  const std::uint64_t v0 = pause.version();
  auto set_if_running = [](std::optional<std::string>& reason) {
    // The returned bool tells update whether the value changed; false leaves the version as it was
    // and wakes no waiter.
    if (reason) return false;
    reason = "Paused by the user";
    return true;
  };
  EXPECT_TRUE(same.update(set_if_running));
  EXPECT_FALSE(same.update(set_if_running));
  EXPECT_EQ(pause.version(), v0 + 1);
  EXPECT_EQ(pause.get(), std::optional<std::string>("Paused by the user"));
  EXPECT_EQ(pause.wait_changed(v0 + 1, deadline_after(10ms), CancelToken()), WaitOutcome::TimedOut);
  // The caller's version is behind the current one, so the wait is over before it starts and the
  // expired deadline does not matter. With the current version, as in the call above, it has to
  // time out.
  EXPECT_EQ(pause.wait_changed(v0, past(), CancelToken()), WaitOutcome::Ready);
  pause.set(std::nullopt);
  pause.set(std::nullopt);  // every write counts, equal or not
  // One effective update and two sets make three; the refused update does not count.
  EXPECT_EQ(pause.version(), v0 + 3);
}

TEST(Watch, WaitEndsOnCancel) {
  Watch<int> watch;
  EXPECT_EQ(watch.wait_changed(watch.version(), guard(), cancelled_token()),
            WaitOutcome::Cancelled);
  CancelToken token;
  std::thread canceller([&] { token.cancel(); });
  // The version passed is current and nobody writes, so the cancel is what can end this wait
  // before the guard, whether it comes before or during it.
  EXPECT_EQ(watch.wait_changed(watch.version(), guard(), token), WaitOutcome::Cancelled);
  canceller.join();
}

}  // namespace
}  // namespace zz::platform::runtime
