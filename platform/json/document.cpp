#include "platform/json/document.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "platform/json/text_parser.hpp"

namespace zz::platform::json {
namespace {

using detail::Chars;
using detail::DocumentData;
using detail::Level;
using detail::Member;
using detail::Node;

// Buffers of finished documents, kept by the thread for its next parse: a large text otherwise
// maps fresh memory every time, and faulting it in cost as much as the parse. One set per
// thread, and none above kPooledBytes, so what is kept stays bounded: a document of many small
// values takes about six times its text.
struct Pool {
  std::vector<Level> levels;
  Chars chars;
  std::vector<std::size_t> newlines;
  bool filled = false;
  ~Pool();
};
inline constexpr std::size_t kPooledBytes = std::size_t{384} << 20;
// Trivially destructible, so a document destroyed after the thread's pool (one held by a
// thread_local or static of its own) can still see that the pool is gone.
thread_local bool pool_gone = false;
Pool& pool() {
  thread_local Pool p;
  return p;
}
Pool::~Pool() { pool_gone = true; }

// Bytes held by a set of buffers (a pool's or a document's).
template <class Buffers>
std::size_t pooled_bytes(const Buffers& d) {
  std::size_t bytes = d.levels.capacity() * sizeof(Level) + d.chars.capacity() +
                      d.newlines.capacity() * sizeof(std::size_t);
  for (const Level& l : d.levels) {
    bytes += l.nodes.capacity() * sizeof(Node) + l.members.capacity() * sizeof(Member);
  }
  return bytes;
}

// Any text may take a pooled set this small.
inline constexpr std::size_t kSmallPool = std::size_t{64} << 10;

void take_pooled(DocumentData& d) {
  Pool& p = pool();
  d.levels = std::move(p.levels);
  d.chars = std::move(p.chars);
  d.newlines = std::move(p.newlines);
  p.filled = false;
}

// The level `level` deep, made when the document has none there yet.
Level& level_at(DocumentData& d, std::uint32_t level) {
  if (d.levels.size() <= level) d.levels.resize(level + 1);
  return d.levels[level];
}

// Converts `j` into `n`, a node `level` deep. A container's children are made first, all at
// once, and then filled: what they hold goes deeper, so the references to them stay valid.
void convert(const nlohmann::json& j, Node& n, DocumentData& d, std::uint32_t level) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      n.kind = Kind::null;
      break;
    case T::boolean:
      n.kind = Kind::boolean;
      n.boolean = j.get<bool>();
      break;
    case T::number_unsigned:
      n.kind = Kind::unsigned_int;
      n.number.u = j.get<std::uint64_t>();
      break;
    case T::number_integer: {
      const auto i = j.get<std::int64_t>();
      if (i >= 0) {
        n.kind = Kind::unsigned_int;
        n.number.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Kind::signed_int;
        n.number.i = i;
      }
      break;
    }
    case T::number_float:
      n.kind = Kind::floating;
      n.number.d = j.get<double>();
      break;
    case T::string: {
      n.kind = Kind::string;
      const auto& s = j.get_ref<const std::string&>();
      n.first = static_cast<std::uint32_t>(d.chars.size());
      n.size = static_cast<std::uint32_t>(s.size());
      d.chars.append(s.data(), s.size());
      break;
    }
    case T::array: {
      n.kind = Kind::array;
      Level& l = level_at(d, level);
      n.first = static_cast<std::uint32_t>(l.nodes.size());
      n.size = static_cast<std::uint32_t>(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) l.nodes.emplace_back();
      for (std::size_t i = 0; i < j.size(); ++i) {
        convert(j[i], d.levels[level].nodes[n.first + i], d, level + 1);
      }
      break;
    }
    case T::object: {
      n.kind = Kind::object;
      Level& l = level_at(d, level);
      n.first = static_cast<std::uint32_t>(l.members.size());
      n.size = static_cast<std::uint32_t>(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) l.members.emplace_back();
      std::size_t i = n.first;
      for (const auto& [key, value] : j.items()) {
        Member& m = d.levels[level].members[i++];
        m.key_offset = static_cast<std::uint32_t>(d.chars.size());
        m.key_size = static_cast<std::uint32_t>(key.size());
        d.chars.append(key.data(), key.size());
        convert(value, m.value, d, level + 1);
      }
      break;
    }
    case T::binary: {
      n.kind = Kind::array;
      Level& l = level_at(d, level);
      n.first = static_cast<std::uint32_t>(l.nodes.size());
      for (const auto byte : j.get_binary()) {
        Node& b = l.nodes.emplace_back();
        b.kind = Kind::unsigned_int;
        b.number.u = byte;
      }
      n.size = static_cast<std::uint32_t>(l.nodes.size() - n.first);
      break;
    }
  }
}

nlohmann::json to_free(const Node& n, const DocumentData& d, std::uint32_t level) {
  switch (n.kind) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return n.boolean;
    case Kind::unsigned_int:
      return n.number.u;
    case Kind::signed_int:
      return n.number.i;
    case Kind::floating:
      return n.number.d;
    case Kind::string:
      return std::string(d.string_of(n));
    case Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      auto& arr = a.get_ref<nlohmann::json::array_t&>();
      arr.reserve(n.size);
      for (std::size_t i = 0; i < n.size; ++i) {
        arr.push_back(to_free(d.levels[level].nodes[n.first + i], d, level + 1));
      }
      return a;
    }
    case Kind::object: {
      nlohmann::json o = nlohmann::json::object();
      auto& obj = o.get_ref<nlohmann::json::object_t&>();
      for (std::size_t i = 0; i < n.size; ++i) {
        const Member& m = d.member_of(n, level, i);
        obj.insert_or_assign(std::string(d.key_of(m)), to_free(m.value, d, level + 1));
      }
      return o;
    }
  }
  return nullptr;
}

bool is_printable(char32_t c) {
  // Characters a debug text shows escaped: controls, and the invisible format and separator
  // characters most likely to appear in model or tool output.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  switch (c) {
    case 0xAD:
    case 0x61C:
    case 0x180E:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

namespace detail {

void advise_huge(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  // Only advice: where it is refused, the block stays in small pages.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void Chars::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (size_ == 0) {
    // Nothing to keep: no copy of the old bytes.
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
  }
  resize_room(n);
}

void Chars::append(const char* s, std::size_t n) {
  if (n > capacity_ - size_) reserve(std::max(size_ + n, 2 * capacity_));
  if (n != 0) std::memcpy(data_ + size_, s, n);
  size_ += n;
}

DocumentData::~DocumentData() {
  if (pool_gone) return;
  Pool& p = pool();
  if (p.filled) return;
  if (pooled_bytes(*this) > kPooledBytes) {
    // The runs grow by doubling: what they hold may fit where their room does not.
    for (Level& l : levels) {
      l.nodes.shrink_to_fit();
      l.members.shrink_to_fit();
    }
    if (pooled_bytes(*this) > kPooledBytes) return;
  }
  for (Level& l : levels) {
    l.nodes.clear();
    l.members.clear();
  }
  chars.clear();
  newlines.clear();
  p.levels = std::move(levels);
  p.chars = std::move(chars);
  p.newlines = std::move(newlines);
  p.filled = true;
}

}  // namespace detail

std::size_t Value::size() const {
  return node_->kind == Kind::array || node_->kind == Kind::object ? node_->size : 0;
}

Value Value::element(std::size_t i) const {
  return Value(&doc_->levels[level_].nodes[node_->first + i], doc_, buffered_, level_ + 1);
}

Value Value::member(std::size_t i) const {
  return Value(&doc_->member_of(*node_, level_, i).value, doc_, buffered_, level_ + 1);
}

Error Value::at(std::size_t index, std::string_view message) const {
  if (!doc_->has_positions) return Error{std::string(message)};
  return Error{detail::with_position(*doc_, index, message)};
}

Error Value::error(std::string_view message) const {
  if (node_->kind == Kind::array || node_->kind == Kind::object) {
    return at(node_->begin + 1, message);
  }
  return at(node_->end, message);
}

Error Value::error_at_end(std::string_view message) const { return at(node_->end, message); }

Error Value::error_at_start(std::string_view message) const {
  return at(node_->begin + 1, message);
}

Error Value::error_at_key(std::size_t i, std::string_view message) const {
  return at(doc_->member_of(*node_, level_, i).key_end, message);
}

Error Value::invalid_type(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", unexpected(), expected));
}

Error Value::invalid_value(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

std::string Value::unexpected() const {
  switch (node_->kind) {
    case Kind::null:
      return "unit value";
    case Kind::boolean:
      return node_->boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int:
      return fmt::format("integer `{}`", node_->number.u);
    case Kind::signed_int:
      return fmt::format("integer `{}`", node_->number.i);
    case Kind::floating:
      return fmt::format("floating point `{}`", describe_double(node_->number.d));
    case Kind::string:
      return "string " + describe_string(as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Result<Document, Error> Document::parse(std::string_view text) {
  if (text.size() > detail::kMaxTextBytes) {
    return zz::err(Error{fmt::format("text of {} bytes too large to read", text.size())});
  }
  auto data = std::make_unique<DocumentData>();
  data->has_positions = true;
  // A small text does not take a large document's buffers: it may be kept for long.
  if (!pool_gone && pool().filled &&
      pooled_bytes(pool()) <= std::max(kSmallPool, 8 * text.size())) {
    take_pooled(*data);
  }
  data->chars.reserve(text.size() + detail::kCopySlack);
  std::string error;
  if (!detail::parse_text(text, *data, error)) return zz::err(Error{std::move(error)});
  return Document(std::move(data));
}

Document Document::from_value(const nlohmann::json& value) {
  auto data = std::make_unique<DocumentData>();
  convert(value, data->root, *data, 0);
  return Document(std::move(data));
}

std::string Document::take_string(Value v) {
  if (v.doc_ != data_.get() || v.node_->kind != Kind::string) {
    throw std::logic_error("take_string: not a string of this document");
  }
  // The node belongs to data_, which this document owns and may change.
  auto& node = *const_cast<Node*>(v.node_);
  std::string out = node.owned ? std::exchange(data_->owned[node.first], std::string())
                               : std::string(data_->string_of(node));
  node.owned = false;
  node.size = 0;
  return out;
}

nlohmann::json to_nlohmann(Value v) { return to_free(*v.node_, *v.doc_, v.level_); }

std::string describe_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out without an exponent.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // Value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC0 && b < 0xE0 && i + 1 < s.size()) {
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < s.size()) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if (b >= 0xF0 && i + 3 < s.size()) {
      c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
          (s[i + 3] & 0x3F);
      len = 4;
    } else {
      c = 0xFFFD;
    }
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (is_printable(c)) {
          out.append(s.substr(i, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace zz::platform::json
