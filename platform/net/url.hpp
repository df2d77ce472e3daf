// URL parsing: the WHATWG URL Standard's basic parser without a base URL, for the
// schemes http and https. A text with any other scheme is recognised as such and refused, so the
// caller can say why. International domain names go through UTS #46 processing (libidn2).
//
//   auto url = parse_url("HTTP://Bücher.DE:80/a/../b?q=1");
//   url->href();   // "http://xn--bcher-kva.de/b?q=1"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/result.hpp"

namespace zz::platform::net {

// One http or https URL in normalized form; every member is already serialized (ASCII,
// percent-encoded where the standard encodes).
struct Url {
  std::string scheme;    // "http" or "https"
  std::string username;  // empty when none
  std::string password;  // empty when none
  // A lower-case ASCII domain, a dotted-decimal IPv4 address, or "[" IPv6 "]" in its shortest
  // form. Never empty.
  std::string host;
  std::optional<std::uint16_t> port;    // absent when not written or equal to the default
  std::string path;                     // starts with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The serialization: what the URL is requested and shown as.
  std::string href() const;
  // `host` without the brackets of an IPv6 literal.
  std::string_view hostname() const;
  // The written port, else 80 for http and 443 for https.
  std::uint16_t port_or_default() const;
};

struct UrlError {
  enum class Kind {
    invalid,             // not a URL at all; `message` says what is wrong
    unsupported_scheme,  // a URL of another scheme (ftp, file, data, ...); `message` names it
  };
  Kind kind = Kind::invalid;
  std::string message;
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are stripped and tabs and
// line breaks removed anywhere, as the standard does. Invalid UTF-8 counts as U+FFFD.
Result<Url, UrlError> parse_url(std::string_view input);

}  // namespace zz::platform::net
