#include "providers/records.hpp"

#include <algorithm>

#include "platform/text/ids.hpp"

namespace zz::providers {

namespace json = platform::json;

std::optional<ProviderId> parse_provider_id(std::string_view name) {
  return json::enum_from_name<ProviderId>(name);
}

Message new_message(Role role, std::vector<Part> parts) {
  Message m;
  m.id = platform::text::new_uuid_v4();
  m.role = role;
  m.parts = std::move(parts);
  return m;
}

std::string message_text(const Message& message) {
  std::string out;
  for (const Part& p : message.parts) {
    if (const auto* t = p.as_text()) out += t->text;
  }
  return out;
}

std::vector<const ToolCall*> message_tool_calls(const Message& message) {
  std::vector<const ToolCall*> out;
  for (const Part& p : message.parts) {
    if (const auto* c = p.as_tool_call()) out.push_back(c);
  }
  return out;
}

std::vector<std::string_view> text_parts(std::span<const Part> parts) {
  std::vector<std::string_view> out;
  for (const Part& p : parts) {
    if (const auto* t = p.as_text()) out.push_back(t->text);
  }
  return out;
}

std::uint32_t count_images(const Part& part) {
  if (part.as_image()) return 1;
  if (const auto* r = part.as_tool_result()) {
    std::uint32_t n = 0;
    for (const Part& p : r->parts) n += count_images(p);
    return n;
  }
  return 0;
}

// ---- NormalizedUsage ------------------------------------------------------------------------

NormalizedUsage saturated_counts(NormalizedUsage usage) {
  for (std::uint64_t* count :
       {&usage.input_tokens, &usage.cached_input_tokens, &usage.cache_write_5m_tokens,
        &usage.cache_write_1h_tokens, &usage.output_tokens, &usage.reasoning_tokens}) {
    *count = std::min(*count, kMaxTokenCount);
  }
  return usage;
}

void write_json(json::Writer& w, const NormalizedUsage& u) {
  w.begin_object()
      .field("input_tokens", u.input_tokens)
      .field("cached_input_tokens", u.cached_input_tokens)
      .field("cache_write_5m_tokens", u.cache_write_5m_tokens)
      .field("cache_write_1h_tokens", u.cache_write_1h_tokens)
      .field("output_tokens", u.output_tokens)
      .field("reasoning_tokens", u.reasoning_tokens)
      .field("image_count", u.image_count)
      .field("cost_usd", u.cost_usd)  // null when absent or not finite
      .field("cost_source", u.cost_source)
      .end_object();
}

json::Status read_json(json::Value v, NormalizedUsage& out) {
  using U = NormalizedUsage;
  static const json::Record<U> kRecord(
      "struct NormalizedUsage",
      {
          json::required<&U::input_tokens>("input_tokens"),
          json::required<&U::cached_input_tokens>("cached_input_tokens"),
          json::required<&U::cache_write_5m_tokens>("cache_write_5m_tokens"),
          json::required<&U::cache_write_1h_tokens>("cache_write_1h_tokens"),
          json::required<&U::output_tokens>("output_tokens"),
          json::required<&U::reasoning_tokens>("reasoning_tokens"),
          json::required<&U::image_count>("image_count"),
          // May be missing in an object, but holds its place in an array.
          json::optional<&U::cost_usd>("cost_usd"),
          json::required<&U::cost_source>("cost_source"),
      });
  return kRecord.read(v, out);
}

// ---- ToolCall -------------------------------------------------------------------------------

namespace {

void write_tool_call_members(json::Writer& w, const ToolCall& call) {
  w.field("id", call.id).field("name", call.name).field("args", call.args);
  if (call.provider_meta) serialize_provider_meta_field(w, *call.provider_meta);
}

const json::Record<ToolCall>& tool_call_record() {
  static const json::Record<ToolCall> kRecord(
      "struct ToolCall", {
                             json::required<&ToolCall::id>("id"),
                             json::required<&ToolCall::name>("name"),
                             json::required<&ToolCall::args>("args"),  // null is a value here
                             json::defaulted<&ToolCall::provider_meta>("provider_meta"),
                         });
  return kRecord;
}

}  // namespace

void write_json(json::Writer& w, const ToolCall& call) {
  w.begin_object();
  write_tool_call_members(w, call);
  w.end_object();
}

json::Status read_json(json::Value v, ToolCall& out) { return tool_call_record().read(v, out); }

void serialize_provider_meta_field(json::Writer& w, const nlohmann::json& meta) {
  w.field("provider_meta", meta);
}

// ---- Part -----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kPartTags[] = {"text", "image", "tool_call", "tool_result"};

struct PartWriter {
  json::Writer& w;
  void operator()(const Part::Text& t) const { w.field("type", "text").field("text", t.text); }
  void operator()(const Part::Image& i) const {
    w.field("type", "image")
        .field("mime", i.mime)
        .field("data_b64", i.data_b64)
        .field_if("width", i.width)  // a width of 0 is present and written
        .field_if("height", i.height);
  }
  void operator()(const ToolCall& c) const {
    w.field("type", "tool_call");
    write_tool_call_members(w, c);
  }
  void operator()(const Part::ToolResult& r) const {
    w.field("type", "tool_result").field("call_id", r.call_id).field("name", r.name);
    serialize_parts_field(w, "parts", r.parts);
    w.field("is_error", r.is_error);
  }
};

template <class T>
json::Status read_variant(const json::Record<T>& record, const json::Tagged& tagged, Part& out) {
  T value{};
  if (auto s = record.read(tagged, value); !s) return s;
  out.value = std::move(value);
  return {};
}

}  // namespace

void write_json(json::Writer& w, const Part& part) {
  w.begin_object();
  std::visit(PartWriter{w}, part.value);
  w.end_object();
}

json::Status read_json(json::Value v, Part& out) {
  using Text = Part::Text;
  using Image = Part::Image;
  using ToolResult = Part::ToolResult;
  static const json::Record<Text> kText("struct variant Part::Text",
                                        {json::required<&Text::text>("text")});
  static const json::Record<Image> kImage("struct variant Part::Image",
                                          {
                                              json::required<&Image::mime>("mime"),
                                              json::required<&Image::data_b64>("data_b64"),
                                              json::defaulted<&Image::width>("width"),
                                              json::defaulted<&Image::height>("height"),
                                          });
  static const json::Record<ToolResult> kToolResult(
      "struct variant Part::ToolResult", {
                                             json::required<&ToolResult::call_id>("call_id"),
                                             json::required<&ToolResult::name>("name"),
                                             json::required<&ToolResult::parts>("parts"),
                                             json::defaulted<&ToolResult::is_error>("is_error"),
                                         });
  auto tagged = json::read_tagged(v, "type", kPartTags, "internally tagged enum Part");
  if (!tagged) return zz::err(std::move(tagged).error());
  switch (tagged->variant) {
    case 0:
      return read_variant(kText, *tagged, out);
    case 1:
      return read_variant(kImage, *tagged, out);
    case 2:
      return read_variant(tool_call_record(), *tagged, out);
    default:
      return read_variant(kToolResult, *tagged, out);
  }
}

void serialize_parts_field(json::Writer& w, std::string_view name, const std::vector<Part>& parts) {
  w.field(name, parts);
}

// ---- Message --------------------------------------------------------------------------------

void write_json(json::Writer& w, const Message& m) {
  w.begin_object().field("id", m.id).field("role", m.role);
  serialize_parts_field(w, "parts", m.parts);
  w.field_if("model_requested", m.model_requested)
      .field_if("model_actual", m.model_actual)
      .field_if("provider", m.provider)
      .field_if("fallback_reason", m.fallback_reason)
      .field_if("usage", m.usage)
      .field_if("refused", m.refused)
      .field_if("reasoning_details", m.reasoning_details)
      .end_object();
}

json::Status read_json(json::Value v, Message& out) {
  static const json::Record<Message> kRecord(
      "struct Message", {
                            json::required<&Message::id>("id"),
                            json::required<&Message::role>("role"),
                            json::required<&Message::parts>("parts"),
                            json::defaulted<&Message::model_requested>("model_requested"),
                            json::defaulted<&Message::model_actual>("model_actual"),
                            json::defaulted<&Message::provider>("provider"),
                            json::defaulted<&Message::fallback_reason>("fallback_reason"),
                            json::defaulted<&Message::usage>("usage"),
                            json::defaulted<&Message::refused>("refused"),
                            json::defaulted<&Message::reasoning_details>("reasoning_details"),
                        });
  return kRecord.read(v, out);
}

std::string serialize_message(const Message& message) { return json::to_text(message); }

Result<Message, json::Error> deserialize_message(std::string_view text) {
  return json::read_text<Message>(text);
}

std::string serialize_normalized_usage(const NormalizedUsage& usage) {
  return json::to_text(usage);
}

Result<NormalizedUsage, json::Error> deserialize_normalized_usage(std::string_view text) {
  return json::read_text<NormalizedUsage>(text);
}

}  // namespace zz::providers
