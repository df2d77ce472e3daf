#include "tools/body_text.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::tools {
namespace {

using platform::text::ascii_lower;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Types whose body may be anything: their bytes decide.
bool says_nothing(std::string_view t) {
  return t.empty() || t == "application/octet-stream" || t == "binary/octet-stream" ||
         t == "application/unknown" || t == "unknown/unknown" || t == "application/x-unknown";
}

bool text_type(std::string_view t) {
  static constexpr std::array<std::string_view, 16> kText = {
      "application/json",       "application/xml",          "application/javascript",
      "application/ecmascript", "application/x-javascript", "application/x-sh",
      "application/sql",        "application/yaml",         "application/x-yaml",
      "application/toml",       "application/graphql",      "application/x-www-form-urlencoded",
      "application/csv",        "application/rtf",          "application/x-tex",
      "message/rfc822"};
  if (t.starts_with("text/") || t.ends_with("+xml") || t.ends_with("+json")) return true;
  return std::find(kText.begin(), kText.end(), t) != kText.end();
}

// A byte that no text holds (the binary data bytes of the WHATWG MIME sniffing rules).
bool binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The encoding a byte-order mark at the start names, and the mark's length.
std::optional<std::pair<std::string, std::size_t>> byte_order_mark(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) return std::pair<std::string, std::size_t>{"UTF-8", 3};
  if (b.starts_with("\xFE\xFF")) return std::pair<std::string, std::size_t>{"UTF-16BE", 2};
  if (b.starts_with("\xFF\xFE")) return std::pair<std::string, std::size_t>{"UTF-16LE", 2};
  return std::nullopt;
}

// The converter name for a declared label, or nothing for a label that names no encoding we
// decode. Labels follow the WHATWG Encoding Standard where it differs from ICU: the Latin-1 and
// ASCII labels mean windows-1252, and a bare UTF-16 means little-endian. Encodings that can
// hide markup in plain letters (UTF-7, the ISO-2022 and HZ forms) are not decoded.
std::optional<std::string> converter_for(std::string_view label) {
  const std::string l = ascii_lower(trimmed(label));
  if (l.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 17> kWindows1252 = {
      "iso-8859-1", "iso8859-1", "iso_8859-1",     "iso_8859-1:1987", "latin1",   "l1",
      "us-ascii",   "ascii",     "ansi_x3.4-1968", "cp1252",          "x-cp1252", "windows-1252",
      "cp819",      "ibm819",    "iso-ir-100",     "csisolatin1",     "iso88591"};
  if (std::find(kWindows1252.begin(), kWindows1252.end(), l) != kWindows1252.end()) {
    return "windows-1252";
  }
  if (l == "utf-16" || l == "utf-16le" || l == "unicode" || l == "ucs-2" || l == "csunicode" ||
      l == "iso-10646-ucs-2" || l == "unicodefeff") {
    return "UTF-16LE";
  }
  if (l == "utf-16be" || l == "unicodefffe") return "UTF-16BE";
  if (l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8") return "UTF-8";
  if (l.find("utf-7") != std::string::npos || l.find("utf7") != std::string::npos ||
      l.find("2022") != std::string::npos || l.starts_with("hz") || l == "x-user-defined" ||
      l == "replacement") {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(l.c_str(), &status);
  if (U_FAILURE(status) || c == nullptr) return std::nullopt;
  std::string name = ucnv_getName(c, &status);
  ucnv_close(c);
  if (U_FAILURE(status)) return std::nullopt;
  return name;
}

// The value after "charset" in a <meta> tag's text, as the HTML prescan finds it.
std::optional<std::string> charset_in(std::string_view tag) {
  const std::string low = ascii_lower(tag);
  for (std::size_t at = low.find("charset"); at != std::string::npos;
       at = low.find("charset", at + 7)) {
    std::size_t i = at + 7;
    while (i < low.size() && is_blank(low[i])) ++i;
    if (i >= low.size() || low[i] != '=') continue;
    ++i;
    while (i < low.size() && is_blank(low[i])) ++i;
    char quote = 0;
    if (i < low.size() && (low[i] == '"' || low[i] == '\'')) quote = low[i++];
    std::size_t end = i;
    while (end < low.size() && low[end] != quote && low[end] != ';' && low[end] != '>' &&
           low[end] != '/' && !(quote == 0 && is_blank(low[end])) &&
           !(quote == 0 && (low[end] == '"' || low[end] == '\''))) {
      ++end;
    }
    if (end > i) return low.substr(i, end - i);
  }
  return std::nullopt;
}

// The charset an HTML page names in a <meta> element within its first 1024 bytes, outside
// comments.
std::optional<std::string> meta_charset(std::string_view body) {
  const std::string head = ascii_lower(body.substr(0, std::min<std::size_t>(body.size(), 1024)));
  for (std::size_t i = 0; i < head.size();) {
    if (head.compare(i, 4, "<!--") == 0) {
      const std::size_t end = head.find("-->", i + 4);
      if (end == std::string::npos) return std::nullopt;
      i = end + 3;
      continue;
    }
    if (head.compare(i, 5, "<meta") == 0 && i + 5 < head.size() &&
        (is_blank(head[i + 5]) || head[i + 5] == '/')) {
      const std::size_t end = head.find('>', i);
      if (end == std::string::npos) return std::nullopt;
      if (auto c = charset_in(std::string_view(head).substr(i, end - i))) return c;
      i = end + 1;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

// The encoding an XML declaration at the start names.
std::optional<std::string> xml_encoding(std::string_view body) {
  if (!body.starts_with("<?xml")) return std::nullopt;
  const std::size_t end = body.find("?>");
  if (end == std::string_view::npos || end > 1024) return std::nullopt;
  const std::string decl = ascii_lower(body.substr(0, end));
  const std::size_t at = decl.find("encoding");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = decl.find_first_of("\"'", at);
  if (i == std::string::npos) return std::nullopt;
  const std::size_t close = decl.find(decl[i], i + 1);
  if (close == std::string::npos) return std::nullopt;
  return decl.substr(i + 1, close - i - 1);
}

// True when bytes that declare no encoding read as UTF-8: no sequence is broken but one cut
// off at the very end (a body cut at the byte cap), or the well-formed multi-byte sequences
// outnumber the broken ones (a UTF-8 text with a stray byte, not a text in a legacy encoding).
bool reads_as_utf8(std::string_view b) {
  std::size_t good = 0;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < b.size();) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                            : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xF0 && c <= 0xF4 ? 4
                                                     : 0;
    if (len == 0) {
      ++bad;
      ++i;
      continue;
    }
    const std::string_view seq = b.substr(i, len);
    if (seq.size() < len && i + seq.size() == b.size()) break;  // cut off at the end
    if (platform::text::is_valid_utf8(seq) && seq.size() == len) {
      ++good;
      i += len;
    } else {
      ++bad;
      ++i;
    }
  }
  return bad == 0 || good > bad;
}

// What ICU's detector makes of bytes that declare nothing and are not UTF-8.
std::optional<std::string> detected(std::string_view body) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> d(ucsdet_open(&status), ucsdet_close);
  if (U_FAILURE(status)) return std::nullopt;
  const auto n = static_cast<int32_t>(std::min<std::size_t>(body.size(), 64 * 1024));
  ucsdet_setText(d.get(), body.data(), n, &status);
  const UCharsetMatch* m = ucsdet_detect(d.get(), &status);
  if (U_FAILURE(status) || m == nullptr) return std::nullopt;
  const char* name = ucsdet_getName(m, &status);
  const int32_t confidence = ucsdet_getConfidence(m, &status);
  if (U_FAILURE(status) || name == nullptr || confidence < 10) return std::nullopt;
  return converter_for(name);
}

// `bytes` decoded from `converter` to UTF-8, with U+FFFD for what does not decode; nothing when
// ICU cannot do it.
std::optional<std::string> decode(std::string_view bytes, const std::string& converter) {
  if (converter == "UTF-8") return platform::text::lossy_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> c(ucnv_open(converter.c_str(), &status),
                                                       ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<UChar> wide(2 * bytes.size() + 16);
  const char* src = bytes.data();
  UChar* dst = wide.data();
  ucnv_toUnicode(c.get(), &dst, wide.data() + wide.size(), &src, bytes.data() + bytes.size(),
                 nullptr, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  const auto units = static_cast<int32_t>(dst - wide.data());
  int32_t need = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &need, wide.data(), units, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(need), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), need, &need, wide.data(), units, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

}  // namespace

MediaType parse_media_type(std::string_view content_type) {
  MediaType m;
  const std::size_t semi = content_type.find(';');
  m.type = ascii_lower(trimmed(content_type.substr(0, semi)));
  for (std::size_t at = semi; at != std::string_view::npos;) {
    const std::size_t next = content_type.find(';', at + 1);
    const std::string_view param = trimmed(content_type.substr(at + 1, next - at - 1));
    at = next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || ascii_lower(trimmed(param.substr(0, eq))) != "charset") {
      continue;
    }
    std::string_view value = trimmed(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    m.charset = ascii_lower(value);
    break;
  }
  return m;
}

bool declared_binary(std::string_view t) { return !says_nothing(t) && !text_type(t); }

std::string binary_description(std::string_view media_type, std::string_view size) {
  return fmt::format("binary content ({}, {}), not shown as text",
                     media_type.empty() ? std::string_view("no type given") : media_type, size);
}

BodyText body_text(std::string_view body, std::string_view content_type) {
  const MediaType m = parse_media_type(content_type);
  BodyText out;
  const auto bom = byte_order_mark(body);
  if (!bom && says_nothing(m.type)) {
    // Text has none of the bytes that only binary data holds.
    const std::string_view probe = body.substr(0, std::min<std::size_t>(body.size(), 8192));
    if (std::any_of(probe.begin(), probe.end(),
                    [](char c) { return binary_byte(static_cast<unsigned char>(c)); })) {
      out.is_text = false;
      return out;
    }
  }
  if (!bom && declared_binary(m.type)) {
    out.is_text = false;
    return out;
  }
  std::optional<std::string> converter;
  std::string_view bytes = body;
  if (bom) {
    converter = bom->first;
    bytes.remove_prefix(bom->second);
  }
  if (!converter && !m.charset.empty()) converter = converter_for(m.charset);
  const bool html =
      m.type.find("html") != std::string::npos ||
      (m.type.empty() && platform::text::trim_start_white_space(body).starts_with('<'));
  if (!converter && html) {
    if (auto c = meta_charset(body)) {
      converter = converter_for(*c);
      // A page that reads its own <meta> was ASCII-compatible, so never UTF-16.
      if (converter && converter->starts_with("UTF-16")) converter = "UTF-8";
    }
  }
  if (!converter && (m.type.find("xml") != std::string::npos || m.type.empty())) {
    if (auto c = xml_encoding(body)) converter = converter_for(*c);
  }
  if (!converter) {
    converter = reads_as_utf8(bytes) ? std::optional<std::string>("UTF-8") : detected(bytes);
  }
  if (!converter) converter = "windows-1252";
  auto text = decode(bytes, *converter);
  if (!text) {
    converter = "UTF-8";
    text = platform::text::lossy_utf8(bytes);
  }
  // A mark of the encoding's own that the converter kept.
  if (std::string_view(*text).starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  out.text = std::move(*text);
  out.charset = *converter;
  return out;
}

}  // namespace zz::tools
