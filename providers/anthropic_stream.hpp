// Decoding of an Anthropic Messages stream: typed events open, fill and stop content blocks by
// index (text, thinking, tool use), usage reports are merged, and message_stop ends the turn.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_client.hpp"
#include "providers/sse_framer.hpp"
#include "providers/stream_driver.hpp"

namespace zz::providers {

// A content block started and not yet stopped.
struct AnthropicBlock {
  enum class Kind { text, thinking, tool_use, other } kind = Kind::other;
  std::string id;       // tool_use only
  std::string name;     // tool_use only
  std::string input;    // tool_use only: the argument JSON received so far
  bool broken = false;  // an event that may have carried part of it could not be read
};

struct AnthropicStreamState {
  std::string requested_model;
  std::optional<std::string> model_actual;          // named by message_start
  std::optional<std::string> message_id;            // named by message_start; the generation id
  nlohmann::json usage = nlohmann::json::object();  // every usage report, merged
  std::map<std::uint64_t, AnthropicBlock> blocks;
  std::uint32_t image_count = 0;
  bool usage_reported = false;
  bool done = false;
  std::optional<FinishReason> finish_reason;    // from the last stop_reason seen
  std::optional<std::string> stop_reason;       // that stop_reason text, as sent
  std::optional<std::string> stop_explanation;  // stop_details.explanation of a refusal
};

FinishReason map_anthropic_stop_reason(std::string_view text);

void decode_anthropic_event(AnthropicStreamState& state, const SseEvent& event,
                            std::vector<StreamEvent>& out);
void on_anthropic_transport_error(AnthropicStreamState& state, std::string_view message,
                                  std::vector<StreamEvent>& out);
void on_anthropic_stream_end(AnthropicStreamState& state, std::vector<StreamEvent>& out);

// The merged usage object onto the shared buckets; input_tokens already excludes cache traffic.
// `readable` as for openai_usage.
NormalizedUsage anthropic_usage(const nlohmann::json& usage, std::uint32_t image_count,
                                bool* readable = nullptr);

class AnthropicDecoder final : public StreamDecoder {
 public:
  explicit AnthropicDecoder(AnthropicStreamState state) : state_(std::move(state)) {}
  void on_event(const SseEvent& event, std::vector<StreamEvent>& out) override {
    decode_anthropic_event(state_, event, out);
  }
  void on_transport_error(std::string_view message, std::vector<StreamEvent>& out) override {
    on_anthropic_transport_error(state_, message, out);
  }
  void on_stream_end(std::vector<StreamEvent>& out) override {
    on_anthropic_stream_end(state_, out);
  }
  bool done() const override { return state_.done; }
  const AnthropicStreamState& state() const { return state_; }

 private:
  AnthropicStreamState state_;
};

}  // namespace zz::providers
