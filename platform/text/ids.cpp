/*
 * Makes random UUID texts and call ids, and checks the shape of UUID texts. Each new id draws 16
 * fresh bytes, gets its version and variant bits set and is written as hex. The bytes come from
 * getrandom, with /dev/urandom supplying whatever is still lacking; if both fall short the process
 * aborts.
 */
#include "platform/text/ids.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zz::platform::text {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Reads from /dev/urandom, for kernels without getrandom. false when it cannot.
bool read_urandom(std::uint8_t* out, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of file; without stopping there the loop would never end.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return got == n;
}

void fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Asks only for the bytes getrandom did not deliver, keeping those already written.
  if (got == n || read_urandom(out + got, n - got)) return;
  // Without a random source every id would collide; no caller can carry on sensibly.
  std::fputs("zov-zuvid: the operating system's random source is unavailable\n", stderr);
  std::abort();
}

Bytes random_v4() {
  Bytes b;
  fill_random(b.data(), b.size());
  // Keeps the low four bits: 0xB7 becomes 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Forces the top two bits to 10, so 0xFF becomes 0xBF and the digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

std::string hex(const Bytes& b, bool hyphens) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, the places is_uuid_text
    // checks.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0F]);
  }
  return out;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string new_uuid_v4() { return hex(random_v4(), true); }

std::string new_uuid_v4_simple() { return hex(random_v4(), false); }

std::string new_call_id() { return "call_" + new_uuid_v4_simple(); }

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_lower_hex(s[i])) return false;
  }
  return true;
}

}  // namespace zz::platform::text
