// The runs under way, as a page loaded after their start needs them: each run's events go to the
// page channel currently attached (the one of the send that started it, until a page attaches
// anew), and each run keeps what that page must show to answer or stop it: its step, model,
// pause, the text streamed in the current turn and its pending approval. Also the one rule that
// a session has at most one run under way, and each run's number, which orders stop presses and
// runs: a page's press names the newest run it has seen, and runs asked for by the page's own
// earlier calls count as seen, since its calls arrive in the order it made them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/result.hpp"
#include "zuvid-core/events.hpp"

namespace zz::app::shell {

inline constexpr std::string_view kRunAlreadyGoing =
    "A run is already going in this session. Stop it or wait for it to end.";

// Runs are numbered from 1 in the order the calls that start them arrive; 0 is no run.
using RunNumber = std::uint64_t;

inline constexpr std::string_view kStoppedBeforeStart =
    "The emergency stop was pressed after this message was sent: the run did not start.";

class LiveRuns;

// One run from its send to its run_finished event (or to the end of its task). It is the run's
// event channel: every event is looked at, then forwarded.
class LiveRun final : public zuvid_core::EventChannel {
 public:
  LiveRun(std::shared_ptr<LiveRuns> registry, std::string session_id, RunNumber number,
          std::shared_ptr<zuvid_core::EventChannel> page);
  ~LiveRun() override;
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  Result<void, std::string> send(std::string json_text) override;

  // From now on the events go to `page`. Returns what the run shows at this moment, taken under
  // the same lock as the switch, so the page neither misses nor repeats an event:
  // {"run_id", "session_id", "step", "model", "fallback_reason", "paused", "streaming_text",
  //  "pending_approval", "seq"}.
  nlohmann::json attach(std::shared_ptr<zuvid_core::EventChannel> page);
  nlohmann::json snapshot() const;

  const std::string& session_id() const { return session_id_; }
  RunNumber number() const { return number_; }
  // Empty until the run has started.
  std::string run_id() const;
  // The run's id, as soon as it is made (before its task reports the start).
  void name(std::string run_id);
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
  const RunNumber number_;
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
  // The number of a run that a call of window `window` asks for, taken when the call arrives
  // (main thread), before the run begins on a worker.
  RunNumber reserve(std::string_view window);
  // A send begins the run numbered `number` in `session_id`, its events going to `page`. Refused
  // with kRunAlreadyGoing while another run of that session is going, and with
  // kStoppedBeforeStart when a stop press has stopped every run up to this number.
  Result<std::shared_ptr<LiveRun>, std::string> begin(
      const std::string& session_id, RunNumber number,
      std::shared_ptr<zuvid_core::EventChannel> page);

  // The runs going, oldest first.
  std::vector<std::shared_ptr<LiveRun>> going() const;
  std::shared_ptr<LiveRun> find(std::string_view run_id) const;
  // The newest number handed out, whether or not its run began or still goes; 0 before any.
  RunNumber newest() const;
  // The newest number asked for by the calls of `window`.
  RunNumber asked_by(std::string_view window) const;
  // Every run numbered up to `number` is stopped: one that has not begun yet never will.
  void stop_through(RunNumber number);
  // `fn` is called as each run leaves its session (under the run's lock: it must be short).
  void when_a_run_ends(std::function<void()> fn);
  bool stopped(RunNumber number) const;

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
  // Taken under a run's own lock (a run leaving the session), never the other way round, and
  // never held while a run may be destroyed.
  mutable std::mutex mu_;
  std::vector<Entry> runs_;
  RunNumber newest_ = 0;
  RunNumber stopped_through_ = 0;
  std::vector<std::pair<std::string, RunNumber>> asked_;  // window label, its newest number
  std::function<void()> on_run_end_;
};

// The "run-status" payload of each run going that has its id, oldest first, as the run's own
// status events carry it (with its number as "seq"): what a page that starts listening after
// the runs began has missed.
std::vector<std::string> run_status_payloads(const LiveRuns& runs);

}  // namespace zz::app::shell
