/*
 * Creates and queries conversation messages and turns them, their parts, tool calls and usage into
 * JSON and back. Each record has a write_json that emits members in a fixed order and a read_json
 * driven by a table of member names. The two must be changed together, or stored text stops
 * reading back. Messages contain parts and a tool result contains parts again, so writing, reading
 * and image counting all recurse through Part. The serialize and deserialize functions at the end
 * wrap these pairs for whole texts.
 */
#include "providers/records.hpp"

#include <algorithm>

#include "platform/text/ids.hpp"

namespace zz::providers {

namespace pjson = platform::json;

// Matches the wire names, not the labels shown on the page: "openrouter" is found, "OpenRouter"
// gives nothing.
std::optional<ProviderId> parse_provider_id(std::string_view name) {
  return pjson::enum_from_name<ProviderId>(name);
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

// The pointers aim into message.parts, so they dangle once the message is destroyed or its parts
// are reallocated. Don't pass a temporary and keep the result.
std::vector<const ToolCall*> message_tool_calls(const Message& message) {
  std::vector<const ToolCall*> out;
  for (const Part& p : message.parts) {
    if (const auto* c = p.as_tool_call()) out.push_back(c);
  }
  return out;
}

// The views share the parts' own strings and hold only as long as those strings live unchanged. A
// text nested in a tool result is not included, because only the top level is walked.
std::vector<std::string_view> text_parts(std::span<const Part> parts) {
  std::vector<std::string_view> out;
  for (const Part& p : parts) {
    if (const auto* t = p.as_text()) out.push_back(t->text);
  }
  return out;
}

// Recurses through tool results of any depth. A result holding a text, two images and another
// result with one image counts 0 + 2 + 1 = 3.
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
  // Works through pointers to the by-value copy, so the caller's record is not changed. A count of
  // 2^64 - 1 becomes 4294967295, while 1200 stays 1200. image_count needs no cap, being 32 bits
  // wide already.
  for (std::uint64_t* count :
       {&usage.input_tokens, &usage.cached_input_tokens, &usage.cache_write_5m_tokens,
        &usage.cache_write_1h_tokens, &usage.output_tokens, &usage.reasoning_tokens}) {
    *count = std::min(*count, kMaxTokenCount);
  }
  return usage;
}

void write_json(pjson::Writer& w, const NormalizedUsage& u) {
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

pjson::Status read_json(pjson::Value v, NormalizedUsage& out) {
  using U = NormalizedUsage;
  // The entries stand in the order write_json uses, which is also their position when the record
  // comes as an array. Inserting one in the middle would shift every later value of that form. The
  // table is built once, on the first call.
  static const pjson::Record<U> kRecord(
      "struct NormalizedUsage",
      {
          pjson::required<&U::input_tokens>("input_tokens"),
          pjson::required<&U::cached_input_tokens>("cached_input_tokens"),
          pjson::required<&U::cache_write_5m_tokens>("cache_write_5m_tokens"),
          pjson::required<&U::cache_write_1h_tokens>("cache_write_1h_tokens"),
          pjson::required<&U::output_tokens>("output_tokens"),
          pjson::required<&U::reasoning_tokens>("reasoning_tokens"),
          pjson::required<&U::image_count>("image_count"),
          // May be missing in an object, but holds its place in an array.
          pjson::optional<&U::cost_usd>("cost_usd"),
          pjson::required<&U::cost_source>("cost_source"),
      });
  return kRecord.read(v, out);
}

// ---- ToolCall -------------------------------------------------------------------------------

namespace {

// Writes the members without the braces, so that a plain ToolCall and a tool_call part, which puts
// "type" first, share one list. The caller must have opened the object and must close it.
void write_tool_call_members(pjson::Writer& w, const ToolCall& call) {
  w.field("id", call.id).field("name", call.name).field("args", call.args);
  if (call.provider_meta) serialize_provider_meta_field(w, *call.provider_meta);
}

// One table serves both read_json for ToolCall and the tool_call case of Part, so the two forms
// can't drift apart. args must be present, but may be null.
const pjson::Record<ToolCall>& tool_call_record() {
  static const pjson::Record<ToolCall> kRecord(
      "struct ToolCall", {
                             pjson::required<&ToolCall::id>("id"),
                             pjson::required<&ToolCall::name>("name"),
                             pjson::required<&ToolCall::args>("args"),  // null is a value here
                             pjson::defaulted<&ToolCall::provider_meta>("provider_meta"),
                         });
  return kRecord;
}

}  // namespace

void write_json(pjson::Writer& w, const ToolCall& call) {
  w.begin_object();
  write_tool_call_members(w, call);
  w.end_object();
}

pjson::Status read_json(pjson::Value v, ToolCall& out) { return tool_call_record().read(v, out); }

void serialize_provider_meta_field(pjson::Writer& w, const nlohmann::json& meta) {
  w.field("provider_meta", meta);
}

// ---- Part -----------------------------------------------------------------------------------

namespace {

// The position of a tag is the number the switch in read_json for Part selects on, so reordering
// these names without the cases would read parts as the wrong kind.
constexpr std::string_view kPartTags[] = {"text", "image", "tool_call", "tool_result"};

// Visitor with one overload per alternative of Part::value; an alternative added without an
// overload fails to compile. Each overload writes its tag and members into the object write_json
// has already opened.
struct PartWriter {
  pjson::Writer& w;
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
  // is_error is written even when false, though the reader accepts a result without it. The nested
  // parts go through the same writer as a message's parts.
  void operator()(const Part::ToolResult& r) const {
    w.field("type", "tool_result").field("call_id", r.call_id).field("name", r.name);
    serialize_parts_field(w, "parts", r.parts);
    w.field("is_error", r.is_error);
  }
};

// Reads into a local value first and moves it into the part only on success, so a failed read
// leaves out as it was.
template <class T>
pjson::Status read_variant(const pjson::Record<T>& record, const pjson::Tagged& tagged, Part& out) {
  T value{};
  if (auto s = record.read(tagged, value); !s) return s;
  out.value = std::move(value);
  return {};
}

}  // namespace

void write_json(pjson::Writer& w, const Part& part) {
  w.begin_object();
  std::visit(PartWriter{w}, part.value);
  w.end_object();
}

pjson::Status read_json(pjson::Value v, Part& out) {
  using Text = Part::Text;
  using Image = Part::Image;
  using ToolResult = Part::ToolResult;
  static const pjson::Record<Text> kText("struct variant Part::Text",
                                        {pjson::required<&Text::text>("text")});
  static const pjson::Record<Image> kImage("struct variant Part::Image",
                                          {
                                              pjson::required<&Image::mime>("mime"),
                                              pjson::required<&Image::data_b64>("data_b64"),
                                              pjson::defaulted<&Image::width>("width"),
                                              pjson::defaulted<&Image::height>("height"),
                                          });
  static const pjson::Record<ToolResult> kToolResult(
      "struct variant Part::ToolResult", {
                                             pjson::required<&ToolResult::call_id>("call_id"),
                                             pjson::required<&ToolResult::name>("name"),
                                             pjson::required<&ToolResult::parts>("parts"),
                                             pjson::defaulted<&ToolResult::is_error>("is_error"),
                                         });
  auto tagged = pjson::read_tagged(v, "type", kPartTags, "internally tagged enum Part");
  // Without a usable tag there is no record to choose, so the error goes back before out is
  // touched.
  if (!tagged) return zz::err(std::move(tagged).error());
  switch (tagged->variant) {
    case 0:
      return read_variant(kText, *tagged, out);
    case 1:
      return read_variant(kImage, *tagged, out);
    case 2:
      return read_variant(tool_call_record(), *tagged, out);
    // Stands for index 3, tool_result. The switch is over a plain number, so a fifth tag without a
    // case of its own would land here without a build error.
    default:
      return read_variant(kToolResult, *tagged, out);
  }
}

void serialize_parts_field(pjson::Writer& w, std::string_view name, const std::vector<Part>& parts) {
  w.field(name, parts);
}

// ---- Message --------------------------------------------------------------------------------

void write_json(pjson::Writer& w, const BrokenOff& mark) {
  w.begin_object().field("cause", mark.cause).field("reason", mark.reason).end_object();
}

// Both members are required: a mark that lacks its cause or its reason is an error, not a default.
pjson::Status read_json(pjson::Value v, BrokenOff& out) {
  static const pjson::Record<BrokenOff> kRecord("struct BrokenOff",
                                                {
                                                    pjson::required<&BrokenOff::cause>("cause"),
                                                    pjson::required<&BrokenOff::reason>("reason"),
                                                });
  return kRecord.read(v, out);
}

// id, role and parts are written even when parts is empty; the rest appear only when set. A fresh
// user message thus has the form {"id":"...","role":"user","parts":[{"type":"text","text":"hi"}]}.
void write_json(pjson::Writer& w, const Message& m) {
  w.begin_object().field("id", m.id).field("role", m.role);
  serialize_parts_field(w, "parts", m.parts);
  w.field_if("model_requested", m.model_requested)
      .field_if("model_actual", m.model_actual)
      .field_if("provider", m.provider)
      .field_if("fallback_reason", m.fallback_reason)
      .field_if("usage", m.usage)
      .field_if("refused", m.refused)
      .field_if("reasoning_details", m.reasoning_details)
      .field_if("broken_off", m.broken_off)
      .end_object();
}

// Every member that write_json may leave out is defaulted here, so a short message reads back with
// those members absent. A new optional member should be defaulted too, or messages stored before
// it was added would no longer read.
pjson::Status read_json(pjson::Value v, Message& out) {
  static const pjson::Record<Message> kRecord(
      "struct Message", {
                            pjson::required<&Message::id>("id"),
                            pjson::required<&Message::role>("role"),
                            pjson::required<&Message::parts>("parts"),
                            pjson::defaulted<&Message::model_requested>("model_requested"),
                            pjson::defaulted<&Message::model_actual>("model_actual"),
                            pjson::defaulted<&Message::provider>("provider"),
                            pjson::defaulted<&Message::fallback_reason>("fallback_reason"),
                            pjson::defaulted<&Message::usage>("usage"),
                            pjson::defaulted<&Message::refused>("refused"),
                            pjson::defaulted<&Message::reasoning_details>("reasoning_details"),
                            pjson::defaulted<&Message::broken_off>("broken_off"),
                        });
  return kRecord.read(v, out);
}

std::string serialize_message(const Message& message) { return pjson::to_text(message); }

// Bad JSON and a wrong record shape both come back as the Error of the Result, so callers must
// check it before using the message.
Result<Message, pjson::Error> deserialize_message(std::string_view text) {
  return pjson::read_text<Message>(text);
}

std::string serialize_normalized_usage(const NormalizedUsage& usage) {
  return pjson::to_text(usage);
}

Result<NormalizedUsage, pjson::Error> deserialize_normalized_usage(std::string_view text) {
  return pjson::read_text<NormalizedUsage>(text);
}

}  // namespace zz::providers
