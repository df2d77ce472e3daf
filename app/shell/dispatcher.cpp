/*
 * Turns the command tables into registered handlers and reads the JSON arguments that their bodies
 * ask for. At registration each entry is wrapped in a closure chosen by its mode, and all the
 * closures share one state slot. When a call's turn comes, the closure fetches the state and
 * run_command gives the body a CommandArgs view of the call, then sends the reply through the
 * call's responder. The readers find their key through lookup and word failures through invalid,
 * so a body can return a reader's error unchanged as its rejection.
 */
#include "app/shell/dispatcher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <utility>

#include "app/shell/command_table.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/serial_lane.hpp"

namespace zz::app::shell {

namespace webhost = platform::webhost;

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

// The pointer returned points into the call's own arguments, so it holds only while the call
// lives. There are three outcomes: an error, a null pointer for an absent optional key, or a value
// that may itself be JSON null, which the caller must handle.
Result<const nlohmann::json*, std::string> CommandArgs::lookup(std::string_view key,
                                                               bool required) const {
  const nlohmann::json& args = call_.args;
  // A bytes payload has no keys, so this fails even for an optional key instead of passing it off
  // as absent.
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
  // Arguments that are neither bytes nor an object also end up here, so they count as having no
  // keys at all.
  if (!required) return static_cast<const nlohmann::json*>(nullptr);
  // For key `days` of a command `usage` the full text is: invalid args `days` for command `usage`:
  // command usage missing required key days.
  return zz::err(
      invalid(key, fmt::format("command {} missing required key {}", call_.command, key)));
}

namespace {

// Reads a value that is already found; `fail` adds the key and the command to the reader's
// message, which knows neither.
template <class T>
Result<T, std::string> read_as(const CommandArgs& /*unused*/, const nlohmann::json& value,
                               const std::function<std::string(std::string_view)>& fail) {
  auto read = platform::json::read_value<T>(value);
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

// Checks the type itself instead of going through read_as, so the failure text is built from the
// kind of value alone. A number 12345 gives "invalid type: a number, expected a string", without
// its digits.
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
  // Only a missing key is settled here; an explicit null goes on to the reader for an optional
  // string.
  if (*v == nullptr) return std::optional<std::string>();
  return read_as<std::optional<std::string>>(*this, **v,
                                             [&](std::string_view r) { return invalid(key, r); });
}

// There is no default: a missing flag is a failure, not false.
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

Result<std::optional<std::uint32_t>, std::string> CommandArgs::take_optional_count(
    std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return zz::err(std::move(v).error());
  // Absent and zero stay distinct: a missing key or null gives no count, while 0 gives a count of
  // 0.
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::uint32_t>();
  auto count =
      read_as<std::uint32_t>(*this, **v, [&](std::string_view r) { return invalid(key, r); });
  if (!count) return zz::err(std::move(count).error());
  return std::optional<std::uint32_t>(*count);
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

// Decoding needs the whole call besides the value, and its error is already plain text, so it is
// wrapped directly.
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
  // Zero adds nothing in press_emergency_stop, which takes the larger of this number and the
  // newest one the window asked for.
  if (*v == nullptr || (*v)->is_null()) return RunNumber{0};
  const nlohmann::json& value = **v;
  // Parsed JSON keeps 7 as an unsigned integer, but -1 as a signed one and 7.0 as a float, so the
  // last two are refused here, both described as "a number".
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

// ---- the tables -------------------------------------------------------------------------------

std::vector<Command> command_table() {
  std::vector<Command> all;
  for (auto table :
       {info_command_table, session_command_table, key_command_table, run_command_table}) {
    // Each table function returns a fresh vector, so its entries can be moved out. The groups keep
    // their listed order.
    for (Command& command : table()) all.push_back(std::move(command));
  }
  return all;
}

namespace {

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
  // This comes before any argument is read, so a call with bad arguments also gets the
  // missing-state text while there is no state.
  if (!state) {
    call.responder.reject(missing_state_text(call.command));
    return;
  }
  const CommandArgs args(call, run_number);
  answer(call.responder, body(*state, args));
}

}  // namespace

void register_command_bodies(CommandRegistry& registry, platform::runtime::Runtime& runtime,
                             std::shared_ptr<const StateSlot> slot) {
  // One lane for every ordered command, so they run in the order the calls came.
  auto lane = platform::runtime::SerialLane::create(runtime, "commands");
  for (Command& command : command_table()) {
    const std::string name(command.name);
    if (command.mode == Mode::main_thread) {
      registry.set_body(
          name, [body = std::move(command.body), slot](webhost::Host&, webhost::CommandCall call) {
            run_command(slot->get(), call, body);
          });
      // The body has been moved into the closure, so this entry must not reach the branches below.
      continue;
    }
    if (command.mode == Mode::ordered) {
      // As for a spawned command, the state is found when the body starts, and a piece the lane
      // drops (the program is ending) drops its responder, which rejects the call.
      registry.set_body(name, [body = std::move(command.body), slot, lane](
                                  webhost::Host&, webhost::CommandCall call) {
        // The registered closure serves many calls, so the body is copied into each piece. The
        // call sits behind a shared pointer because the piece's captures are const, while
        // run_command needs a call it can change to answer it.
        lane->post([slot, body, call = std::make_shared<webhost::CommandCall>(std::move(call))] {
          run_command(slot->get(), *call, body);
        });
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
          // Only this branch looks at starts_run, so an entry that starts a run must be spawned;
          // in the other modes its body would see run number 0.
          if (starts_run) {
            // Reserved before the spawn, while the call still holds its window label. If the task
            // did this, a stop press from the same window could arrive first, asked_by would not
            // count the run, and the press would treat it as one the page did not know of. Without
            // a state the number stays 0.
            if (auto state = slot->get()) run_number = state->live_runs->reserve(call.window_label);
          }
          (void)runtime.spawn(name, [slot, body, call = std::move(call), run_number]() mutable {
            run_command(slot->get(), call, body, run_number);
          });
        });
  }
}

}  // namespace zz::app::shell
