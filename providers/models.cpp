#include "providers/models.hpp"

#include "platform/text/time.hpp"

namespace zz::providers {
namespace {

namespace pjson = platform::json;
using platform::text::SysTime;

// ---- Date-time texts ------------------------------------------------------------------------

// Why a text is not an RFC 3339 date-time, in the reader's words: the first fault of its shape
// ("dddd-dd-ddTdd:dd:dd", an optional fraction, then "Z" or "+hh:mm"), else values out of range.
std::string date_time_failure(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (i >= s.size()) {
      return i == 10 ? "input is not enough for unique date and time" : "premature end of input";
    }
    const bool ok = kShape[i] == 'd'   ? digit(s[i])
                    : kShape[i] == 'T' ? (s[i] == 'T' || s[i] == 't' || s[i] == ' ')
                                       : s[i] == kShape[i];
    if (!ok) return "input contains invalid characters";
  }
  std::size_t pos = kShape.size();
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && digit(s[pos])) ++pos;
    if (pos == start)
      return pos < s.size() ? "input contains invalid characters" : "premature end of input";
  }
  if (pos == s.size()) return "input is not enough for unique date and time";
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    constexpr std::string_view kOffset = "dd:dd";
    for (std::size_t i = 0; i < kOffset.size(); ++i) {
      if (pos + 1 + i >= s.size()) return "premature end of input";
      const char c = s[pos + 1 + i];
      if (kOffset[i] == 'd' ? !digit(c) : c != ':') return "input contains invalid characters";
    }
    pos += 1 + kOffset.size();
  } else {
    return "input contains invalid characters";
  }
  if (pos != s.size()) return "trailing input";
  return "input is out of range";
}

// ---- Records --------------------------------------------------------------------------------

const pjson::Record<ModelInfo>& model_info_record() {
  static const pjson::Record<ModelInfo> kRecord(
      "struct ModelInfo", {
                              pjson::required<&ModelInfo::id>("id"),
                              pjson::defaulted<&ModelInfo::name>("name"),
                              pjson::defaulted<&ModelInfo::context_length>("context_length"),
                              pjson::defaulted<&ModelInfo::max_output>("max_output"),
                              pjson::defaulted<&ModelInfo::tools>("tools"),
                              pjson::defaulted<&ModelInfo::vision>("vision"),
                              pjson::defaulted<&ModelInfo::pricing>("pricing"),
                          });
  return kRecord;
}

}  // namespace

Result<SysTime, std::string> parse_date_time(std::string_view text) {
  if (auto t = platform::text::parse_rfc3339(text)) return *t;
  return zz::err(date_time_failure(text));
}

std::string model_key(ProviderId provider, std::string_view model_id) {
  std::string key(provider_name(provider));
  key.push_back(':');
  key.append(model_id);
  return key;
}

void write_json(pjson::Writer& w, const ModelInfo& m) {
  w.begin_object()
      .field("id", m.id)
      .field("name", m.name)
      .field("context_length", m.context_length)
      .field("max_output", m.max_output)
      .field("tools", m.tools)
      .field("vision", m.vision)
      .field("pricing", m.pricing)
      .end_object();
}

pjson::Status read_json(pjson::Value v, ModelInfo& out) { return model_info_record().read(v, out); }

pjson::Status deserialize_model_info(pjson::Value v, ModelInfo& out) { return read_json(v, out); }

void write_json(pjson::Writer& w, const ModelCaps& c) {
  w.begin_object()
      .field("tools", c.tools)
      .field("vision", c.vision)
      .field("context", c.context)
      .end_object();
}

pjson::Status read_json(pjson::Value v, ModelCaps& out) {
  // All three hold their places in the array form; only the object form may leave them out.
  static const pjson::Record<ModelCaps> kRecord("struct ModelCaps",
                                               {
                                                   pjson::optional<&ModelCaps::tools>("tools"),
                                                   pjson::optional<&ModelCaps::vision>("vision"),
                                                   pjson::optional<&ModelCaps::context>("context"),
                                               });
  return kRecord.read(v, out);
}

void serialize_model_caps(std::string& out, const LearnedCaps& caps) {
  pjson::Writer w(out);
  w.value(caps);
}

Result<LearnedCaps, pjson::Error> deserialize_learned_caps(std::string_view text) {
  return pjson::read_text<LearnedCaps>(text);
}

Result<ModelCaps, pjson::Error> parse_model_caps(std::string_view text) {
  return pjson::read_text<ModelCaps>(text);
}

pjson::Status deserialize_fetched_at(pjson::Value v, SysTime& out) {
  if (!v.is_string()) return zz::err(v.invalid_type("an RFC 3339 formatted date and time string"));
  auto t = parse_date_time(v.as_string());
  if (!t) return zz::err(v.error(t.error()));
  out = *t;
  return {};
}

void write_json(pjson::Writer& w, const OpenRouterCache& c) {
  w.begin_object()
      .field("fetched_at",
             platform::text::format_rfc3339(c.fetched_at, platform::text::UtcSuffix::Z))
      .field("models", c.models)
      .end_object();
}

pjson::Status read_json(pjson::Value v, OpenRouterCache& out) {
  static const pjson::Record<OpenRouterCache> kRecord(
      "struct OpenRouterCache",
      {
          pjson::required<&OpenRouterCache::fetched_at, deserialize_fetched_at>("fetched_at"),
          pjson::required<&OpenRouterCache::models>("models"),
      });
  return kRecord.read(v, out);
}

std::string serialize_openrouter_cache(const OpenRouterCache& cache) {
  return pjson::to_text(cache);
}

Result<OpenRouterCache, pjson::Error> deserialize_openrouter_cache(std::string_view text) {
  return pjson::read_text<OpenRouterCache>(text);
}

}  // namespace zz::providers
