// The command dispatcher: the typed reading of a call's arguments, and the registration of every
// command table's bodies (command_table.hpp) with the command handler. Commands that only touch
// memory run inside the call on the desktop's main thread; those that reach the store, the key
// store or the disk run off it, in the order of the calls, on one lane of the runtime; spawned
// ones hand the whole call to a task of its own. Off the main thread, the body reads the
// arguments and answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/command_registry.hpp"
#include "app/settings/settings.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/send_message.hpp"
#include "app/shell/shell_state.hpp"
#include "approvals/records.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/host.hpp"
#include "providers/records.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::bridge;
using namespace app::settings;

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
// The answer while the shell does not hold the shared state yet.
std::string missing_state_text(std::string_view command);

// The arguments of one call, read one key at a time. A failure is the whole invalid-args text
// for that key. Keys are taken as the page wrote them (camelCase); nothing is trimmed.
class CommandArgs {
 public:
  explicit CommandArgs(const platform::webhost::CommandCall& call, RunNumber run_number = 0)
      : call_(call), run_number_(run_number) {}

  // The window the call came from, as the host knows it.
  const std::string& window() const { return call_.window_label; }
  // The number of the run this call starts, taken when the call arrived; 0 for other calls.
  RunNumber run_number() const { return run_number_; }

  Result<std::string, std::string> take_text(std::string_view key) const;
  // A text that is a secret (an API key, a passphrase): a failure never shows the value.
  Result<std::string, std::string> take_secret_text(std::string_view key) const;
  // Missing or null: absent.
  Result<std::optional<std::string>, std::string> take_optional_text(std::string_view key) const;
  Result<bool, std::string> take_flag(std::string_view key) const;
  // An integer from 0 to 4294967295.
  Result<std::uint32_t, std::string> take_days(std::string_view key) const;
  // An integer from 0 to 4294967295; missing or null: absent.
  Result<std::optional<std::uint32_t>, std::string> take_optional_count(std::string_view key) const;
  // One of the five lower-case provider ids.
  Result<providers::ProviderId, std::string> take_provider(std::string_view key) const;
  // Missing or null: absent.
  Result<std::optional<fallback::ChainEntry>, std::string> take_chain_entry(
      std::string_view key) const;
  // Required; an empty list is fine.
  Result<std::vector<ImageInput>, std::string> take_images(std::string_view key) const;
  Result<platform::webhost::Channel, std::string> take_channel(std::string_view key) const;
  // A run number the page has seen (an unsigned integer); missing or null: 0.
  Result<RunNumber, std::string> take_run_number(std::string_view key) const;
  Result<approvals::ApprovalResponse, std::string> take_response(std::string_view key) const;
  Result<AppSettings, std::string> take_settings(std::string_view key) const;

 private:
  // The key's value; null for an absent optional; an invalid-args text otherwise.
  Result<const nlohmann::json*, std::string> lookup(std::string_view key, bool required) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  const platform::webhost::CommandCall& call_;
  RunNumber run_number_ = 0;
};

// Registers the bodies of every command, which find the shared state through `state` (answering
// missing_state_text before it is in place). Spawned commands run on `runtime`, which must
// outlive the registry's use.
void register_command_bodies(CommandRegistry& registry, platform::runtime::Runtime& runtime,
                             std::shared_ptr<const StateSlot> state);

}  // namespace zz::app::shell
