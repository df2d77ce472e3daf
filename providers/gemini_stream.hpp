// Decoding of a Gemini streamed generation: each event is a chunk of the first candidate's
// content (text, thoughts and whole function calls); the turn ends only when the body ends.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_client.hpp"
#include "providers/sse_framer.hpp"
#include "providers/stream_driver.hpp"

namespace zz::providers {

struct GeminiStreamState {
  std::string requested_model;
  std::optional<std::string> model_actual;       // the last modelVersion
  std::optional<std::string> response_id;        // the first responseId; the generation id
  std::optional<nlohmann::json> usage_metadata;  // the last usageMetadata object
  std::uint64_t call_counter = 0;                // tool-call ids made so far
  std::uint32_t image_count = 0;
  bool saw_function_call = false;
  bool done = false;
  std::optional<FinishReason> finish_reason;  // from the last finishReason seen
  std::optional<std::string> finish_text;     // that finishReason text, or the block reason
};

FinishReason map_gemini_finish_reason(std::string_view text);

// The finishReason texts that mean the model's step failed (a function call that cannot be
// read or was not allowed): the attempt fails with this error instead of ending as an answer.
std::optional<ProviderError> gemini_failed_step(std::string_view finish_reason);

void decode_gemini_event(GeminiStreamState& state, const SseEvent& event,
                         std::vector<StreamEvent>& out);
void on_gemini_transport_error(GeminiStreamState& state, std::string_view message,
                               std::vector<StreamEvent>& out);
void on_gemini_stream_end(GeminiStreamState& state, std::vector<StreamEvent>& out);

// Cached tokens are counted inside the prompt and thoughts outside the candidates; this brings
// both onto disjoint prompt buckets and output that includes reasoning.
// `readable` as for openai_usage.
NormalizedUsage gemini_usage(const std::optional<nlohmann::json>& metadata,
                             std::uint32_t image_count, bool* readable = nullptr);

class GeminiDecoder final : public StreamDecoder {
 public:
  explicit GeminiDecoder(GeminiStreamState state) : state_(std::move(state)) {}
  void on_event(const SseEvent& event, std::vector<StreamEvent>& out) override {
    decode_gemini_event(state_, event, out);
  }
  void on_transport_error(std::string_view message, std::vector<StreamEvent>& out) override {
    on_gemini_transport_error(state_, message, out);
  }
  void on_stream_end(std::vector<StreamEvent>& out) override { on_gemini_stream_end(state_, out); }
  bool done() const override { return state_.done; }
  const GeminiStreamState& state() const { return state_; }

 private:
  GeminiStreamState state_;
};

}  // namespace zz::providers
