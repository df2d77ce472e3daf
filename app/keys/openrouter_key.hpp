// OpenRouter's information about the key in use (label, limit and what is left, spending): the
// record and its JSON forms, the fetch that updates the cached record and the provider-limit
// budget and tells every window, the openrouter_key_info command, and the background refresher
// that re-reads it every ten minutes while the agent is in use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/keys/provider_setup.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/shared_locked.hpp"

namespace zz::app::keys {

struct OpenRouterKeyInfo {
  std::optional<std::string> label;
  std::optional<double> limit;
  std::optional<double> limit_remaining;
  std::optional<std::string> limit_reset;
  std::optional<double> usage;
  std::optional<double> usage_daily;
  std::optional<double> usage_weekly;
  std::optional<double> usage_monthly;
  std::optional<bool> is_free_tier;
  bool operator==(const OpenRouterKeyInfo&) const = default;
};

// All nine members, absent ones as null.
void write_json(platform::json::Writer& w, const OpenRouterKeyInfo& info);
// Missing or null members are absent; a member of the wrong type refuses the whole record.
platform::json::Status read_json(platform::json::Value v, OpenRouterKeyInfo& out);

inline constexpr std::string_view kOpenRouterKeyEvent = "openrouter-key";
inline constexpr std::chrono::seconds kKeyInfoRefreshInterval{600};

// The cached record and the time the key was last used (the application state's
// openrouter_key and key_info_touched), each behind its own lock.
class KeyInfoState {
 public:
  std::optional<OpenRouterKeyInfo> cached() const { return info_.snapshot(); }
  void replace(OpenRouterKeyInfo info) { info_.set(std::move(info)); }
  // touch_key_info: every send_message and run step stores the monotonic now here.
  void touch(platform::runtime::MonoTime now) { touched_.set(now); }
  std::optional<platform::runtime::MonoTime> touched() const { return touched_.snapshot(); }

 private:
  platform::runtime::SharedLocked<std::optional<OpenRouterKeyInfo>> info_;
  platform::runtime::SharedLocked<std::optional<platform::runtime::MonoTime>> touched_;
};

// What a fetch reads and where its result goes.
struct KeyInfoContext {
  ProviderSources sources;
  std::shared_ptr<KeyInfoState> state;
  // BudgetCell::set_openrouter_remaining of the application's budgets.
  std::function<void(std::optional<double>)> set_openrouter_remaining;
  // emit_app_event to every window: the event name and its JSON payload; failures ignored.
  std::function<void(std::string_view, const std::string&)> emit;
};

// Nothing without an enabled OpenRouter entry or a stored key (silently), or on any failure
// (logged as "OpenRouter /key: {kind} {message}", cache and budgets unchanged). On success the
// remaining credit (limit_remaining when a limit is set, else none) and the cache are replaced
// and "openrouter-key" is emitted.
std::optional<OpenRouterKeyInfo> fetch_openrouter_key_info(
    const KeyInfoContext& ctx, const platform::runtime::CancelToken& cancel);

// openrouter_key_info: the JSON of the cached record (refresh false, no request) or of a fresh
// fetch (refresh true); "null" when there is none.
std::string openrouter_key_info(const KeyInfoContext& ctx, bool refresh,
                                const platform::runtime::CancelToken& cancel);

// The key was used less than 600 whole seconds before `now` (a later use counts as just used).
bool key_recently_used(std::optional<platform::runtime::MonoTime> touched,
                       platform::runtime::MonoTime now);

// Forever until `stop`: sleep 600 s, then fetch when the key was recently used.
void openrouter_key_refresher(const KeyInfoContext& ctx, const platform::runtime::Clock& clock,
                              platform::runtime::Sleeper& sleeper,
                              const platform::runtime::CancelToken& stop);

}  // namespace zz::app::keys
