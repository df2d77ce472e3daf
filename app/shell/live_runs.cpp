/*
 * Tracks the runs under way and passes their events on to the attached page. A number is reserved
 * when the call arrives, and begin later turns it into a run unless a stop has covered that number
 * or the session is busy. From then on send updates the run's state from each event before
 * forwarding it, and attach swaps the page and returns that state in one locked step. The registry
 * holds runs weakly while each run holds the registry strongly, so a run lives only as long as its
 * users keep it, and it removes its own entry when destroyed.
 */
#include "app/shell/live_runs.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace zz::app::shell {

namespace {

// Bounds the unread deltas: the 4096th makes observe_locked parse the whole batch, so a long turn
// that no page asks about does not pile up raw JSON.
constexpr std::size_t kDeltaBatch = 4096;

// Events are written with their type first, {"type":"…",…}; most of them (text deltas above
// all) need no more than that to be passed on.
std::string_view event_type(std::string_view json_text) {
  constexpr std::string_view kHead = "{\"type\":\"";
  // The match is byte for byte, without spaces: {"type":"text_delta","text":"a"} gives text_delta.
  // Text with another beginning gives an empty type, which observe_locked ignores though send
  // still forwards the event.
  if (!json_text.starts_with(kHead)) return {};
  const std::string_view rest = json_text.substr(kHead.size());
  const auto end = rest.find('"');
  return end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
}

nlohmann::json text_or_null(const nlohmann::json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? *it : nlohmann::json();
}

}  // namespace

LiveRun::LiveRun(std::shared_ptr<LiveRuns> registry, std::string session_id, RunNumber number,
                 std::shared_ptr<zuvid_core::EventChannel> page)
    : registry_(std::move(registry)),
      session_id_(std::move(session_id)),
      number_(number),
      page_(std::move(page)) {}

// Covers a run whose task ends without a run_finished event: its entry goes away here, which frees
// the session.
LiveRun::~LiveRun() { end(); }

void LiveRun::end() {
  if (registry_) registry_->forget(this);
}

std::string LiveRun::run_id() const {
  std::lock_guard lock(mu_);
  return run_id_;
}

void LiveRun::name(std::string run_id) {
  std::lock_guard lock(mu_);
  // The first id wins, whether it comes from here or from the run_started event.
  if (run_id_.empty()) run_id_ = std::move(run_id);
}

bool LiveRun::going() const {
  std::lock_guard lock(mu_);
  return !finished_;
}

std::optional<std::string> LiveRun::pending_approval_id() const {
  std::lock_guard lock(mu_);
  if (!pending_approval_.is_object()) return std::nullopt;
  auto id = pending_approval_.find("id");
  if (id == pending_approval_.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The caller holds `mu_`. It is const so that snapshots can call it; only the mutable text fields
// change.
void LiveRun::settle_text_locked() const {
  for (const auto& delta : deltas_) {
    // Parsed without exceptions: a malformed delta gives a value that is no object and is skipped,
    // and the others still join in order of arrival.
    const auto event = nlohmann::json::parse(delta, nullptr, false);
    auto text = event.is_object() ? event.find("text") : event.end();
    if (event.is_object() && text != event.end() && text->is_string()) {
      streaming_text_ += text->get<std::string>();
    }
  }
  deltas_.clear();
}

void LiveRun::observe_locked(std::string_view type, const std::string& json_text) {
  if (type == "reasoning_delta" || type.empty()) return;
  // Deltas come by the thousand: kept as they are, read only when a page asks (or a batch is
  // full), so passing one on costs no parse.
  if (type == "text_delta") {
    deltas_.push_back(json_text);
    if (deltas_.size() >= kDeltaBatch) settle_text_locked();
    return;
  }
  const auto event = nlohmann::json::parse(json_text, nullptr, false);
  if (!event.is_object()) return;
  // Only an event with the pending request's own call_id clears it; the result of another call
  // leaves the approval on show.
  auto clears_pending = [&] {
    if (!pending_approval_.is_object()) return;
    auto call = event.find("call_id");
    if (call != event.end() && pending_approval_.value("call_id", nlohmann::json()) == *call) {
      pending_approval_ = nullptr;
    }
  };
  // The unread deltas must go too, or the next settle would carry the old turn's text into the new
  // one.
  auto clear_text = [&] {
    deltas_.clear();
    streaming_text_.clear();
  };
  if (type == "run_started") {
    if (run_id_.empty()) run_id_ = event.value("run_id", std::string());
  } else if (type == "step_started") {
    step_ = event.value("step", std::uint64_t{0});
    model_ = event.value("provider", std::string()) + ":" + event.value("model", std::string());
    // Becomes null when the event has no reason, so a fallback from the step before does not
    // linger.
    fallback_reason_ = text_or_null(event, "fallback_reason");
    clear_text();
  } else if (type == "model_switched") {
    fallback_reason_ = text_or_null(event, "reason");
  } else if (type == "stream_reset") {
    clear_text();
  } else if (type == "approval_pending") {
    auto request = event.find("request");
    if (request != event.end()) pending_approval_ = *request;
  } else if (type == "tool_decision" || type == "tool_result") {
    clears_pending();
  } else if (type == "message_done") {
    auto message = event.find("message");
    if (message != event.end() && message->is_object() &&
        message->value("role", std::string()) == "assistant") {
      clear_text();
    }
  } else if (type == "paused") {
    paused_ = text_or_null(event, "reason");
  } else if (type == "resumed") {
    paused_ = nullptr;
  } else if (type == "run_finished") {
    // send reads this flag right after observing, to free the session and then let go of the page.
    finished_ = true;
    pending_approval_ = nullptr;
    paused_ = nullptr;
  }
}

Result<void, std::string> LiveRun::send(std::string json_text) {
  Result<void, std::string> sent;
  std::lock_guard lock(mu_);
  observe_locked(event_type(json_text), json_text);
  // The run leaves the session before its end goes out: a page may send the next message as
  // soon as it hears the end, and that send must find the session free. (The registry's lock is
  // taken under a run's lock, never the other way round.)
  if (finished_ && registry_) registry_->finished(this);
  // Sent under the lock, so an attach never falls between looking at an event and passing it
  // on: the attaching page gets each event once, after its snapshot. A page that is gone
  // (closed or reloaded) drops it; a page loaded later attaches anew.
  if (page_) sent = page_->send(std::move(json_text));
  // Only after the final event has been passed on; from here attach answers null.
  if (finished_) page_.reset();
  return sent;
}

nlohmann::json LiveRun::snapshot_locked() const {
  settle_text_locked();
  return nlohmann::json{{"run_id", run_id_},
                        {"session_id", session_id_},
                        {"step", step_},
                        {"model", model_},
                        {"fallback_reason", fallback_reason_},
                        {"paused", paused_},
                        {"streaming_text", streaming_text_},
                        {"pending_approval", pending_approval_},
                        {"seq", number_}};
}

nlohmann::json LiveRun::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

nlohmann::json LiveRun::attach(std::shared_ptr<zuvid_core::EventChannel> page) {
  std::lock_guard lock(mu_);
  if (finished_) return nullptr;
  page_ = std::move(page);
  return snapshot_locked();
}

// ---- LiveRuns ------------------------------------------------------------------------------

RunNumber LiveRuns::reserve(std::string_view window) {
  std::lock_guard lock(mu_);
  const RunNumber number = ++newest_;
  // One entry per window, overwritten in place. If "main", "hud" and "main" ask in turn, they get
  // 1, 2 and 3, and the list holds 3 for "main" and 2 for "hud".
  for (auto& [label, newest] : asked_) {
    if (label == window) {
      newest = number;
      return number;
    }
  }
  asked_.emplace_back(std::string(window), number);
  return number;
}

Result<std::shared_ptr<LiveRun>, std::string> LiveRuns::begin(
    const std::string& session_id, RunNumber number,
    std::shared_ptr<zuvid_core::EventChannel> page) {
  std::lock_guard lock(mu_);
  // Checked under the same lock that stop_through takes, so a stop cannot slip in between check
  // and entry. After stop_through(5), run 5 is refused and run 6 may begin.
  if (number <= stopped_through_) return zz::err(std::string(kStoppedBeforeStart));
  for (const auto& entry : runs_) {
    if (entry.going && entry.session_id == session_id) {
      return zz::err(std::string(kRunAlreadyGoing));
    }
  }
  // shared_from_this requires that the registry itself is owned by a shared_ptr.
  auto run = std::make_shared<LiveRun>(shared_from_this(), session_id, number, std::move(page));
  runs_.push_back(Entry{run.get(), run, session_id, true});
  // Runs may begin in another order than they were numbered: if 7 is already handed out, beginning
  // 6 leaves the newest at 7.
  newest_ = std::max(newest_, number);
  return run;
}

std::vector<std::shared_ptr<LiveRun>> LiveRuns::going() const {
  // Declared before the lock so that it outlives it: dropping the last reference to a run calls
  // forget, which takes this same mutex.
  std::vector<std::shared_ptr<LiveRun>> out;
  std::lock_guard lock(mu_);
  for (const auto& entry : runs_) {
    if (!entry.going) continue;
    if (auto run = entry.run.lock()) out.push_back(std::move(run));
  }
  return out;
}

std::shared_ptr<LiveRun> LiveRuns::find(std::string_view run_id) const {
  // going() has released the registry's lock by now, so taking each run's lock in run_id() keeps
  // the lock order. An empty id matches nothing, as runs not yet named have one too.
  for (auto& run : going()) {
    if (!run_id.empty() && run->run_id() == run_id) return run;
  }
  return nullptr;
}

RunNumber LiveRuns::newest() const {
  std::lock_guard lock(mu_);
  return newest_;
}

RunNumber LiveRuns::asked_by(std::string_view window) const {
  std::lock_guard lock(mu_);
  for (const auto& [label, newest] : asked_) {
    if (label == window) return newest;
  }
  return 0;
}

void LiveRuns::stop_through(RunNumber number) {
  std::lock_guard lock(mu_);
  // Never moves back: a stop through 3 after one through 5 leaves it at 5.
  stopped_through_ = std::max(stopped_through_, number);
}

bool LiveRuns::stopped(RunNumber number) const {
  std::lock_guard lock(mu_);
  return number <= stopped_through_;
}

void LiveRuns::finished(const LiveRun* run) {
  std::function<void()> on_end;
  {
    std::lock_guard lock(mu_);
    for (auto& entry : runs_) {
      if (entry.address == run) entry.going = false;
    }
    on_end = on_run_end_;
  }
  // Called on a copy, outside the registry's lock, so the callback may use the registry. The lock
  // of the ending run is still held, so it must not call that run's locking methods.
  if (on_end) on_end();
}

void LiveRuns::when_a_run_ends(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_run_end_ = std::move(fn);
}

void LiveRuns::forget(const LiveRun* run) {
  std::lock_guard lock(mu_);
  // Compared by address because this runs from the run's destructor, when its weak_ptr can no
  // longer be locked.
  std::erase_if(runs_, [run](const Entry& entry) { return entry.address == run; });
}

std::vector<std::string> run_status_payloads(const LiveRuns& runs) {
  std::vector<std::string> out;
  for (const auto& run : runs.going()) {
    const nlohmann::json shown = run->snapshot();
    zuvid_core::RunStatus status;
    status.run_id = shown.value("run_id", std::string());
    // A run without an id yet is left out, since a page could not tell which run the status is
    // about.
    if (status.run_id.empty()) continue;
    status.running = true;
    // Clamped rather than just cast: step 4294967296 becomes 4294967295, where a plain cast would
    // wrap to 0.
    status.step = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        shown.value("step", std::uint64_t{0}), std::numeric_limits<std::uint32_t>::max()));
    // Indexing a const object needs the key to be there; snapshot_locked always writes "paused",
    // as text or null.
    if (shown["paused"].is_string()) status.paused = shown["paused"].get<std::string>();
    // The ordered type keeps the encoder's field order, with "seq" added at the end.
    auto payload = nlohmann::ordered_json::parse(zuvid_core::encode_run_status(status));
    payload["seq"] = run->number();
    out.push_back(payload.dump());
  }
  return out;
}

}  // namespace zz::app::shell
