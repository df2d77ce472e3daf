/*
 * Tests the X11 backend's bookkeeping of held keys and buttons, the input jobs built on it, the
 * running of jobs with a deadline, and the queue of ActionLock. No X server is needed: X11Backend
 * gets open_recording as its way to connect, and the RecordingInput it returns writes a text line
 * per event. Those lines, the failures to provoke and the open counter live in globals that the
 * X11BackendHeld fixture resets before each of its tests. The last two tests use real threads and
 * time limits.
 */
#include "platform/desktop/desktop_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/desktop/x11_backend.hpp"

namespace zz::platform::desktop {
namespace {

namespace rt = platform::runtime;
using std::chrono::seconds;

// What the backend sent, one line per event: "key ffe3 down", "button 1 up", "motion 3,4".
std::vector<std::string>* g_events = nullptr;
// Event lines that fail instead of being recorded.
std::vector<std::string>* g_failing = nullptr;

// Stands in for the X connection. The fixture's SetUp must have set g_events and g_failing before
// an event is sent, as record() uses both pointers unchecked.
class RecordingInput final : public InputConnection {
 public:
  Result<std::optional<std::chrono::steady_clock::time_point>, std::string> key(
      std::uint32_t keysym, bool down) override {
    char buf[48];
    std::snprintf(buf, sizeof buf, "key %x %s", keysym, down ? "down" : "up");
    // The two Result types differ in their value, so the error is moved out and wrapped again.
    if (auto r = record(buf); !r) return zz::err(std::move(r).error());
    return std::optional<std::chrono::steady_clock::time_point>();
  }
  Result<void, std::string> button(std::uint8_t b, bool down) override {
    return record("button " + std::to_string(b) + (down ? " down" : " up"));
  }
  Result<void, std::string> motion(std::int32_t x, std::int32_t y) override {
    return record("motion " + std::to_string(x) + "," + std::to_string(y));
  }
  Result<PhysicalPoint, std::string> pointer() override { return PhysicalPoint{7, 8}; }
  // Takes the text as one event and reports its full length as typed.
  Result<TypedPart, std::string> type_text(std::string_view text, const StopCheck&) override {
    if (auto r = record("type " + std::string(text)); !r) return zz::err(std::move(r).error());
    return TypedPart{text.size(), {}, false};
  }
  void send_at_once(bool) override {}

 private:
  static Result<void, std::string> record(std::string line) {
    // A line must match in full, so a test can fail a key's release while its press still works.
    for (const std::string& f : *g_failing) {
      if (f == line) return zz::err("BadValue");
    }
    g_events->push_back(std::move(line));
    return {};
  }
};

int g_opens = 0;
bool g_open_fails = false;
Result<std::unique_ptr<InputConnection>, std::string> open_recording() {
  // Counted before the failure check, so refused attempts count as well.
  ++g_opens;
  if (g_open_fails) return zz::err(std::string("no display"));
  return std::unique_ptr<InputConnection>(std::make_unique<RecordingInput>());
}

// The globals point into the running test's fixture object, so a backend must not outlive its
// test. Those here are locals of the test body, which are gone before the fixture is.
class X11BackendHeld : public testing::Test {
 protected:
  void SetUp() override {
    g_events = &events_;
    g_failing = &failing_;
    g_opens = 0;
    g_open_fails = false;
  }
  std::vector<std::string> events_;
  std::vector<std::string> failing_;
};

constexpr Key kA = Key::character('a');
constexpr Key kB = Key::character('b');
constexpr Key kCtrl = Key::of(KeyKind::Ctrl);

// Held keys form an ordered set, not a count: two presses of Ctrl are undone by one release, and
// pressing A again moves it behind B.
TEST_F(X11BackendHeld, PressesAreKeptOnceAtTheirLastPress) {
  X11Backend b(SessionKind::x11, &open_recording);
  ASSERT_TRUE(b.key(kCtrl, true).ok());
  ASSERT_TRUE(b.key(kCtrl, true).ok());
  ASSERT_TRUE(b.key(kCtrl, false).ok());
  EXPECT_TRUE(b.held_keys().empty());

  ASSERT_TRUE(b.key(kA, true).ok());
  ASSERT_TRUE(b.key(kB, true).ok());
  ASSERT_TRUE(b.key(kA, true).ok());
  EXPECT_EQ(b.held_keys(), (std::vector<Key>{kB, kA}));
  ASSERT_TRUE(b.button(MouseButton::right, true).ok());
  ASSERT_TRUE(b.button(MouseButton::left, true).ok());

  // A release of a key never pressed is still sent and changes nothing.
  ASSERT_TRUE(b.key(Key::function(1), false).ok());
  EXPECT_EQ(events_.back(), "key ffbe up");

  events_.clear();
  ASSERT_TRUE(b.release_all().ok());
  // Keys go up latest press first, so A (61) before B (62). Then four modifier keys are released
  // whether or not they were held, and last the buttons, in the order they were pressed.
  EXPECT_EQ(events_,
            (std::vector<std::string>{"key 61 up", "key 62 up", "key ffe3 up", "key ffe1 up",
                                      "key ffe9 up", "key ffeb up", "button 3 up", "button 1 up"}));
  EXPECT_TRUE(b.held_keys().empty());
  EXPECT_TRUE(b.held_buttons().empty());
  EXPECT_EQ(g_opens, 1);  // the connection is opened once and kept
}

TEST_F(X11BackendHeld, FailuresAreNotRecordedAndReleasesGoOn) {
  X11Backend b(SessionKind::x11, &open_recording);
  failing_ = {"key 61 down"};
  EXPECT_EQ(b.key(kA, true).error(),
            (InputError{InputErrorKind::failed, "input failed: BadValue"}));
  EXPECT_TRUE(b.held_keys().empty());

  // B's release and one of the fixed modifier releases fail. Ctrl shows up twice below, once as a
  // held key and once among the modifiers.
  failing_ = {"key 62 up", "key ffe1 up"};
  ASSERT_TRUE(b.key(kB, true).ok());
  ASSERT_TRUE(b.key(kCtrl, true).ok());
  events_.clear();
  EXPECT_TRUE(b.release_all().ok());
  EXPECT_EQ(events_,
            (std::vector<std::string>{"key ffe3 up", "key ffe3 up", "key ffe9 up", "key ffeb up"}));
  // B is forgotten although its release failed, so a later release_all does not find it as held.
  EXPECT_TRUE(b.held_keys().empty());
}

TEST_F(X11BackendHeld, SessionWithoutInputAndConnectionFailures) {
  ::unsetenv("DISPLAY");
  X11Backend wayland(SessionKind::wayland, &open_recording);
  // The expected text comes from the function itself, so the test checks that the backend passes
  // the reason on, not its wording.
  const std::string reason = input_unavailable_reason(SessionKind::wayland, false).error();
  const InputError unavailable{InputErrorKind::unavailable, reason};
  EXPECT_EQ(wayland.key(kA, true).error(), unavailable);
  EXPECT_EQ(wayland.move_mouse(1, 1).error(), unavailable);
  EXPECT_EQ(wayland.type_text("x", rt::CancelToken()).error(), unavailable);
  EXPECT_EQ(wayland.release_all().error(), unavailable);
  // The session is refused before a connection is tried, which also leaves the counter at zero for
  // the second half.
  EXPECT_EQ(g_opens, 0);
  EXPECT_TRUE(events_.empty());

  g_open_fails = true;
  X11Backend x11(SessionKind::x11, &open_recording);
  EXPECT_EQ(x11.button(MouseButton::left, true).error(),
            (InputError{InputErrorKind::unavailable, "cannot open the input backend: no display"}));
  EXPECT_EQ(x11.release_all().error(),
            (InputError{InputErrorKind::unavailable, "cannot open the input backend: no display"}));
  g_open_fails = false;
  EXPECT_TRUE(x11.button(MouseButton::left, true).ok());  // the next operation tries again
  // Two refused attempts and the one that worked: a failed open is not remembered.
  EXPECT_EQ(g_opens, 3);
}

// Each scroll step is a press and a release of a wheel button. A negative amount turns the
// direction round, so down by -2 clicks button 4 twice, and zero sends nothing yet succeeds.
TEST_F(X11BackendHeld, ScrollClicks) {
  X11Backend b(SessionKind::x11, &open_recording);
  struct Case {
    ScrollDirection d;
    int amount;
    std::vector<std::string> events;
  } cases[] = {
      {ScrollDirection::down,
       3,
       {"button 5 down", "button 5 up", "button 5 down", "button 5 up", "button 5 down",
        "button 5 up"}},
      {ScrollDirection::left, 1, {"button 6 down", "button 6 up"}},
      {ScrollDirection::right, 1, {"button 7 down", "button 7 up"}},
      {ScrollDirection::up, 0, {}},
      {ScrollDirection::down, -2, {"button 4 down", "button 4 up", "button 4 down", "button 4 up"}},
  };
  for (const auto& c : cases) {
    events_.clear();
    ASSERT_TRUE(b.scroll(c.d, c.amount).ok());
    EXPECT_EQ(events_, c.events);
  }
  // Wheel clicks go out without being entered as held buttons.
  EXPECT_TRUE(b.held_buttons().empty());
  failing_ = {"button 5 up"};
  EXPECT_EQ(b.scroll(ScrollDirection::down, 2).error().kind, InputErrorKind::failed);
  events_.clear();
  EXPECT_TRUE(b.type_text("", rt::CancelToken()).ok());
  // An empty text never reaches the connection, which would have recorded a line for it.
  EXPECT_TRUE(events_.empty());
}

TEST_F(X11BackendHeld, JobsStopAtTheFirstError) {
  auto b = std::make_shared<X11Backend>(SessionKind::x11, &open_recording);
  failing_ = {"button 1 down"};
  // The first press fails: nothing is sent.
  EXPECT_FALSE(click_job(*b, MouseButton::left, 3).ok());
  EXPECT_TRUE(events_.empty());

  failing_ = {"key 63 down"};
  const std::vector<Key> keys = {kA, kB, Key::character('c'), Key::character('d')};
  EXPECT_EQ(keys_job(*b, keys, true).error().kind, InputErrorKind::failed);
  // Keys pressed before the failure stay down and stay listed, so release_all can still let them
  // go; the fourth key is not tried.
  EXPECT_EQ(b->held_keys(), (std::vector<Key>{kA, kB}));

  events_.clear();
  EXPECT_FALSE(key_click_job(*b, Key::character('c')).ok());
  EXPECT_TRUE(events_.empty());  // no release after a failed press
}

// A job's own error comes back as it is, while an exception is caught and gets the prefix "backend
// task failed: ".
TEST(RunBackendJob, ResultsFailuresAndAbandonedWaits) {
  rt::Runtime runtime;
  auto state = make_computer_state(nullptr, &runtime);
  rt::CancelToken stop;
  auto ok = run_backend_job(
      *state, []() -> Result<int, std::string> { return 42; }, stop);
  EXPECT_EQ(*ok, 42);
  auto failed = run_backend_job(
      *state, []() -> Result<int, std::string> { return zz::err(std::string("x")); }, stop);
  EXPECT_EQ(failed.error(), "x");
  auto thrown = run_backend_job(
      *state, []() -> Result<void, std::string> { throw std::runtime_error("boom"); }, stop);
  EXPECT_EQ(thrown.error(), "backend task failed: boom");
  // An input job's failure to run is an input failure.
  auto thrown_input = run_backend_job(
      *state, []() -> InputResult<void> { throw std::runtime_error("boom"); }, stop);
  EXPECT_EQ(thrown_input.error(),
            (InputError{InputErrorKind::failed, "backend task failed: boom"}));

  // A wait given up early leaves the job running to its end.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  rt::CancelToken release;
  auto waited = run_backend_job(
      *state,
      [finished, release]() -> Result<void, std::string> {
        // Outlasts the 20 ms deadline below, yet ends by itself if the cancel never comes.
        release.wait_for(seconds(10));
        finished->store(true);
        return {};
      },
      stop, rt::deadline_after(std::chrono::milliseconds(20)));
  EXPECT_EQ(waited.error(), "backend task failed: timed out");
  release.cancel();
  // Shutdown has to come before the load: it waits for the job to end, and without it the flag
  // could be read too early.
  ASSERT_TRUE(runtime.shutdown(rt::deadline_after(seconds(10))).clean());
  EXPECT_TRUE(finished->load());
}

TEST(ActionLock, WaitersAreServedInArrivalOrder) {
  ActionLock lock;
  rt::CancelToken none;
  auto first = lock.acquire(rt::kNoDeadline, none);
  ASSERT_TRUE(first.ok());

  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  rt::CancelToken gave_up;
  // Waits, with a guard, until the lock's queue has n callers.
  const auto until_waiting = [&](std::size_t n) {
    const auto guard = std::chrono::steady_clock::now() + seconds(10);
    while (lock.waiting() != n && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT returns from this lambda only; the test body carries on.
    ASSERT_EQ(lock.waiting(), n);
  };
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop changes it while the threads run. The rest can be captured by
    // reference, as the threads are joined before those locals go away.
    waiters.emplace_back([&, i] {
      const rt::CancelToken& token = i == 1 ? gave_up : none;
      auto g = lock.acquire(rt::deadline_after(seconds(20)), token);
      std::lock_guard l(m);
      // Noted while `g` still holds the lock, so the next waiter cannot write its number first. A
      // waiter that gave up is noted as a negative number.
      order.push_back(g.ok() ? i : -i);
    });
    // Each waiter is queued before the next starts, so the arrival order is known.
    until_waiting(static_cast<std::size_t>(i) + 1);
  }
  gave_up.cancel();  // waiter 1 leaves the queue without ever holding the lock
  until_waiting(3);
  // It has left the queue but may not have noted its outcome yet: wait (guarded) for that,
  // or waiter 0 could note its turn first.
  const auto guard = std::chrono::steady_clock::now() + seconds(10);
  for (;;) {
    {
      // The inner block frees the mutex before the sleep, so that waiter 1 can get in to write its
      // entry.
      std::lock_guard l(m);
      if (!order.empty() || std::chrono::steady_clock::now() >= guard) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  first->release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 2, 3}));

  auto again = lock.acquire(rt::deadline_after(seconds(5)), none);
  EXPECT_TRUE(again.ok());  // free again
  // `again` still holds the lock, so this attempt can only run into its 10 ms deadline.
  auto second = lock.acquire(rt::deadline_after(std::chrono::milliseconds(10)), none);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), rt::WaitOutcome::TimedOut);
}

}  // namespace
}  // namespace zz::platform::desktop
