#include "app/shell/send_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "app/settings/tool_set.hpp"
#include "computer-use/desktop_probe.hpp"
#include "keystore/vault_store.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/time.hpp"
#include "platform/text/utf8.hpp"
#include "providers/provider_facts.hpp"
#include "zuvid-core/prompt.hpp"
#include "zuvid-core/run.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::settings;

namespace {

constexpr std::array<std::string_view, 4> kAcceptedImageTypes = {"image/png", "image/gif",
                                                                 "image/jpeg", "image/webp"};

const platform::json::Record<ImageInput>& image_input_record() {
  static const platform::json::Record<ImageInput> record(
      "struct ImageInput", {platform::json::required<&ImageInput::mime>("mime"),
                            platform::json::required<&ImageInput::data_b64>("data_b64")});
  return record;
}

}  // namespace

platform::json::Status read_json(platform::json::Value v, ImageInput& out) {
  return image_input_record().read(v, out);
}

bool is_accepted_image_type(std::string_view mime) {
  return std::find(kAcceptedImageTypes.begin(), kAcceptedImageTypes.end(), mime) !=
         kAcceptedImageTypes.end();
}

Result<std::vector<providers::Part>, std::string> user_message_parts(
    const std::string& text, const std::vector<ImageInput>& images) {
  std::vector<providers::Part> parts;
  if (!platform::text::trim_white_space(text).empty()) parts.push_back(providers::Part::text(text));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ImageInput& image = images[i];
    if (!is_accepted_image_type(image.mime)) {
      return zz::err(fmt::format("unsupported image type {}", image.mime));
    }
    // Stored data is sent to every provider later; data that is not base64 would break every
    // later request of the session, so it is refused before anything is stored.
    if (!platform::text::base64_decode(image.data_b64)) {
      return zz::err(fmt::format("image {} ({}) is not valid base64 data", i + 1, image.mime));
    }
    parts.push_back(providers::Part::image(image.mime, image.data_b64));
  }
  if (parts.empty()) return zz::err(std::string(kEmptyMessage));
  return parts;
}

fallback::FallbackConfig run_fallback_config(fallback::FallbackConfig configured,
                                             const std::optional<fallback::ChainEntry>& chosen) {
  if (!chosen) return configured;
  auto& chain = configured.chain;
  chain.erase(std::remove(chain.begin(), chain.end(), *chosen), chain.end());
  chain.insert(chain.begin(), *chosen);
  return configured;
}

namespace {

using History = Result<std::vector<providers::Message>, std::string>;

// The message is stored (its commit waits for the disk) on the runtime while the caller builds
// the run's tools, prompt and provider clients, which touch neither the store nor shared state.
// `history()` waits for the session's messages as stored, the new one last.
class StoredMessage {
 public:
  StoredMessage(AppState& state, const std::string& session_id,
                std::shared_ptr<const providers::Message> message)
      : storing_(state.runtime->spawn_blocking(
            "store message", [store = state.store, session_id, message]() -> History {
              return store_and_load(*store, session_id, *message);
            })) {
    if (storing_.refused()) history_.emplace(store_and_load(*state.store, session_id, *message));
  }

  History& history() {
    if (!history_) {
      auto joined = storing_.wait(platform::runtime::kNoDeadline, platform::runtime::CancelToken());
      history_.emplace(
          joined
              ? std::move(joined).value()
              : History(zz::err(std::string(platform::runtime::join_error_name(joined.error())))));
    }
    return *history_;
  }

 private:
  static History store_and_load(storage::Store& store, const std::string& session_id,
                                const providers::Message& message) {
    if (auto stored = store.append_message(session_id, {message}); !stored) {
      return zz::err(stored.error().text());
    }
    auto loaded = store.load_messages(session_id);
    if (!loaded) return zz::err(loaded.error().text());
    return std::move(loaded).value();
  }

  platform::runtime::JoinHandle<History> storing_;
  std::optional<History> history_;
};

// With the computer tool the prompt tells the model what this desktop offers, from the
// backend's own report; a desktop that cannot report fails the send with its words.
Result<std::string, std::string> desktop_paragraph(AppState& state,
                                                   const tools::ToolRegistry& registry) {
  if (registry.find(computer_use::kComputerToolName) == nullptr) return std::string();
  auto desktop = computer_use::probe_desktop_for_prompt(*state.computer);
  if (!desktop) return zz::err(std::move(desktop).error());
  return computer_use::computer_paragraph(desktop->info, desktop->monitors);
}

// The keyring could not give a key the run needs, and no entry of the chain can go without
// it: the send fails with the keyring's reason rather than start a run that can only say
// "no API key". (A locked key file keeps its own words in the run.)
std::optional<std::string> unreadable_key_failure(
    const ProviderClients& clients, const std::map<providers::ProviderId, std::string>& unreadable,
    const fallback::FallbackConfig& chain, const AppSettings& settings) {
  std::optional<std::string> key_failure;
  for (const auto& entry : chain.chain) {
    if (clients.count(entry.provider) != 0) return std::nullopt;
    const auto failed = unreadable.find(entry.provider);
    const auto configured = settings.providers.find(entry.provider);
    if (!key_failure && failed != unreadable.end() && configured != settings.providers.end() &&
        configured->second.enabled && providers::provider_facts(entry.provider).needs_key) {
      key_failure = fmt::format("The {} key could not be read: {}",
                                providers::provider_name(entry.provider), failed->second);
    }
  }
  return key_failure;
}

// The run's configuration: what this send built, and the shared handles of the state.
zuvid_core::RunConfig run_config(AppState& state, const AppSettings& settings,
                                 std::string system_prompt, tools::ToolContext tool_context,
                                 tools::ToolRegistry registry, ProviderClients clients,
                                 std::int64_t utc_offset,
                                 std::function<void(const std::string& run_id)> named) {
  zuvid_core::RunConfig config;
  config.system_prompt = std::move(system_prompt);
  config.max_steps = settings.max_steps;
  config.max_tokens = settings.max_tokens;
  config.utc_offset_seconds = static_cast<std::int32_t>(utc_offset);
  config.tool_context = std::move(tool_context);
  for (auto& [id, client] : clients) config.providers.emplace(id, std::move(client));
  config.key_file_locked = state.vault && state.vault->status() == keystore::VaultState::Locked;
  config.approval_policy = state.policy;
  config.session_grants = state.session_grants;
  config.estop = state.estop;
  config.approver = state.approvals;
  config.prices = state.prices;
  config.budgets = state.budgets;
  config.usage_store = state.store;
  config.fallback = state.fallback;
  config.tools = std::move(registry);
  config.recorder = std::make_shared<zuvid_core::StoreToolCallRecorder>(state.store);
  config.runtime = state.runtime;
  config.sleeper = std::make_shared<platform::runtime::RealSleeper>();
  config.clock = state.clock;
  config.registered = std::move(named);
  return config;
}

}  // namespace

Result<std::string, std::string> send_message_body(
    AppState& state, const std::string& session_id, const std::string& text,
    const std::vector<ImageInput>& images, const std::optional<fallback::ChainEntry>& model,
    std::shared_ptr<zuvid_core::EventChannel> channel,
    std::function<void(const std::string& run_id)> named) {
  if (state.estop->latched()) return zz::err(std::string(kSendWhileLatched));
  // Runs live on the shell's runtime; a state without one (a test's) can start none.
  if (state.runtime == nullptr) return zz::err(std::string("no runtime to start a run on"));

  auto parts = user_message_parts(text, images);
  if (!parts) return zz::err(std::move(parts).error());
  // Nothing that shows, stays or starts a run happens before the message is known to be stored.
  StoredMessage stored(state, session_id,
                       std::make_shared<const providers::Message>(
                           providers::new_message(providers::Role::user, std::move(*parts))));

  const AppSettings settings = settings_snapshot(*state.settings);
  fallback::FallbackConfig chain = run_fallback_config(settings.fallback, model);

  std::vector<std::filesystem::path> roots(settings.workspace_roots.begin(),
                                           settings.workspace_roots.end());
  const auto now = state.clock->utc_now();
  const auto utc_offset = platform::text::local_utc_offset_seconds(now);

  tools::ToolRegistry registry = build_tool_set(settings, state.computer);
  // With the computer tool the run shows the HUD.
  const bool show_hud = registry.find(computer_use::kComputerToolName) != nullptr;
  Result<std::string, std::string> computer_paragraph = desktop_paragraph(state, registry);

  tools::ToolContext tool_context =
      tools::ToolContext::create(roots, settings.approvals.allowlisted_domains);
  std::string system_prompt =
      zuvid_core::build_system_prompt(registry.names(), tool_context.workspace_roots, now) +
      (computer_paragraph ? *computer_paragraph : std::string());

  Result<ProviderClients, std::string> clients = zz::err(std::string());
  std::map<providers::ProviderId, std::string> unreadable;
  if (computer_paragraph) {
    platform::runtime::CancelToken build_stop = state.runtime->shutdown_token();
    clients = build_provider(state.provider_sources(), build_stop, &unreadable);
  }
  std::optional<std::string> key_failure;
  if (clients && !state.vault && !unreadable.empty()) {
    key_failure = unreadable_key_failure(*clients, unreadable, chain, settings);
  }

  // Failures in the order the steps take: the store's, then the desktop's, then the clients'.
  History& loaded = stored.history();
  if (!loaded) return zz::err(std::move(loaded).error());
  state.fallback->with([&](fallback::FallbackState& s) { s.set_chain(std::move(chain)); });
  if (!computer_paragraph) return zz::err(std::move(computer_paragraph).error());
  if (!clients) return zz::err(std::move(clients).error());
  if (key_failure) return zz::err(std::move(*key_failure));

  zuvid_core::RunConfig config =
      run_config(state, settings, std::move(system_prompt), std::move(tool_context),
                 std::move(registry), std::move(*clients), utc_offset, std::move(named));
  return zuvid_core::start_run(state.run_task_shared(), std::move(config), session_id,
                               std::move(*loaded), std::move(channel), show_hud);
}

}  // namespace zz::app::shell
