/*
 * Holds what the provider adapters share: reading a ProviderStream, keeping HTTP clients for
 * reuse, and building URLs and header text. Stream reads wait on the channel rx_ and turn its
 * closing into an empty optional. HttpClients guards its list with mu_ and keeps it ordered from
 * least to most recently used.
 */
#include "providers/provider_client.hpp"

#include <algorithm>

#include "providers/provider_facts.hpp"

namespace zz::providers {

namespace rt = platform::runtime;

std::string default_base_url(ProviderId id) {
  return std::string(provider_facts(id).default_base_url);
}

std::string_view finish_reason_name(FinishReason r) {
  switch (r) {
    case FinishReason::Stop:
      return "stop";
    case FinishReason::ToolCalls:
      return "tool_calls";
    case FinishReason::Length:
      return "length";
    case FinishReason::ContentFilter:
      return "content_filter";
    case FinishReason::Other:
      return "other";
  }
  return "other";
}

std::optional<StreamEvent> ProviderStream::next() {
  // This token is never cancelled and there is no deadline, so the call blocks until an event
  // arrives or the channel ends.
  static const rt::CancelToken never;
  auto got = rx_.recv(rt::kNoDeadline, never);
  if (!got) return std::nullopt;
  return std::move(got).value();
}

Result<std::optional<StreamEvent>, rt::ChannelError> ProviderStream::next_until(
    rt::Deadline deadline, const rt::CancelToken& token) {
  auto got = rx_.recv(deadline, token);
  if (got) return std::optional<StreamEvent>(std::move(got).value());
  // A closed channel is the normal end and comes back as a success holding nothing; other channel
  // errors are returned as errors, so a caller can tell the end from a wait that was cut off.
  if (got.error() == rt::ChannelError::Closed) return std::optional<StreamEvent>();
  return err(got.error());
}

Result<std::optional<NormalizedUsage>, ProviderError> ProviderClient::generation_usage(
    const std::string& /*generation_id*/, const rt::CancelToken& /*cancel*/) const {
  return std::optional<NormalizedUsage>();
}

std::shared_ptr<const platform::http::Client> new_http_client(const ProviderConfig& config) {
  platform::http::ClientOptions options;
  options.user_agent = "ZovZuvid/0.1.0";
  options.connect_timeout = config.connect_timeout;
  return std::make_shared<const platform::http::Client>(std::move(options));
}

std::shared_ptr<const platform::http::Client> HttpClients::client_for(
    const ProviderConfig& config) {
  // The lock also covers building a client, so two threads asking for the same settings cannot
  // each add one.
  std::lock_guard lock(mu_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->base_url == config.base_url && it->connect_timeout == config.connect_timeout) {
      // A hit moves to the back: A, B, C becomes B, C, A when A is asked for. The front is
      // therefore the one to drop when the list is full.
      std::rotate(it, it + 1, kept_.end());
      return kept_.back().client;
    }
  }
  // Dropping an entry releases only the list's share; a caller still holding that client keeps it
  // alive.
  if (kept_.size() >= kMaxKept) kept_.erase(kept_.begin());
  kept_.push_back(Kept{config.base_url, config.connect_timeout, new_http_client(config)});
  return kept_.back().client;
}

std::size_t HttpClients::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

// Exactly one slash joins the two, whatever they bring: "v1//" and "/chat" give "v1/chat". An
// empty path leaves a trailing slash.
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out.append(base);
  out.push_back('/');
  out.append(path);
  return out;
}

std::string percent_encode(std::string_view text, UrlPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The two parts keep different marks, and a space becomes "+" only in a query value: "a b~"
  // gives "a%20b~" in a path and "a+b%7E" in a query. Other bytes are escaped singly, so a UTF-8
  // character gives several escapes.
  const std::string_view kept = part == UrlPart::path_segment ? "-._~" : "*-._";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && kept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && part == UrlPart::query_value) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// One character outside tab and printable ASCII rejects the whole value; nothing is stripped. The
// result views the caller's text, so use header_text_owned to keep it longer.
std::optional<std::string_view> header_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<std::string> header_text_owned(std::optional<std::string_view> value) {
  auto v = header_text(value);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace zz::providers
