// The run commands: run control, the emergency stop, approvals, send_message, and the two with
// which a page loaded while runs go finds them again.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/commands/session_commands.hpp"
#include "app/shell/command_table.hpp"
#include "app/shell/emergency_stop.hpp"
#include "app/shell/run_commands.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::commands;

namespace {

namespace webhost = platform::webhost;

// The page's per-call channel as the run's event channel.
class PageEventChannel final : public zuvid_core::EventChannel {
 public:
  explicit PageEventChannel(webhost::Channel channel) : channel_(std::move(channel)) {}
  Result<void, std::string> send(std::string json_text) override {
    // A send the page's channel does not take becomes an error text, so the run's side learns that
    // nobody is listening.
    if (!channel_.send(std::move(json_text))) {
      return zz::err(std::string("the page's event channel is closed"));
    }
    return {};
  }

 private:
  webhost::Channel channel_;
};

Reply stop_run_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(run_id, a.take_text("runId"));
  return bool_json(stop_run_body(s, run_id));
}

Reply pause_run_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(run_id, a.take_text("runId"));
  return bool_json(pause_run_body(s, run_id));
}

Reply resume_run_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(run_id, a.take_text("runId"));
  // Three outcomes reach the page: an error while the emergency stop is latched, false when no run
  // has this id, true once the pause is cleared.
  auto resumed = resume_run_body(s, run_id);
  if (!resumed) return zz::err(std::move(resumed).error());
  return bool_json(*resumed);
}

Reply emergency_stop_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(seen_run, a.take_run_number("seenRun"));
  return from_void(press_emergency_stop(s, "button", a.window(), seen_run));
}

Reply resume_after_estop_reply(AppState& s, const CommandArgs&) {
  resume_after_estop_body(s);
  return std::string(kNullReply);
}

Reply respond_approval_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(id, a.take_text("id"));
  ZZ_TAKE(response, a.take_response("response"));
  return bool_json(respond_approval_body(*s.approvals, id, std::move(response)));
}

// Claims the session first, then hands the LiveRun itself to send_message_body as the run's event
// channel, with the page's channel wrapped inside it. That indirection is what lets
// attach_run_reply give a running run a new page channel later.
Reply send_message_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(session_id, a.take_text("sessionId"));
  ZZ_TAKE(text, a.take_text("text"));
  ZZ_TAKE(images, a.take_images("images"));
  ZZ_TAKE(model, a.take_chain_entry("model"));
  ZZ_TAKE(channel, a.take_channel("onEvent"));
  // The run is one of the session's runs from here; refused while another goes.
  auto run = s.live_runs->begin(session_id, a.run_number(),
                                std::make_shared<PageEventChannel>(std::move(channel)));
  if (!run) return zz::err(std::move(run).error());
  std::shared_ptr<LiveRun> live = *run;
  // The callback becomes the run configuration's `registered` hook and receives the run's id. It
  // names the live run before checking for a stop, so the id is in place by then. It holds the run
  // by shared pointer but the state by reference, so the state must outlive it; end_program keeps
  // the state until the runtime's tasks are done.
  return json_reply(send_message_body(s, session_id, text, images, model, live,
                                      [&s, live](const std::string& id) {
                                        live->name(id);
                                        stop_if_stopped(s, *live);
                                      }));
}

Reply live_runs_reply(AppState& s, const CommandArgs&) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& run : s.live_runs->going()) {
    std::string id = run->run_id();
    // A run is begun before it has an id, and the page could neither stop nor attach to it without
    // one, so it is left out until send_message_reply's callback names it.
    if (id.empty()) continue;
    list.push_back(
        {{"run_id", std::move(id)}, {"session_id", run->session_id()}, {"seq", run->number()}});
  }
  return to_json(list);
}

Reply attach_run_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(run_id, a.take_text("runId"));
  ZZ_TAKE(channel, a.take_channel("onEvent"));
  auto run = s.live_runs->find(run_id);
  // The run may have ended between the page's listing and this call, so an unknown id answers null
  // rather than an error.
  if (!run) return std::string(kNullReply);
  return to_json(run->attach(std::make_shared<PageEventChannel>(std::move(channel))));
}

}  // namespace

// Sending is the one command that is spawned: its body waits for the message to reach the disk,
// which would freeze the windows on the main thread.
std::vector<Command> run_command_table() {
  return {
      {command::kStopRun, Mode::main_thread, stop_run_reply},
      {command::kPauseRun, Mode::main_thread, pause_run_reply},
      {command::kResumeRun, Mode::main_thread, resume_run_reply},
      {command::kEmergencyStop, Mode::main_thread, emergency_stop_reply},
      {command::kResumeAfterEstop, Mode::main_thread, resume_after_estop_reply},
      {command::kRespondApproval, Mode::main_thread, respond_approval_reply},
      {command::kSendMessage, Mode::spawned, send_message_reply, /*starts_run=*/true},
      {command::kLiveRuns, Mode::main_thread, live_runs_reply},
      {command::kAttachRun, Mode::main_thread, attach_run_reply},
  };
}

}  // namespace zz::app::shell
