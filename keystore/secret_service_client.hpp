// A small client of the freedesktop Secret Service over the D-Bus session bus (libsecret's
// low-level API, no schema). Items are found by attributes alone. Every request runs on the
// client's own thread through libsecret's asynchronous calls and has a bound: a keyring that
// does not answer (a stopped or hung daemon) costs the caller that bound and no more, and a late
// answer is dropped. The client may be shared by any number of threads; none of them holds a
// lock while it waits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/result.hpp"

namespace zz::keystore {

// How long one keyring request (a search, a secret read, write or delete, opening the session)
// may take. A running daemon answers in milliseconds, and one the bus starts on demand within a
// second or two; D-Bus's own 25 s default (and libsecret's unbounded prompt wait) would hold a
// send or a Settings page that long or for ever. Past this the keyring counts as not answering.
inline constexpr std::chrono::milliseconds kKeyringCallBound{5000};
// An item the keyring keeps locked is unlocked through the desktop's password prompt, which
// waits for the user's typing: that step gets this longer bound.
inline constexpr std::chrono::milliseconds kKeyringUnlockBound{60000};

inline constexpr std::string_view kKeyringNoAnswer = "the desktop keyring does not answer";

struct KeyringError {
  // The service gave no answer within the bound (as opposed to an answer that is a failure).
  bool no_answer = false;
  std::string message;
};

// Failure descriptions follow one pattern: "Platform failure: {}" for a failure of the service
// or of the D-Bus exchange, "Couldn't access platform storage: {}" for a locked collection or
// item, "Password data is not valid UTF-8", "Entry is matched by {} credentials: {}" when more
// than one item carries the attributes, and "the desktop keyring does not answer (…)" when the
// bound passed.
class SecretServiceClient {
 public:
  // Starts the client's thread, connects to the session bus and opens an encrypted session
  // ("dh-ietf1024-sha256-aes128-cbc-pkcs7"). A service that only offers the "plain" algorithm is
  // refused, so secrets never cross the bus in clear. When the service goes away later (or stops
  // answering), the next request opens a new session, so a keyring that comes back is used again.
  static Result<std::shared_ptr<SecretServiceClient>, KeyringError> connect(
      std::chrono::milliseconds bound = kKeyringCallBound);

  ~SecretServiceClient();
  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  // The secret of the one item whose attributes include service and username, or nothing when
  // no item matches.
  Result<std::optional<std::string>, KeyringError> get_password(std::string_view service,
                                                                std::string_view username);
  // Replaces the secret of the one matching item (its label and collection stay), or creates an
  // item with exactly these two attributes in the collection the alias "default" names.
  Result<void, KeyringError> set_password(std::string_view service, std::string_view username,
                                          std::string_view label, std::string_view value);
  // Deletes the one matching item; false when no item matches.
  Result<bool, KeyringError> delete_credential(std::string_view service, std::string_view username);

  struct Worker;

 private:
  explicit SecretServiceClient(std::shared_ptr<Worker> worker, std::chrono::milliseconds bound);

  std::shared_ptr<Worker> worker_;
  std::chrono::milliseconds bound_;
};

}  // namespace zz::keystore
