// The run: run_zuvid works one user message through in steps of streamed turns and tool calls;
// the run task around it reports the run to the HUD, and tidies the application state at its
// end; start_run registers a run and spawns its task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fallback/fallback.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "providers/models.hpp"
#include "storage/store.hpp"
#include "tools/pause_signal.hpp"
#include "zuvid-core/event_sink.hpp"
#include "zuvid-core/events.hpp"
#include "zuvid-core/run_config.hpp"

namespace zz::zuvid_core {

// The application's run maps: each run's own stop token and pause signal, by run id. Entered
// before the run's task starts, removed at its end.
class RunRegistry {
 public:
  void insert(const std::string& run_id, platform::runtime::CancelToken stop,
              tools::PauseSignal pause);
  void remove(const std::string& run_id);
  std::optional<platform::runtime::CancelToken> stop_token(const std::string& run_id) const;
  std::optional<tools::PauseSignal> pause_signal(const std::string& run_id) const;
  // Every registered run's own stop token (the emergency stop cancels them all).
  std::vector<platform::runtime::CancelToken> all_stop_tokens() const;

 private:
  mutable std::mutex tokens_mu_;
  std::map<std::string, platform::runtime::CancelToken> tokens_;
  mutable std::mutex pauses_mu_;
  std::map<std::string, tools::PauseSignal> pauses_;
};

// What the run task needs of the application besides its RunConfig.
struct RunTaskShared {
  std::shared_ptr<RunShell> shell;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<RunRegistry> runs;
  // touch_key_info: the OpenRouter key information counts as in use now.
  std::function<void()> touch_key_info;
  // Refreshes the OpenRouter key information and waits for it; the result is dropped.
  std::function<void()> refresh_key_info;
  // Stores the learned capabilities under "learned_caps"; a failure is ignored.
  std::function<void(const providers::LearnedCaps&)> save_learned_caps;
};

RunOutcome run_zuvid(const RunConfig& config, const RunInput& input, EventSink& sink,
                     const platform::runtime::CancelToken& own_stop);

// The run task: HUD status, the event sink, run_zuvid, then the wrap-up (status, learned
// capabilities, run maps, key information).
void run_task(RunTaskShared shared, std::shared_ptr<const RunConfig> config, RunInput input,
              std::shared_ptr<EventChannel> channel, platform::runtime::CancelToken own_stop,
              bool show_hud);

// send_message's last steps: a new run id and stop token, both run maps entered (the pause
// signal is the tool context's), the key information touched, the task spawned on
// config.runtime and not awaited. Returns the run id.
std::string start_run(RunTaskShared shared, RunConfig config, std::string session_id,
                      std::vector<providers::Message> history,
                      std::shared_ptr<EventChannel> channel, bool show_hud);

}  // namespace zz::zuvid_core
