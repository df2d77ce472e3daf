// The run's own work per step, with a provider that answers at once: preparing the history,
// building the request and the turn's events, pricing and recording the usage, encoding every
// event for the page and storing the finished message. Each iteration is one run of one step
// over a history of the given size; the provider's answer is ready before it is asked for, so
// only the run's work is measured. Two forms: with the store file (usage row and message row
// written, as in the application) and with an in-memory usage store and no message storage,
// which shows the part that grows with the history. Sizes 200, 400 and 800 messages show that
// it grows linearly.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/settings/tool_set.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "storage/store.hpp"
#include "tools/tool.hpp"
#include "zuvid-core/run.hpp"

namespace {

namespace zc = zz::zuvid_core;
namespace providers = zz::providers;
namespace rt = zz::platform::runtime;
using providers::Part;
using providers::Role;
using providers::StreamEvent;

// Answers every request with a short streamed text and its usage, all queued before the run
// reads the first item.
class InstantClient final : public providers::ProviderClient {
 public:
  providers::ProviderId kind() const override { return providers::ProviderId::openai; }
  zz::Result<std::vector<providers::ModelInfo>, providers::ProviderError> list_models(
      const rt::CancelToken&) const override {
    return std::vector<providers::ModelInfo>{};
  }
  providers::ProviderStream stream_chat(providers::ChatRequest request,
                                        const rt::CancelToken&) const override {
    benchmark::DoNotOptimize(request.messages.data());
    auto [tx, rx] = rt::BoundedChannel<StreamEvent>::create(16);
    for (const char* piece : {"Sure, ", "here is ", "what I ", "found in ", "the file."}) {
      (void)tx.send({StreamEvent::TextDelta{piece}}, rt::kNoDeadline, rt::CancelToken());
    }
    StreamEvent::Finished finished;
    finished.model_actual = "gpt-5.4-mini";
    finished.usage_reported = true;
    finished.usage.input_tokens = 20'000;
    finished.usage.output_tokens = 12;
    (void)tx.send({std::move(finished)}, rt::kNoDeadline, rt::CancelToken());
    return providers::ProviderStream(std::move(rx));
  }
};

// The page's end: every event arrives encoded; the texts are dropped.
class CountingChannel final : public zc::EventChannel {
 public:
  zz::Result<void, std::string> send(std::string json_text) override {
    bytes += json_text.size();
    return {};
  }
  std::size_t bytes = 0;
};

class MemoryUsageStore final : public zz::storage::UsageStore {
 public:
  zz::Result<void, zz::storage::UsageStoreError> insert(const zz::storage::UsageEvent&) override {
    ++rows;
    return {};
  }
  zz::Result<zz::storage::UsageTotals, zz::storage::UsageStoreError> totals(
      const zz::storage::UsageFilter&) override {
    return zz::storage::UsageTotals{};
  }
  zz::Result<std::vector<std::uint64_t>, zz::storage::UsageStoreError> recent_output_tokens(
      std::uint64_t) override {
    return std::vector<std::uint64_t>{};
  }
  zz::Result<bool, zz::storage::UsageStoreError> update_usage(
      std::string_view, const providers::NormalizedUsage&) override {
    return true;
  }
  std::size_t rows = 0;
};

// A conversation of agent work: user questions, answers with a tool call, and tool results of
// 2 KB, every tenth with a screenshot and every twentieth a 20 KB output that gets cut.
std::vector<providers::Message> history_of(std::size_t size) {
  std::vector<providers::Message> history;
  history.reserve(size);
  const std::string screenshot(4096, 'A');
  for (std::size_t i = 0; history.size() < size; ++i) {
    history.push_back(providers::new_message(
        Role::user, {Part::text(fmt::format("Question {}: {}", i, std::string(200, 'q')))}));
    if (history.size() == size) break;
    providers::ToolCall call{fmt::format("call_{}", i), "fs_read",
                             nlohmann::json{{"path", fmt::format("notes/{}.txt", i)}},
                             std::nullopt};
    history.push_back(providers::new_message(
        Role::assistant, {Part::text(std::string(300, 'a')), Part::tool_call(std::move(call))}));
    if (history.size() == size) break;
    std::vector<Part> parts{Part::text(std::string(i % 20 == 19 ? 20'000 : 2'000, 'r'))};
    if (i % 10 == 9) parts.push_back(Part::image("image/jpeg", screenshot, 1280, 800));
    history.push_back(providers::new_message(
        Role::tool,
        {Part::tool_result(fmt::format("call_{}", i), "fs_read", std::move(parts), false)}));
  }
  return history;
}

class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  zc::RunConfig config(bool with_store) {
    zc::RunConfig c;
    c.max_steps = 1;
    c.system_prompt = "You are Zov Zuvid, an AI agent running on the user's linux device.";
    c.tool_context = zz::tools::ToolContext::create({dir_}, {});
    zz::app::settings::AppSettings settings = zz::app::settings::default_settings_for(dir_);
    settings.shell.enabled = false;  // the file and web tools only
    c.tools = zz::app::settings::build_tool_set(settings, nullptr);
    c.providers[providers::ProviderId::openai] = std::make_shared<InstantClient>();
    c.estop = std::make_shared<zz::approvals::EstopLatch>();
    c.prices = prices_;
    c.budgets = std::make_shared<zc::BudgetCell>();
    if (with_store) {
      c.usage_store = store_;
    } else {
      c.usage_store = std::make_shared<MemoryUsageStore>();
    }
    c.fallback = std::make_shared<zz::fallback::FallbackCell>(zz::fallback::FallbackState(
        zz::fallback::FallbackConfig{{{providers::ProviderId::openai, "gpt-5.4-mini"}}}));
    c.runtime = &runtime_;
    c.sleeper = std::make_shared<rt::RealSleeper>();
    c.clock = std::make_shared<rt::SystemClock>();
    return c;
  }

  std::shared_ptr<zz::storage::Store> store() { return store_; }
  const std::string& session() const { return session_; }

 private:
  Fixture() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/zz-run-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    store_ = zz::storage::Store::open(dir_ / std::string(zz::storage::kDatabaseFileName)).value();
    session_ = store_->create_session("bench").value().id;
    prices_ = std::make_shared<zz::pricing::PriceTableCell>(zz::pricing::load_static_prices());
  }
  ~Fixture() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  rt::Runtime runtime_;
  std::filesystem::path dir_;
  std::shared_ptr<zz::storage::Store> store_;
  std::string session_;
  std::shared_ptr<zz::pricing::PriceTableCell> prices_;
};

void run_steps(benchmark::State& state, bool with_store) {
  Fixture& f = Fixture::get();
  const zc::RunConfig config = f.config(with_store);
  zc::RunInput input{f.session(), "bench-run",
                     history_of(static_cast<std::size_t>(state.range(0)))};
  auto channel = std::make_shared<CountingChannel>();
  for (auto _ : state) {
    zc::RunEventSink sink(nullptr, input.session_id, input.run_id, with_store ? f.store() : nullptr,
                          channel, false);
    auto outcome = zc::run_zuvid(config, input, sink, rt::CancelToken());
    if (!std::holds_alternative<zc::RunOutcome::Completed>(outcome.value)) {
      state.SkipWithError("the run did not complete");
      break;
    }
  }
  state.counters["history"] = static_cast<double>(state.range(0));
  // The time of one iteration is the time of one step.
  state.counters["page_bytes_per_step"] =
      static_cast<double>(channel->bytes) / static_cast<double>(state.iterations());
}

void BM_RunStep(benchmark::State& state) { run_steps(state, true); }
void BM_RunStepWithoutStore(benchmark::State& state) { run_steps(state, false); }

BENCHMARK(BM_RunStep)->Arg(200)->Arg(400)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunStepWithoutStore)->Arg(200)->Arg(400)->Arg(800)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
