#include "providers/openai_stream.hpp"

#include <limits>
#include <utility>

#include "platform/text/ids.hpp"
#include "platform/text/log.hpp"
#include "platform/text/utf8.hpp"
#include "providers/client_common.hpp"
#include "providers/free_json.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;
namespace text = platform::text;

constexpr std::string_view kLogTarget = "providers::openai";

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* text_member(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return (m != nullptr && m->is_string()) ? m->get_ptr<const std::string*>() : nullptr;
}

// Fragments are moved out of the parsed chunk rather than copied (an inline image may be large).
std::string* text_member(json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return (it != v.end() && it->is_string()) ? it->get_ptr<std::string*>() : nullptr;
}

// A non-negative JSON integer counts; anything else (fraction, negative, text, absent) is 0.
std::uint64_t count(const json* v) {
  return (v != nullptr && v->is_number_unsigned()) ? v->get<std::uint64_t>() : 0;
}
std::uint64_t count(const json& obj, std::string_view key) { return count(member(obj, key)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void fail(OpenAiStreamState& state, ProviderError error, std::vector<StreamEvent>& out) {
  error.generation_id = state.generation_id;
  out.push_back(StreamEvent{StreamEvent::Failed{std::move(error)}});
  state.done = true;
}

void decode_tool_calls(OpenAiStreamState& state, const json& calls, std::vector<StreamEvent>& out) {
  std::uint64_t position = 0;
  for (const json& item : calls) {
    const json* idx = member(item, "index");
    std::uint64_t index =
        (idx != nullptr && idx->is_number_unsigned()) ? idx->get<std::uint64_t>() : position;
    PendingToolCall& entry = state.pending_calls[index];
    StreamEvent::ToolCallDelta delta;
    delta.index = index;
    if (const std::string* id = text_member(item, "id")) {
      entry.id = *id;
      delta.id = *id;
    }
    if (const json* fn = member(item, "function")) {
      if (const std::string* name = text_member(*fn, "name")) {
        entry.name += *name;
        delta.name = *name;
      }
      if (const std::string* args = text_member(*fn, "arguments")) {
        entry.arguments += *args;
        delta.arguments = *args;
      }
    }
    out.push_back(StreamEvent{std::move(delta)});
    ++position;
  }
}

}  // namespace

std::optional<FinishReason> map_openai_finish_reason(std::string_view t) {
  if (t == "stop" || t == "end_turn") return FinishReason::Stop;
  if (t == "tool_calls" || t == "function_call") return FinishReason::ToolCalls;
  if (t == "length") return FinishReason::Length;
  if (t == "content_filter") return FinishReason::ContentFilter;
  if (t == "error") return std::nullopt;
  return FinishReason::Other;
}

void decode_openai_event(OpenAiStreamState& state, const SseEvent& event,
                         std::vector<StreamEvent>& out) {
  if (state.done) return;
  std::string_view data = text::trim_white_space(event.data);
  if (data.empty()) return;
  if (data == "[DONE]") {
    finish_openai_stream(state, out);
    return;
  }
  auto parsed = parse_free_json(data);
  if (!parsed) {
    if (log::enabled()) log::debug(kLogTarget, "skipping undecodable chunk: " + parsed.error());
    return;
  }
  json& chunk = parsed.value();
  if (!chunk.is_object()) return;

  if (const std::string* id = text_member(chunk, "id"); id != nullptr && !state.generation_id) {
    state.generation_id = *id;
  }
  if (const std::string* model = text_member(chunk, "model"); model != nullptr && !model->empty()) {
    state.model_actual = *model;
  }
  if (const json* error = member(chunk, "error")) {
    fail(state, classify_provider_error(*error), out);
    return;
  }
  if (auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array()) {
    for (json& choice : *choices) {
      json* delta = nullptr;
      if (choice.is_object()) {
        if (auto d = choice.find("delta"); d != choice.end()) delta = &*d;
      }
      if (delta != nullptr && delta->is_object()) {
        if (std::string* t = text_member(*delta, "content"); t != nullptr && !t->empty()) {
          out.push_back(StreamEvent{StreamEvent::TextDelta{std::move(*t)}});
        }
        for (const char* key : {"reasoning", "reasoning_content"}) {
          if (std::string* t = text_member(*delta, key); t != nullptr && !t->empty()) {
            out.push_back(StreamEvent{StreamEvent::ReasoningDelta{std::move(*t)}});
          }
        }
        if (const json* calls = member(*delta, "tool_calls");
            calls != nullptr && calls->is_array() && !calls->empty()) {
          decode_tool_calls(state, *calls, out);
        }
      }
      if (const std::string* reason = text_member(choice, "finish_reason")) {
        auto mapped = map_openai_finish_reason(*reason);
        if (!mapped) {
          fail(state,
               ProviderError(ProviderErrorKind::server, "provider reported finish_reason=error"),
               out);
          return;
        }
        state.finish_reason = mapped;
      }
    }
  }
  if (const json* usage = member(chunk, "usage"); usage != nullptr && usage->is_object()) {
    state.usage = *usage;
  }
}

void on_openai_transport_error(OpenAiStreamState& state, std::string_view message,
                               std::vector<StreamEvent>& out) {
  if (state.done) return;
  fail(state, transport_interruption(message), out);
}

void on_openai_stream_end(OpenAiStreamState& state, std::vector<StreamEvent>& out) {
  if (state.done) return;
  if (state.finish_reason) {
    finish_openai_stream(state, out);
    return;
  }
  fail(state, ProviderError(ProviderErrorKind::interrupted, "stream ended before completion"), out);
}

void finish_openai_stream(OpenAiStreamState& state, std::vector<StreamEvent>& out) {
  auto calls = std::exchange(state.pending_calls, {});
  for (auto& [index, entry] : calls) {
    ToolCall call;
    call.id = entry.id.empty() ? text::new_call_id() : std::move(entry.id);
    call.name = std::move(entry.name);
    call.args = parse_tool_arguments(entry.arguments);
    out.push_back(StreamEvent{StreamEvent::ToolCallDone{std::move(call)}});
  }
  StreamEvent::Finished fin;
  if (state.usage) {
    fin.usage = openai_usage(*state.usage, state.kind, state.image_count);
    fin.usage_reported = true;
  } else {
    fin.usage = NormalizedUsage{};
    fin.usage.image_count = state.image_count;
    if (state.kind == ProviderId::ollama) {
      fin.usage.cost_usd = 0.0;
      fin.usage.cost_source = CostSource::free;
    } else {
      fin.usage.cost_usd = std::nullopt;
      fin.usage.cost_source = CostSource::unknown;
    }
    fin.usage_reported = false;
  }
  fin.model_actual = state.model_actual.value_or(state.requested_model);
  fin.generation_id = state.generation_id;
  fin.finish_reason = state.finish_reason.value_or(FinishReason::Stop);
  out.push_back(StreamEvent{std::move(fin)});
  state.done = true;
}

json parse_tool_arguments(std::string_view t) {
  if (text::trim_white_space(t).empty()) return json::object();
  auto parsed = parse_free_json(t);
  if (parsed) return std::move(parsed).value();
  return json{{"__invalid_json", std::string(t)}};
}

NormalizedUsage openai_usage(const json& u, ProviderId kind, std::uint32_t image_count) {
  std::uint64_t prompt = count(u, "prompt_tokens");
  std::uint64_t completion = count(u, "completion_tokens");
  std::uint64_t cached = 0, cache_write = 0, reasoning = 0;
  if (const json* d = member(u, "prompt_tokens_details"); d != nullptr && d->is_object()) {
    cached = count(*d, "cached_tokens");
    cache_write = count(*d, "cache_write_tokens");
  }
  if (const json* d = member(u, "completion_tokens_details"); d != nullptr && d->is_object()) {
    reasoning = count(*d, "reasoning_tokens");
  }
  NormalizedUsage usage{};
  std::uint64_t taken = saturating_add(cached, cache_write);
  usage.input_tokens = prompt > taken ? prompt - taken : 0;
  usage.cached_input_tokens = cached;
  usage.cache_write_5m_tokens = cache_write;
  usage.cache_write_1h_tokens = 0;
  usage.output_tokens = completion;
  usage.reasoning_tokens = reasoning;
  usage.image_count = image_count;
  switch (kind) {
    case ProviderId::openrouter:
      if (const json* cost = member(u, "cost"); cost != nullptr && cost->is_number()) {
        usage.cost_usd = cost->get<double>();
        usage.cost_source = CostSource::provider_reported;
      } else {
        usage.cost_usd = std::nullopt;
        usage.cost_source = CostSource::unknown;
      }
      break;
    case ProviderId::ollama:
      usage.cost_usd = 0.0;
      usage.cost_source = CostSource::free;
      break;
    default:
      usage.cost_usd = std::nullopt;
      usage.cost_source = CostSource::unknown;
      break;
  }
  return usage;
}

}  // namespace zz::providers
