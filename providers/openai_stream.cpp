/*
 * Decodes a chat-completions stream one event at a time into StreamEvents, with OpenAiStreamState
 * carrying what must outlive a chunk. Text and reasoning are passed on at once, while tool-call
 * pieces are both passed on and gathered in pending_calls until finish_openai_stream turns them
 * into whole calls. A stream closes through finish_openai_stream or through fail; both set `done`,
 * after which the event, transport-error and stream-end handlers do nothing. The usage object is
 * only stored as it arrives and is interpreted at the finish.
 */
#include "providers/openai_stream.hpp"

#include <utility>

#include "platform/text/ids.hpp"
#include "platform/text/log.hpp"
#include "platform/text/utf8.hpp"
#include "providers/client_common.hpp"
#include "providers/free_json.hpp"
#include "providers/provider_facts.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;
using platform::json::Kind;
using platform::json::Value;
namespace text = platform::text;

constexpr std::string_view kLogTarget = "providers::openai";

// Every failure goes through here, so that the error carries the generation id if one was seen and
// nothing can follow the Failed event. Calls still pending are dropped, without a ToolCallDone.
void fail(OpenAiStreamState& state, ProviderError error, std::vector<StreamEvent>& out) {
  error.generation_id = state.generation_id;
  out.push_back(StreamEvent{StreamEvent::Failed{std::move(error)}});
  state.done = true;
}

void decode_tool_calls(OpenAiStreamState& state, Value calls, std::vector<StreamEvent>& out) {
  for (std::size_t position = 0; position < calls.size(); ++position) {
    Value item = calls.element(position);
    auto idx = member(item, "index");
    // A fragment with no unsigned index falls back to its place in this chunk's array, so the
    // second item without one is filed under 1.
    std::uint64_t index =
        (idx && idx->kind() == Kind::unsigned_int) ? idx->as_unsigned() : position;
    std::vector<PendingToolCall>& at_index = state.pending_calls[index];
    auto id = text_member(item, "id");
    // A new non-empty id at an index whose open call already has another one starts a call.
    if (at_index.empty() ||
        (id && !id->empty() && !at_index.back().id.empty() && at_index.back().id != *id)) {
      at_index.emplace_back();
    }
    PendingToolCall& entry = at_index.back();
    StreamEvent::ToolCallDelta delta;
    delta.index = index;
    if (id) {
      // An empty id never replaces one already known.
      if (!id->empty() || entry.id.empty()) entry.id = std::string(*id);
      // The delta reports the id as it was sent, even an empty one that the pending entry ignored.
      delta.id = std::string(*id);
    }
    if (auto fn = member(item, "function")) {
      if (auto name = text_member(*fn, "name")) {
        entry.name += *name;
        delta.name = std::string(*name);
      }
      if (auto args = text_member(*fn, "arguments")) {
        entry.arguments += *args;
        delta.arguments = std::string(*args);
      }
    }
    out.push_back(StreamEvent{std::move(delta)});
  }
}

}  // namespace

// Text not listed here maps to Other, so a new reason ends the turn normally; only "error" gives
// nothing, which the caller turns into a failure.
std::optional<FinishReason> map_openai_finish_reason(std::string_view t) {
  if (t == "stop" || t == "end_turn") return FinishReason::Stop;
  if (t == "tool_calls" || t == "function_call") return FinishReason::ToolCalls;
  if (t == "length") return FinishReason::Length;
  if (t == "content_filter") return FinishReason::ContentFilter;
  if (t == "error") return std::nullopt;
  return FinishReason::Other;
}

namespace {

// One choice's delta: its texts, its reasoning and its pieces of tool calls. The texts are taken
// out of the chunk, not copied: one delta can be megabytes.
void decode_openai_delta(OpenAiStreamState& state, platform::json::Document& doc, Value delta,
                         std::vector<StreamEvent>& out) {
  if (auto t = member(delta, "content"); t && t->is_string() && !t->as_string().empty()) {
    out.push_back(StreamEvent{StreamEvent::TextDelta{doc.take_string(*t)}});
  }
  // A refusal is the model's answer to the user: shown and stored as the answer's text.
  if (auto t = member(delta, "refusal"); t && t->is_string() && !t->as_string().empty()) {
    state.refused = true;
    out.push_back(StreamEvent{StreamEvent::TextDelta{doc.take_string(*t)}});
  }
  // Servers differ in the key they use for reasoning text, so both are read; a delta that fills
  // both gives two events, in this order.
  for (const char* key : {"reasoning", "reasoning_content"}) {
    if (auto t = member(delta, key); t && t->is_string() && !t->as_string().empty()) {
      out.push_back(StreamEvent{StreamEvent::ReasoningDelta{doc.take_string(*t)}});
    }
  }
  if (auto details = member(delta, "reasoning_details"); details && details->is_array()) {
    for (std::size_t k = 0; k < details->size(); ++k) {
      // The blocks are converted to owned values because the parsed document goes away with this
      // event, while they are needed until the finish.
      state.reasoning_details.push_back(platform::json::to_nlohmann(details->element(k)));
    }
  }
  if (auto calls = member(delta, "tool_calls"); calls && calls->is_array() && calls->size()) {
    decode_tool_calls(state, *calls, out);
  }
}

}  // namespace

void decode_openai_event(OpenAiStreamState& state, const SseEvent& event,
                         std::vector<StreamEvent>& out) {
  if (state.done) return;
  std::string_view data = text::trim_white_space(event.data);
  if (data.empty()) return;
  // The end marker is not JSON, so it has to be caught before the parse. It finishes the stream
  // even if no finish_reason came, and the reason is then Stop.
  if (data == "[DONE]") {
    finish_openai_stream(state, out);
    return;
  }
  auto parsed = platform::json::Document::parse(data);
  if (!parsed) {
    // Second attempt for text that fails to parse, with lone surrogates escaped. `parsed` is
    // replaced only on success, so the log below reports the error of the original text.
    if (auto escaped = escape_lone_surrogates(data)) {
      if (auto again = platform::json::Document::parse(*escaped)) parsed = std::move(again);
    }
  }
  if (!parsed) {
    if (log::enabled()) {
      log::debug(kLogTarget, "skipping undecodable chunk: " + parsed.error().message);
    }
    // A call being assembled may have lost a piece with it.
    for (auto& [index, entries] : state.pending_calls) {
      for (auto& entry : entries) entry.broken = true;
    }
    return;
  }
  Value chunk = parsed->root();
  if (!chunk.is_object()) return;

  // The id is taken before the error check, so that a chunk carrying both an id and an error gives
  // a failure with that id.
  if (auto id = text_member(chunk, "id"); id && !state.generation_id) {
    state.generation_id = std::string(*id);
  }
  if (auto model = text_member(chunk, "model"); model && !model->empty()) {
    state.model_actual = std::string(*model);
  }
  if (auto error = member(chunk, "error")) {
    fail(state, classify_provider_error(platform::json::to_nlohmann(*error)), out);
    return;
  }
  if (auto choices = member(chunk, "choices"); choices && choices->is_array()) {
    for (std::size_t i = 0; i < choices->size(); ++i) {
      Value choice = choices->element(i);
      if (auto delta = member(choice, "delta"); delta && delta->is_object()) {
        decode_openai_delta(state, *parsed, *delta, out);
      }
      if (auto reason = text_member(choice, "finish_reason")) {
        auto mapped = map_openai_finish_reason(*reason);
        if (!mapped) {
          fail(state,
               ProviderError(ProviderErrorKind::server, "provider reported finish_reason=error"),
               out);
          return;
        }
        // A finish reason is only noted and does not end the stream, since the usage may come in a
        // later chunk whose `choices` is empty.
        state.finish_reason = mapped;
        state.finish_text = std::string(*reason);
      }
    }
  }
  if (auto usage = member(chunk, "usage"); usage && usage->is_object()) {
    state.usage = platform::json::to_nlohmann(*usage);
  }
}

void on_openai_transport_error(OpenAiStreamState& state, std::string_view message,
                               std::vector<StreamEvent>& out) {
  if (state.done) return;
  fail(state, transport_interruption(message), out);
}

void on_openai_stream_end(OpenAiStreamState& state, std::vector<StreamEvent>& out) {
  if (state.done) return;
  // A connection that closes without the end marker still counts as complete once a finish reason
  // was seen; otherwise the answer is cut short and reported as interrupted.
  if (state.finish_reason) {
    finish_openai_stream(state, out);
    return;
  }
  fail(state, ProviderError(ProviderErrorKind::interrupted, "stream ended before completion"), out);
}

void finish_openai_stream(OpenAiStreamState& state, std::vector<StreamEvent>& out) {
  // The calls come out by ascending index, and within one index in order of arrival, all before
  // the Finished event.
  auto calls = std::exchange(state.pending_calls, {});
  for (auto& [index, entries] : calls) {
    for (PendingToolCall& entry : entries) {
      ToolCall call;
      // A call whose id never arrived gets a generated one, so that its result can refer to it.
      call.id = entry.id.empty() ? text::new_call_id() : std::move(entry.id);
      call.name = std::move(entry.name);
      // Arguments that may lack a piece are not parsed, because what is left could still be valid
      // JSON with another meaning; the raw text is kept under the marker key.
      call.args = entry.broken ? json{{"__invalid_json", std::move(entry.arguments)}}
                               : parse_tool_arguments(entry.arguments);
      out.push_back(StreamEvent{StreamEvent::ToolCallDone{std::move(call)}});
    }
  }
  StreamEvent::Finished fin;
  if (state.usage) {
    bool readable = true;
    fin.usage = openai_usage(*state.usage, state.kind, state.image_count, &readable);
    fin.usage_reported = readable;
  } else {
    fin.usage = NormalizedUsage{};
    fin.usage.image_count = state.image_count;
    // With no usage object the token counts stay at their defaults, but a free provider's cost is
    // still known to be zero.
    if (provider_facts(state.kind).cost == CostReport::free) {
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
  if (!state.reasoning_details.empty()) fin.reasoning_details = std::move(state.reasoning_details);
  fin.finish_reason = state.finish_reason.value_or(FinishReason::Stop);
  // A refusal overrides the reported reason, so a stream that refused and then said "stop" still
  // finishes as ContentFilter.
  if (state.refused) {
    fin.finish_reason = FinishReason::ContentFilter;
    fin.stop_detail = "refusal";
    fin.refusal_text = true;
  } else if (fin.finish_reason != FinishReason::Stop &&
             fin.finish_reason != FinishReason::ToolCalls) {
    fin.stop_detail = state.finish_text;
  }
  out.push_back(StreamEvent{std::move(fin)});
  state.done = true;
}

json parse_tool_arguments(std::string_view t) {
  // A tool without parameters may be called with no argument text at all, which is taken as an
  // empty object rather than as invalid JSON.
  if (text::trim_white_space(t).empty()) return json::object();
  auto parsed = parse_free_json(t);
  if (parsed) return std::move(parsed).value();
  return json{{"__invalid_json", std::string(t)}};
}

NormalizedUsage openai_usage(const json& u, ProviderId kind, std::uint32_t image_count,
                             bool* readable) {
  bool ok = true;
  auto count = [&ok](const json& obj, std::string_view key) {
    const json* v = json_member(obj, key);
    // A count that is missing and one that cannot be read both add zero, but only the unreadable
    // one clears `ok`.
    if (json_count_unreadable(v)) ok = false;
    return json_count(v).value_or(0);
  };
  std::uint64_t prompt = count(u, "prompt_tokens");
  std::uint64_t completion = count(u, "completion_tokens");
  std::uint64_t cached = 0, cache_write = 0, reasoning = 0;
  if (const json* d = json_member(u, "prompt_tokens_details"); d != nullptr && d->is_object()) {
    cached = count(*d, "cached_tokens");
    cache_write = count(*d, "cache_write_tokens");
  }
  if (const json* d = json_member(u, "completion_tokens_details"); d != nullptr && d->is_object()) {
    reasoning = count(*d, "reasoning_tokens");
  }
  NormalizedUsage usage{};
  std::uint64_t taken = saturating_add(cached, cache_write);
  // prompt_tokens includes the cached and cache-write tokens, so they are taken off to keep the
  // three counts apart: 1000 with 600 cached and 100 written leaves 300. If the details exceed the
  // prompt the result is 0, not an unsigned wrap.
  usage.input_tokens = prompt > taken ? prompt - taken : 0;
  usage.cached_input_tokens = cached;
  usage.cache_write_5m_tokens = cache_write;
  usage.cache_write_1h_tokens = 0;
  usage.output_tokens = completion;
  // Reasoning tokens are reported beside the output count and not subtracted from it.
  usage.reasoning_tokens = reasoning;
  usage.image_count = image_count;
  switch (provider_facts(kind).cost) {
    case CostReport::in_usage:
      if (auto cost = openrouter_user_cost(u, "cost", json_member(u, "cost_details"))) {
        usage.cost_usd = *cost;
        usage.cost_source = CostSource::provider_reported;
      } else {
        usage.cost_usd = std::nullopt;
        usage.cost_source = CostSource::unknown;
      }
      break;
    case CostReport::free:
      usage.cost_usd = 0.0;
      usage.cost_source = CostSource::free;
      break;
    // The usage object gives no price in this case, so the cost is left unset here instead of
    // being shown as zero.
    case CostReport::price_table:
      usage.cost_usd = std::nullopt;
      usage.cost_source = CostSource::unknown;
      break;
  }
  if (readable != nullptr) *readable = ok;
  return saturated_counts(usage);
}

}  // namespace zz::providers
