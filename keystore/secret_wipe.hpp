// Overwriting secret material with zeros before its memory goes back to the allocator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zz::keystore {

// Zeros the whole allocated capacity of `s` (not only its current size) and leaves it empty.
void wipe(std::string& s);
void wipe(std::vector<std::uint8_t>& v);
void wipe_bytes(void* data, std::size_t size);

// A string that is wiped when it goes out of scope.
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string s) : s_(std::move(s)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { wipe(s_); }

  std::string& get() { return s_; }
  const std::string& get() const { return s_; }

 private:
  std::string s_;
};

// A byte buffer that is wiped when it goes out of scope.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::size_t size) : b_(size) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  WipedBytes(WipedBytes&& other) noexcept : b_(std::move(other.b_)) {}
  WipedBytes& operator=(WipedBytes&& other) noexcept {
    if (this != &other) {
      wipe(b_);
      b_ = std::move(other.b_);
    }
    return *this;
  }
  ~WipedBytes() { wipe(b_); }

  std::vector<std::uint8_t>& get() { return b_; }
  const std::vector<std::uint8_t>& get() const { return b_; }
  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }

 private:
  std::vector<std::uint8_t> b_;
};

// The 32-byte vault key; zeroed when destroyed.
class VaultKey {
 public:
  static constexpr std::size_t kSize = 32;
  VaultKey() { bytes_.fill(0); }
  VaultKey(const VaultKey& other) : bytes_(other.bytes_) {}
  VaultKey& operator=(const VaultKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~VaultKey() { wipe_bytes(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Entry name -> secret value, ordered by the names' bytes. Values are wiped whenever they are
// replaced, removed or destroyed; names are not secret.
class SecretMap {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  SecretMap() = default;
  SecretMap(const SecretMap& other) = default;
  SecretMap(SecretMap&& other) noexcept = default;
  SecretMap& operator=(SecretMap other) noexcept {
    swap(other);
    return *this;
  }
  ~SecretMap() { clear(); }

  void swap(SecretMap& other) noexcept { map_.swap(other.map_); }
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear();
  const std::string* find(std::string_view name) const;
  const Map& entries() const { return map_; }
  std::size_t size() const { return map_.size(); }

 private:
  Map map_;
};

}  // namespace zz::keystore
