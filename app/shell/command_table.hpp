// The shape of the shell's command tables: each group of commands lists its entries (name,
// whether it runs on a task of the runtime, body) in a table of its own, beside the code that
// reads its arguments; the dispatcher registers every table's entries with the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/command_names.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/dispatcher.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::bridge;

// A command's answer: the JSON text it resolves with, or the text it rejects with.
using Reply = Result<std::string, std::string>;
using Body = std::function<Reply(AppState&, const CommandArgs&)>;

// Where a command's body runs. The main thread is the desktop's: a body there does only work on
// memory (locks held briefly), so no press of the stop ever waits behind it. A body that reads
// or writes the store, the key store or the disk runs on the ordered lane, off the main thread,
// one after another in the order the calls came, so a page's calls still see each other's
// effects in order. A spawned body has a task of its own (networks, the vault's derivation).
enum class Mode { main_thread, ordered, spawned };

struct Command {
  std::string_view name;
  Mode mode;
  Body body;
  // The call starts a run: its number is taken as the call arrives, in the order of the page's
  // calls, so a stop press the page makes after it knows of the run.
  bool starts_run = false;
};

// The groups: information and settings; sessions and usage; keys and the vault; runs (their
// control, the emergency stop, approvals, send_message and the runs a page attaches to again).
std::vector<Command> info_command_table();
std::vector<Command> session_command_table();
std::vector<Command> key_command_table();
std::vector<Command> run_command_table();

// Every group's entries.
std::vector<Command> command_table();

// Takes one argument or returns its failure from the enclosing body.
#define ZZ_TAKE(var, expr)                                          \
  auto var##_taken = (expr);                                        \
  if (!var##_taken) return zz::err(std::move(var##_taken).error()); \
  auto var = std::move(var##_taken).value()

inline constexpr std::string_view kNullReply = "null";

inline std::string bool_json(bool b) { return b ? "true" : "false"; }

template <class T>
std::string to_json(const T& value) {
  return platform::json::to_text(value);
}

// The value of a body that answers only success or failure.
inline Reply from_void(const Result<void, std::string>& r) {
  if (!r) return zz::err(r.error());
  return std::string(kNullReply);
}

// The reply of a body whose value becomes JSON.
template <class T>
Reply json_reply(Result<T, std::string> r) {
  if (!r) return zz::err(std::move(r).error());
  return to_json(*r);
}

// A cancellation that only the program's end triggers: spawned commands are never cancelled
// by the page.
inline platform::runtime::CancelToken task_token(const AppState& state) {
  return state.runtime ? state.runtime->shutdown_token() : platform::runtime::CancelToken();
}

}  // namespace zz::app::shell
