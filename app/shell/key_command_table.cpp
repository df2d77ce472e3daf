// The key and vault commands. All but vault_status run on a task: they reach the keyring, the
// key file or a provider.
#include <utility>

#include "app/keys/key_commands.hpp"
#include "app/keys/openrouter_key.hpp"
#include "app/keys/provider_setup.hpp"
#include "app/shell/command_table.hpp"
#include "platform/text/time.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::keys;

namespace {

Reply key_status_reply(AppState& s, const CommandArgs&) { return key_status(*s.secrets); }

Reply set_api_key_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(provider, a.take_provider("provider"));
  ZZ_TAKE(key, a.take_secret_text("key"));
  // The callback holds its own copy of the fallback pointer instead of a reference to the whole
  // state, and hands on the provider whose key changed so that its cooldown can be cleared.
  return set_api_key_and_clear_cooldown(
      *s.secrets, provider, std::move(key),
      [fallback = s.fallback](providers::ProviderId p) { fallback->key_changed(p); });
}

Reply delete_api_key_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(provider, a.take_provider("provider"));
  return delete_api_key(*s.secrets, provider);
}

Reply test_connection_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(provider, a.take_provider("provider"));
  // Sources and token are named locals so that both stay alive until the test of the client made
  // from them has returned.
  const ProviderSources sources = s.provider_sources();
  const platform::runtime::CancelToken cancel = task_token(s);
  return test_connection(provider, find_provider_client(sources, cancel));
}

Reply refresh_openrouter_models_reply(AppState& s, const CommandArgs&) {
  auto count =
      refresh_openrouter_models(s.provider_sources(), *s.store, *s.prices, *s.clock, task_token(s));
  if (!count) return zz::err(std::move(count).error());
  // The reply is the bare decimal count, which is valid JSON as it stands: 12 models give the text
  // 12.
  return std::to_string(*count);
}

Reply openrouter_key_info_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(refresh, a.take_flag("refresh"));
  return openrouter_key_info(s.key_info_context(), refresh, task_token(s));
}

Reply unlock_vault_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(passphrase, a.take_secret_text("passphrase"));
  return unlock_vault(s.vault.get(), std::move(passphrase));
}

Reply vault_status_reply(AppState& s, const CommandArgs&) { return vault_status(s.vault.get()); }

Reply key_file_info_reply(AppState& s, const CommandArgs&) { return key_file_info(s.vault.get()); }

Reply set_key_file_aside_reply(AppState& s, const CommandArgs&) {
  // "20261217T210900Z": when it was set aside, in a name that sorts by time.
  std::string when =
      platform::text::format_rfc3339(s.clock->utc_now(), platform::text::UtcSuffix::Z);
  // Colons are not allowed in file names on Windows, and dropping the dashes as well leaves one
  // compact stamp: 2026-12-17T21:09:00Z becomes 20261217T210900Z.
  std::erase_if(when, [](char c) { return c == '-' || c == ':'; });
  // The first 15 characters are eight date digits, the T and six time digits. Cutting there drops
  // the suffix and any fraction of a second, so 20261217T210900.123Z also ends up as
  // 20261217T210900Z. Two calls within the same second therefore pass the same stamp.
  return set_key_file_aside(s.vault.get(), when.substr(0, 15) + "Z");
}

}  // namespace

// vault_status is the only row not spawned. A handler added here that touches the keyring, the key
// file or a provider belongs with the spawned ones, so that it does not hold up the caller's
// thread.
std::vector<Command> key_command_table() {
  return {
      {command::kKeyStatus, Mode::spawned, key_status_reply},
      {command::kSetApiKey, Mode::spawned, set_api_key_reply},
      {command::kDeleteApiKey, Mode::spawned, delete_api_key_reply},
      {command::kTestConnection, Mode::spawned, test_connection_reply},
      {command::kRefreshOpenrouterModels, Mode::spawned, refresh_openrouter_models_reply},
      {command::kOpenrouterKeyInfo, Mode::spawned, openrouter_key_info_reply},
      {command::kUnlockVault, Mode::spawned, unlock_vault_reply},
      {command::kVaultStatus, Mode::ordered, vault_status_reply},
      {command::kKeyFileInfo, Mode::spawned, key_file_info_reply},
      {command::kSetKeyFileAside, Mode::spawned, set_key_file_aside_reply},
  };
}

}  // namespace zz::app::shell
