#include "providers/gemini_stream.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "platform/text/ids.hpp"
#include "providers/client_common.hpp"
#include "providers/free_json.hpp"
#include "providers/gemini_request.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;

json* member(json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::uint64_t count(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return (v != nullptr && v->is_number_unsigned()) ? v->get<std::uint64_t>() : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void fail(GeminiStreamState& state, ProviderError error, std::vector<StreamEvent>& out) {
  out.push_back(StreamEvent{StreamEvent::Failed{std::move(error)}});
  state.done = true;
}

ToolCall function_call(GeminiStreamState& state, json& part) {
  json& fc = *member(part, "functionCall");
  ToolCall call;
  if (json* id = member(fc, "id"); id != nullptr && id->is_string()) {
    call.id = std::move(id->get_ref<std::string&>());
  } else {
    ++state.call_counter;
    call.id = fmt::format("{}{}_{}", kGeminiCallIdPrefix, state.call_counter,
                          platform::text::new_uuid_v4_simple());
  }
  if (json* name = member(fc, "name"); name != nullptr && name->is_string()) {
    call.name = std::move(name->get_ref<std::string&>());
  }
  if (json* args = member(fc, "args")) {
    call.args = std::move(*args);
  } else {
    call.args = json::object();
  }
  if (json* sig = member(part, "thoughtSignature")) {
    call.provider_meta = json{{"thoughtSignature", std::move(*sig)}};
  }
  return call;
}

void read_candidate(GeminiStreamState& state, json& c, std::vector<StreamEvent>& out) {
  json* content = member(c, "content");
  json* parts = content != nullptr ? member(*content, "parts") : nullptr;
  if (parts != nullptr && parts->is_array()) {
    for (json& p : *parts) {
      if (!p.is_object() || p.empty()) continue;
      if (member(p, "functionCall") != nullptr) {
        out.push_back(StreamEvent{StreamEvent::ToolCallDone{function_call(state, p)}});
        state.saw_function_call = true;
        continue;
      }
      json* text = member(p, "text");
      if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) {
        continue;
      }
      const json* thought = member(p, "thought");
      std::string t = std::move(text->get_ref<std::string&>());
      if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) {
        out.push_back(StreamEvent{StreamEvent::ReasoningDelta{std::move(t)}});
      } else {
        out.push_back(StreamEvent{StreamEvent::TextDelta{std::move(t)}});
      }
    }
  }
  if (const json* reason = member(c, "finishReason"); reason != nullptr && reason->is_string()) {
    state.finish_reason = map_gemini_finish_reason(reason->get_ref<const std::string&>());
  }
}

}  // namespace

FinishReason map_gemini_finish_reason(std::string_view t) {
  if (t == "STOP") return FinishReason::Stop;
  if (t == "MAX_TOKENS") return FinishReason::Length;
  if (t == "SAFETY" || t == "RECITATION" || t == "BLOCKLIST" || t == "PROHIBITED_CONTENT" ||
      t == "SPII" || t == "IMAGE_SAFETY") {
    return FinishReason::ContentFilter;
  }
  return FinishReason::Other;
}

void decode_gemini_event(GeminiStreamState& state, const SseEvent& event,
                         std::vector<StreamEvent>& out) {
  if (state.done) return;
  auto parsed = parse_free_json(event.data);
  if (!parsed || !parsed.value().is_object()) return;
  json chunk = std::move(parsed).value();

  if (const json* e = member(chunk, "error")) {
    fail(state, classify_provider_error(*e), out);
    return;
  }
  if (const json* v = member(chunk, "modelVersion"); v != nullptr && v->is_string()) {
    state.model_actual = v->get<std::string>();
  }
  if (const json* id = member(chunk, "responseId");
      id != nullptr && id->is_string() && !state.response_id) {
    state.response_id = id->get<std::string>();
  }
  if (const json* u = member(chunk, "usageMetadata"); u != nullptr && u->is_object()) {
    state.usage_metadata = *u;
  }
  if (const json* fb = member(chunk, "promptFeedback")) {
    if (const json* reason = member(*fb, "blockReason"); reason != nullptr && reason->is_string()) {
      fail(state,
           ProviderError(ProviderErrorKind::moderation,
                         fmt::format("prompt blocked: {}", reason->get_ref<const std::string&>())),
           out);
      return;
    }
  }
  // Only the first candidate is ever read; the request never asks for more.
  if (json* cands = member(chunk, "candidates");
      cands != nullptr && cands->is_array() && !cands->empty()) {
    read_candidate(state, cands->front(), out);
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
  fin.usage = gemini_usage(state.usage_metadata, state.image_count);
  fin.model_actual = state.model_actual.value_or(state.requested_model);
  fin.generation_id = state.response_id;
  fin.usage_reported = state.usage_metadata.has_value();
  fin.finish_reason = *state.finish_reason;
  if (fin.finish_reason == FinishReason::Stop && state.saw_function_call) {
    fin.finish_reason = FinishReason::ToolCalls;
  }
  out.push_back(StreamEvent{std::move(fin)});
  state.done = true;
}

NormalizedUsage gemini_usage(const std::optional<json>& metadata, std::uint32_t image_count) {
  NormalizedUsage usage{};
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
  return usage;
}

}  // namespace zz::providers
