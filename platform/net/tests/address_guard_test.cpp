/*
 * Checks the guard's three judgements: whether an address is refused, whether a host name is
 * local, and whether a host is on the user's allow list. Addresses go through `ip`, which throws
 * on unreadable text, so a typo in a table fails the test instead of passing as "not blocked". The
 * tables pair entries inside a range with neighbours just outside it, so a wrong prefix length
 * shows up on one side or the other.
 */
#include "platform/net/address_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/testing/addresses.hpp"

namespace zz::platform::net {
namespace {

using testing::CarrierForm;
using testing::carrying;
using testing::ip;
using testing::kCarrierForms;

// A private, loopback or link-local IPv4 address refuses every IPv6 form that carries it; a
// public one passes in each.
TEST(AddressGuard, AddressesCarryingIPv4AreJudgedByIt) {
  for (const CarrierForm& form : kCarrierForms) {
    for (const char* v4 : {"10.0.0.1", "172.16.5.4", "192.168.1.10", "127.0.0.1", "169.254.169.254",
                           "0.0.0.0", "100.64.0.1"}) {
      const std::string a = carrying(form, v4);
      SCOPED_TRACE(std::string(form.name) + " " + a);
      EXPECT_TRUE(is_blocked_address(ip(a.c_str())));
    }
    // These must pass in the same forms, which proves that the embedded address decides and not
    // the IPv6 prefix around it.
    for (const char* v4 : {"93.184.216.34", "8.8.8.8", "203.0.113.5"}) {
      const std::string a = carrying(form, v4);
      SCOPED_TRACE(std::string(form.name) + " " + a);
      EXPECT_FALSE(is_blocked_address(ip(a.c_str())));
    }
  }
}

TEST(AddressGuard, BlockedAddresses) {
  for (const char* a : {"127.0.0.1",
                        "10.1.2.3",
                        "172.31.255.255",
                        "169.254.169.254",
                        "100.64.0.1",
                        "100.127.255.255",
                        "192.0.0.9",
                        "198.19.0.1",
                        "224.0.0.1",
                        "255.255.255.255",
                        "0.0.0.0",
                        "0.1.2.3",
                        "192.168.0.1",
                        "239.255.255.255",
                        "::1",
                        "::",
                        "fe80::1",
                        "febf::1",
                        "fd12::1",
                        "fc00::1",
                        "ff02::1",
                        "::ffff:127.0.0.1",
                        "::ffff:10.0.0.1",
                        "::ffff:0.0.0.0",
                        "::2",
                        "::127.0.0.1",
                        "64:ff9b::a00:1",
                        "fec0::1",
                        "feff::1"}) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(is_blocked_address(ip(a)));
  }
  for (const char* a :
       {"172.32.0.1", "172.15.255.255", "100.128.0.1", "100.63.255.255", "192.0.2.1",
        "198.51.100.1", "203.0.113.5", "198.20.0.1", "198.17.255.255", "240.0.0.1",
        "255.255.255.254", "1.1.1.1", "192.0.1.1", "::ffff:203.0.113.5", "::203.0.113.5",
        "64:ff9b::cb00:7105", "2001:db8::1", "fe7f::1", "fe00::1"}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(is_blocked_address(ip(a)));
  }
  EXPECT_EQ(ip("::ffff:127.0.0.1").to_string(), "::ffff:127.0.0.1");
  EXPECT_EQ(ip("0:0:0:0:0:0:0:1").to_string(), "::1");
  EXPECT_FALSE(IpAddress::parse("127.1").has_value());
  EXPECT_FALSE(IpAddress::parse("[::1]").has_value());
}

TEST(AddressGuard, LocalNamesAndTheAllowList) {
  // A final dot names the same host, fully qualified.
  for (const char* h : {"localhost", "LOCALHOST", "a.localhost", "printer.local", "x.LOCAL",
                        "db.internal", "a.b.Internal", "localhost.", "foo.localhost.",
                        "printer.LOCAL.", "metadata.google.internal."}) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(is_local_host_name(h));
  }
  // A suffix counts only with its dot and something before it, so "local" and "mylocal" pass; just
  // one final dot is ignored, so "localhost.." passes too.
  for (const char* h : {"local", "localhost.com", "mylocal", "xinternal", "internal", "internal.",
                        "example.com", "example.com.", "localhost.."}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(is_local_host_name(h));
  }
  // Entries are literal text: "*.corp" matches no subdomain, and a final dot counts here, unlike
  // in is_local_host_name.
  const std::vector<std::string> allowed = {"Intranet.Example", "*.corp", "printer.local."};
  EXPECT_TRUE(host_is_allowed(allowed, "intranet.example"));
  EXPECT_TRUE(host_is_allowed(allowed, "INTRANET.EXAMPLE"));
  EXPECT_FALSE(host_is_allowed(allowed, "a.corp"));
  EXPECT_FALSE(host_is_allowed(allowed, "printer.local"));
  EXPECT_FALSE(host_is_allowed(allowed, "intranet.example."));
  EXPECT_FALSE(host_is_allowed({}, "x"));
}

}  // namespace
}  // namespace zz::platform::net
