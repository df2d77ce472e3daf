// Test support: addresses from their text, and the IPv6 forms that carry an IPv4 address, for
// the tests of the guard and of what fetches through it.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/net/address_guard.hpp"

namespace zz::platform::net::testing {

inline IpAddress ip(const char* text) {
  auto a = IpAddress::parse(text);
  if (!a) throw std::runtime_error(std::string("bad address in test: ") + text);
  return *a;
}

// The IPv6 forms that carry an IPv4 address, written around one: `hi` and `lo` are its two
// halves in hex, `ihi` and `ilo` the same with every bit inverted (Teredo's client).
struct CarrierForm {
  const char* name;
  std::string (*write)(const std::string& hi, const std::string& lo, const std::string& ihi,
                       const std::string& ilo);
};
inline const CarrierForm kCarrierForms[] = {
    {"IPv4-mapped", [](auto& hi, auto& lo, auto&, auto&) { return "::ffff:" + hi + ":" + lo; }},
    {"IPv4-compatible", [](auto& hi, auto& lo, auto&, auto&) { return "::" + hi + ":" + lo; }},
    {"IPv4-translated",
     [](auto& hi, auto& lo, auto&, auto&) { return "::ffff:0:" + hi + ":" + lo; }},
    {"NAT64", [](auto& hi, auto& lo, auto&, auto&) { return "64:ff9b::" + hi + ":" + lo; }},
    {"local NAT64", [](auto& hi, auto& lo, auto&, auto&) { return "64:ff9b:1::" + hi + ":" + lo; }},
    {"6to4", [](auto& hi, auto& lo, auto&, auto&) { return "2002:" + hi + ":" + lo + "::1"; }},
    {"Teredo", [](auto&, auto&, auto& ihi,
                  auto& ilo) { return "2001:0:4136:e378:8000:63bf:" + ihi + ":" + ilo; }},
};

inline std::string carrying(const CarrierForm& form, const char* v4) {
  const IpAddress a = ip(v4);
  const auto half = [&](int i, unsigned mask) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", ((a.bytes[i] << 8) | a.bytes[i + 1]) ^ mask);
    return std::string(buf);
  };
  return form.write(half(0, 0), half(2, 0), half(0, 0xFFFF), half(2, 0xFFFF));
}

}  // namespace zz::platform::net::testing
