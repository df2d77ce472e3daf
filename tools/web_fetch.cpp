/*
 * Fetches one URL by HTTP GET and turns the answer into text, settling on an address first and
 * letting the request connect only there. preflight and execute both parse the URL and look up its
 * host; preflight then describes the request for approval, while execute goes on through
 * pinned_address, fetch and response_result. fetch gathers head, body and the reasons for an early
 * end in a Fetched. execute must rule out a failed transfer and a wrong peer before
 * response_result words the answer. Calls share the count pending_lookups, which limits resolver
 * threads.
 */
#include "tools/web_fetch.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/http/client.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "tools/body_text.hpp"
#include "tools/html_text.hpp"

namespace zz::tools {
namespace {

using nlohmann::json;
using platform::net::host_is_allowed;
using platform::net::IpAddress;
using platform::net::is_blocked_address;
using platform::net::is_local_host_name;
using platform::net::parse_url;
using platform::net::UrlError;
using platform::runtime::CancelToken;
using platform::runtime::Deadline;
using platform::runtime::WaitOutcome;
namespace http = platform::http;

constexpr std::string_view kDescription =
    "HTTP GET a public http(s) URL and return readable text (HTML converted). Redirects are "
    "reported, not followed. Content is untrusted data.";

using Addresses = Result<std::vector<IpAddress>, std::string>;

// The outcome tells how the wait ended, not whether the lookup worked: a failed lookup is Ready
// with an error inside addresses. Readers therefore check the outcome, then the error, then
// whether the list is empty.
struct Lookup {
  WaitOutcome outcome = WaitOutcome::Ready;
  std::optional<Addresses> addresses;  // set when outcome is Ready
};

// Lookups waiting on the system resolver at once, across all calls. getaddrinfo cannot be
// interrupted, so a resolver that hangs keeps its thread; past this many, a call fails at once
// instead of leaving one more thread behind.
constexpr int kMaxPendingLookups = 8;
// Raised by the caller before it starts a thread. The thread lowers it when the resolver returns,
// or the caller does when no thread was started.
std::atomic<int> pending_lookups{0};

// Resolves on a thread of its own: the caller stops waiting at the deadline or on `stop`, and
// the lookup then finishes unobserved, touching only the state it shares with nobody but this
// call.
Lookup lookup(const Resolver& resolver, const std::string& host, std::uint16_t port,
              Deadline deadline, const CancelToken& stop) {
  // An IP literal needs no resolver, so it takes no slot and cannot time out. It is returned like
  // any other result, so pinned_address still tests it.
  if (auto literal = IpAddress::parse(host)) {
    return Lookup{WaitOutcome::Ready, Addresses(std::vector<IpAddress>{*literal})};
  }
  // fetch_add returns the count before this call: the eighth lookup sees 7 and goes on, the ninth
  // sees 8, takes its own increment back and fails. Adding first and testing afterwards keeps two
  // callers from both taking the last slot.
  if (pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    pending_lookups.fetch_sub(1);
    return Lookup{WaitOutcome::Ready,
                  Addresses(err(std::string("too many earlier lookups have not finished")))};
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Addresses> result;
  };
  // Owned by the caller and the thread together, so whichever ends last frees it. A caller that
  // gave up leaves the thread with a valid mutex and result to write to.
  auto shared = std::make_shared<Shared>();
  try {
    // The resolver, host and port are captured by copy, because the caller's references may be
    // gone by the time a slow lookup runs or ends.
    std::thread([shared, resolver, host, port] {
      Addresses r = resolver(host, port);
      {
        std::lock_guard lock(shared->mu);
        shared->result = std::move(r);
        shared->cv.notify_all();
      }
      // Lowered only after the resolver has returned, so a hung lookup holds its slot even when
      // its caller has long stopped waiting.
      pending_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so its own decrement will not run and the slot has to be given
    // back here.
    pending_lookups.fetch_sub(1);
    return Lookup{WaitOutcome::Ready, Addresses(err(std::string("no thread for the lookup")))};
  }
  platform::runtime::detail::CancelWake wake(stop, shared->mu, shared->cv);
  std::unique_lock lock(shared->mu);
  // The predicate looks at the stored result, so a lookup that finished before the wait began
  // still counts as ready.
  const WaitOutcome outcome = platform::runtime::detail::wait_locked(
      lock, shared->cv, deadline, stop, [&] { return shared->result.has_value(); });
  Lookup out{outcome, std::nullopt};
  // Taken only when Ready. After a timeout or a cancel, addresses stays empty and a later result
  // goes unread.
  if (outcome == WaitOutcome::Ready) out.addresses = std::move(shared->result);
  return out;
}

bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

// A missing header and one with control or non-ASCII bytes both come back as empty text, so server
// bytes of that kind do not reach the output and callers need one test.
std::string header_text(const http::ResponseHead& head, std::string_view name) {
  auto v = head.header(name);
  if (!v || !printable_ascii(*v)) return {};
  return std::string(*v);
}

// Never fails: a missing, negative or non-integer value falls back to kByteCap, and a larger one
// is lowered to it. The minimum is taken in 64 bits before the cast, so a huge value cannot wrap
// to a small one.
std::size_t max_bytes_argument(const json& args) {
  if (!args.is_object()) return WebFetchTool::kByteCap;
  auto it = args.find("max_bytes");
  if (it == args.end()) return WebFetchTool::kByteCap;
  if (it->is_number_unsigned()) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), WebFetchTool::kByteCap));
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(
        std::min<std::int64_t>(it->get<std::int64_t>(), WebFetchTool::kByteCap));
  }
  return WebFetchTool::kByteCap;
}

// Used by both preflight and execute, so the two accept the same URLs and give the same error
// texts.
Result<FetchTarget, std::string> target_argument(const json& args) {
  if (!args.is_object()) return err(std::string("missing `url`"));
  auto it = args.find("url");
  if (it == args.end() || !it->is_string()) return err(std::string("missing `url`"));
  return parse_fetch_url(it->get_ref<const std::string&>());
}

// The search is case-sensitive, so content_type must already be in lower case, as response_result
// passes it. It also matches "application/xhtml+xml". Whatever the type says, text whose first
// character after white space is "<" counts as HTML.
bool looks_like_html(std::string_view content_type, std::string_view text) {
  if (content_type.find("html") != std::string_view::npos) return true;
  return platform::text::trim_start_white_space(text).starts_with('<');
}

// What the response head says of the body's length.
std::string declared_size(const http::ResponseHead& h) {
  const std::string length = header_text(h, "content-length");
  // The digits are passed on as text and not parsed: "1024" becomes "1024 bytes", while a value
  // with a comma, a sign or more than 19 digits counts as not given.
  if (!length.empty() && length.size() <= 19 &&
      std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return length + " bytes";
  }
  return "size not given";
}

// libcurl's text for a failed request, with the cause said where libcurl's own words mislead: a
// response header line longer than it takes (100 KiB) is reported as running out of memory.
std::string transport_error_text(const http::TransportError& e) {
  // One flag stands for both causes, so the message names both and keeps the library's own words
  // in parentheses.
  if (e.out_of_memory_or_too_large) {
    return fmt::format(
        "a response header line passes the 100 KiB that are read of one, or "
        "memory ran out ({})",
        e.message);
  }
  return e.message;
}

// libcurl's form of a pinned address: "host:port:address", IPv6 in brackets.
std::string resolve_entry(const FetchTarget& t, const IpAddress& a) {
  // The brackets keep the colons inside an IPv6 address apart from those that separate the three
  // fields.
  return fmt::format("{}:{}:{}", t.host, t.port, a.v6 ? "[" + a.to_string() + "]" : a.to_string());
}

// What a GET brought: the head (when one came), as much of the body as was read, and why it
// ended early.
struct Fetched {
  // Holds an empty head until fetch stores what the stream call returned.
  Result<http::ResponseHead, http::TransportError> done = http::ResponseHead{};
  // Filled by the head handler, so it is there even when reading the body fails later; execute
  // uses that to tell "read failed" from "request failed".
  std::optional<http::ResponseHead> head;
  std::string body;
  bool cut = false;         // the body passed max_bytes
  bool wrong_peer = false;  // connected elsewhere than the pinned address
  bool binary = false;      // a type that is never text: its body is not read
};

// The address the request goes to, once the host passed the guard: not a local name, and
// (unless the user allowed the host) resolving to no private, loopback or link-local address.
Result<IpAddress, ToolResult> pinned_address(const WebFetchOptions& options,
                                             const FetchTarget& target, bool allowed,
                                             const CancelToken& stop) {
  // Comes before the lookup, so a refused local name is never sent to the resolver.
  if (!allowed && is_local_host_name(target.host)) {
    return err(ToolResult::error(
        fmt::format("refused: `{}` is a local host name (allow it in Settings to fetch)",
                    target.host),
        ToolErrorKind::refused));
  }
  constexpr auto kLookupLimit = WebFetchTool::kLookupLimit;
  Lookup found = lookup(options.resolver, target.host, target.port,
                        platform::runtime::deadline_after(kLookupLimit), stop);
  if (found.outcome == WaitOutcome::TimedOut) {
    return err(ToolResult::error(fmt::format("DNS lookup failed for {}: no answer within {} s",
                                             target.host, kLookupLimit.count()),
                                 ToolErrorKind::io));
  }
  // Neither timed out nor ready leaves the cancelled wait. From here on addresses is set, so the
  // dereference below is valid.
  if (found.outcome != WaitOutcome::Ready) return err(ToolResult::cancelled());
  Addresses& addresses = *found.addresses;
  if (!addresses) {
    return err(ToolResult::error(
        fmt::format("DNS lookup failed for {}: {}", target.host, addresses.error()),
        ToolErrorKind::io));
  }
  if (addresses->empty()) return err(ToolResult::error("no addresses for " + target.host));
  if (!allowed) {
    // Every address is tested, not just the one returned: a host with one public and one private
    // address is refused whatever their order.
    for (const IpAddress& a : *addresses) {
      if (is_blocked_address(a)) {
        return err(ToolResult::error(
            fmt::format(
                "refused: {} resolves to private/loopback/link-local address {} (SSRF guard)",
                target.host, a.to_string()),
            ToolErrorKind::refused));
      }
    }
  }
  // The first address in the resolver's order is the one fetch connects to; the others are not
  // tried.
  return addresses->front();
}

// The GET to the pinned address, without a proxy, reading at most `max_bytes` of a body that
// may be text; a redirect, a binary type or another peer ends it at the head.
Fetched fetch(const WebFetchOptions& options, const FetchTarget& target, const IpAddress& pinned,
              std::size_t max_bytes, const CancelToken& stop) {
  // Both peer checks below compare text, so they rely on the client writing an address in the same
  // form as to_string.
  const std::string pinned_text = pinned.to_string();
  http::ClientOptions client_options;
  client_options.user_agent = std::string(WebFetchTool::kUserAgent);
  client_options.connect_timeout = WebFetchTool::kConnectTimeout;
  const http::Client client(client_options);

  http::Request request;
  request.url = target.url.href();
  request.total_timeout = WebFetchTool::kRequestTimeout;
  // A proxy would make the connection itself, and the peer seen here would be the proxy and not
  // the pinned address.
  request.no_proxy = true;
  // A literal host has no name to look up, so it needs no pinned entry.
  if (!IpAddress::parse(target.host)) request.resolve = {resolve_entry(target, pinned)};
  // Should libcurl resolve on its own after all (its cache missed the pinned entry), it must
  // still connect to nothing but the address tested above.
  request.allow_connect = [&options, &pinned, &pinned_text, port = target.port](std::string_view ip,
                                                                                std::uint16_t p) {
    // The address and port must both match before the optional connect_check is asked, so that
    // check can narrow the rule but not widen it.
    if (ip != pinned_text || p != port) return false;
    return !options.connect_check || options.connect_check(pinned, p);
  };

  Fetched got;
  http::Handlers handlers;
  // The handlers write into got by reference, so they must not be used after fetch returns.
  handlers.on_head = [&](const http::ResponseHead& h) {
    got.head = h;
    // Tested before anything else in the head is used. An empty primary_ip says nothing about the
    // peer and is let through here, which leaves allow_connect as the check.
    if (!h.primary_ip.empty() && h.primary_ip != pinned_text) {
      got.wrong_peer = true;
      return http::Flow::Stop;
    }
    // A redirect's target has not been through pinned_address, so it is only reported; following
    // it takes a new call, with its own lookup and checks.
    if (h.status >= 300 && h.status <= 399) return http::Flow::Stop;
    if (declared_binary(parse_media_type(header_text(h, "content-type")).type)) {
      got.binary = true;
      return http::Flow::Stop;
    }
    return http::Flow::Continue;
  };
  handlers.on_body = [&](std::string_view chunk) {
    got.body.append(chunk);
    if (got.body.size() >= max_bytes) {
      // A chunk can overshoot the limit: with max_bytes 100, 90 bytes held and a chunk of 50 make
      // 140, trimmed back to 100.
      got.body.resize(max_bytes);
      got.cut = true;
      return http::Flow::Stop;
    }
    return http::Flow::Continue;
  };
  got.done = client.stream(request, stop, handlers);
  return got;
}

// What the model reads of a response: a redirect's target, a binary body's description, or the
// body as text (HTML converted), each after the status line.
ToolResult response_result(const FetchTarget& target, const Fetched& got, std::size_t max_bytes) {
  // The head must be set; execute sees to that before calling.
  const http::ResponseHead& h = *got.head;
  const std::string status = http_status_text(h.status);
  // Returns before the is_error line below, so that line never marks a redirect as an error. The
  // target is blank when the location header is missing or not printable.
  if (h.status >= 300 && h.status <= 399) {
    return ToolResult::text(fmt::format(
        "HTTP {}: redirect to {} (not followed; call web_fetch again with that URL if needed)",
        status, header_text(h, "location")));
  }

  const std::string content_type = platform::text::ascii_lower(header_text(h, "content-type"));
  const std::string media_type = parse_media_type(content_type).type;
  std::string out;
  // The body was not read, so the size can only come from the head. In the next branch the body
  // was read and turned out not to be text, so the size comes from the bytes held.
  if (got.binary) {
    out = fmt::format("HTTP {} {}\n\n{}", status, target.url.href(),
                      binary_description(media_type, declared_size(h)));
  } else if (BodyText decoded = body_text(got.body, content_type); !decoded.is_text) {
    const std::string size = got.cut ? fmt::format("at least {} bytes", max_bytes)
                                     : fmt::format("{} bytes", got.body.size());
    out = fmt::format("HTTP {} {}\n\n{}", status, target.url.href(),
                      binary_description(media_type, size));
  } else {
    std::string text = std::move(decoded.text);
    if (looks_like_html(content_type, text)) text = html_to_text(text);
    out = fmt::format("HTTP {} {}\n\n{}", status, target.url.href(), text);
    // The number counts body bytes as received, before decoding and HTML conversion, so it need
    // not match the length of the text above it.
    if (got.cut) out += fmt::format("\n[truncated at {} bytes]", max_bytes);
  }
  ToolResult r = ToolResult::text(std::move(out));
  // An error page is still given in full, so a 404 returns its text with the error flag set.
  r.is_error = h.status < 200 || h.status > 299;
  return r;
}

}  // namespace

Result<FetchTarget, std::string> parse_fetch_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    if (url.error().kind == UrlError::Kind::unsupported_scheme) {
      return err(std::string("only http and https URLs are allowed"));
    }
    return err("invalid URL: " + url.error().message);
  }
  if (!url->username.empty() || !url->password.empty()) {
    return err(std::string("URLs with credentials are not allowed"));
  }
  if (url->host.empty()) return err(std::string("URL has no host"));
  FetchTarget t;
  // The host and port are read before the URL is moved into the target, since the move may leave
  // *url without them.
  t.host = std::string(url->hostname());
  t.port = url->port_or_default();
  t.url = std::move(*url);
  return t;
}

Result<std::vector<IpAddress>, std::string> system_resolve(const std::string& host,
                                                           std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // Saved before any string is built, because an allocation may change errno. It has a meaning
    // only for EAI_SYSTEM; other codes have their own texts.
    const int saved = errno;
    return err(std::string(rc == EAI_SYSTEM ? std::strerror(saved) : ::gai_strerror(rc)));
  }
  // Frees the list on every way out from here, including an exception from the vector.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  std::vector<IpAddress> out;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    auto ip = IpAddress::from_sockaddr(a->ai_addr);
    // Keeps the resolver's order, drops repeats and skips entries that yield no address. The list
    // can end up empty, which pinned_address reports as its own error.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

std::string http_status_text(std::uint16_t status) {
  // The array size is written by hand: one entry too many does not compile, while one too few
  // leaves a zero code with an empty phrase.
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 62> kReasons = {{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  }};
  for (const auto& [code, phrase] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  // A code outside the table still shows its number, so 599 gives "599 <unknown status code>".
  return fmt::format("{} <unknown status code>", status);
}

ToolDefinition WebFetchTool::definition() const {
  // The upper bound is the same kByteCap that max_bytes_argument lowers larger values to, so the
  // schema and the reading of the argument have to change together.
  return ToolDefinition{
      "web_fetch", std::string(kDescription),
      json{{"type", "object"},
           {"properties",
            {{"url", {{"type", "string"}}},
             {"max_bytes", {{"type", "integer"}, {"minimum", 1}, {"maximum", kByteCap}}}}},
           {"required", json::array({"url"})},
           {"additionalProperties", false}}};
}

Result<ToolPreflight, std::string> WebFetchTool::preflight(const json& args,
                                                           const ToolContext& ctx) const {
  auto target = target_argument(args);
  if (!target) return err(std::move(target).error());
  // This lookup has its own time limit and a fresh token, so the caller has no way to cancel it.
  const Lookup found =
      lookup(options_.resolver, target->host, target->port,
             platform::runtime::deadline_after(kPreflightLookupLimit), CancelToken());
  std::optional<std::string> resolved_ip;
  // A failed, late or empty lookup is no error here: the approval just shows no address. execute
  // does its own lookup and reports the failure then.
  if (found.addresses && found.addresses->ok() && !found.addresses->value().empty()) {
    resolved_ip = found.addresses->value().front().to_string();
  }
  const std::string href = target->url.href();
  ToolPreflight p;
  p.tool = "web_fetch";
  p.domain = target->host;
  // The key is the host alone, so URLs that differ only in path or port share it.
  p.key = target->host;
  p.outside_workspace = false;
  p.risk = approvals::ActionClass::network;
  p.summary = "GET " + href;
  // Whether the guard will let a private address through for this host.
  p.detail =
      approvals::UrlDetail{href, resolved_ip, host_is_allowed(ctx.allowed_hosts, target->host)};
  return p;
}

ToolResult WebFetchTool::execute(json args, const ToolContext& ctx, const CancelToken& stop,
                                 const ToolPreflight& /*approved*/) const {
  auto parsed = target_argument(args);
  if (!parsed) return ToolResult::error(std::move(parsed).error());
  const FetchTarget& target = *parsed;
  const std::size_t max_bytes = max_bytes_argument(args);
  // Worked out again from the current context; the approved preflight is not consulted.
  const bool allowed = host_is_allowed(ctx.allowed_hosts, target.host);

  auto pinned = pinned_address(options_, target, allowed, stop);
  if (!pinned) return std::move(pinned).error();
  Fetched got = fetch(options_, target, *pinned, max_bytes, stop);
  // A failed transfer is handled before the flags. Without a head the longer text is used, since
  // an overlong header line is one of its causes; once a head came, the plain message is enough.
  // Any part of the body already read is dropped.
  if (!got.done) {
    if (got.done.error().cancelled) return ToolResult::cancelled();
    if (got.head) {
      return ToolResult::error("read failed: " + got.done.error().message, ToolErrorKind::io);
    }
    return ToolResult::error("request failed: " + transport_error_text(got.done.error()),
                             ToolErrorKind::io);
  }
  // The flag is set only after the head was stored, so reading primary_ip is valid.
  if (got.wrong_peer) {
    return ToolResult::error(fmt::format("request failed: connected to {} instead of {}",
                                         got.head->primary_ip, pinned->to_string()),
                             ToolErrorKind::refused);
  }
  // Covers a stream that succeeded without calling the head handler, because response_result
  // dereferences the head without a test.
  if (!got.head) got.head = got.done.value();
  return response_result(target, got, max_bytes);
}

}  // namespace zz::tools
