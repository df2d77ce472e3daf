// The guard of fetches against the user's own machine and network: which host names are local,
// which addresses are not public, and which hosts the user exempted from both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace zz::platform::net {

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A numeric address text: dotted decimal, or IPv6 (without brackets). Nothing else.
  static std::optional<IpAddress> parse(std::string_view text);
  // From an AF_INET or AF_INET6 socket address; nothing for another family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* sa);

  // Dotted decimal for IPv4, the RFC 5952 form for IPv6 ("::ffff:127.0.0.1" for a mapped one).
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// True for every address that is not a public unicast address: this network, private,
// shared, loopback, link-local, IETF protocol assignments, benchmarking, multicast and broadcast
// (IPv4); unspecified, loopback, link-local, site-local, unique local and multicast (IPv6). An
// IPv6 address that carries an IPv4 address (IPv4-mapped, -compatible and -translated, NAT64
// 64:ff9b::/96 and 64:ff9b:1::/48, 6to4, Teredo's client) is judged by the IPv4 address.
bool is_blocked_address(const IpAddress& address);

// True for "localhost" and names ending in ".localhost", ".local" or ".internal" (ASCII letter
// case ignored).
bool is_local_host_name(std::string_view host);

// True when `host` equals one of `allowed_hosts` byte for byte, ASCII letters compared without
// regard to case. No wildcards.
bool host_is_allowed(const std::vector<std::string>& allowed_hosts, std::string_view host);

}  // namespace zz::platform::net
