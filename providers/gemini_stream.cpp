#include "providers/gemini_stream.hpp"

#include <fmt/format.h>

#include <utility>

#include "providers/call_ids.hpp"
#include "providers/client_common.hpp"
#include "providers/gemini_request.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;
using platform::json::to_nlohmann;
using platform::json::Value;

void fail(GeminiStreamState& state, ProviderError error, std::vector<StreamEvent>& out) {
  out.push_back(StreamEvent{StreamEvent::Failed{std::move(error)}});
  state.done = true;
}

ToolCall function_call(GeminiStreamState& state, Value part, Value fc) {
  ToolCall call;
  if (auto id = text_member(fc, "id")) {
    call.id = std::string(*id);
  } else {
    ++state.call_counter;
    call.id = new_gemini_call_id(state.call_counter);
  }
  call.name = std::string(text_member(fc, "name").value_or(std::string_view()));
  if (auto args = member(fc, "args")) {
    call.args = to_nlohmann(*args);
  } else {
    call.args = json::object();
  }
  if (auto sig = member(part, "thoughtSignature")) {
    call.provider_meta = json{{"thoughtSignature", to_nlohmann(*sig)}};
  }
  return call;
}

void read_candidate(GeminiStreamState& state, Value c, std::vector<StreamEvent>& out) {
  auto content = member(c, "content");
  auto parts = content ? member(*content, "parts") : std::nullopt;
  if (parts && parts->is_array()) {
    for (std::size_t i = 0; i < parts->size(); ++i) {
      Value p = parts->element(i);
      if (!p.is_object() || p.size() == 0) continue;
      if (auto fc = member(p, "functionCall")) {
        out.push_back(StreamEvent{StreamEvent::ToolCallDone{function_call(state, p, *fc)}});
        state.saw_function_call = true;
        continue;
      }
      auto text = text_member(p, "text");
      if (!text || text->empty()) continue;
      auto thought = member(p, "thought");
      if (thought && thought->kind() == platform::json::Kind::boolean && thought->as_bool()) {
        out.push_back(StreamEvent{StreamEvent::ReasoningDelta{std::string(*text)}});
      } else {
        out.push_back(StreamEvent{StreamEvent::TextDelta{std::string(*text)}});
      }
    }
  }
  if (auto reason = text_member(c, "finishReason")) {
    if (auto failure = gemini_failed_step(*reason)) {
      failure->generation_id = state.response_id;
      fail(state, std::move(*failure), out);
      return;
    }
    state.finish_reason = map_gemini_finish_reason(*reason);
    state.finish_text = std::string(*reason);
  }
}

}  // namespace

FinishReason map_gemini_finish_reason(std::string_view t) {
  if (t == "STOP") return FinishReason::Stop;
  if (t == "MAX_TOKENS") return FinishReason::Length;
  if (t == "SAFETY" || t == "RECITATION" || t == "LANGUAGE" || t == "BLOCKLIST" ||
      t == "PROHIBITED_CONTENT" || t == "SPII" || t == "IMAGE_SAFETY" ||
      t == "IMAGE_PROHIBITED_CONTENT" || t == "IMAGE_RECITATION") {
    return FinishReason::ContentFilter;
  }
  return FinishReason::Other;
}

std::optional<ProviderError> gemini_failed_step(std::string_view t) {
  if (t == "MALFORMED_FUNCTION_CALL" || t == "UNEXPECTED_TOOL_CALL" || t == "TOO_MANY_TOOL_CALLS") {
    return ProviderError(ProviderErrorKind::server,
                         fmt::format("the model's tool call could not be used ({})", t));
  }
  if (t == "MISSING_THOUGHT_SIGNATURE") {
    return ProviderError(ProviderErrorKind::bad_request,
                         fmt::format("the request lacked a thought signature ({})", t));
  }
  return std::nullopt;
}

void decode_gemini_event(GeminiStreamState& state, const SseEvent& event,
                         std::vector<StreamEvent>& out) {
  if (state.done) return;
  auto parsed = platform::json::Document::parse(event.data);
  if (!parsed || !parsed->root().is_object()) return;
  Value chunk = parsed->root();

  if (auto e = member(chunk, "error")) {
    fail(state, classify_provider_error(to_nlohmann(*e)), out);
    return;
  }
  if (auto v = text_member(chunk, "modelVersion")) state.model_actual = std::string(*v);
  if (auto id = text_member(chunk, "responseId"); id && !state.response_id) {
    state.response_id = std::string(*id);
  }
  if (auto u = member(chunk, "usageMetadata"); u && u->is_object()) {
    state.usage_metadata = to_nlohmann(*u);
  }
  // A blocked prompt gets no candidates: the answer ends here, refused with the block reason.
  if (auto fb = member(chunk, "promptFeedback")) {
    if (auto reason = text_member(*fb, "blockReason")) {
      state.finish_reason = FinishReason::ContentFilter;
      state.finish_text = fmt::format("prompt blocked: {}", *reason);
      on_gemini_stream_end(state, out);
      return;
    }
  }
  // Only the first candidate is ever read; the request never asks for more.
  if (auto cands = member(chunk, "candidates"); cands && cands->is_array() && cands->size() > 0) {
    read_candidate(state, cands->element(0), out);
  }
}

void on_gemini_transport_error(GeminiStreamState& state, std::string_view message,
                               std::vector<StreamEvent>& out) {
  if (state.done) return;
  ProviderError e = transport_interruption(message);
  e.generation_id = state.response_id;
  fail(state, std::move(e), out);
}

void on_gemini_stream_end(GeminiStreamState& state, std::vector<StreamEvent>& out) {
  if (state.done) return;
  if (!state.finish_reason) {
    ProviderError e(ProviderErrorKind::interrupted, "stream ended without finishReason");
    e.generation_id = state.response_id;
    fail(state, std::move(e), out);
    return;
  }
  StreamEvent::Finished fin;
  bool readable = true;
  fin.usage = gemini_usage(state.usage_metadata, state.image_count, &readable);
  fin.model_actual = state.model_actual.value_or(state.requested_model);
  fin.generation_id = state.response_id;
  fin.usage_reported = state.usage_metadata.has_value() && readable;
  fin.finish_reason = *state.finish_reason;
  if (fin.finish_reason == FinishReason::Stop && state.saw_function_call) {
    fin.finish_reason = FinishReason::ToolCalls;
  }
  if (fin.finish_reason != FinishReason::Stop && fin.finish_reason != FinishReason::ToolCalls) {
    fin.stop_detail = state.finish_text;
  }
  out.push_back(StreamEvent{std::move(fin)});
  state.done = true;
}

NormalizedUsage gemini_usage(const std::optional<json>& metadata, std::uint32_t image_count,
                             bool* readable) {
  NormalizedUsage usage{};
  bool ok = true;
  auto count = [&ok](const json& obj, std::string_view key) {
    const json* v = json_member(obj, key);
    if (json_count_unreadable(v)) ok = false;
    return json_count(v).value_or(0);
  };
  if (metadata) {
    const json& m = *metadata;
    std::uint64_t prompt =
        saturating_add(count(m, "promptTokenCount"), count(m, "toolUsePromptTokenCount"));
    std::uint64_t cached = count(m, "cachedContentTokenCount");
    std::uint64_t thoughts = count(m, "thoughtsTokenCount");
    usage.input_tokens = prompt > cached ? prompt - cached : 0;
    usage.cached_input_tokens = cached;
    usage.output_tokens = saturating_add(count(m, "candidatesTokenCount"), thoughts);
    usage.reasoning_tokens = thoughts;
  }
  usage.cache_write_5m_tokens = 0;
  usage.cache_write_1h_tokens = 0;
  usage.image_count = image_count;
  usage.cost_usd = std::nullopt;
  usage.cost_source = CostSource::unknown;
  if (readable != nullptr) *readable = ok;
  return saturated_counts(usage);
}

}  // namespace zz::providers
