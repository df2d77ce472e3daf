// Shared by the run tests: an event sink that keeps every event (with guarded waits for the
// ones a test expects), a recorder of the approval requests the hub publishes, and a fixture
// that builds a run configuration over real parts: a temporary workspace, a store file, the
// approvals hub, the emergency-stop latch, the policy and grant sets, the built-in tools and a
// runtime. Providers are left empty; tests that stream add their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/estop.hpp"
#include "approvals/hub.hpp"
#include "approvals/policy.hpp"
#include "fallback/fallback.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait.hpp"
#include "pricing/price_table.hpp"
#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"
#include "tools/tool.hpp"
#include "zuvid-core/budgets.hpp"
#include "zuvid-core/event_sink.hpp"
#include "zuvid-core/events.hpp"
#include "zuvid-core/tests/test_support.hpp"
#include "zuvid-core/run_config.hpp"

namespace zz::zuvid_core::testing {

using platform::runtime::Deadline;
using platform::runtime::deadline_after;

// Bound of every wait in these tests: long enough for a loaded sanitizer build, short enough
// that a hang fails the test instead of stalling the suite.
inline constexpr std::chrono::seconds kTestWait{60};
inline Deadline test_deadline() { return deadline_after(kTestWait); }

// Keeps every event in emission order. Thread-safe: a run emits from its own thread while the
// test reads.
class RecordingSink final : public EventSink {
 public:
  void emit(ZuvidEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  std::vector<ZuvidEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // The type names ("run_started", "tool_result", ...) in emission order.
  std::vector<std::string> types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.emplace_back(event_type_name(e));
    return out;
  }

  // Copies of the events of one kind, in order.
  template <class T>
  std::vector<T> all() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (const T* v = e.get_if<T>()) out.push_back(*v);
    }
    return out;
  }

  // The nth (from 1) event of kind T once it was emitted; nothing when the deadline passed.
  template <class T>
  std::optional<T> wait_for(Deadline deadline = test_deadline(), std::size_t nth = 1) const {
    std::unique_lock lock(mu_);
    std::optional<T> found;
    cv_.wait_until(lock, deadline, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (const T* v = e.get_if<T>(); v != nullptr && ++seen == nth) {
          found = *v;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // True once an event with that type name was emitted before the deadline.
  bool wait_for_type(std::string_view type, Deadline deadline = test_deadline()) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] {
      for (const auto& e : events_) {
        if (event_type_name(e) == type) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ZuvidEvent> events_;
};

// What the hub published to the page ("approval-requested"), in order.
class PublishedRequests {
 public:
  void add(const approvals::ApprovalRequest& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    cv_.notify_all();
  }
  std::vector<approvals::ApprovalRequest> all() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The nth (from 1) published request once it is there.
  std::optional<approvals::ApprovalRequest> wait_for(std::size_t nth,
                                                     Deadline deadline = test_deadline()) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return requests_.size() >= nth; })) {
      return std::nullopt;
    }
    return requests_[nth - 1];
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<approvals::ApprovalRequest> requests_;
};

// A run's configuration over real parts. Members are declared so that the runtime outlives
// everything its tasks may still hold, and the workspace outlives the tools working in it.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = dir_.path() / "workspace";
    std::filesystem::create_directories(workspace_);

    auto opened = storage::Store::open(dir_.db_path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(opened).value();
    auto session = store_->create_session("test session");
    ASSERT_TRUE(session) << session.error().text();

    hub_ = std::make_shared<approvals::ApprovalHub>(
        [published = published_](const approvals::ApprovalRequest& r) { published->add(r); });

    config_.tool_context = tools::ToolContext::create({workspace_}, {});
    config_.tools = file_and_web_tools();
    config_.approval_policy = std::make_shared<SharedPolicy>();
    config_.session_grants = std::make_shared<approvals::SharedSessionGrants>();
    config_.estop = std::make_shared<approvals::EstopLatch>();
    config_.approver = hub_;
    config_.prices = std::make_shared<pricing::PriceTableCell>();
    config_.budgets = std::make_shared<BudgetCell>();
    config_.usage_store = store_;
    config_.fallback = std::make_shared<fallback::FallbackCell>(
        fallback::FallbackState(fallback::FallbackConfig{}));
    config_.recorder = std::make_shared<StoreToolCallRecorder>(store_);
    config_.runtime = &runtime_;
    config_.sleeper = std::make_shared<platform::runtime::RealSleeper>();
    config_.clock = std::make_shared<platform::runtime::SystemClock>();

    input_.session_id = session->id;
    input_.run_id = "run-1";
  }

  // Writes a file under the workspace (folders created) and returns its full path.
  std::filesystem::path write_file(const std::string& relative, std::string_view content) {
    const auto path = workspace_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

  void set_policy(approvals::ApprovalPolicy policy) { config_.approval_policy->set(policy); }

  // Answers the nth published request from another thread, as the page would; the handle tells
  // whether the hub handed the answer to a waiting call.
  platform::runtime::JoinHandle<bool> answer(std::size_t nth,
                                             approvals::ApprovalResponse response) {
    return runtime_.spawn("answer", [published = published_, hub = hub_, nth, response]() mutable {
      auto request = published->wait_for(nth);
      if (!request) return false;
      return hub->resolve_approval(request->id, std::move(response));
    });
  }

  // A plain connection on the store file, for checking rows.
  storage::Db inspect_store() const { return storage::testing::inspect(dir_.db_path()); }

  platform::runtime::Runtime runtime_;
  storage::testing::TempDir dir_;
  std::filesystem::path workspace_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<PublishedRequests> published_ = std::make_shared<PublishedRequests>();
  std::shared_ptr<approvals::ApprovalHub> hub_;
  RunConfig config_;
  RunInput input_;
  RecordingSink sink_;
};

}  // namespace zz::zuvid_core::testing
