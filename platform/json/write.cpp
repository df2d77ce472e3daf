/*
 * Turns values into JSON text by appending to a string the caller owns, in compact or pretty
 * layout. Writer methods that add a value first call before_value, which places the comma, line
 * break and indent, then append their text and set need_comma_. One flag serves all nesting
 * levels: opening a container clears it, and closing one sets it, because the container itself is
 * then an item of its parent. Callers must pair each begin with its end and follow each key with
 * exactly one value.
 */
#include "platform/json/write.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/text/utf8.hpp"

namespace zz::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Expects valid UTF-8; append_string sees to that. Ordinary bytes are gathered into a run and
// appended in one go when a byte needing an escape turns up: for a"b the run a goes out, then \"
// and the next run starts at b.
void append_escaped_valid(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    // Unsigned, so that UTF-8 bytes from 0x80 up compare as large values and pass through; as
    // negative chars they would land among the control characters.
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  // Flushes what follows the last escape, or the whole text if nothing needed one.
  out.append(run, static_cast<std::size_t>(p - run));
  out.push_back('"');
}

}  // namespace

// Without a format argument, to_chars picks the shorter of fixed and exponent form, fixed on a
// tie. So 10000.0 gives "10000" and gets ".0" added, while 100000.0 gives "1e+05" and ends as
// "1e+5".
void append_double(std::string& out, double d) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e-07" -> "1e-7": the exponent without padding zeros.
  out.append(text.substr(0, e + 1));
  std::size_t i = e + 1;
  // The sign is kept, plus included, and the loop below stops before the last digit, so the
  // exponent never ends up empty.
  if (text[i] == '+' || text[i] == '-') out.push_back(text[i++]);
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text.substr(i));
}

void append_string(std::string& out, std::string_view s) {
  if (text::is_valid_utf8(s)) {
    append_escaped_valid(out, s);
  } else {
    append_escaped_valid(out, text::lossy_utf8(s));
  }
}

// A value right after a key takes no separator, since key() already went through here for the
// whole member. At depth 0 there is nothing to separate or indent either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (need_comma_) out_.push_back(',');
  if (style_ == Style::pretty) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  ++depth_;
  need_comma_ = false;
}

// The depth drops first so that the bracket lines up with the line that opened the container.
// need_comma_ still being false means nothing was written inside, which keeps empty containers as
// {} or [].
void Writer::close(char bracket) {
  --depth_;
  if (style_ == Style::pretty && need_comma_) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_.push_back(bracket);
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

// need_comma_ is left alone here; the member's value sets it once written.
Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::signed_integer(std::int64_t i) {
  before_value();
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
  // out of room and ec needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

Writer& Writer::floating(double d) {
  // Handed over before before_value runs, because null() calls it itself; a second call would
  // write a second separator.
  if (!std::isfinite(d)) return null();
  before_value();
  append_double(out_, d);
  need_comma_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  need_comma_ = true;
  return *this;
}

// The text still takes part in the comma and indent handling as one item, but its own inner line
// breaks are not re-indented in pretty style.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  need_comma_ = true;
  return *this;
}

// Walks the value recursively, one call level per nesting level, through the same public methods
// as typed records, so both get identical escaping and number forms.
Writer& Writer::free(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return null();
    case T::boolean:
      return boolean(value.get<bool>());
    case T::number_integer:
      return signed_integer(value.get<std::int64_t>());
    case T::number_unsigned:
      return unsigned_integer(value.get<std::uint64_t>());
    case T::number_float:
      return floating(value.get<double>());
    case T::string:
      return string(value.get_ref<const std::string&>());
    case T::array:
      begin_array();
      for (const auto& item : value) free(item);
      return end_array();
    case T::object:
      // nlohmann keeps object members in a std::map, so they come in ascending byte order.
      begin_object();
      for (const auto& [k, v] : value.items()) {
        key(k);
        free(v);
      }
      return end_object();
    // JSON has no byte type, so binary data becomes an array of numbers from 0 to 255.
    case T::binary:
      begin_array();
      for (const auto byte : value.get_binary()) unsigned_integer(byte);
      return end_array();
  }
  return *this;
}

}  // namespace zz::platform::json
