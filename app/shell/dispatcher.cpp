#include "app/shell/dispatcher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <utility>

#include "app/commands/info_commands.hpp"
#include "app/commands/session_commands.hpp"
#include "app/keys/key_commands.hpp"
#include "app/keys/openrouter_key.hpp"
#include "app/keys/provider_setup.hpp"
#include "app/settings/settings_service.hpp"
#include "app/shell/emergency_stop.hpp"
#include "app/shell/run_commands.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace zz::app {

namespace webhost = platform::webhost;
namespace json = platform::json;

using Reply = Result<std::string, std::string>;

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_state_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`: the application state has not been "
      "handed to the shell yet",
      command);
}

// ---- CommandArgs ------------------------------------------------------------------------------

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return invalid_args_text(key, call_.command, reason);
}

Result<const nlohmann::json*, std::string> CommandArgs::lookup(std::string_view key,
                                                               bool required) const {
  const nlohmann::json& args = call_.args;
  if (args.is_binary()) {
    return zz::err(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         call_.command, key)));
  }
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  if (!required) return static_cast<const nlohmann::json*>(nullptr);
  return zz::err(
      invalid(key, fmt::format("command {} missing required key {}", call_.command, key)));
}

namespace {

template <class T>
Result<T, std::string> read_as(const CommandArgs& /*unused*/, const nlohmann::json& value,
                               const std::function<std::string(std::string_view)>& fail) {
  auto read = json::read_value<T>(value);
  if (!read) return zz::err(fail(read.error().message));
  return std::move(read).value();
}

// What a mismatched secret looked like, without its value.
std::string_view kind_word(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return "a value";
}

}  // namespace

Result<std::string, std::string> CommandArgs::take_text(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  return read_as<std::string>(*this, **v, [&](std::string_view r) { return invalid(key, r); });
}

Result<std::string, std::string> CommandArgs::take_secret_text(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  if (!(*v)->is_string()) {
    return zz::err(
        invalid(key, fmt::format("invalid type: {}, expected a string", kind_word(**v))));
  }
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>, std::string> CommandArgs::take_optional_text(
    std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return zz::err(std::move(v).error());
  if (*v == nullptr) return std::optional<std::string>();
  return read_as<std::optional<std::string>>(*this, **v,
                                             [&](std::string_view r) { return invalid(key, r); });
}

Result<bool, std::string> CommandArgs::take_flag(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  return read_as<bool>(*this, **v, [&](std::string_view r) { return invalid(key, r); });
}

Result<std::uint32_t, std::string> CommandArgs::take_days(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  return read_as<std::uint32_t>(*this, **v, [&](std::string_view r) { return invalid(key, r); });
}

Result<providers::ProviderId, std::string> CommandArgs::take_provider(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  return read_as<providers::ProviderId>(*this, **v,
                                        [&](std::string_view r) { return invalid(key, r); });
}

Result<std::optional<fallback::ChainEntry>, std::string> CommandArgs::take_chain_entry(
    std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return zz::err(std::move(v).error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<fallback::ChainEntry>();
  auto entry = read_chain_entry_value(**v);
  if (!entry) return zz::err(invalid(key, entry.error().message));
  return std::optional<fallback::ChainEntry>(std::move(entry).value());
}

Result<std::vector<ImageInput>, std::string> CommandArgs::take_images(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  return read_as<std::vector<ImageInput>>(*this, **v,
                                          [&](std::string_view r) { return invalid(key, r); });
}

Result<webhost::Channel, std::string> CommandArgs::take_channel(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  auto channel = webhost::decode_channel(call_, **v);
  if (!channel) return zz::err(invalid(key, channel.error()));
  return std::move(channel).value();
}

Result<RunNumber, std::string> CommandArgs::take_run_number(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return zz::err(std::move(v).error());
  if (*v == nullptr || (*v)->is_null()) return RunNumber{0};
  const nlohmann::json& value = **v;
  if (!value.is_number_unsigned()) {
    return zz::err(
        invalid(key, fmt::format("invalid type: {}, expected a run number (an unsigned integer)",
                                 kind_word(value))));
  }
  return value.get<RunNumber>();
}

Result<approvals::ApprovalResponse, std::string> CommandArgs::take_response(
    std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  auto response = approvals::parse_approval_response(**v);
  if (!response) return zz::err(invalid(key, response.error().message));
  return std::move(response).value();
}

Result<AppSettings, std::string> CommandArgs::take_settings(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return zz::err(std::move(v).error());
  auto settings = read_app_settings_value(**v);
  if (!settings) return zz::err(invalid(key, settings.error().message));
  return std::move(settings).value();
}

// ---- the bodies -------------------------------------------------------------------------------

namespace {

// Takes one argument or returns its failure from the enclosing body.
#define ZZ_TAKE(var, expr)                                          \
  auto var##_taken = (expr);                                        \
  if (!var##_taken) return zz::err(std::move(var##_taken).error()); \
  auto var = std::move(var##_taken).value()

constexpr std::string_view kNull = "null";

std::string bool_json(bool b) { return b ? "true" : "false"; }
std::string count_json(std::uint64_t n) { return std::to_string(n); }

template <class T>
std::string to_json(const T& value) {
  return json::to_text(value);
}

Reply from_void(const Result<void, std::string>& r) {
  if (!r) return zz::err(r.error());
  return std::string(kNull);
}

using Body = std::function<Reply(AppState&, const CommandArgs&)>;

struct Command {
  std::string_view name;
  bool spawned;
  Body body;
  // The call starts a run: its number is taken as the call arrives, in the order of the page's
  // calls, so a stop press the page makes after it knows of the run.
  bool starts_run = false;
};

void answer(webhost::Responder& responder, Reply reply) {
  if (reply) {
    responder.resolve(std::move(reply).value());
  } else {
    responder.reject(std::move(reply).error());
  }
}

// The state first, then the body (which takes its page arguments in order), then the answer.
// The state is held for the body's whole run, so it lives as long as a late task needs it.
void run_command(std::shared_ptr<AppState> state, webhost::CommandCall& call, const Body& body,
                 RunNumber run_number = 0) {
  if (!state) {
    call.responder.reject(missing_state_text(call.command));
    return;
  }
  const CommandArgs args(call, run_number);
  answer(call.responder, body(*state, args));
}

// A cancellation that only the program's end triggers: spawned commands are never cancelled
// by the page.
platform::runtime::CancelToken task_token(const AppState& state) {
  return state.runtime ? state.runtime->shutdown_token() : platform::runtime::CancelToken();
}

// Runs the settings service's save under the hotkey registrar of the state.
Reply save_settings(AppState& state, AppSettings next) {
  return from_void(save_settings_body(*state.hotkeys, *state.settings, std::move(next)));
}

// The page's per-call channel as the run's event channel.
class PageEventChannel final : public zuvid_core::EventChannel {
 public:
  explicit PageEventChannel(webhost::Channel channel) : channel_(std::move(channel)) {}
  Result<void, std::string> send(std::string json_text) override {
    if (!channel_.send(std::move(json_text))) {
      return zz::err(std::string("the page's event channel is closed"));
    }
    return {};
  }

 private:
  webhost::Channel channel_;
};

std::vector<Command> command_table() {
  std::vector<Command> t;
  // ---- synchronous
  t.push_back({"app_info", false, [](AppState& s, const CommandArgs&) -> Reply {
                 AppInfoSources sources{
                     *s.prices, s.data_dir,    *s.secrets,           s.secrets_warning,
                     *s.estop,  s.vault.get(), s.estop_hotkey->get()};
                 return to_json(app_info_body(sources));
               }});
  t.push_back({"get_settings", false, [](AppState& s, const CommandArgs&) -> Reply {
                 return serialize_app_settings(settings_snapshot(*s.settings));
               }});
  t.push_back({"save_settings", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(settings, a.take_settings("settings"));
                 return save_settings(s, std::move(settings));
               }});
  t.push_back({"stop_run", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(run_id, a.take_text("runId"));
                 return bool_json(stop_run_body(s, run_id));
               }});
  t.push_back({"pause_run", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(run_id, a.take_text("runId"));
                 return bool_json(pause_run_body(s, run_id));
               }});
  t.push_back({"resume_run", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(run_id, a.take_text("runId"));
                 auto resumed = resume_run_body(s, run_id);
                 if (!resumed) return zz::err(std::move(resumed).error());
                 return bool_json(*resumed);
               }});
  t.push_back({"emergency_stop", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(seen_run, a.take_run_number("seenRun"));
                 return from_void(press_emergency_stop(s, "button", a.window(), seen_run));
               }});
  t.push_back({"resume_after_estop", false, [](AppState& s, const CommandArgs&) -> Reply {
                 resume_after_estop_body(s);
                 return std::string(kNull);
               }});
  t.push_back({"respond_approval", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(id, a.take_text("id"));
                 ZZ_TAKE(response, a.take_response("response"));
                 return bool_json(respond_approval_body(*s.approvals, id, std::move(response)));
               }});
  t.push_back({"vault_status", false, [](AppState& s, const CommandArgs&) -> Reply {
                 return vault_status(s.vault.get());
               }});
  t.push_back({"daily_costs", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(days, a.take_days("days"));
                 auto costs = daily_costs_body(*s.store, days);
                 if (!costs) return zz::err(std::move(costs).error());
                 return to_json(*costs);
               }});
  t.push_back({"usage_summary", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(session_id, a.take_text("sessionId"));
                 ZZ_TAKE(run_id, a.take_optional_text("runId"));
                 ZZ_TAKE(last_message_id, a.take_optional_text("lastMessageId"));
                 auto summary =
                     usage_summary_body(*s.budgets, *s.store, session_id, run_id, last_message_id);
                 if (!summary) return zz::err(std::move(summary).error());
                 return to_json(*summary);
               }});
  t.push_back({"list_sessions", false, [](AppState& s, const CommandArgs&) -> Reply {
                 auto sessions = list_sessions_body(*s.store);
                 if (!sessions) return zz::err(std::move(sessions).error());
                 return to_json(*sessions);
               }});
  t.push_back({"create_session", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(title, a.take_text("title"));
                 auto session = create_session_body(*s.store, title);
                 if (!session) return zz::err(std::move(session).error());
                 return to_json(*session);
               }});
  t.push_back({"load_session", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(session_id, a.take_text("sessionId"));
                 auto messages = load_session_body(*s.store, session_id);
                 if (!messages) return zz::err(std::move(messages).error());
                 return to_json(*messages);
               }});
  t.push_back({"delete_session", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(session_id, a.take_text("sessionId"));
                 return from_void(delete_session_body(*s.store, session_id));
               }});
  t.push_back({"list_models", false, [](AppState& s, const CommandArgs&) -> Reply {
                 return list_models_body(*s.prices);
               }});
  // ---- spawned
  t.push_back({"key_status", true, [](AppState& s, const CommandArgs&) -> Reply {
                 return key_status(*s.secrets);
               }});
  t.push_back(
      {"set_api_key", true, [](AppState& s, const CommandArgs& a) -> Reply {
         ZZ_TAKE(provider, a.take_provider("provider"));
         ZZ_TAKE(key, a.take_secret_text("key"));
         return set_api_key_and_clear_cooldown(
             *s.secrets, provider, std::move(key),
             [fallback = s.fallback](providers::ProviderId p) { fallback->key_changed(p); });
       }});
  t.push_back({"delete_api_key", true, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(provider, a.take_provider("provider"));
                 return delete_api_key(*s.secrets, provider);
               }});
  t.push_back({"test_connection", true, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(provider, a.take_provider("provider"));
                 const ProviderSources sources = s.provider_sources();
                 const platform::runtime::CancelToken cancel = task_token(s);
                 return test_connection(provider, find_provider_client(sources, cancel));
               }});
  t.push_back({"refresh_openrouter_models", true, [](AppState& s, const CommandArgs&) -> Reply {
                 auto count = refresh_openrouter_models(s.provider_sources(), *s.store, *s.prices,
                                                        *s.clock, task_token(s));
                 if (!count) return zz::err(std::move(count).error());
                 return count_json(*count);
               }});
  t.push_back({"openrouter_key_info", true, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(refresh, a.take_flag("refresh"));
                 return openrouter_key_info(s.key_info_context(), refresh, task_token(s));
               }});
  t.push_back({"unlock_vault", true, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(passphrase, a.take_secret_text("passphrase"));
                 return unlock_vault(s.vault.get(), std::move(passphrase));
               }});
  t.push_back({"computer_info", true, [](AppState& s, const CommandArgs&) -> Reply {
                 std::optional<std::string> hotkey = s.estop_hotkey->get();
                 auto reply = computer_info_body(s.computer.get(), std::move(hotkey));
                 if (!reply) return zz::err(std::move(reply).error());
                 return to_json(*reply);
               }});
  t.push_back({"send_message", true,
               [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(session_id, a.take_text("sessionId"));
                 ZZ_TAKE(text, a.take_text("text"));
                 ZZ_TAKE(images, a.take_images("images"));
                 ZZ_TAKE(model, a.take_chain_entry("model"));
                 ZZ_TAKE(channel, a.take_channel("onEvent"));
                 // The run is one of the session's runs from here; refused while another goes.
                 auto run =
                     s.live_runs->begin(session_id, a.run_number(),
                                        std::make_shared<PageEventChannel>(std::move(channel)));
                 if (!run) return zz::err(std::move(run).error());
                 std::shared_ptr<LiveRun> live = *run;
                 auto run_id = send_message_body(s, session_id, text, images, model, live,
                                                 [&s, live](const std::string& id) {
                                                   live->name(id);
                                                   stop_if_stopped(s, *live);
                                                 });
                 if (!run_id) return zz::err(std::move(run_id).error());
                 return to_json(*run_id);
               },
               true});
  // ---- a page loaded while runs go: it asks which, and attaches to each
  t.push_back({"live_runs", false, [](AppState& s, const CommandArgs&) -> Reply {
                 nlohmann::json list = nlohmann::json::array();
                 for (const auto& run : s.live_runs->going()) {
                   std::string id = run->run_id();
                   if (id.empty()) continue;
                   list.push_back({{"run_id", std::move(id)},
                                   {"session_id", run->session_id()},
                                   {"seq", run->number()}});
                 }
                 return json::to_text(list);
               }});
  t.push_back({"attach_run", false, [](AppState& s, const CommandArgs& a) -> Reply {
                 ZZ_TAKE(run_id, a.take_text("runId"));
                 ZZ_TAKE(channel, a.take_channel("onEvent"));
                 auto run = s.live_runs->find(run_id);
                 if (!run) return std::string(kNull);
                 return json::to_text(
                     run->attach(std::make_shared<PageEventChannel>(std::move(channel))));
               }});
  return t;
}

#undef ZZ_TAKE

}  // namespace

void register_command_bodies(CommandRegistry& registry, platform::runtime::Runtime& runtime,
                             std::shared_ptr<const StateSlot> slot) {
  for (Command& command : command_table()) {
    const std::string name(command.name);
    if (!command.spawned) {
      registry.set_body(
          name, [body = std::move(command.body), slot](webhost::Host&, webhost::CommandCall call) {
            run_command(slot->get(), call, body);
          });
      continue;
    }
    // The whole call moves into the task; a task the runtime refuses (the program is ending)
    // drops its responder, which rejects the call. The task finds the state when it starts: once
    // the program's end has taken it, a late task finds none and touches nothing.
    registry.set_body(
        name, [body = std::move(command.body), &runtime, name, slot,
               starts_run = command.starts_run](webhost::Host&, webhost::CommandCall call) {
          RunNumber run_number = 0;
          if (starts_run) {
            if (auto state = slot->get()) run_number = state->live_runs->reserve(call.window_label);
          }
          (void)runtime.spawn(name, [slot, body, call = std::move(call), run_number]() mutable {
            run_command(slot->get(), call, body, run_number);
          });
        });
  }
}

}  // namespace zz::app
