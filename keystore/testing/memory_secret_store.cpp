/*
 * Keeps entries in a plain map behind one mutex that every method here takes, so tests may call it
 * from several threads. The three store operations share one order: record the call, return the
 * configured failure if there is one, then touch the entries.
 */
#include "keystore/testing/memory_secret_store.hpp"

namespace zz::keystore::testing {

Result<std::optional<std::string>, SecretError> MemorySecretStore::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so a call that fails still shows up in calls().
  calls_.push_back("get " + std::string(name));
  if (failure_) return zz::err(*failure_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void, SecretError> MemorySecretStore::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set " + std::string(name));
  if (failure_) return zz::err(*failure_);
  entries_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

Result<void, SecretError> MemorySecretStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove " + std::string(name));
  if (failure_) return zz::err(*failure_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemorySecretStore::fail_with(std::optional<SecretError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

MemorySecretStore::Entries MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, which later calls do not change.
  return entries_;
}

std::vector<std::string> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace zz::keystore::testing
