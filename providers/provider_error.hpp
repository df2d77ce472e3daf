// Every failure of a model provider as one record, and the classifiers that map HTTP error
// responses, error objects inside streams and transport failures onto its kinds. The kind
// drives the run's reaction (retry, fall back, give up) and reaches the page in run events.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/write.hpp"

namespace zz::platform::http {
struct TransportError;
}

namespace zz::providers {

// The capability a model lacks.
enum class Capability : std::uint8_t { tools, vision };
inline constexpr std::string_view kCapabilityNames[] = {"tools", "vision"};
inline std::span<const std::string_view> json_enum_names(Capability) { return kCapabilityNames; }
// "Tools" / "Vision"
std::string_view display_name(Capability c);

// The kind of a provider failure; `unsupported` carries the capability the model lacks.
//   ProviderErrorKind::rate_limited, ProviderErrorKind::unsupported(Capability::tools)
//   switch (kind.tag()) { case ProviderErrorKind::Tag::auth: ... }
class ProviderErrorKind {
 public:
  enum class Tag : std::uint8_t {
    rate_limited,
    overloaded,
    insufficient_credits,
    spend_limit,
    context_too_long,
    unsupported,
    auth,
    server,
    network,
    timeout,
    interrupted,
    moderation,
    bad_request,
    cancelled,
    decode,
    // The service does not know the model, or does not offer it to this key: the request was
    // well formed, so another model may take it.
    model_not_found,
  };

  static const ProviderErrorKind rate_limited;
  static const ProviderErrorKind overloaded;
  static const ProviderErrorKind insufficient_credits;
  static const ProviderErrorKind spend_limit;
  static const ProviderErrorKind context_too_long;
  static const ProviderErrorKind auth;
  static const ProviderErrorKind server;
  static const ProviderErrorKind network;
  static const ProviderErrorKind timeout;
  static const ProviderErrorKind interrupted;
  static const ProviderErrorKind moderation;
  static const ProviderErrorKind bad_request;
  static const ProviderErrorKind cancelled;
  static const ProviderErrorKind decode;
  static const ProviderErrorKind model_not_found;
  static constexpr ProviderErrorKind unsupported(Capability c) {
    return ProviderErrorKind(Tag::unsupported, c);
  }

  constexpr Tag tag() const { return tag_; }
  // The capability of an `unsupported` kind; nothing for the other kinds.
  constexpr std::optional<Capability> capability() const {
    if (tag_ != Tag::unsupported) return std::nullopt;
    return capability_;
  }

  // The JSON text ("rate_limited", "unsupported", ...).
  std::string_view json_name() const;
  // The CamelCase name texts show: "RateLimited", "Unsupported { capability: Tools }".
  std::string display_name() const;

  constexpr bool operator==(const ProviderErrorKind& o) const {
    return tag_ == o.tag_ && (tag_ != Tag::unsupported || capability_ == o.capability_);
  }

 private:
  constexpr explicit ProviderErrorKind(Tag tag, Capability c = Capability::tools)
      : tag_(tag), capability_(c) {}

  Tag tag_;
  Capability capability_;
};

inline constexpr ProviderErrorKind ProviderErrorKind::rate_limited{Tag::rate_limited};
inline constexpr ProviderErrorKind ProviderErrorKind::overloaded{Tag::overloaded};
inline constexpr ProviderErrorKind ProviderErrorKind::insufficient_credits{
    Tag::insufficient_credits};
inline constexpr ProviderErrorKind ProviderErrorKind::spend_limit{Tag::spend_limit};
inline constexpr ProviderErrorKind ProviderErrorKind::context_too_long{Tag::context_too_long};
inline constexpr ProviderErrorKind ProviderErrorKind::auth{Tag::auth};
inline constexpr ProviderErrorKind ProviderErrorKind::server{Tag::server};
inline constexpr ProviderErrorKind ProviderErrorKind::network{Tag::network};
inline constexpr ProviderErrorKind ProviderErrorKind::timeout{Tag::timeout};
inline constexpr ProviderErrorKind ProviderErrorKind::interrupted{Tag::interrupted};
inline constexpr ProviderErrorKind ProviderErrorKind::moderation{Tag::moderation};
inline constexpr ProviderErrorKind ProviderErrorKind::bad_request{Tag::bad_request};
inline constexpr ProviderErrorKind ProviderErrorKind::cancelled{Tag::cancelled};
inline constexpr ProviderErrorKind ProviderErrorKind::decode{Tag::decode};
inline constexpr ProviderErrorKind ProviderErrorKind::model_not_found{Tag::model_not_found};

// Messages longer than this are cut at a character boundary and "…" appended.
inline constexpr std::size_t kMaxErrorMessageBytes = 500;

struct ProviderError {
  ProviderErrorKind kind;
  std::string message;                          // at most 500 bytes plus "…"
  std::optional<std::uint16_t> status;          // HTTP status, for an error response
  std::optional<std::uint64_t> retry_after_ms;  // the provider's requested wait
  std::optional<std::string> generation_id;     // the provider's id of the failed generation
  // The response said nothing but its status: the message is "HTTP {status}".
  bool message_is_status = false;

  // The message is cut to 500 bytes; status, retry delay and generation id are absent.
  ProviderError(ProviderErrorKind kind, std::string_view message);
  static ProviderError from_string(ProviderErrorKind kind, std::string message);

  bool operator==(const ProviderError&) const = default;
};

// The HTTP status when it says something the message does not: absent without a status, and
// when the message is the status itself (message_is_status: a body without a message reads
// "HTTP 429").
std::optional<std::uint16_t> status_not_in_message(const ProviderError& e);
// The failure as the user reads it: "rate_limited: HTTP 429 slow down", "server: HTTP 502".
std::string error_words(const ProviderError& e);

// Written only: {"kind":..,["capability":..,]"message":..,"status":..,"retry_after_ms":..,
// "generation_id":..}, absent values as null.
void write_json(platform::json::Writer& w, const ProviderError& e);

struct ErrorBody {
  std::string message;  // the error's message, or the whole body when there is none
  std::string code;     // its type, code and status texts joined by blanks
};
// Reads a provider's error body: JSON (an object, an {"error": ...} wrapper, or an array of
// them) or plain text.
ErrorBody parse_error_body(std::string_view body);

// An HTTP error response: status, the retry-after header when present, and the body. Without a
// usable header the wait comes from the body (retry_delay_in_body).
ProviderError classify_http_error(std::uint16_t status, std::optional<std::string_view> retry_after,
                                  std::string_view body);
// The wait an error body states, in milliseconds: Gemini's google.rpc.RetryInfo detail
// ("retryDelay": "6s"), or OpenRouter's error.metadata.headers X-RateLimit-Reset (the instant
// the limit resets, in milliseconds since the epoch), counted from `now_epoch_ms`.
std::optional<std::uint64_t> retry_delay_in_body(std::string_view body, std::int64_t now_epoch_ms);
// An error object a provider put into a stream or body.
ProviderError classify_provider_error(const nlohmann::json& error);
// A failed connect, send or body read: `timeout` when the client timed out, else `network`.
ProviderError classify_transport_error(const platform::http::TransportError& error);

// The retry-after header as milliseconds: decimal seconds ("2", "1.5", "0"); negative,
// infinite, not-a-number and unparsable texts (an HTTP date) give nothing.
std::optional<std::uint64_t> parse_retry_after_ms(std::string_view header);

}  // namespace zz::providers
