/*
 * Turns a ChatRequest into the JSON body of a streamed chat-completions call. build_chat_body sets
 * the top-level members and calls to_openai_messages, which sends each message by role to a
 * helper; one message can become none, one or several entries of the output array. Tool calls and
 * tool results pass their ids through the same wire_call_id, so a result still names its call
 * after the mapping. Nothing here keeps state between calls, and `kind` selects the members that
 * differ between providers.
 */
#include "providers/openai_request.hpp"

#include <cmath>
#include <string>

#include "providers/call_ids.hpp"
#include "providers/free_json.hpp"

namespace zz::providers {

namespace {

using nlohmann::json;

// The reserve adds the two fixed pieces, 5 characters for "data:" and 8 for ";base64,", so the URL
// is built in one allocation. For image/png with 4 characters of data that is 5 + 9 + 8 + 4 = 26.
std::string data_url(const Part::Image& image) {
  std::string url;
  url.reserve(5 + image.mime.size() + 8 + image.data_b64.size());
  url += "data:";
  url += image.mime;
  url += ";base64,";
  url += image.data_b64;
  return url;
}

json image_item(const Part::Image& image) {
  return json{{"image_url", json{{"url", data_url(image)}}}, {"type", "image_url"}};
}

// A content item of a user message; tool calls and tool results give nothing.
std::optional<json> user_content_part(const Part& part) {
  if (const auto* t = std::get_if<Part::Text>(&part.value)) {
    return json{{"text", t->text}, {"type", "text"}};
  }
  if (const auto* img = std::get_if<Part::Image>(&part.value)) return image_item(*img);
  return std::nullopt;
}

// A message made of text alone is sent as a plain string; one other part switches the whole
// content to an array of typed items. A message without parts counts as all text, so it takes the
// string form too.
json user_message(const Message& m) {
  bool all_text = true;
  for (const Part& p : m.parts) all_text = all_text && std::holds_alternative<Part::Text>(p.value);
  json content;
  if (all_text) {
    content = message_text(m);
  } else {
    content = json::array();
    for (const Part& p : m.parts) {
      if (auto item = user_content_part(p)) content.push_back(std::move(*item));
    }
  }
  return json{{"content", std::move(content)}, {"role", "user"}};
}

// Nothing for a message with neither text nor tool calls (a model that answered nothing): the
// service refuses a null content without tool calls, and an empty text is refused by some of the
// models routed behind it, so such a message is left out, as the other adapters do.
std::optional<json> assistant_message(const Message& m, ProviderId kind) {
  std::string text = message_text(m);
  auto calls = message_tool_calls(m);
  if (text.empty() && calls.empty()) return std::nullopt;
  // A message that only calls tools has no text, and its content goes out as null rather than as
  // an empty string.
  json msg{{"content", text.empty() ? json(nullptr) : json(std::move(text))},
           {"role", "assistant"}};
  if (!calls.empty()) {
    json list = json::array();
    for (const ToolCall* c : calls) list.push_back(tool_call_to_openai(*c));
    msg["tool_calls"] = std::move(list);
  }
  // OpenRouter asks for the reasoning blocks back on the message they came with.
  if (kind == ProviderId::openrouter && m.reasoning_details) {
    msg["reasoning_details"] = *m.reasoning_details;
  }
  return msg;
}

// One tool message per result, then one user message carrying the results' images, which the
// tool role cannot hold.
void append_tool_messages(const Message& m, json& out) {
  // These pointers refer to images inside `m`, so they are good only while this call runs; the
  // data is copied when the user message is built below.
  std::vector<const Part::Image*> images;
  for (const Part& p : m.parts) {
    const auto* r = std::get_if<Part::ToolResult>(&p.value);
    if (r == nullptr) continue;
    std::string text;
    // The flag, not text.empty(), decides on the separator, so an empty first text still counts as
    // a line: "" and "a" give "\na".
    bool first = true;
    std::size_t n = 0;
    for (const Part& inner : r->parts) {
      if (const auto* t = std::get_if<Part::Text>(&inner.value)) {
        if (!first) text += '\n';
        text += t->text;
        first = false;
      } else if (const auto* img = std::get_if<Part::Image>(&inner.value)) {
        images.push_back(img);
        ++n;
      }
    }
    if (r->is_error) text = "ERROR: " + text;
    // The note goes in after the error prefix, so a failed result "x" with two images reads
    // "ERROR: x", then "[2 image(s) attached in the next user message]" on its own line.
    if (n > 0) text += "\n[" + std::to_string(n) + " image(s) attached in the next user message]";
    out.push_back(json{{"content", std::move(text)},
                       {"role", "tool"},
                       {"tool_call_id", wire_call_id(r->call_id)}});
  }
  // This waits until the loop is over, so that the tool messages stay together and no user message
  // falls between two results of one turn.
  if (!images.empty()) {
    json content = json::array();
    content.push_back(
        json{{"text", "Images returned by the tool call(s) above:"}, {"type", "text"}});
    for (const Part::Image* img : images) content.push_back(image_item(*img));
    out.push_back(json{{"content", std::move(content)}, {"role", "user"}});
  }
}

}  // namespace

// The protocol carries arguments as a string holding JSON text, not as a nested object, hence the
// write_free_json.
json tool_call_to_openai(const ToolCall& call) {
  return json{{"function", json{{"arguments", write_free_json(call.args)}, {"name", call.name}}},
              {"id", wire_call_id(call.id)},
              {"type", "function"}};
}

json to_openai_tools(const std::vector<ToolDefinition>& tools) {
  json list = json::array();
  for (const ToolDefinition& t : tools) {
    list.push_back(
        json{{"function",
              json{{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}}},
             {"type", "function"}});
  }
  return list;
}

json to_openai_messages(const ChatRequest& request, ProviderId kind) {
  json out = json::array();
  if (request.system) out.push_back(json{{"content", *request.system}, {"role", "system"}});
  for (const Message& m : request.messages) {
    switch (m.role) {
      case Role::system:
        out.push_back(json{{"content", message_text(m)}, {"role", "system"}});
        break;
      case Role::user:
        out.push_back(user_message(m));
        break;
      case Role::assistant:
        if (auto msg = assistant_message(m, kind)) out.push_back(std::move(*msg));
        break;
      case Role::tool:
        append_tool_messages(m, out);
        break;
    }
  }
  return out;
}

json build_chat_body(ProviderId kind, const ChatRequest& request) {
  json body = json::object();
  if (request.max_tokens) {
    // The same limit goes out under a different key for OpenAI than for the other two kinds.
    body[kind == ProviderId::openai ? "max_completion_tokens" : "max_tokens"] = *request.max_tokens;
  }
  body["messages"] = to_openai_messages(request, kind);
  body["model"] = request.model;
  if (kind == ProviderId::openrouter && request.openrouter) {
    // A list of fewer than two models is left out, and `model` alone then names the choice.
    if (request.openrouter->models.size() >= 2) body["models"] = request.openrouter->models;
    if (request.openrouter->provider) body["provider"] = *request.openrouter->provider;
  }
  body["stream"] = true;
  // Without include_usage the stream would carry no token counts, and the decoder would have to
  // finish with usage_reported false.
  json options{{"include_usage", true}};
  if (kind == ProviderId::openai) options["include_obfuscation"] = false;
  body["stream_options"] = std::move(options);
  if (request.temperature) {
    double t = static_cast<double>(*request.temperature);
    // JSON has no NaN or infinity, so a temperature that is not finite becomes an explicit null.
    body["temperature"] = std::isfinite(t) ? json(t) : json(nullptr);
  }
  if (!request.tools.empty()) body["tools"] = to_openai_tools(request.tools);
  return body;
}

std::uint32_t request_image_count(const ChatRequest& request) {
  // The sum is kept in 64 bits and capped at the end, so a huge count gives UINT32_MAX instead of
  // wrapping to a small number.
  std::uint64_t n = 0;
  for (const Message& m : request.messages) {
    for (const Part& p : m.parts) n += count_images(p);
  }
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace zz::providers
