/*
 * Reads IP addresses from text or socket structures and decides which addresses and host names
 * count as local, private or otherwise special. Addresses are held in network byte order, with
 * IPv4 in the first four bytes and the v6 flag telling the two kinds apart. An IPv6 address that
 * carries an IPv4 one is unwrapped first and judged by the IPv4 ranges; the others go through the
 * IPv6 ranges. The host name checks work on the text alone and resolve nothing.
 */
#include "platform/net/address_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/text/ascii.hpp"

namespace zz::platform::net {
namespace {

using platform::text::iequals;

// The size test comes first because substr would otherwise get a wrapped-around start position.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool blocked_v4(const std::uint8_t* b) {
  const std::uint8_t a = b[0];
  if (a == 0 || a == 10 || a == 127) return true;                // this network, private, loopback
  if (a == 172 && (b[1] & 0xF0) == 16) return true;              // 172.16.0.0/12
  if (a == 192 && b[1] == 168) return true;                      // 192.168.0.0/16
  if (a == 100 && (b[1] & 0xC0) == 64) return true;              // 100.64.0.0/10, shared
  if (a == 169 && b[1] == 254) return true;                      // link-local
  if (a == 192 && b[1] == 0 && b[2] == 0) return true;           // IETF protocol assignments
  if (a == 198 && (b[1] & 0xFE) == 18) return true;              // benchmarking
  if ((a & 0xF0) == 224) return true;                            // multicast
  return a == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;  // broadcast
}

// Checks the half-open range from..to, so (0, 12) covers bytes 0 to 11.
bool all_zero(const std::uint8_t* b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// b must hold at least as many bytes as the prefix; the callers here pass 16-byte addresses.
bool starts_with(const std::uint8_t* b, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b);
}

// The IPv4 address an IPv6 address stands for where a translator, tunnel or the stack itself
// turns it into IPv4: such an address reaches what its IPv4 address reaches.
std::optional<std::array<std::uint8_t, 4>> carried_v4(const std::uint8_t* b) {
  std::array<std::uint8_t, 4> v4{};
  const auto last32 = [&] {
    std::copy(b + 12, b + 16, v4.begin());
    return v4;
  };
  if (all_zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return last32();  // ::ffff:0:0/96
  if (all_zero(b, 0, 12)) return last32();  // ::/96, compatible (:: and ::1 fall in 0.0.0.0/8)
  if (all_zero(b, 0, 8) && b[8] == 0xFF && b[9] == 0xFF && all_zero(b, 10, 12)) {
    return last32();  // ::ffff:0:0:0/96, translated
  }
  if (starts_with(b, {0x00, 0x64, 0xFF, 0x9B}) && all_zero(b, 4, 12)) return last32();  // NAT64
  // The local-use NAT64 prefix 64:ff9b:1::/48, read as a /96 prefix as translators use it.
  if (starts_with(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01})) return last32();
  if (starts_with(b, {0x20, 0x02})) {  // 6to4: 2002:aabb:ccdd::/48
    // The IPv4 address sits right behind the 16-bit prefix rather than at the end: 2002:7f00:1::
    // yields 127.0.0.1.
    std::copy(b + 2, b + 6, v4.begin());
    return v4;
  }
  if (starts_with(b, {0x20, 0x01, 0x00, 0x00})) {  // Teredo: the client, bits inverted
    // Final bytes 80 ff ff fe turn into 7f 00 00 01, that is 127.0.0.1. The cast is needed because
    // ~ works on int and sets the higher bits too.
    for (std::size_t i = 0; i < 4; ++i) v4[i] = static_cast<std::uint8_t>(~b[12 + i]);
    return v4;
  }
  return std::nullopt;
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

// Accepts numeric addresses only, trying IPv4 before IPv6. INET6_ADDRSTRLEN counts the terminating
// zero, so text of that length or more cannot be an address and is dropped before the copy that
// inet_pton needs for its terminator.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string z(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

// No length is passed, so sa must point to a complete structure for its family. Families other
// than IPv4 and IPv6 give nullopt, as does null.
std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copied into a local of the right type, which avoids reading through a pointer that may be
    // misaligned for it.
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  // Large enough for either family, and zeroed so that the result is an empty string should
  // inet_ntop write nothing.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_blocked_address(const IpAddress& address) {
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) return blocked_v4(b);
  if (const auto v4 = carried_v4(b)) return blocked_v4(v4->data());
  // The /10 ends inside the second byte, so its top two bits decide: 0x80 to 0xBF is this range,
  // 0xC0 to 0xFF the next one.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // fec0::/10 site-local, deprecated
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7 unique local
  return b[0] == 0xFF;                                     // ff00::/8 multicast
}

bool is_local_host_name(std::string_view host) {
  // "name." is the same name as "name", fully qualified.
  if (host.ends_with('.')) host.remove_suffix(1);
  // The leading dot in the suffixes makes them match whole labels: printer.local matches, mylocal
  // does not.
  return iequals(host, "localhost") || ends_with_ci(host, ".localhost") ||
         ends_with_ci(host, ".local") || ends_with_ci(host, ".internal");
}

// Entries must equal the entire host name apart from letter case; subdomains of an entry do not
// match, and an empty list allows nothing.
bool host_is_allowed(const std::vector<std::string>& allowed_hosts, std::string_view host) {
  for (const auto& entry : allowed_hosts) {
    if (iequals(entry, host)) return true;
  }
  return false;
}

}  // namespace zz::platform::net
