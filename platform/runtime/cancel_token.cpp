#include "platform/runtime/cancel_token.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace zz::platform::runtime {

namespace {

// A child's registration on one of its parents. The child holds its parents strongly, so a
// temporary parent (`link(own, latch.child())`) still passes the cancellation of its own parents
// on; the parent holds the child only weakly, so dead children are not kept alive.
struct ParentLink {
  std::shared_ptr<CancelToken::State> parent;
  std::uint64_t id;
};

}  // namespace

struct CancelToken::State {
  std::mutex mutex;
  // Signalled on cancel (for wait_until) and after each callback (for deregistering waiters).
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  // Pending callbacks by registration id; ids only grow, so the map keeps registration order.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback cancel() is running now (0: none) and the thread running it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // Written only while the token is being built, read only by the destructor.
  std::vector<ParentLink> parents;

  ~State();
};

namespace {

using State = CancelToken::State;

// Stores fn and returns its id; returns 0 (fn untouched) when the token is already cancelled.
std::uint64_t add_callback(State& s, std::function<void()>& fn) {
  std::lock_guard lock(s.mutex);
  if (s.cancelled.load(std::memory_order_relaxed)) return 0;
  const std::uint64_t id = s.next_id++;
  s.callbacks.emplace(id, std::move(fn));
  return id;
}

void remove_callback(State& s, std::uint64_t id) {
  std::function<void()> doomed;  // declared first so it dies after the lock is released
  std::unique_lock lock(s.mutex);
  if (auto it = s.callbacks.find(id); it != s.callbacks.end()) {
    doomed = std::move(it->second);
    s.callbacks.erase(it);
    return;
  }
  // Already taken by cancel(): wait until it has returned, unless we are inside it.
  if (s.running_id == id && s.running_thread != std::this_thread::get_id()) {
    s.cv.wait(lock, [&] { return s.running_id != id; });
  }
}

void run_callback(const std::function<void()>& fn) noexcept { fn(); }

void cancel_state(State& s) {
  std::unique_lock lock(s.mutex);
  if (s.cancelled.load(std::memory_order_relaxed)) return;
  s.cancelled.store(true, std::memory_order_release);
  s.running_thread = std::this_thread::get_id();
  s.cv.notify_all();
  // Callbacks registered from now on run at once in on_cancel, so this loop sees all the others.
  while (!s.callbacks.empty()) {
    auto first = s.callbacks.begin();
    std::function<void()> fn = std::move(first->second);
    s.running_id = first->first;
    s.callbacks.erase(first);
    lock.unlock();
    run_callback(fn);
    fn = nullptr;  // its captures die outside the lock, before a deregistering waiter resumes
    lock.lock();
    s.running_id = 0;
    s.cv.notify_all();
  }
  s.running_thread = std::thread::id();
}

// Makes child follow parent: cancelled at once when parent already is, else on parent's cancel.
void attach(const std::shared_ptr<State>& child, const std::shared_ptr<State>& parent) {
  std::function<void()> fn = [weak = std::weak_ptr<State>(child)] {
    if (auto c = weak.lock()) cancel_state(*c);
  };
  const std::uint64_t id = add_callback(*parent, fn);
  if (id == 0) {
    cancel_state(*child);
    return;
  }
  child->parents.push_back(ParentLink{parent, id});
}

}  // namespace

CancelToken::State::~State() {
  for (const ParentLink& link : parents) remove_callback(*link.parent, link.id);
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken::CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<State>();
  attach(c, state_);
  return CancelToken(std::move(c));
}

CancelToken CancelToken::link(const CancelToken& a, const CancelToken& b) {
  auto c = std::make_shared<State>();
  attach(c, a.state_);
  attach(c, b.state_);
  return CancelToken(std::move(c));
}

void CancelToken::cancel() { cancel_state(*state_); }

bool CancelToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  if (!callback) return CancelRegistration();
  const std::uint64_t id = add_callback(*state_, callback);
  if (id == 0) {
    run_callback(callback);
    return CancelRegistration();
  }
  return CancelRegistration(state_, id);
}

bool CancelToken::wait_until(Deadline deadline) const {
  if (is_cancelled()) return true;
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto cancelled = [&] { return s.cancelled.load(std::memory_order_relaxed); };
  if (deadline == kNoDeadline) {
    s.cv.wait(lock, cancelled);
    return true;
  }
  return s.cv.wait_until(lock, deadline, cancelled);
}

CancelRegistration::CancelRegistration(std::shared_ptr<CancelToken::State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_) remove_callback(*state_, id_);
  state_.reset();
  id_ = 0;
}

}  // namespace zz::platform::runtime
