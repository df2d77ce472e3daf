/*
 * Converts the vault to and from its texts: the outer JSON record kept on disk, and the inner JSON
 * object of entries that gets sealed. The associated data ties the two together, being built from
 * the record's plain fields both when sealing and when opening. The inner text is written
 * compactly and read back by a small strict parser that gives up at the first fault. Both
 * directions reserve their string buffers up front, because a buffer that grew would leave secret
 * bytes in freed memory.
 */
#include "keystore/vault_file.hpp"

#include <fmt/format.h>

#include "platform/json/write.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::keystore {
namespace {

// A small reader for the plaintext: an object of strings and nothing else.
class PlaintextReader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit PlaintextReader(std::string_view text) : s_(text) {}

  // A comma leads back to a required name, so a trailing comma as in {"a":"b",} is refused, while
  // {} gives an empty map.
  std::optional<SecretMap> read() {
    SecretMap entries;
    skip_ws();
    if (!eat('{')) return std::nullopt;
    skip_ws();
    if (!eat('}')) {
      while (true) {
        // Declared inside the loop so that each pair is wiped before the next one, and on every
        // early return.
        WipedString name;
        WipedString value;
        skip_ws();
        if (!read_string(name.get())) return std::nullopt;
        skip_ws();
        if (!eat(':')) return std::nullopt;
        skip_ws();
        if (!read_string(value.get())) return std::nullopt;
        entries.set(name.get(), value.get());
        skip_ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return std::nullopt;
      }
    }
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    return entries;
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Moves on only when the character matches, so a failed try can be followed by a test for
  // another character.
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<std::uint32_t> hex4() {
    const auto v = platform::text::hex4(s_.substr(i_));
    if (v) i_ += 4;
    return v;
  }
  // Expects an empty `out`. On failure it may hold part of the text, which the caller must
  // discard.
  bool read_string(std::string& out) {
    if (!eat('"')) return false;
    // Decoded text is never longer than its escaped form: reserving that much up front means
    // the buffer never moves, so no unwiped copy of a secret is left behind in freed memory.
    std::size_t end = i_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    out.reserve(end - i_);
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        // Raw bytes from 0x80 up are copied unchecked, so the whole decoded string is validated
        // once here.
        return platform::text::is_valid_utf8(out);
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return false;
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;  // a lone low surrogate
          // A high surrogate counts only with a low one escaped right after it. D83D then DE00
          // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!eat('\\') || !eat('u')) return false;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          platform::text::append_utf8(out, static_cast<char32_t>(*cp));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string vault_file_text(const VaultFile& f) {
  namespace pjson = platform::json;
  std::string out;
  pjson::Writer(out, pjson::Writer::Style::pretty)
      .begin_object()
      .field("v", f.v)
      .field("kdf", f.kdf)
      .field("m_kib", f.m_kib)
      .field("t", f.t)
      .field("p", f.p)
      .field("salt", f.salt)
      .field("nonce", f.nonce)
      .field("ct", f.ct)
      .end_object();
  return out;
}

// Leaves out the nonce, which the cipher takes separately, and the ciphertext, which does not
// exist yet when sealing. A new vault's text starts zov-zuvid-vault|v1|argon2id|65536|3|1| and
// ends with the salt. Any change to this layout stops existing files from opening.
std::string vault_associated_data(const VaultFile& f) {
  return fmt::format("{}|v{}|{}|{}|{}|{}|{}", kVaultLabel, f.v, f.kdf, f.m_kib, f.t, f.p, f.salt);
}

void write_vault_plaintext(const SecretMap& entries, std::string& out) {
  // Reserve the longest possible text once, so the buffer never moves (leaving a copy behind)
  // while it grows. Entries are valid UTF-8 (checked when set), so nothing is replaced.
  std::size_t need = 2;
  for (const auto& [name, value] : entries.entries()) need += 6 * (name.size() + value.size()) + 6;
  out.clear();
  out.reserve(need);
  out += '{';
  bool first = true;
  for (const auto& [name, value] : entries.entries()) {
    if (!first) out += ',';
    first = false;
    platform::json::append_string(out, name);
    out += ':';
    platform::json::append_string(out, value);
  }
  out += '}';
}

std::optional<SecretMap> parse_vault_plaintext(std::span<const std::uint8_t> plaintext) {
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  return PlaintextReader(text).read();
}

}  // namespace zz::keystore
