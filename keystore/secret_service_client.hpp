// A small client of the freedesktop Secret Service over the D-Bus session bus (libsecret's
// low-level API, no schema). Items are found by attributes alone; every call serialises on
// one connection, so the client may be shared by any number of threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/result.hpp"

namespace zz::keystore {

// Failure descriptions follow one pattern: "Platform failure: {}" for a failure of the service
// or of the D-Bus exchange, "Couldn't access platform storage: {}" for a locked collection or
// item, "Password data is not valid UTF-8", and "Entry is matched by {} credentials: {}" when
// more than one item carries the attributes.
class SecretServiceClient {
 public:
  // Connects to the session bus and opens an encrypted session
  // ("dh-ietf1024-sha256-aes128-cbc-pkcs7"). A service that only offers the "plain" algorithm is
  // refused, so secrets never cross the bus in clear.
  static Result<std::shared_ptr<SecretServiceClient>, std::string> connect();

  ~SecretServiceClient();
  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  // The secret of the one item whose attributes include service and username, or nothing when
  // no item matches.
  Result<std::optional<std::string>, std::string> get_password(std::string_view service,
                                                               std::string_view username);
  // Replaces the secret of the one matching item (its label and collection stay), or creates an
  // item with exactly these two attributes in the collection the alias "default" names.
  Result<void, std::string> set_password(std::string_view service, std::string_view username,
                                         std::string_view label, std::string_view value);
  // Deletes the one matching item; false when no item matches.
  Result<bool, std::string> delete_credential(std::string_view service, std::string_view username);

 private:
  struct Impl;
  explicit SecretServiceClient(std::unique_ptr<Impl> impl);

  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zz::keystore
