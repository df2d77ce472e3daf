#include "providers/anthropic_stream.hpp"

#include <utility>

#include "providers/client_common.hpp"
#include "providers/free_json.hpp"
#include "providers/openai_stream.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Fragments are moved out of the parsed event rather than copied.
std::string* text_member(json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return (it != v.end() && it->is_string()) ? it->get_ptr<std::string*>() : nullptr;
}

// A non-negative JSON integer counts; anything else (fraction, negative, text, absent) is 0.
std::uint64_t count(const json* v) {
  return (v != nullptr && v->is_number_unsigned()) ? v->get<std::uint64_t>() : 0;
}

void fail(AnthropicStreamState& state, ProviderError error, std::vector<StreamEvent>& out) {
  error.generation_id = state.message_id;
  out.push_back(StreamEvent{StreamEvent::Failed{std::move(error)}});
  state.done = true;
}

void merge_usage(AnthropicStreamState& state, const json* usage) {
  if (usage == nullptr || !usage->is_object()) return;
  for (auto it = usage->begin(); it != usage->end(); ++it) {
    if (!it->is_null()) state.usage[it.key()] = *it;
  }
  state.usage_reported = true;
}

void finish_block(AnthropicStreamState& state, std::uint64_t index, std::vector<StreamEvent>& out) {
  auto it = state.blocks.find(index);
  if (it == state.blocks.end()) return;
  AnthropicBlock block = std::move(it->second);
  state.blocks.erase(it);
  if (block.kind != AnthropicBlock::Kind::tool_use) return;
  ToolCall call;
  call.id = std::move(block.id);
  call.name = std::move(block.name);
  call.args = parse_tool_arguments(block.input);
  out.push_back(StreamEvent{StreamEvent::ToolCallDone{std::move(call)}});
}

void block_start(AnthropicStreamState& state, std::uint64_t index, json& ev,
                 std::vector<StreamEvent>& out) {
  json empty;
  auto it = ev.is_object() ? ev.find("content_block") : ev.end();
  json& cb = it != ev.end() ? *it : empty;
  AnthropicBlock block;
  const json* type = member(cb, "type");
  std::string_view t = (type != nullptr && type->is_string())
                           ? std::string_view(type->get_ref<const std::string&>())
                           : std::string_view();
  if (t == "text") {
    block.kind = AnthropicBlock::Kind::text;
    if (std::string* s = text_member(cb, "text"); s != nullptr && !s->empty()) {
      out.push_back(StreamEvent{StreamEvent::TextDelta{std::move(*s)}});
    }
  } else if (t == "thinking") {
    block.kind = AnthropicBlock::Kind::thinking;
  } else if (t == "tool_use") {
    block.kind = AnthropicBlock::Kind::tool_use;
    if (std::string* s = text_member(cb, "id")) block.id = *s;
    if (std::string* s = text_member(cb, "name")) block.name = *s;
    out.push_back(StreamEvent{StreamEvent::ToolCallDelta{index, block.id, block.name, ""}});
  }
  state.blocks[index] = std::move(block);
}

void block_delta(AnthropicStreamState& state, std::uint64_t index, json& ev,
                 std::vector<StreamEvent>& out) {
  json empty;
  auto it = ev.is_object() ? ev.find("delta") : ev.end();
  json& d = it != ev.end() ? *it : empty;
  const json* type = member(d, "type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "text_delta") {
    if (std::string* s = text_member(d, "text")) {
      out.push_back(StreamEvent{StreamEvent::TextDelta{std::move(*s)}});
    }
  } else if (t == "thinking_delta") {
    if (std::string* s = text_member(d, "thinking")) {
      out.push_back(StreamEvent{StreamEvent::ReasoningDelta{std::move(*s)}});
    }
  } else if (t == "input_json_delta") {
    std::string fragment;
    if (std::string* s = text_member(d, "partial_json")) fragment = std::move(*s);
    if (auto b = state.blocks.find(index);
        b != state.blocks.end() && b->second.kind == AnthropicBlock::Kind::tool_use) {
      b->second.input += fragment;
    }
    out.push_back(StreamEvent{
        StreamEvent::ToolCallDelta{index, std::nullopt, std::nullopt, std::move(fragment)}});
  }
}

void message_stop(AnthropicStreamState& state, std::vector<StreamEvent>& out) {
  while (!state.blocks.empty()) finish_block(state, state.blocks.begin()->first, out);
  StreamEvent::Finished fin;
  fin.usage = anthropic_usage(state.usage, state.image_count);
  fin.model_actual = state.model_actual.value_or(state.requested_model);
  fin.generation_id = state.message_id;
  fin.usage_reported = state.usage_reported;
  fin.finish_reason = state.finish_reason.value_or(FinishReason::Stop);
  out.push_back(StreamEvent{std::move(fin)});
  state.done = true;
}

}  // namespace

FinishReason map_anthropic_stop_reason(std::string_view t) {
  if (t == "end_turn" || t == "pause_turn" || t == "stop_sequence") return FinishReason::Stop;
  if (t == "tool_use") return FinishReason::ToolCalls;
  if (t == "max_tokens" || t == "model_context_window_exceeded") return FinishReason::Length;
  if (t == "refusal") return FinishReason::ContentFilter;
  return FinishReason::Other;
}

void decode_anthropic_event(AnthropicStreamState& state, const SseEvent& event,
                            std::vector<StreamEvent>& out) {
  if (state.done) return;
  auto parsed = parse_free_json(event.data);
  if (!parsed) return;
  json ev = std::move(parsed).value();
  std::string type;
  if (const json* t = member(ev, "type"); t != nullptr && t->is_string()) {
    type = t->get<std::string>();
  } else if (event.event) {
    type = *event.event;
  } else {
    return;
  }
  std::uint64_t index = count(member(ev, "index"));

  if (type == "message_start") {
    static const json kNull;
    const json* m = member(ev, "message");
    const json& msg = m != nullptr ? *m : kNull;
    const json* model = member(msg, "model");
    state.model_actual = (model != nullptr && model->is_string())
                             ? std::optional<std::string>(model->get<std::string>())
                             : std::nullopt;
    const json* id = member(msg, "id");
    state.message_id = (id != nullptr && id->is_string())
                           ? std::optional<std::string>(id->get<std::string>())
                           : std::nullopt;
    merge_usage(state, member(msg, "usage"));
  } else if (type == "content_block_start") {
    block_start(state, index, ev, out);
  } else if (type == "content_block_delta") {
    block_delta(state, index, ev, out);
  } else if (type == "content_block_stop") {
    finish_block(state, index, out);
  } else if (type == "message_delta") {
    const json* delta = member(ev, "delta");
    if (const json* reason = delta != nullptr ? member(*delta, "stop_reason") : nullptr;
        reason != nullptr && reason->is_string()) {
      state.finish_reason = map_anthropic_stop_reason(reason->get_ref<const std::string&>());
    }
    merge_usage(state, member(ev, "usage"));
  } else if (type == "message_stop") {
    message_stop(state, out);
  } else if (type == "error") {
    const json* e = member(ev, "error");
    fail(state, classify_provider_error(e != nullptr ? *e : ev), out);
  }
}

void on_anthropic_transport_error(AnthropicStreamState& state, std::string_view message,
                                  std::vector<StreamEvent>& out) {
  if (state.done) return;
  fail(state, transport_interruption(message), out);
}

void on_anthropic_stream_end(AnthropicStreamState& state, std::vector<StreamEvent>& out) {
  if (state.done) return;
  fail(state, ProviderError(ProviderErrorKind::interrupted, "stream ended before message_stop"),
       out);
}

NormalizedUsage anthropic_usage(const json& u, std::uint32_t image_count) {
  NormalizedUsage usage{};
  usage.input_tokens = count(member(u, "input_tokens"));
  usage.cached_input_tokens = count(member(u, "cache_read_input_tokens"));
  const json* creation = member(u, "cache_creation");
  usage.cache_write_1h_tokens =
      creation != nullptr ? count(member(*creation, "ephemeral_1h_input_tokens")) : 0;
  const json* five = creation != nullptr ? member(*creation, "ephemeral_5m_input_tokens") : nullptr;
  if (five != nullptr && five->is_number_unsigned()) {
    usage.cache_write_5m_tokens = five->get<std::uint64_t>();
  } else {
    std::uint64_t total = count(member(u, "cache_creation_input_tokens"));
    usage.cache_write_5m_tokens =
        total > usage.cache_write_1h_tokens ? total - usage.cache_write_1h_tokens : 0;
  }
  usage.output_tokens = count(member(u, "output_tokens"));
  usage.reasoning_tokens = 0;
  usage.image_count = image_count;
  usage.cost_usd = std::nullopt;
  usage.cost_source = CostSource::unknown;
  return usage;
}

}  // namespace zz::providers
