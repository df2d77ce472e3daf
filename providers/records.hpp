// The conversation records every subsystem shares (providers, messages, parts, tool calls,
// usage) and their JSON forms. The JSON text is at once the stored form (a message row's json
// column) and what the page receives, so names, member order and omissions are fixed:
// Message, Part and ToolCall leave absent members out; NormalizedUsage writes every member.
//
// These JSON forms live here beside the types, rather than with the store, because the price
// code and the provider adapters, which sit below the store, need them too.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/text/result.hpp"

namespace zz::providers {

// ---- Enumerations ---------------------------------------------------------------------------

// A switch over an enumeration that misses one of its values (a provider added without its
// case) fails the build in every file that sees the providers, not just warns.
#pragma GCC diagnostic error "-Wswitch"

// The model providers, in their declared order: maps keyed by ProviderId list them so.
// Everything else a provider is stands in its row of provider_facts.hpp.
enum class ProviderId : std::uint8_t { openrouter, openai, anthropic, gemini, ollama };
inline constexpr std::array<ProviderId, 5> kProviderIds = {
    ProviderId::openrouter, ProviderId::openai, ProviderId::anthropic, ProviderId::gemini,
    ProviderId::ollama};
inline constexpr std::string_view kProviderIdNames[] = {"openrouter", "openai", "anthropic",
                                                        "gemini", "ollama"};
inline std::span<const std::string_view> json_enum_names(ProviderId) { return kProviderIdNames; }
// The wire name, also used inside texts (model keys, messages).
inline std::string_view provider_name(ProviderId id) {
  return kProviderIdNames[static_cast<std::size_t>(id)];
}
// Exactly one of the five names (case-sensitive), or nothing.
std::optional<ProviderId> parse_provider_id(std::string_view name);

enum class Role : std::uint8_t { system, user, assistant, tool };
inline constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool"};
inline std::span<const std::string_view> json_enum_names(Role) { return kRoleNames; }
// The name the store writes into a message row's role column.
inline std::string_view role_name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

// Where a call's cost figure came from.
enum class CostSource : std::uint8_t { provider_reported, computed, estimated, free, unknown };
inline constexpr std::string_view kCostSourceNames[] = {"provider_reported", "computed",
                                                        "estimated", "free", "unknown"};
inline std::span<const std::string_view> json_enum_names(CostSource) { return kCostSourceNames; }

// ---- Records --------------------------------------------------------------------------------

// The usage of one model call, the same for every provider. The four prompt counts are
// disjoint; their sum is the size of the prompt.
struct NormalizedUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_write_5m_tokens = 0;
  std::uint64_t cache_write_1h_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;  // informational, not priced on its own
  std::uint32_t image_count = 0;
  std::optional<double> cost_usd;  // US dollars; written as null when absent or not finite
  CostSource cost_source = CostSource::unknown;
  bool operator==(const NormalizedUsage&) const = default;
};

// The largest token count a usage record keeps; a provider's larger figure (a broken or hostile
// usage block, 2^64 - 1 included) is read as this. No model call comes near it, and with every
// count at most 2^32 - 1 the sum of two counts over 2^30 rows stays below 2^63, so the stored
// rows, their daily roll-up and every total stay exact signed 64-bit integers.
inline constexpr std::uint64_t kMaxTokenCount = 0xFFFF'FFFFu;

// `usage` with each of its six token counts saturated at kMaxTokenCount.
NormalizedUsage saturated_counts(NormalizedUsage usage);

// One tool call the model asked for.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json args;  // normally an object
  // Opaque data the adapter that set it needs back with the call (Gemini's thought signature).
  std::optional<nlohmann::json> provider_meta;
  bool operator==(const ToolCall&) const = default;
};

// One piece of a message's content.
struct Part {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::string mime;      // e.g. "image/png"
    std::string data_b64;  // the image bytes in base64
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool operator==(const Image&) const = default;
  };
  struct ToolResult {
    std::string call_id;      // the id of the ToolCall answered
    std::string name;         // the tool's name
    std::vector<Part> parts;  // what the tool gave back (text and images, in practice)
    bool is_error = false;
    bool operator==(const ToolResult& other) const;
  };

  std::variant<Text, Image, ToolCall, ToolResult> value;

  static Part text(std::string text) { return Part{Text{std::move(text)}}; }
  static Part image(std::string mime, std::string data_b64,
                    std::optional<std::uint32_t> width = std::nullopt,
                    std::optional<std::uint32_t> height = std::nullopt) {
    return Part{Image{std::move(mime), std::move(data_b64), width, height}};
  }
  static Part tool_call(ToolCall call) { return Part{std::move(call)}; }
  static Part tool_result(std::string call_id, std::string name, std::vector<Part> parts,
                          bool is_error) {
    return Part{ToolResult{std::move(call_id), std::move(name), std::move(parts), is_error}};
  }

  const Text* as_text() const { return std::get_if<Text>(&value); }
  const Image* as_image() const { return std::get_if<Image>(&value); }
  const ToolCall* as_tool_call() const { return std::get_if<ToolCall>(&value); }
  const ToolResult* as_tool_result() const { return std::get_if<ToolResult>(&value); }

  bool operator==(const Part&) const = default;
};

inline bool Part::ToolResult::operator==(const ToolResult& other) const {
  return call_id == other.call_id && name == other.name && parts == other.parts &&
         is_error == other.is_error;
}

// One entry of a conversation.
// An answer that did not come to its end: the text the user saw streaming is kept as the
// answer, with the mark of why it ends where it does.
struct BrokenOff {
  enum class Cause : std::uint8_t {
    stopped,  // the user (or the emergency stop) stopped the run
    failed,   // the provider's stream broke off and no later attempt replaced it
  };
  Cause cause = Cause::failed;
  std::string reason;  // "Stopped.", or the failure as the user reads it
  bool operator==(const BrokenOff&) const = default;
};
inline constexpr std::string_view kBrokenOffCauseNames[] = {"stopped", "failed"};
inline std::span<const std::string_view> json_enum_names(BrokenOff::Cause) {
  return kBrokenOffCauseNames;
}

struct Message {
  std::string id;  // a version 4 UUID text for messages made here; any text when read
  Role role = Role::user;
  std::vector<Part> parts;
  std::optional<std::string> model_requested;  // the model the run asked for
  std::optional<std::string> model_actual;     // the model the provider says answered
  std::optional<ProviderId> provider;
  std::optional<std::string> fallback_reason;  // why a later model of the chain answered
  std::optional<NormalizedUsage> usage;
  // Why the provider refused or withheld this answer ("refusal", "SAFETY"). A refused answer
  // stays visible but is never sent back as context: the providers refuse again when it is.
  std::optional<std::string> refused;
  // OpenRouter's typed reasoning blocks of this answer, as received; sent back with the message
  // to OpenRouter only (some models refuse the next step without them).
  std::optional<nlohmann::json> reasoning_details;
  // Set when the text is what had streamed when the answer was stopped or broke off.
  std::optional<BrokenOff> broken_off;
  bool operator==(const Message&) const = default;
};

// ---- Operations -----------------------------------------------------------------------------

// A message with a fresh id (random version 4 UUID), that role and those parts, and every
// optional member absent.
Message new_message(Role role, std::vector<Part> parts);
// The texts of its text parts joined with nothing between them.
std::string message_text(const Message& message);
// Its tool calls in part order (pointers into the message).
std::vector<const ToolCall*> message_tool_calls(const Message& message);
// The texts of the text parts, in order; other parts skipped.
std::vector<std::string_view> text_parts(std::span<const Part> parts);
// 1 for an image; for a tool result the sum over its nested parts; 0 otherwise.
std::uint32_t count_images(const Part& part);

// ---- JSON forms -----------------------------------------------------------------------------
// Writers (compact, declaration order) and readers (object or array form, strict types).

void write_json(platform::json::Writer& w, const NormalizedUsage& usage);
platform::json::Status read_json(platform::json::Value v, NormalizedUsage& out);
void write_json(platform::json::Writer& w, const BrokenOff& mark);
platform::json::Status read_json(platform::json::Value v, BrokenOff& out);
void write_json(platform::json::Writer& w, const ToolCall& call);
platform::json::Status read_json(platform::json::Value v, ToolCall& out);
void write_json(platform::json::Writer& w, const Part& part);
platform::json::Status read_json(platform::json::Value v, Part& out);
void write_json(platform::json::Writer& w, const Message& message);
platform::json::Status read_json(platform::json::Value v, Message& out);

std::string serialize_message(const Message& message);
Result<Message, platform::json::Error> deserialize_message(std::string_view text);
std::string serialize_normalized_usage(const NormalizedUsage& usage);
Result<NormalizedUsage, platform::json::Error> deserialize_normalized_usage(std::string_view text);

// The member `name` holding the parts as an array ("parts" in messages, "images" in the run
// event that carries a tool's images).
void serialize_parts_field(platform::json::Writer& w, std::string_view name,
                           const std::vector<Part>& parts);
// The member "provider_meta"; callers add it only when a tool call has one.
void serialize_provider_meta_field(platform::json::Writer& w, const nlohmann::json& meta);

}  // namespace zz::providers
