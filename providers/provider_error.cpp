#include "providers/provider_error.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace zz::providers {
namespace {

namespace pjson = platform::json;
using platform::text::lowercase;
using Tag = ProviderErrorKind::Tag;

constexpr std::string_view kKindNames[] = {
    "rate_limited",   "overloaded",       "insufficient_credits",
    "spend_limit",    "context_too_long", "unsupported",
    "auth",           "server",           "network",
    "timeout",        "interrupted",      "moderation",
    "bad_request",    "cancelled",        "decode",
    "model_not_found"};
constexpr std::string_view kKindDisplayNames[] = {
    "RateLimited",  "Overloaded",     "InsufficientCredits",
    "SpendLimit",   "ContextTooLong", "Unsupported",
    "Auth",         "Server",         "Network",
    "Timeout",      "Interrupted",    "Moderation",
    "BadRequest",   "Cancelled",      "Decode",
    "ModelNotFound"};

// Phrases that say the prompt does not fit the model's context, in the order they are tested.
constexpr std::string_view kContextPhrases[] = {
    "context length",  "context_length",  "context window",    "prompt is too long",
    "too many tokens", "maximum context", "input token count", "exceeds the maximum"};

bool contains(std::string_view haystack, std::string_view phrase) {
  return haystack.find(phrase) != std::string_view::npos;
}

// An account out of credit: Anthropic answers 400 with this message, OpenAI 429 with the type
// and code "insufficient_quota". Waiting does not help, so the chain moves on instead of retrying.
bool is_out_of_credit(std::string_view lowered) {
  return contains(lowered, "credit balance is too low") ||
         contains(lowered, "insufficient_quota") || contains(lowered, "credit_balance_exhausted");
}

// A spending cap of the account, organisation, project or workspace: Anthropic answers a reached
// monthly cap with 429 rate_limit_error and the detail code enforced_spend_limit_reached (or
// contract_spend_limit_reached), a cap the user set with 400 "You have reached your specified
// API usage limits"; OpenAI with 429 and codes such as organization_spend_limit_exceeded.
// Retrying does not help until the cap is raised or the period ends.
bool is_spend_cap(std::string_view lowered) {
  return contains(lowered, "spend_limit") || contains(lowered, "spend limit") ||
         contains(lowered, "usage_limit_exceeded") || contains(lowered, "api usage limits");
}

// A key the service refuses, or an account that cannot use the service at all: Gemini answers
// a bad, expired or blocked key with 400 INVALID_ARGUMENT and an ErrorInfo reason API_KEY_*, and
// a region or tier it does not serve with 400 FAILED_PRECONDITION. Every model of the provider
// would fail alike.
bool is_account_refusal(std::string_view lowered) {
  return contains(lowered, "api_key_") || contains(lowered, "api key not valid") ||
         contains(lowered, "failed_precondition");
}

// The model is unknown to the service or not open to this key: OpenAI's code model_not_found,
// Anthropic's not_found_error, Gemini's NOT_FOUND, Ollama's "model ... not found, try pulling it
// first", OpenRouter's "... is not a valid model ID".
bool is_unknown_model(std::string_view lowered) {
  return contains(lowered, "model_not_found") || contains(lowered, "not_found") ||
         contains(lowered, "not a valid model id") ||
         (contains(lowered, "model") && contains(lowered, "not found"));
}

bool has_context_phrase(std::string_view lowered) {
  for (const auto phrase : kContextPhrases) {
    if (contains(lowered, phrase)) return true;
  }
  return false;
}

// The kind of a 400, 404 or 422 response, from the words of its code and message.
ProviderErrorKind kind_from_phrases(std::uint16_t status, std::string_view h) {
  if (is_out_of_credit(h)) return ProviderErrorKind::insufficient_credits;
  if (is_spend_cap(h)) return ProviderErrorKind::spend_limit;
  if (is_account_refusal(h)) return ProviderErrorKind::auth;
  if (has_context_phrase(h)) return ProviderErrorKind::context_too_long;
  if (contains(h, "support tool") || (contains(h, "tool use") && contains(h, "support")) ||
      contains(h, "tools are not supported") || contains(h, "does not support tools") ||
      contains(h, "function calling is not")) {
    return ProviderErrorKind::unsupported(Capability::tools);
  }
  if (contains(h, "image input") || contains(h, "support image") ||
      contains(h, "does not support images") || contains(h, "vision is not") ||
      contains(h, "image_url is only supported")) {
    return ProviderErrorKind::unsupported(Capability::vision);
  }
  if (contains(h, "overloaded")) return ProviderErrorKind::overloaded;
  // A 404 on the chat endpoint is the model (or its route) missing, whatever the words.
  if (status == 404 || is_unknown_model(h)) return ProviderErrorKind::model_not_found;
  return ProviderErrorKind::bad_request;
}

ProviderErrorKind kind_from_status(std::uint16_t status, std::string_view h) {
  switch (status) {
    case 401:
      return ProviderErrorKind::auth;
    case 402:
      return ProviderErrorKind::insufficient_credits;
    case 403:
      return contains(h, "moderation") || contains(h, "flagged") ? ProviderErrorKind::moderation
                                                                 : ProviderErrorKind::auth;
    case 408:
      return ProviderErrorKind::timeout;
    case 413:
      return ProviderErrorKind::context_too_long;
    case 429:
      if (is_spend_cap(h)) return ProviderErrorKind::spend_limit;
      return is_out_of_credit(h) ? ProviderErrorKind::insufficient_credits
                                 : ProviderErrorKind::rate_limited;
    case 503:
      return contains(h, "overloaded") ? ProviderErrorKind::overloaded : ProviderErrorKind::server;
    case 529:
      return ProviderErrorKind::overloaded;
    case 400:
    case 404:
    case 422:
      return kind_from_phrases(status, h);
    default:
      return status >= 500 && status <= 599 ? ProviderErrorKind::server
                                            : ProviderErrorKind::bad_request;
  }
}

// The text of a code value: a string's own text, any other value as compact JSON.
std::string code_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return pjson::to_text(v);
}

// For a well-formed decimal that does not fit a double: whether it is too large (else too small).
bool beyond_double_is_large(std::string_view s) {
  long long magnitude = 0;  // decimal exponent of the first non-zero digit
  bool nonzero = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') nonzero = true;
    if (nonzero) ++magnitude;
  }
  if (nonzero) --magnitude;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (nonzero) continue;
      --magnitude;
      if (s[i] != '0') nonzero = true;
    }
  }
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    for (; i < s.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (minus) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// A decimal floating-point number the way the retry-after header is read: an optional sign,
// then digits with an optional point and exponent, or inf / infinity / nan in any case.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string lowered = lowercase(s);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (lowered == "nan") return std::nan("");
  // Digits, an optional point with digits, at least one digit in all, then an optional exponent.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    d = beyond_double_is_large(s) ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

// An HTTP date (RFC 9110): the preferred IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", or one of
// the two obsolete forms a recipient must also read, "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994". Seconds since the epoch, or nothing.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string s(text);
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  bool ok = false;
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wday, &day,
                  mon, &year, &hh, &mm, &ss, zone, &used) == 8 &&
      used == static_cast<int>(s.size()) && std::string_view(zone) == "GMT") {
    ok = true;
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wday,
                         &day, mon, &year, &hh, &mm, &ss, zone, &used) == 8 &&
             used == static_cast<int>(s.size()) && std::string_view(zone) == "GMT") {
    // Two-digit years: read as the nearest year that is not more than 50 years ahead.
    year += year < 70 ? 2000 : 1900;
    ok = true;
  } else if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day,
                         &hh, &mm, &ss, &year, &used) == 7 &&
             used == static_cast<int>(s.size())) {
    ok = true;
  }
  if (!ok) return std::nullopt;
  int month = 0;
  while (month < 12 && kMonths[month] != std::string_view(mon)) ++month;
  if (month == 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month + 1),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return duration_cast<seconds>(sys_days(ymd).time_since_epoch()).count() + hh * 3600 + mm * 60 +
         ss;
}

}  // namespace

std::string_view display_name(Capability c) { return c == Capability::tools ? "Tools" : "Vision"; }

std::string_view ProviderErrorKind::json_name() const {
  return kKindNames[static_cast<std::size_t>(tag_)];
}

std::string ProviderErrorKind::display_name() const {
  if (tag_ == Tag::unsupported) {
    return "Unsupported { capability: " + std::string(providers::display_name(capability_)) + " }";
  }
  return std::string(kKindDisplayNames[static_cast<std::size_t>(tag_)]);
}

ProviderError::ProviderError(ProviderErrorKind kind, std::string_view message)
    : kind(kind),
      message(platform::text::cut_bytes_with_ellipsis(message, kMaxErrorMessageBytes)) {}

ProviderError ProviderError::from_string(ProviderErrorKind kind, std::string message) {
  if (message.size() <= kMaxErrorMessageBytes) {
    ProviderError e(kind, std::string_view());
    e.message = std::move(message);
    return e;
  }
  return ProviderError(kind, std::string_view(message));
}

std::optional<std::uint16_t> status_not_in_message(const ProviderError& e) {
  if (!e.status || e.message_is_status) return std::nullopt;
  return e.status;
}

std::string error_words(const ProviderError& e) {
  std::string out(e.kind.json_name());
  out += ": ";
  if (const auto status = status_not_in_message(e)) out += "HTTP " + std::to_string(*status) + " ";
  out += e.message;
  return out;
}

void write_json(pjson::Writer& w, const ProviderError& e) {
  w.begin_object();
  w.field("kind", e.kind.json_name());
  if (const auto c = e.kind.capability()) w.field("capability", *c);
  w.field("message", e.message)
      .field("status", e.status)
      .field("retry_after_ms", e.retry_after_ms)
      .field("generation_id", e.generation_id)
      .end_object();
}

ErrorBody parse_error_body(std::string_view body) {
  auto doc = pjson::Document::parse(body);
  if (!doc) return {std::string(body), std::string()};
  nlohmann::json v = pjson::to_nlohmann(doc->root());
  if (v.is_array() && !v.empty()) v = nlohmann::json(v.front());
  const nlohmann::json* e = &v;
  if (v.is_object()) {
    const auto it = v.find("error");
    if (it != v.end()) e = &*it;
  }
  ErrorBody out;
  out.message = std::string(body);
  if (e->is_object()) {
    const auto m = e->find("message");
    if (m != e->end() && m->is_string()) out.message = m->get<std::string>();
    for (const char* key : {"type", "code", "status"}) {
      const auto it = e->find(key);
      if (it == e->end()) continue;
      if (!out.code.empty()) out.code.push_back(' ');
      out.code += code_text(*it);
    }
    // The finer code some providers add under details: Anthropic's spend caps (an object with
    // error_code), Gemini's google.rpc.ErrorInfo (an array entry with reason API_KEY_INVALID).
    if (const auto d = e->find("details"); d != e->end() && d->is_object()) {
      if (const auto c = d->find("error_code"); c != d->end()) {
        if (!out.code.empty()) out.code.push_back(' ');
        out.code += code_text(*c);
      }
    } else if (d != e->end() && d->is_array()) {
      for (const auto& detail : *d) {
        if (!detail.is_object()) continue;
        const auto r = detail.find("reason");
        if (r == detail.end() || !r->is_string()) continue;
        if (!out.code.empty()) out.code.push_back(' ');
        out.code += r->get<std::string>();
      }
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_retry_after_ms(std::string_view header) {
  const std::string_view trimmed = platform::text::trim_white_space(header);
  // The header's other form is a date: the wait is the time until then (none once it passed).
  if (const auto at = parse_http_date(trimmed)) {
    using namespace std::chrono;
    const auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t at_ms = *at * 1000;
    return at_ms > now_ms ? static_cast<std::uint64_t>(at_ms - now_ms) : 0;
  }
  const auto value = parse_decimal(trimmed);
  if (!value || std::isnan(*value) || std::isinf(*value) || *value < 0) return std::nullopt;
  const double ms = *value * 1000.0;
  if (ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

namespace {

// google.protobuf.Duration in its JSON form: decimal seconds followed by "s" ("6s", "1.5s").
std::optional<std::uint64_t> duration_ms(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view text = v.get_ref<const std::string&>();
  if (text.empty() || text.back() != 's') return std::nullopt;
  text.remove_suffix(1);
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  return parse_retry_after_ms(text);
}

// An instant as OpenRouter's X-RateLimit-Reset gives it: milliseconds since the epoch, as a
// number or its text. Smaller values are taken as seconds.
std::optional<std::int64_t> reset_epoch_ms(const nlohmann::json& v) {
  double value = 0;
  if (v.is_number()) {
    value = v.get<double>();
  } else if (v.is_string()) {
    const auto parsed = parse_decimal(platform::text::trim_white_space(v.get<std::string>()));
    if (!parsed) return std::nullopt;
    value = *parsed;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(value) || value < 0 || value > 1e16) return std::nullopt;
  if (value < 1e11) value *= 1000.0;  // seconds
  return static_cast<std::int64_t>(value);
}

std::int64_t system_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::uint64_t> retry_delay_in_body(std::string_view body, std::int64_t now_epoch_ms) {
  auto doc = pjson::Document::parse(body);
  if (!doc) return std::nullopt;
  nlohmann::json v = pjson::to_nlohmann(doc->root());
  if (v.is_array() && !v.empty()) v = nlohmann::json(v.front());
  if (!v.is_object()) return std::nullopt;
  const auto e = v.find("error");
  if (e == v.end() || !e->is_object()) return std::nullopt;
  if (const auto details = e->find("details"); details != e->end() && details->is_array()) {
    for (const auto& detail : *details) {
      if (!detail.is_object()) continue;
      const auto type = detail.find("@type");
      if (type == detail.end() || !type->is_string() ||
          !type->get_ref<const std::string&>().ends_with("google.rpc.RetryInfo")) {
        continue;
      }
      if (const auto delay = detail.find("retryDelay"); delay != detail.end()) {
        if (auto ms = duration_ms(*delay)) return ms;
      }
    }
  }
  if (const auto meta = e->find("metadata"); meta != e->end() && meta->is_object()) {
    if (const auto headers = meta->find("headers");
        headers != meta->end() && headers->is_object()) {
      for (auto it = headers->begin(); it != headers->end(); ++it) {
        if (lowercase(it.key()) != "x-ratelimit-reset") continue;
        const auto at = reset_epoch_ms(it.value());
        if (!at) return std::nullopt;
        return *at > now_epoch_ms ? static_cast<std::uint64_t>(*at - now_epoch_ms) : 0;
      }
    }
  }
  return std::nullopt;
}

ProviderError classify_http_error(std::uint16_t status, std::optional<std::string_view> retry_after,
                                  std::string_view body) {
  const ErrorBody parsed = parse_error_body(body);
  const std::string haystack = lowercase(parsed.code + " " + parsed.message);
  ProviderError e(kind_from_status(status, haystack),
                  parsed.message.empty() ? "HTTP " + std::to_string(status) : parsed.message);
  e.status = status;
  e.message_is_status = parsed.message.empty();
  if (retry_after) e.retry_after_ms = parse_retry_after_ms(*retry_after);
  // The header is the plainer statement; the body speaks when there is none.
  if (!e.retry_after_ms) e.retry_after_ms = retry_delay_in_body(body, system_epoch_ms());
  return e;
}

ProviderError classify_provider_error(const nlohmann::json& error) {
  nlohmann::json wrapped = nlohmann::json::object();
  wrapped["error"] = error;
  const std::string body = pjson::to_text(wrapped);
  const ErrorBody parsed = parse_error_body(body);

  if (error.is_object()) {
    const auto code = error.find("code");
    std::optional<std::uint64_t> status;
    if (code != error.end() && code->is_number_unsigned()) {
      status = code->get<std::uint64_t>();
    } else if (code != error.end() && code->is_number_integer() && code->get<std::int64_t>() >= 0) {
      status = static_cast<std::uint64_t>(code->get<std::int64_t>());
    }
    if (status && *status >= 400 && *status <= 599) {
      ProviderError e =
          classify_http_error(static_cast<std::uint16_t>(*status), std::nullopt, body);
      e.status.reset();
      return e;
    }
  }

  const std::string code = lowercase(parsed.code);
  ProviderErrorKind kind = ProviderErrorKind::server;
  if (contains(code, "overloaded")) {
    kind = ProviderErrorKind::overloaded;
  } else if (is_spend_cap(code)) {
    kind = ProviderErrorKind::spend_limit;
  } else if (is_out_of_credit(code)) {
    kind = ProviderErrorKind::insufficient_credits;
  } else if (contains(code, "rate_limit") || contains(code, "resource_exhausted")) {
    kind = ProviderErrorKind::rate_limited;
  } else if (contains(code, "authentication") || contains(code, "permission") ||
             contains(code, "unauthenticated") || is_account_refusal(code)) {
    kind = ProviderErrorKind::auth;
  } else if (contains(code, "invalid_request") || contains(code, "invalid_argument")) {
    const std::string message = lowercase(parsed.message);
    if (is_out_of_credit(message)) {
      kind = ProviderErrorKind::insufficient_credits;
    } else if (is_spend_cap(message)) {
      kind = ProviderErrorKind::spend_limit;
    } else {
      kind = has_context_phrase(message) ? ProviderErrorKind::context_too_long
                                         : ProviderErrorKind::bad_request;
    }
  } else if (contains(code, "moderation") || contains(code, "safety")) {
    kind = ProviderErrorKind::moderation;
  } else if (contains(code, "not_found")) {
    kind = ProviderErrorKind::model_not_found;
  }
  return ProviderError(kind, parsed.message);
}

ProviderError classify_transport_error(const platform::http::TransportError& error) {
  return ProviderError(error.timed_out ? ProviderErrorKind::timeout : ProviderErrorKind::network,
                       error.message);
}

}  // namespace zz::providers
