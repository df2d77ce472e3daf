#include "app/keys/openrouter_key.hpp"

#include <fmt/format.h>

#include "platform/text/log.hpp"
#include "providers/openai_client.hpp"

namespace zz::app::keys {

namespace rt = platform::runtime;
using providers::ProviderError;
using providers::ProviderErrorKind;
using providers::ProviderId;

namespace {

constexpr std::string_view kLogTarget = "openrouter";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

Result<OpenRouterKeyInfo, ProviderError> request_key_info(const providers::ProviderConfig& config,
                                                          const rt::CancelToken& cancel) {
  auto http = providers::new_http_client(config);
  platform::http::Request req;
  req.url = providers::join_url(config.base_url, "key");
  req.headers.push_back({"Authorization", "Bearer " + *config.api_key});
  req.headers.push_back({"HTTP-Referer", std::string(providers::kAttributionReferer)});
  req.headers.push_back({"X-Title", std::string(providers::kAttributionTitle)});
  auto res = http->fetch(std::move(req), cancel);
  if (!res) return err(providers::classify_transport_error(res.error()));
  if (!is_success(res->head.status)) {
    return err(providers::classify_http_error(res->head.status, std::nullopt, res->body));
  }
  auto doc = platform::json::Document::parse(res->body);
  if (!doc) return err(ProviderError(ProviderErrorKind::decode, doc.error().message));
  const ProviderError shape(ProviderErrorKind::decode, "unexpected /key response");
  const platform::json::Value root = doc->root();
  if (!root.is_object()) return err(shape);
  std::optional<platform::json::Value> data;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) == "data") data = root.member(i);  // of a doubled member the last wins
  }
  if (!data || !data->is_object()) return err(shape);
  OpenRouterKeyInfo info;
  if (!read_json(*data, info)) return err(shape);
  return info;
}

}  // namespace

void write_json(platform::json::Writer& w, const OpenRouterKeyInfo& info) {
  w.begin_object()
      .field("label", info.label)
      .field("limit", info.limit)
      .field("limit_remaining", info.limit_remaining)
      .field("limit_reset", info.limit_reset)
      .field("usage", info.usage)
      .field("usage_daily", info.usage_daily)
      .field("usage_weekly", info.usage_weekly)
      .field("usage_monthly", info.usage_monthly)
      .field("is_free_tier", info.is_free_tier)
      .end_object();
}

platform::json::Status read_json(platform::json::Value v, OpenRouterKeyInfo& out) {
  static const platform::json::Record<OpenRouterKeyInfo> kRecord(
      "struct OpenRouterKeyInfo",
      {
          platform::json::optional<&OpenRouterKeyInfo::label>("label"),
          platform::json::optional<&OpenRouterKeyInfo::limit>("limit"),
          platform::json::optional<&OpenRouterKeyInfo::limit_remaining>("limit_remaining"),
          platform::json::optional<&OpenRouterKeyInfo::limit_reset>("limit_reset"),
          platform::json::optional<&OpenRouterKeyInfo::usage>("usage"),
          platform::json::optional<&OpenRouterKeyInfo::usage_daily>("usage_daily"),
          platform::json::optional<&OpenRouterKeyInfo::usage_weekly>("usage_weekly"),
          platform::json::optional<&OpenRouterKeyInfo::usage_monthly>("usage_monthly"),
          platform::json::optional<&OpenRouterKeyInfo::is_free_tier>("is_free_tier"),
      });
  return kRecord.read(v, out);
}

std::optional<OpenRouterKeyInfo> fetch_openrouter_key_info(const KeyInfoContext& ctx,
                                                           const rt::CancelToken& cancel) {
  const AppSettings settings = settings_snapshot(*ctx.sources.settings);
  auto entry = settings.providers.find(ProviderId::openrouter);
  if (entry == settings.providers.end() || !entry->second.enabled) return std::nullopt;

  auto task = ctx.sources.runtime->spawn_blocking(
      "openrouter key", [secrets = ctx.sources.secrets] { return get_openrouter_key(*secrets); });
  auto key = task.wait(rt::kNoDeadline, cancel);
  if (!key || !*key) return std::nullopt;

  providers::ProviderConfig config;
  config.base_url = provider_base_url(ProviderId::openrouter, entry->second);
  config.api_key = std::move(**key);
  config.attribution = true;  // whatever the setting says: /key always carries them
  config.runtime = ctx.sources.runtime;
  auto info = request_key_info(config, cancel);
  if (!info) {
    log::warn(kLogTarget, fmt::format("OpenRouter /key: {} {}", info.error().kind.display_name(),
                                      info.error().message));
    return std::nullopt;
  }
  // One lock at a time: the budgets first, then the cache.
  if (ctx.set_openrouter_remaining) {
    ctx.set_openrouter_remaining(info->limit && info->limit_remaining ? info->limit_remaining
                                                                      : std::nullopt);
  }
  ctx.state->replace(*info);
  if (ctx.emit) ctx.emit(kOpenRouterKeyEvent, platform::json::to_text(*info));
  return std::move(info).value();
}

std::string openrouter_key_info(const KeyInfoContext& ctx, bool refresh,
                                const rt::CancelToken& cancel) {
  const auto info = refresh ? fetch_openrouter_key_info(ctx, cancel) : ctx.state->cached();
  return platform::json::to_text(info);
}

bool key_recently_used(std::optional<rt::MonoTime> touched, rt::MonoTime now) {
  if (!touched) return false;
  if (*touched >= now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *touched) < kKeyInfoRefreshInterval;
}

void openrouter_key_refresher(const KeyInfoContext& ctx, const rt::Clock& clock,
                              rt::Sleeper& sleeper, const rt::CancelToken& stop) {
  while (!sleeper.sleep_for(kKeyInfoRefreshInterval, stop)) {
    if (key_recently_used(ctx.state->touched(), clock.monotonic_now())) {
      (void)fetch_openrouter_key_info(ctx, stop);
    }
  }
}

}  // namespace zz::app::keys
