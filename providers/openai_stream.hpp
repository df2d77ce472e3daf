// Decoding of an OpenAI-compatible chat-completions stream (OpenRouter, OpenAI, Ollama): JSON
// chunks in server-sent events become text, reasoning and tool-call fragments, and at the end
// the completed tool calls and one Finished (or one Failed).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_client.hpp"
#include "providers/sse_framer.hpp"
#include "providers/stream_driver.hpp"

namespace zz::providers {

struct PendingToolCall {
  std::string id;         // replaced by each fragment that carries one
  std::string name;       // fragments appended
  std::string arguments;  // fragments appended; parsed once, at the finish
  bool broken = false;    // a chunk that may have carried part of them could not be read
};

struct OpenAiStreamState {
  std::string requested_model;
  std::optional<std::string> model_actual;   // the last non-empty `model`
  std::optional<std::string> generation_id;  // the first `id`
  std::optional<nlohmann::json> usage;       // the last `usage` object
  // By the provider's index; the last call of a list is the open one. Some servers number every
  // call of a parallel set 0 and tell them apart only by their ids, so one index can hold several.
  std::map<std::uint64_t, std::vector<PendingToolCall>> pending_calls;
  std::uint32_t image_count = 0;
  bool done = false;
  ProviderId kind = ProviderId::openai;
  std::optional<FinishReason> finish_reason;
  std::optional<std::string> finish_text;  // the last finish_reason text, as sent
  bool refused = false;                    // a `refusal` text arrived
  nlohmann::json reasoning_details = nlohmann::json::array();  // every block, as received
};

// The mapping of a chunk's finish_reason text; nullopt for "error" (the stream fails).
std::optional<FinishReason> map_openai_finish_reason(std::string_view text);

void decode_openai_event(OpenAiStreamState& state, const SseEvent& event,
                         std::vector<StreamEvent>& out);
void on_openai_transport_error(OpenAiStreamState& state, std::string_view message,
                               std::vector<StreamEvent>& out);
void on_openai_stream_end(OpenAiStreamState& state, std::vector<StreamEvent>& out);
void finish_openai_stream(OpenAiStreamState& state, std::vector<StreamEvent>& out);

// Blank text gives {}; JSON text gives its value, whatever its type; anything else gives
// {"__invalid_json": text}, which the argument check reports.
nlohmann::json parse_tool_arguments(std::string_view text);

// `readable` (when given) is cleared when a count is present but unreadable: the consumer then
// estimates the call rather than take zero.
NormalizedUsage openai_usage(const nlohmann::json& usage, ProviderId kind,
                             std::uint32_t image_count, bool* readable = nullptr);

// The decoder the stream driver runs for this adapter.
class OpenAiDecoder final : public StreamDecoder {
 public:
  explicit OpenAiDecoder(OpenAiStreamState state) : state_(std::move(state)) {}
  void on_event(const SseEvent& event, std::vector<StreamEvent>& out) override {
    decode_openai_event(state_, event, out);
  }
  void on_transport_error(std::string_view message, std::vector<StreamEvent>& out) override {
    on_openai_transport_error(state_, message, out);
  }
  void on_stream_end(std::vector<StreamEvent>& out) override { on_openai_stream_end(state_, out); }
  bool done() const override { return state_.done; }
  const OpenAiStreamState& state() const { return state_; }

 private:
  OpenAiStreamState state_;
};

}  // namespace zz::providers
