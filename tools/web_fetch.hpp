// web_fetch: one HTTP GET of a public http(s) URL, answered as readable text.
//
// The guard, unless the host is on the run's allowed hosts: local host names are refused, and so
// is a host any of whose addresses is not public. The connection then goes only to the first
// address tested (pinned, and checked again before the socket is opened), proxies from the
// environment are ignored, redirects are reported and never followed, and the body is cut at a
// byte cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/address_guard.hpp"
#include "platform/net/url.hpp"
#include "tools/tool.hpp"

namespace zz::tools {

// What the URL argument names.
struct FetchTarget {
  platform::net::Url url;  // normalized; url.href() is what is requested and shown
  std::string host;        // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
};

// The URL checks shared by preflight and execute: "invalid URL: {}", "only http and https URLs
// are allowed", "URLs with credentials are not allowed", "URL has no host".
Result<FetchTarget, std::string> parse_fetch_url(std::string_view text);

// A blocking name lookup: the addresses of `host` in the resolver's order, or its error text.
using Resolver = std::function<Result<std::vector<platform::net::IpAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo), one address per entry of its answer, repeats dropped.
Result<std::vector<platform::net::IpAddress>, std::string> system_resolve(const std::string& host,
                                                                          std::uint16_t port);

// "404 Not Found"; a code without a known reason phrase gets "<unknown status code>".
std::string http_status_text(std::uint16_t status);

struct WebFetchOptions {
  // Tests give names their own answers here; the product always uses the system resolver.
  Resolver resolver = system_resolve;
  // Asked before every connection, after the guard allowed it; false refuses it. It can only
  // narrow what the guard lets through: tests use it to see every connection attempt and to
  // make sure none leaves the loopback interface. Unset in the product.
  std::function<bool(const platform::net::IpAddress& address, std::uint16_t port)> connect_check;
};

class WebFetchTool final : public Tool {
 public:
  static constexpr std::size_t kByteCap = 2097152;
  static constexpr std::chrono::seconds kPreflightLookupLimit{5};
  // The execute's lookup: a resolver that never answers must not hold the call for the run's
  // whole time limit.
  static constexpr std::chrono::seconds kLookupLimit{30};
  static constexpr std::chrono::seconds kConnectTimeout{10};
  static constexpr std::chrono::seconds kRequestTimeout{30};
  static constexpr std::string_view kUserAgent = "ZovZuvid/0.1 (+https://zovzuvid.example/)";

  WebFetchTool() = default;
  explicit WebFetchTool(WebFetchOptions options) : options_(std::move(options)) {}

  ToolDefinition definition() const override;
  // Never refuses on account of the address (that is execute's guard); `resolved_ip` is the
  // first address of a lookup bounded by kPreflightLookupLimit, absent when it failed.
  Result<ToolPreflight, std::string> preflight(const nlohmann::json& args,
                                               const ToolContext& ctx) const override;
  ToolResult execute(nlohmann::json args, const ToolContext& ctx,
                     const platform::runtime::CancelToken& stop,
                     const ToolPreflight& approved) const override;

 private:
  WebFetchOptions options_;
};

}  // namespace zz::tools
