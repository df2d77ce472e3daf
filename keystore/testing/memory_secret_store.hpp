// An in-memory SecretStore for other folders' tests (never part of the program): entries in a
// map, an optional error that every operation returns instead, and a record of the calls.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/secret_store.hpp"

namespace zz::keystore::testing {

class MemorySecretStore final : public SecretStore {
 public:
  using Entries = std::map<std::string, std::string, std::less<>>;

  MemorySecretStore() = default;
  explicit MemorySecretStore(Entries entries) : entries_(std::move(entries)) {}

  Result<std::optional<std::string>, SecretError> get(std::string_view name) override;
  Result<void, SecretError> set(std::string_view name, std::string_view value) override;
  Result<void, SecretError> remove(std::string_view name) override;
  std::string_view backend_name() const override { return "memory"; }

  // While set, get/set/remove fail with this error and change nothing (for instance
  // SecretError::unavailable("the key vault is locked: enter its passphrase")).
  void fail_with(std::optional<SecretError> error);

  Entries entries() const;
  // "get name", "set name", "remove name", in call order (values are not recorded).
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  Entries entries_;
  std::optional<SecretError> failure_;
  std::vector<std::string> calls_;
};

}  // namespace zz::keystore::testing
