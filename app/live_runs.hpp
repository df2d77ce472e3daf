// The runs under way, as a page loaded after their start needs them: each run's events go to the
// page channel currently attached (the one of the send that started it, until a page attaches
// anew), and each run keeps what that page must show to answer or stop it: its step, model,
// pause, the text streamed in the current turn and its pending approval. Also the one rule that
// a session has at most one run under way, and when each run began, which tells a stop press
// made before a run's start from one made during it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/result.hpp"
#include "zuvid-core/events.hpp"

namespace zz::app {

inline constexpr std::string_view kRunAlreadyGoing =
    "A run is already going in this session. Stop it or wait for it to end.";

using WallClock = std::chrono::system_clock;

class LiveRuns;

// One run from its send to its run_finished event (or to the end of its task). It is the run's
// event channel: every event is looked at, then forwarded.
class LiveRun final : public zuvid_core::EventChannel {
 public:
  LiveRun(std::shared_ptr<LiveRuns> registry, std::string session_id, WallClock::time_point began,
          std::shared_ptr<zuvid_core::EventChannel> page);
  ~LiveRun() override;
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  Result<void, std::string> send(std::string json_text) override;

  // From now on the events go to `page`. Returns what the run shows at this moment, taken under
  // the same lock as the switch, so the page neither misses nor repeats an event:
  // {"run_id", "session_id", "step", "model", "fallback_reason", "paused", "streaming_text",
  //  "pending_approval"}.
  nlohmann::json attach(std::shared_ptr<zuvid_core::EventChannel> page);
  nlohmann::json snapshot() const;

  const std::string& session_id() const { return session_id_; }
  WallClock::time_point began() const { return began_; }
  // Empty until the run has started.
  std::string run_id() const;
  bool going() const;
  // The id of the approval the run waits for, if it waits.
  std::optional<std::string> pending_approval_id() const;

 private:
  nlohmann::json snapshot_locked() const;
  void settle_text_locked() const;
  void observe_locked(std::string_view type, const std::string& json_text);
  void end();

  std::shared_ptr<LiveRuns> registry_;
  const std::string session_id_;
  const WallClock::time_point began_;
  mutable std::mutex mu_;
  std::shared_ptr<zuvid_core::EventChannel> page_;
  std::string run_id_;
  bool finished_ = false;
  std::uint64_t step_ = 0;
  nlohmann::json model_;            // "provider:model" or null
  nlohmann::json fallback_reason_;  // text or null
  nlohmann::json paused_;           // text or null
  // The current turn's text: what is read so far, and the deltas not read yet.
  mutable std::string streaming_text_;
  mutable std::vector<std::string> deltas_;
  nlohmann::json pending_approval_;  // the request, or null
};

class LiveRuns : public std::enable_shared_from_this<LiveRuns> {
 public:
  // A send begins a run in `session_id` at `at`, its events going to `page`. Refused with
  // kRunAlreadyGoing while another run of that session is going.
  Result<std::shared_ptr<LiveRun>, std::string> begin(
      const std::string& session_id, WallClock::time_point at,
      std::shared_ptr<zuvid_core::EventChannel> page);

  // The runs going, oldest first.
  std::vector<std::shared_ptr<LiveRun>> going() const;
  std::shared_ptr<LiveRun> find(std::string_view run_id) const;
  // When the newest run began, whether or not it still goes; none before the first.
  std::optional<WallClock::time_point> newest_begin() const;

 private:
  friend class LiveRun;
  void finished(const LiveRun* run);
  void forget(const LiveRun* run);

  struct Entry {
    const LiveRun* address;  // to be marked and forgotten by the run itself
    std::weak_ptr<LiveRun> run;
    std::string session_id;
    bool going;
  };
  // Never held while a run's own lock is taken, nor while a run may be destroyed.
  mutable std::mutex mu_;
  std::vector<Entry> runs_;
  std::optional<WallClock::time_point> newest_begin_;
};

}  // namespace zz::app
