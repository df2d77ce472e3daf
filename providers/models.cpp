#include "providers/models.hpp"

#include <chrono>
#include <limits>

#include "platform/text/utf8.hpp"

namespace zz::providers {
namespace {

namespace json = platform::json;
using platform::text::SysTime;

// ---- Date-time texts ------------------------------------------------------------------------

enum class ParseFailure {
  out_of_range,
  impossible,
  not_enough,
  invalid,
  too_short,
  too_long,
};

std::string failure_text(ParseFailure f) {
  switch (f) {
    case ParseFailure::out_of_range:
      return "input is out of range";
    case ParseFailure::impossible:
      return "no possible date and time matching input";
    case ParseFailure::not_enough:
      return "input is not enough for unique date and time";
    case ParseFailure::invalid:
      return "input contains invalid characters";
    case ParseFailure::too_short:
      return "premature end of input";
    case ParseFailure::too_long:
      return "trailing input";
  }
  return "bad or unsupported format string";
}

// The lenient RFC 3339 reader: components in order, each step consuming from `rest`.
class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : rest_(text) {}

  std::optional<ParseFailure> scan() {
    // Date: year, "-", month, "-", day, blanks allowed before each part.
    if (auto f = numeric(4, true, year_)) return f;
    if (auto f = literal('-')) return f;
    if (auto f = numeric(2, false, month_)) return f;
    if (!in_range(month_, 1, 12)) return ParseFailure::out_of_range;
    if (auto f = literal('-')) return f;
    if (auto f = numeric(2, false, day_)) return f;
    if (!in_range(day_, 1, 31)) return ParseFailure::out_of_range;
    if (rest_.empty()) return ParseFailure::not_enough;
    if (rest_[0] != 'T' && rest_[0] != 't' && rest_[0] != ' ') return ParseFailure::invalid;
    rest_.remove_prefix(1);

    // Time: hour, ":", minute, ":", second, an optional fraction, blanks.
    if (auto f = numeric(2, false, hour_)) return f;
    if (!in_range(hour_, 0, 23)) return ParseFailure::out_of_range;
    if (auto f = literal(':')) return f;
    if (auto f = numeric(2, false, minute_)) return f;
    if (!in_range(minute_, 0, 59)) return ParseFailure::out_of_range;
    if (auto f = literal(':')) return f;
    if (auto f = numeric(2, false, second_)) return f;
    if (!in_range(second_, 0, 60)) return ParseFailure::out_of_range;
    if (!rest_.empty() && rest_[0] == '.') {
      rest_.remove_prefix(1);
      if (auto f = fraction()) return f;
    }
    rest_ = platform::text::trim_start_white_space(rest_);
    if (rest_.empty()) return ParseFailure::not_enough;  // the offset is required

    // Offset: "UTC" in any case, "Z"/"z", or a sign, two hour digits, separators, two minute
    // digits.
    if (rest_.size() >= 3 && lower(rest_[0]) == 'u' && lower(rest_[1]) == 't' &&
        lower(rest_[2]) == 'c') {
      rest_.remove_prefix(3);
    } else if (auto f = offset()) {
      return f;
    }
    if (!platform::text::trim_start_white_space(rest_).empty()) return ParseFailure::too_long;
    if (offset_seconds_ <= -86400 || offset_seconds_ >= 86400) return ParseFailure::out_of_range;
    return std::nullopt;
  }

  // The instant in UTC; out_of_range for impossible dates and instants we cannot hold.
  Result<SysTime, ParseFailure> instant() const {
    using namespace std::chrono;
    if (year_ < -262143 || year_ > 262143) return zz::err(ParseFailure::out_of_range);
    const year_month_day ymd{year{static_cast<int>(year_)}, month{static_cast<unsigned>(month_)},
                             day{static_cast<unsigned>(day_)}};
    if (!ymd.ok()) return zz::err(ParseFailure::out_of_range);
    const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    // A leap second reads as the first instant of the next second.
    const std::int64_t local = days * 86400 + hour_ * 3600 + minute_ * 60 + second_;
    const std::int64_t seconds = local - offset_seconds_;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (seconds < -kMax || seconds > kMax) return zz::err(ParseFailure::out_of_range);
    return SysTime(nanoseconds(seconds * 1'000'000'000 + nanos_));
  }

 private:
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  static bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v >= lo && v <= hi;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Between `min` and `max` digits.
  std::optional<ParseFailure> digits(std::size_t min, std::size_t max, std::int64_t& out) {
    if (rest_.size() < min) return ParseFailure::too_short;
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < rest_.size() && i < max; ++i) {
      if (!digit(rest_[i])) break;
      if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
        return ParseFailure::out_of_range;
      }
      n = n * 10 + (rest_[i] - '0');
    }
    if (i < min) return ParseFailure::invalid;
    rest_.remove_prefix(i);
    out = n;
    return std::nullopt;
  }

  std::optional<ParseFailure> numeric(std::size_t width, bool sign_allowed, std::int64_t& out) {
    rest_ = platform::text::trim_start_white_space(rest_);
    if (sign_allowed && !rest_.empty() && (rest_[0] == '-' || rest_[0] == '+')) {
      const bool negative = rest_[0] == '-';
      rest_.remove_prefix(1);
      if (auto f = digits(1, std::numeric_limits<std::size_t>::max(), out)) return f;
      if (negative) out = -out;
      if (out < std::numeric_limits<std::int32_t>::min() ||
          out > std::numeric_limits<std::int32_t>::max()) {
        return ParseFailure::out_of_range;
      }
      return std::nullopt;
    }
    return digits(1, width, out);
  }

  std::optional<ParseFailure> literal(char c) {
    rest_ = platform::text::trim_start_white_space(rest_);
    if (rest_.empty()) return ParseFailure::too_short;
    if (rest_[0] != c) return ParseFailure::invalid;
    rest_.remove_prefix(1);
    return std::nullopt;
  }

  // Any number of digits; the first nine count.
  std::optional<ParseFailure> fraction() {
    const std::size_t before = rest_.size();
    std::int64_t value = 0;
    if (auto f = digits(1, 9, value)) return f;
    for (std::size_t used = before - rest_.size(); used < 9; ++used) value *= 10;
    nanos_ = value;
    while (!rest_.empty() && digit(rest_[0])) rest_.remove_prefix(1);
    return std::nullopt;
  }

  std::optional<ParseFailure> offset() {
    if (rest_[0] == 'Z' || rest_[0] == 'z') {
      rest_.remove_prefix(1);
      return std::nullopt;
    }
    bool negative;
    if (rest_[0] == '+') {
      negative = false;
      rest_.remove_prefix(1);
    } else if (rest_[0] == '-') {
      negative = true;
      rest_.remove_prefix(1);
    } else if (rest_.substr(0, 3) == "\xe2\x88\x92") {  // U+2212 MINUS SIGN
      negative = true;
      rest_.remove_prefix(3);
    } else {
      return ParseFailure::invalid;
    }
    if (rest_.size() < 2) return ParseFailure::too_short;
    if (!digit(rest_[0]) || !digit(rest_[1])) return ParseFailure::invalid;
    const int hours = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    // Colons and blanks may separate hours and minutes.
    for (;;) {
      if (!rest_.empty() && rest_[0] == ':') {
        rest_.remove_prefix(1);
        continue;
      }
      const auto trimmed = platform::text::trim_start_white_space(rest_);
      if (trimmed.size() == rest_.size()) break;
      rest_ = trimmed;
    }
    if (rest_.size() < 2) return ParseFailure::too_short;
    if (!digit(rest_[1])) return ParseFailure::invalid;
    if (rest_[0] >= '6' && rest_[0] <= '9') return ParseFailure::out_of_range;
    if (rest_[0] < '0' || rest_[0] > '5') return ParseFailure::invalid;
    const int minutes = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    const int seconds = hours * 3600 + minutes * 60;
    offset_seconds_ = negative ? -seconds : seconds;
    return std::nullopt;
  }

  std::string_view rest_;
  std::int64_t year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
  std::int64_t nanos_ = 0;
  std::int64_t offset_seconds_ = 0;
};

// ---- Records --------------------------------------------------------------------------------

const json::Record<ModelInfo>& model_info_record() {
  static const json::Record<ModelInfo> kRecord(
      "struct ModelInfo", {
                              json::required<&ModelInfo::id>("id"),
                              json::defaulted<&ModelInfo::name>("name"),
                              json::defaulted<&ModelInfo::context_length>("context_length"),
                              json::defaulted<&ModelInfo::max_output>("max_output"),
                              json::defaulted<&ModelInfo::tools>("tools"),
                              json::defaulted<&ModelInfo::vision>("vision"),
                              json::defaulted<&ModelInfo::pricing>("pricing"),
                          });
  return kRecord;
}

}  // namespace

Result<SysTime, std::string> parse_date_time(std::string_view text) {
  DateTimeScanner scanner(text);
  if (auto failure = scanner.scan()) return zz::err(failure_text(*failure));
  auto instant = scanner.instant();
  if (!instant) return zz::err(failure_text(instant.error()));
  return *instant;
}

std::string model_key(ProviderId provider, std::string_view model_id) {
  std::string key(provider_name(provider));
  key.push_back(':');
  key.append(model_id);
  return key;
}

void write_json(json::Writer& w, const ModelInfo& m) {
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

json::Status read_json(json::Value v, ModelInfo& out) { return model_info_record().read(v, out); }

json::Status deserialize_model_info(json::Value v, ModelInfo& out) { return read_json(v, out); }

void write_json(json::Writer& w, const ModelCaps& c) {
  w.begin_object()
      .field("tools", c.tools)
      .field("vision", c.vision)
      .field("context", c.context)
      .end_object();
}

json::Status read_json(json::Value v, ModelCaps& out) {
  // All three hold their places in the array form; only the object form may leave them out.
  static const json::Record<ModelCaps> kRecord("struct ModelCaps",
                                               {
                                                   json::optional<&ModelCaps::tools>("tools"),
                                                   json::optional<&ModelCaps::vision>("vision"),
                                                   json::optional<&ModelCaps::context>("context"),
                                               });
  return kRecord.read(v, out);
}

void serialize_model_caps(std::string& out, const LearnedCaps& caps) {
  json::Writer w(out);
  w.value(caps);
}

Result<LearnedCaps, json::Error> deserialize_learned_caps(std::string_view text) {
  return json::read_text<LearnedCaps>(text);
}

Result<ModelCaps, json::Error> parse_model_caps(std::string_view text) {
  return json::read_text<ModelCaps>(text);
}

json::Status deserialize_fetched_at(json::Value v, SysTime& out) {
  if (!v.is_string()) return zz::err(v.invalid_type("an RFC 3339 formatted date and time string"));
  auto t = parse_date_time(v.as_string());
  if (!t) return zz::err(v.error(t.error()));
  out = *t;
  return {};
}

void write_json(json::Writer& w, const OpenRouterCache& c) {
  w.begin_object()
      .field("fetched_at",
             platform::text::format_rfc3339(c.fetched_at, platform::text::UtcSuffix::Z))
      .field("models", c.models)
      .end_object();
}

json::Status read_json(json::Value v, OpenRouterCache& out) {
  static const json::Record<OpenRouterCache> kRecord(
      "struct OpenRouterCache",
      {
          json::required<&OpenRouterCache::fetched_at, deserialize_fetched_at>("fetched_at"),
          json::required<&OpenRouterCache::models>("models"),
      });
  return kRecord.read(v, out);
}

std::string serialize_openrouter_cache(const OpenRouterCache& cache) {
  return json::to_text(cache);
}

Result<OpenRouterCache, json::Error> deserialize_openrouter_cache(std::string_view text) {
  return json::read_text<OpenRouterCache>(text);
}

}  // namespace zz::providers
