// The key store's one interface, its error, and what the page may know about a stored key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/result.hpp"

namespace zz::platform::json {
class Writer;
}

namespace zz::keystore {

struct SecretError {
  enum class Kind {
    Unavailable,  // the store cannot serve requests at all at the moment
    Backend,      // one operation failed
  };
  Kind kind = Kind::Backend;
  std::string message;

  static SecretError unavailable(std::string message) {
    return {Kind::Unavailable, std::move(message)};
  }
  static SecretError backend(std::string message) { return {Kind::Backend, std::move(message)}; }

  // "secret backend unavailable: {}" or "secret backend error: {}": what every caller shows.
  std::string text() const;
  friend bool operator==(const SecretError&, const SecretError&) = default;
};

// The key store. Shared by every thread through a std::shared_ptr; each operation but
// backend_name may block (a D-Bus round trip, or key derivation and a file write), so callers
// run them on the blocking pool.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored value, or nothing when no entry has that name (not an error).
  virtual Result<std::optional<std::string>, SecretError> get(std::string_view name) = 0;
  // Creates the entry or replaces its value.
  virtual Result<void, SecretError> set(std::string_view name, std::string_view value) = 0;
  // Removes the entry; a name without an entry succeeds. (`delete` is a C++ keyword.)
  virtual Result<void, SecretError> remove(std::string_view name) = 0;
  // "passphrase-vault" or "secret-service"; never blocks.
  virtual std::string_view backend_name() const = 0;
};

// Keys shorter than this show no last four characters.
inline constexpr std::size_t kLast4MinChars = 8;

struct KeyStatus {
  bool present = false;              // a non-empty key is stored
  std::optional<std::string> last4;  // its last four characters, for keys of 8 or more
  friend bool operator==(const KeyStatus&, const KeyStatus&) = default;
};

// The status of a stored value (characters are Unicode scalar values). The value is not kept.
KeyStatus key_status_of_value(std::string_view value);

// Reads the entry and reports its status; fails only when the read fails.
Result<KeyStatus, SecretError> key_status_of(SecretStore& store, std::string_view name);

// {"present":...,"last4":...}; last4 written as null when absent.
std::string key_status_json(const KeyStatus& status);
void write_json(platform::json::Writer& w, const KeyStatus& status);

}  // namespace zz::keystore
