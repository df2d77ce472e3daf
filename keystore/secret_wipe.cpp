/*
 * Zeroes secret bytes through sodium_memzero, which the compiler cannot drop as a dead store, and
 * keeps SecretMap's values under the same rule: each is wiped before it is overwritten or erased.
 */
#include "keystore/secret_wipe.hpp"

#include <sodium.h>

namespace zz::keystore {

void wipe_bytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe(std::string& s) {
  // Growing to the capacity never reallocates, and makes every allocated byte part of the text.
  s.resize(s.capacity());
  wipe_bytes(s.data(), s.size());
  s.clear();
}

void wipe(std::vector<std::uint8_t>& v) {
  v.resize(v.capacity());
  wipe_bytes(v.data(), v.size());
  v.clear();
}

void SecretMap::set(std::string_view name, std::string_view value) {
  auto it = map_.find(name);
  if (it == map_.end()) {
    map_.emplace(std::string(name), std::string(value));
    return;
  }
  // Must come before assign: a longer value may move to a new buffer and free the old one with the
  // secret still in it.
  wipe(it->second);
  it->second.assign(value);
}

void SecretMap::remove(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) return;
  wipe(it->second);
  map_.erase(it);
}

void SecretMap::clear() {
  for (auto& [name, value] : map_) wipe(value);
  map_.clear();
}

const std::string* SecretMap::find(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace zz::keystore
