// A run's configuration with the shared services it uses (RunConfig), its identifiers and
// history (RunInput), the error result shared by the run and the permission step, and the size
// estimates that stand in for token counts a provider did not report, and the small helpers
// every run file shares (the stopped outcome, the run's clocks, joining texts).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
#include "platform/runtime/shared_locked.hpp"
#include "pricing/price_table.hpp"
#include "providers/provider_client.hpp"
#include "storage/usage_store.hpp"
#include "tools/tool.hpp"
#include "zuvid-core/budgets.hpp"
#include "zuvid-core/event_sink.hpp"

namespace zz::zuvid_core {

using platform::runtime::SharedLocked;
using SharedPolicy = SharedLocked<approvals::ApprovalPolicy>;

using ProviderMap =
    std::map<providers::ProviderId, std::shared_ptr<const providers::ProviderClient>>;

inline constexpr std::uint32_t kDefaultMaxSteps = 50;
inline constexpr std::uint32_t kDefaultMaxTokens = 4096;
inline constexpr std::uint32_t kMaxAttemptsPerTurn = 4;
inline constexpr std::uint64_t kKeepImages = 3;
inline constexpr std::chrono::seconds kDefaultToolTimeout{120};

// Built once per run by send_message and only read afterwards. The shared handles are the
// application state's own, so a run sees every later change made through them.
struct RunConfig {
  std::vector<std::chrono::milliseconds> reconcile_delays{
      std::chrono::seconds(5), std::chrono::seconds(25), std::chrono::seconds(90)};
  std::optional<std::string> system_prompt;
  std::optional<float> temperature;
  std::chrono::milliseconds default_tool_timeout{kDefaultToolTimeout};
  std::uint64_t keep_images = kKeepImages;
  std::uint32_t max_steps = kDefaultMaxSteps;
  std::uint32_t max_attempts = kMaxAttemptsPerTurn;
  std::uint32_t max_tokens = kDefaultMaxTokens;
  std::int32_t utc_offset_seconds = 0;
  tools::ToolContext tool_context;
  ProviderMap providers;
  // The encrypted key file was locked when the run was built, so no stored key could be read:
  // a provider without a client is then told apart from one that has no key.
  bool key_file_locked = false;
  std::shared_ptr<SharedPolicy> approval_policy;
  std::shared_ptr<approvals::SharedSessionGrants> session_grants;
  std::shared_ptr<approvals::EstopLatch> estop;
  std::shared_ptr<approvals::Approver> approver;
  std::shared_ptr<pricing::PriceTableCell> prices;
  std::shared_ptr<BudgetCell> budgets;
  std::shared_ptr<storage::UsageStore> usage_store;
  std::shared_ptr<fallback::FallbackCell> fallback;
  tools::ToolRegistry tools;
  std::shared_ptr<ToolCallRecorder> recorder;
  // Where detached work runs (usage reconciliation) and the time it sees; borrowed runtime.
  platform::runtime::Runtime* runtime = nullptr;
  std::shared_ptr<platform::runtime::Sleeper> sleeper;
  std::shared_ptr<const platform::runtime::Clock> clock;
  // Marks the OpenRouter key information as in use now (every step of the run); may be empty.
  std::function<void()> touch_key_info;
  // Told the run's id once the run is registered, before its task is spawned; may be empty.
  std::function<void(const std::string& run_id)> registered;
};

struct RunInput {
  std::string session_id;
  std::string run_id;
  std::vector<providers::Message> history;  // ends with the user message that started the run
};

// The budget scope of one attempt: the current UTC time (config.clock, the system clock when
// null) and the offset taken when the run started.
CallScope start_call_record(const RunConfig& config, std::string session_id, std::string run_id);

// What a call that a stopped run never started reads as.
inline constexpr std::string_view kNotRunText = "not run: the run was stopped";

// e_stopped while the emergency-stop latch is latched, cancelled otherwise.
RunOutcome stopped_outcome(const RunConfig& config);

// The current times of the run's clock (the system's when it has none).
platform::runtime::UtcTime utc_now(const RunConfig& config);
platform::runtime::MonoTime monotonic_now(const RunConfig& config);

// The items shown by `show` with `separator` between them.
template <class Range, class Show>
std::string join(const Range& items, std::string_view separator, Show show) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(separator);
    first = false;
    out.append(show(item));
  }
  return out;
}
inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
  return join(items, separator, [](const std::string& s) -> const std::string& { return s; });
}

// One text part holding the text, is_error set.
tools::ToolResult error_result(std::string text);
tools::ToolResult error_result(std::string_view text);
inline tools::ToolResult error_result(const char* text) {
  return error_result(std::string_view(text));
}

// Bytes of a part's text: text parts their bytes, images 0, tool calls their name and
// compact arguments, tool results the sum over their parts.
std::uint64_t part_text_size(const providers::Part& part);
// Tokens that `bytes` of text stand for: one per started four bytes.
constexpr std::uint64_t ceil_quarter(std::uint64_t bytes) {
  return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}
// Bytes of the calls' compact arguments (names not counted).
std::uint64_t tool_args_size(const std::vector<providers::ToolCall>& calls);
// ceil(C / 4) + 1300 x images, C the text bytes of messages, system prompt and tool definitions.
std::uint64_t estimate_request_tokens(const providers::ChatRequest& request);

inline constexpr std::uint64_t kTokensPerImage = 1300;

}  // namespace zz::zuvid_core
