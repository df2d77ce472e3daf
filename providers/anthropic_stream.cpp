#include "providers/anthropic_stream.hpp"

#include <utility>

#include "providers/client_common.hpp"
#include "providers/openai_stream.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;
using platform::json::Kind;
using platform::json::Value;

void fail(AnthropicStreamState& state, ProviderError error, std::vector<StreamEvent>& out) {
  error.generation_id = state.message_id;
  out.push_back(StreamEvent{StreamEvent::Failed{std::move(error)}});
  state.done = true;
}

void merge_usage(AnthropicStreamState& state, std::optional<Value> usage) {
  if (!usage || !usage->is_object()) return;
  for (std::size_t i = 0; i < usage->size(); ++i) {
    Value v = usage->member(i);
    if (!v.is_null()) state.usage[std::string(usage->key(i))] = platform::json::to_nlohmann(v);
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
  // Arguments missing a piece are never guessed at: the call fails with them as they came.
  call.args = block.broken ? json{{"__invalid_json", std::move(block.input)}}
                           : parse_tool_arguments(block.input);
  out.push_back(StreamEvent{StreamEvent::ToolCallDone{std::move(call)}});
}

void block_start(AnthropicStreamState& state, std::uint64_t index, Value ev,
                 std::vector<StreamEvent>& out) {
  AnthropicBlock block;
  auto cb = member(ev, "content_block");
  std::string_view t;
  if (cb) t = text_member(*cb, "type").value_or(std::string_view());
  if (t == "text") {
    block.kind = AnthropicBlock::Kind::text;
    if (auto s = text_member(*cb, "text"); s && !s->empty()) {
      out.push_back(StreamEvent{StreamEvent::TextDelta{std::string(*s)}});
    }
  } else if (t == "thinking") {
    block.kind = AnthropicBlock::Kind::thinking;
  } else if (t == "tool_use") {
    block.kind = AnthropicBlock::Kind::tool_use;
    if (auto s = text_member(*cb, "id")) block.id = std::string(*s);
    if (auto s = text_member(*cb, "name")) block.name = std::string(*s);
    out.push_back(StreamEvent{StreamEvent::ToolCallDelta{index, block.id, block.name, ""}});
  }
  state.blocks[index] = std::move(block);
}

void block_delta(AnthropicStreamState& state, std::uint64_t index, Value ev,
                 std::vector<StreamEvent>& out) {
  auto d = member(ev, "delta");
  if (!d) return;
  auto t = text_member(*d, "type");
  if (!t) return;
  if (*t == "text_delta") {
    if (auto s = text_member(*d, "text")) {
      out.push_back(StreamEvent{StreamEvent::TextDelta{std::string(*s)}});
    }
  } else if (*t == "thinking_delta") {
    if (auto s = text_member(*d, "thinking")) {
      out.push_back(StreamEvent{StreamEvent::ReasoningDelta{std::string(*s)}});
    }
  } else if (*t == "input_json_delta") {
    std::string fragment(text_member(*d, "partial_json").value_or(std::string_view()));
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
  bool readable = true;
  fin.usage = anthropic_usage(state.usage, state.image_count, &readable);
  fin.model_actual = state.model_actual.value_or(state.requested_model);
  fin.generation_id = state.message_id;
  fin.usage_reported = state.usage_reported && readable;
  fin.finish_reason = state.finish_reason.value_or(FinishReason::Stop);
  if (fin.finish_reason != FinishReason::Stop && fin.finish_reason != FinishReason::ToolCalls) {
    fin.stop_detail = state.stop_reason;
    if (fin.stop_detail && state.stop_explanation && !state.stop_explanation->empty()) {
      *fin.stop_detail += ": " + *state.stop_explanation;
    }
  }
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
  auto parsed = platform::json::Document::parse(event.data);
  if (!parsed) {
    if (auto escaped = escape_lone_surrogates(event.data)) {
      parsed = platform::json::Document::parse(*escaped);
    }
  }
  if (!parsed) {
    // What it held is lost; a call being assembled may have lost a piece with it.
    for (auto& [index, block] : state.blocks) {
      if (block.kind == AnthropicBlock::Kind::tool_use) block.broken = true;
    }
    return;
  }
  Value ev = parsed->root();
  std::string_view type;
  if (auto t = text_member(ev, "type")) {
    type = *t;
  } else if (event.event) {
    type = *event.event;
  } else if (member(ev, "error")) {
    type = "error";  // a bare {"error": ...} body or event
  } else {
    return;
  }
  std::uint64_t index = count_member(ev, "index");

  if (type == "message_start") {
    auto msg = member(ev, "message");
    auto model = msg ? text_member(*msg, "model") : std::nullopt;
    state.model_actual = model ? std::optional<std::string>(*model) : std::nullopt;
    auto id = msg ? text_member(*msg, "id") : std::nullopt;
    state.message_id = id ? std::optional<std::string>(*id) : std::nullopt;
    merge_usage(state, msg ? member(*msg, "usage") : std::nullopt);
  } else if (type == "content_block_start") {
    block_start(state, index, ev, out);
  } else if (type == "content_block_delta") {
    block_delta(state, index, ev, out);
  } else if (type == "content_block_stop") {
    finish_block(state, index, out);
  } else if (type == "message_delta") {
    auto delta = member(ev, "delta");
    if (auto reason = delta ? text_member(*delta, "stop_reason") : std::nullopt) {
      state.finish_reason = map_anthropic_stop_reason(*reason);
      state.stop_reason = std::string(*reason);
    }
    // A refusal's details say, in words meant for the user, why the answer was declined.
    auto details = delta ? member(*delta, "stop_details") : std::nullopt;
    if (!details) details = member(ev, "stop_details");
    if (auto why = details ? text_member(*details, "explanation") : std::nullopt) {
      state.stop_explanation = std::string(*why);
    }
    merge_usage(state, member(ev, "usage"));
  } else if (type == "message_stop") {
    message_stop(state, out);
  } else if (type == "error") {
    auto e = member(ev, "error");
    fail(state, classify_provider_error(platform::json::to_nlohmann(e ? *e : ev)), out);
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

NormalizedUsage anthropic_usage(const json& u, std::uint32_t image_count, bool* readable) {
  bool ok = true;
  auto count = [&ok](const json* obj, std::string_view key) -> std::uint64_t {
    if (obj == nullptr) return 0;
    const json* v = json_member(*obj, key);
    if (json_count_unreadable(v)) ok = false;
    return json_count(v).value_or(0);
  };
  NormalizedUsage usage{};
  usage.input_tokens = count(&u, "input_tokens");
  usage.cached_input_tokens = count(&u, "cache_read_input_tokens");
  const json* creation = json_member(u, "cache_creation");
  usage.cache_write_1h_tokens = count(creation, "ephemeral_1h_input_tokens");
  const json* five =
      creation != nullptr ? json_member(*creation, "ephemeral_5m_input_tokens") : nullptr;
  if (json_count_unreadable(five)) ok = false;
  if (auto n = json_count(five)) {
    usage.cache_write_5m_tokens = *n;
  } else {
    std::uint64_t total = count(&u, "cache_creation_input_tokens");
    usage.cache_write_5m_tokens =
        total > usage.cache_write_1h_tokens ? total - usage.cache_write_1h_tokens : 0;
  }
  usage.output_tokens = count(&u, "output_tokens");
  usage.reasoning_tokens = 0;
  usage.image_count = image_count;
  usage.cost_usd = std::nullopt;
  usage.cost_source = CostSource::unknown;
  if (readable != nullptr) *readable = ok;
  return saturated_counts(usage);
}

}  // namespace zz::providers
