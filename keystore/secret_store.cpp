/*
 * Reduces a stored secret to the little that may be shown about it, and writes that as JSON. A
 * read starts in key_status_of, which passes the value to key_status_of_value and wipes its own
 * copy on return; a read error is handed on unchanged. The JSON text form is a wrapper around
 * write_json, so both give the same object.
 */
#include "keystore/secret_store.hpp"

#include <fmt/format.h>

#include "keystore/secret_wipe.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace zz::keystore {

std::string SecretError::text() const {
  return fmt::format(
      "{}{}", kind == Kind::Unavailable ? "secret backend unavailable: " : "secret backend error: ",
      message);
}

KeyStatus key_status_of_value(std::string_view value) {
  namespace text = platform::text;
  KeyStatus status;
  if (value.empty()) return status;
  status.present = true;
  // A value that is not valid UTF-8 (possible only from a foreign writer) is measured after
  // replacing its bad bytes, so last4 is always text the page can show.
  WipedString repaired;
  std::string_view chars = value;
  if (!text::is_valid_utf8(value)) {
    repaired.get() = text::lossy_utf8(value);
    chars = repaired.get();
  }
  const std::size_t count = text::count_code_points(chars);
  if (count < kLast4MinChars) return status;
  std::size_t start = 0;
  // Steps over all but the last four characters: for "sk-12345" count is 8, four are skipped, and
  // start ends at byte 4, leaving "2345". The check above keeps count at 8 or more, so the
  // subtraction cannot wrap.
  for (std::size_t skipped = 0; skipped < count - 4; ++skipped) text::decode_at(chars, start);
  status.last4 = std::string(chars.substr(start));
  return status;
}

Result<KeyStatus, SecretError> key_status_of(SecretStore& store, std::string_view name) {
  auto read = store.get(name);
  if (!read) return zz::err(std::move(read).error());
  if (!read.value()) return KeyStatus{};
  WipedString value(std::move(*read.value()));
  return key_status_of_value(value.get());
}

std::string key_status_json(const KeyStatus& status) {
  std::string out;
  platform::json::Writer w(out);
  write_json(w, status);
  return out;
}

void write_json(platform::json::Writer& w, const KeyStatus& status) {
  w.begin_object().field("present", status.present).field("last4", status.last4).end_object();
}

}  // namespace zz::keystore
