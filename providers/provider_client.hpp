// The one interface through which a run talks to any model provider: the client, the chat
// request it sends, the stream of events it reads back, and the small URL and header helpers
// every adapter shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/result.hpp"
#include "providers/models.hpp"
#include "providers/provider_error.hpp"
#include "providers/records.hpp"
#include "providers/stall.hpp"
#include "providers/tool_definition.hpp"

namespace zz::providers {

class HttpClients;

struct ProviderConfig {
  std::string base_url;  // API root including its version path
  std::optional<std::string> api_key;
  std::chrono::milliseconds connect_timeout{15000};
  bool attribution = false;  // OpenRouter attribution headers (OpenAI-compatible client only)
  // Where stream tasks run; borrowed, must outlive every client made from this configuration
  // and every stream they return.
  platform::runtime::Runtime* runtime = nullptr;
  // When set, the HTTP client (and so the kept-alive connections) comes from here and is shared
  // with every client built later for the same API root, so a message after the first finds its
  // connection open. Unset: an HTTP client of its own.
  std::shared_ptr<HttpClients> http_clients;
  // When a stream counts as stalled, and the time it waits by (tests shorten or fake it).
  StallOptions stall;
};

// Default API roots, used when a provider's settings give no base URL (or a blank one).
std::string default_base_url(ProviderId id);

struct OpenRouterExtras {
  std::vector<std::string> models;         // chosen model first; sent only with 2 or more
  std::optional<nlohmann::json> provider;  // routing preferences, sent under "provider"
};

struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  std::optional<std::string> system;
  std::optional<OpenRouterExtras> openrouter;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
};

// ContentFilter: the provider refused or withheld the answer (a filter, a refusal, a block).
enum class FinishReason { Stop, ToolCalls, Length, ContentFilter, Other };

// "stop", "tool_calls", "length", "content_filter", "other".
std::string_view finish_reason_name(FinishReason r);

struct StreamEvent {
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct ReasoningDelta {
    std::string text;
    bool operator==(const ReasoningDelta&) const = default;
  };
  // Progress of a call still streaming, for display; the complete call follows as ToolCallDone.
  struct ToolCallDelta {
    std::uint64_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;
    bool operator==(const ToolCallDelta&) const = default;
  };
  struct ToolCallDone {
    ToolCall call;
  };
  struct Finished {
    NormalizedUsage usage;
    std::string model_actual;
    std::optional<std::string> generation_id;
    bool usage_reported = false;  // false: usage holds zero counts and the consumer estimates
    FinishReason finish_reason = FinishReason::Stop;
    // The provider's own words for an answer that did not end by itself ("SAFETY", "refusal:
    // <explanation>", "length"); absent for a plain stop or tool calls.
    std::optional<std::string> stop_detail;
    // The text of the answer is the provider's own refusal (OpenAI's `refusal`), which already
    // tells the user what happened.
    bool refusal_text = false;
    // OpenRouter's reasoning blocks (delta.reasoning_details), every element in arrival order.
    std::optional<nlohmann::json> reasoning_details;
  };
  struct Failed {
    ProviderError error;
  };

  std::variant<TextDelta, ReasoningDelta, ToolCallDelta, ToolCallDone, Finished, Failed> value;

  bool is_terminal() const {
    return std::holds_alternative<Finished>(value) || std::holds_alternative<Failed>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// The consumer's end of one streamed answer. Items come in the order produced, and exactly one
// terminal item (Finished or Failed) comes last; then the stream ends. Dropping it early is
// allowed: the driver notices at its next delivery and stops. Move-only.
class ProviderStream {
 public:
  using Receiver = platform::runtime::BoundedChannel<StreamEvent>::Receiver;

  ProviderStream() = default;  // an ended stream
  explicit ProviderStream(Receiver rx) : rx_(std::move(rx)) {}

  // The next item, waiting for it; nullopt once the stream has ended.
  std::optional<StreamEvent> next();
  // The same with a guard: an error when the deadline or the token comes first (the stream
  // stays usable), nullopt once the stream has ended.
  Result<std::optional<StreamEvent>, platform::runtime::ChannelError> next_until(
      platform::runtime::Deadline deadline, const platform::runtime::CancelToken& token);
  // Items produced and not yet taken.
  std::size_t queued() const { return rx_.queued(); }

 private:
  Receiver rx_;
};

// Shared by reference: one client serves concurrent calls from any task.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;

  virtual ProviderId kind() const = 0;
  // The provider's model list. Blocks the calling task (one request, bounded in time).
  virtual Result<std::vector<ModelInfo>, ProviderError> list_models(
      const platform::runtime::CancelToken& cancel) const = 0;
  // Starts one streamed answer and returns at once; every failure arrives as a Failed item.
  virtual ProviderStream stream_chat(ChatRequest request,
                                     const platform::runtime::CancelToken& cancel) const = 0;
  virtual bool supports_generation_lookup() const { return false; }
  // Final statistics of a finished generation; by default none, without any request.
  virtual Result<std::optional<NormalizedUsage>, ProviderError> generation_usage(
      const std::string& generation_id, const platform::runtime::CancelToken& cancel) const;
};

// "ZovZuvid/0.1.0", the configured connection time-out, no overall time-out on streams.
std::shared_ptr<const platform::http::Client> new_http_client(const ProviderConfig& config);

// The HTTP clients of the provider clients built so far, one per API root and connection
// time-out, kept for the next provider clients. Connections carry no key (every request sends
// its own headers), so the clients of one root may share them whatever key they hold.
// Thread-safe.
class HttpClients {
 public:
  // The client for config's root and time-out, made on first use.
  std::shared_ptr<const platform::http::Client> client_for(const ProviderConfig& config);
  std::size_t size() const;

 private:
  // Roots seen in one session are a handful; more than this and the oldest are let go of.
  static constexpr std::size_t kMaxKept = 16;
  struct Kept {
    std::string base_url;
    std::chrono::milliseconds connect_timeout;
    std::shared_ptr<const platform::http::Client> client;
  };
  mutable std::mutex mu_;
  std::vector<Kept> kept_;  // the latest used last
};

// base without its trailing "/"s + "/" + path without its leading "/"s.
std::string join_url(std::string_view base, std::string_view path);

// Where a text goes in a URL: one path segment (letters, digits and "-._~" kept, so the text
// cannot add segments, a query or a fragment), or a query value in the
// application/x-www-form-urlencoded form (letters, digits and "*-._" kept, a blank as "+").
enum class UrlPart { path_segment, query_value };
// Everything else as "%XX" bytes (upper-case hex).
std::string percent_encode(std::string_view text, UrlPart part);

// The header value when every byte is visible ASCII (0x20..0x7E) or a tab; else nothing.
std::optional<std::string_view> header_text(std::optional<std::string_view> value);
std::optional<std::string> header_text_owned(std::optional<std::string_view> value);

}  // namespace zz::providers
