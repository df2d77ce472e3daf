// Shared by the run bookkeeping tests: a real store in a temporary folder, usage rows at chosen
// times, and a usage store that refuses everything (for the failure paths).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/text/log.hpp"
#include "platform/text/time.hpp"
#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"
#include "tools/fs_list.hpp"
#include "tools/fs_read.hpp"
#include "tools/fs_search.hpp"
#include "tools/fs_write.hpp"
#include "tools/web_fetch.hpp"
#include "zuvid-core/usage_recording.hpp"

namespace zz::zuvid_core::testing {

using storage::testing::TempDir;

// The file and web tools, as the run tests offer them to the model (the program assembles its
// own set above the run).
inline tools::ToolRegistry file_and_web_tools() {
  tools::ToolRegistry r;
  r.register_tool(std::make_shared<tools::FsReadTool>());
  r.register_tool(std::make_shared<tools::FsListTool>());
  r.register_tool(std::make_shared<tools::FsSearchTool>());
  r.register_tool(std::make_shared<tools::FsWriteTool>());
  r.register_tool(std::make_shared<tools::FsEditTool>());
  r.register_tool(std::make_shared<tools::WebFetchTool>());
  return r;
}

inline platform::text::SysTime at(std::string_view rfc3339) {
  return platform::text::parse_rfc3339(rfc3339).value();
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Store::open(dir_.db_path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(opened).value();
  }

  // One usage row; the counts other than output are 0.
  void add_usage(std::string id, platform::text::SysTime ts, std::optional<double> cost,
                 std::uint64_t output_tokens = 0,
                 providers::ProviderId provider = providers::ProviderId::openrouter,
                 std::string session = "s1", std::string run = "r1",
                 std::optional<std::string> message = std::nullopt) {
    storage::UsageEvent e;
    e.id = std::move(id);
    e.ts = ts;
    e.session_id = std::move(session);
    e.run_id = std::move(run);
    e.message_id = std::move(message);
    e.provider = provider;
    e.model_requested = "m";
    e.model_actual = "m";
    e.usage.output_tokens = output_tokens;
    e.usage.cost_usd = cost;
    e.usage.cost_source = providers::CostSource::computed;
    auto r = store_->insert(e);
    ASSERT_TRUE(r) << r.error().message;
  }

  TempDir dir_;
  std::shared_ptr<storage::Store> store_;
};

class FailingUsageStore final : public storage::UsageStore {
 public:
  int calls = 0;
  Result<void, storage::UsageStoreError> insert(const storage::UsageEvent&) override {
    ++calls;
    return err(storage::UsageStoreError{"disk I/O error"});
  }
  Result<storage::UsageTotals, storage::UsageStoreError> totals(
      const storage::UsageFilter&) override {
    ++calls;
    return err(storage::UsageStoreError{"disk I/O error"});
  }
  Result<std::vector<std::uint64_t>, storage::UsageStoreError> recent_output_tokens(
      std::uint64_t) override {
    ++calls;
    return err(storage::UsageStoreError{"disk I/O error"});
  }
  Result<bool, storage::UsageStoreError> update_usage(std::string_view,
                                                      const providers::NormalizedUsage&) override {
    ++calls;
    return err(storage::UsageStoreError{"disk I/O error"});
  }
};

// Captures this library's log messages of one level while alive.
class LogCapture {
 public:
  explicit LogCapture(log::Level level) {
    log::set_sink([this, level](log::Level l, std::string_view target, std::string_view message) {
      if (l != level || target != kLogTarget) return;
      std::lock_guard lock(mu_);
      lines_.emplace_back(message);
    });
  }
  ~LogCapture() { log::set_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zz::zuvid_core::testing
