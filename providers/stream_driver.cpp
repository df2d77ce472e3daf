#include "providers/stream_driver.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/json/json.hpp"
#include "providers/client_common.hpp"

namespace zz::providers {

namespace {

using platform::runtime::BoundedChannel;
using platform::runtime::CancelToken;
using platform::runtime::kNoDeadline;
namespace http = platform::http;

StreamEvent failed(ProviderError e) { return StreamEvent{StreamEvent::Failed{std::move(e)}}; }

StreamEvent cancelled_item() {
  return failed(ProviderError(ProviderErrorKind::cancelled, "cancelled"));
}

// Delivery waits while the channel is full and does not watch the token; it fails only when
// the consumer has dropped its stream.
bool deliver(BoundedChannel<StreamEvent>::Sender& tx, std::vector<StreamEvent>& items) {
  static const CancelToken never;
  bool ok = true;
  for (auto& item : items) {
    if (!tx.send(std::move(item), kNoDeadline, never)) {
      ok = false;
      break;
    }
  }
  items.clear();
  return ok;
}

// How much of a successful answer is kept while it has framed no event, in case it is a plain
// error body (a provider may answer 200 and report the failure in the body).
constexpr std::size_t kPlainBodyKept = 64 * 1024;

// The failure a plain (not event stream) answer body reports: {"error": {...}}, or an array
// whose first element is one. Read by its code and message like an error response.
std::optional<ProviderError> error_in_body(std::string_view body) {
  auto doc = platform::json::Document::parse(body);
  if (!doc) return std::nullopt;
  nlohmann::json v = platform::json::to_nlohmann(doc->root());
  if (v.is_array() && !v.empty()) v = nlohmann::json(v.front());
  if (!v.is_object()) return std::nullopt;
  const auto e = v.find("error");
  if (e == v.end() || e->is_null()) return std::nullopt;
  return classify_provider_error(*e);
}

bool deliver_one(BoundedChannel<StreamEvent>::Sender& tx, StreamEvent item) {
  std::vector<StreamEvent> items;
  items.push_back(std::move(item));
  return deliver(tx, items);
}

// Watches one stream's two stall bounds on a thread of its own and cancels the transfer when
// one runs out. Ends (and is joined) with the stream.
class StallWatchdog {
 public:
  StallWatchdog(const StallOptions& options, const CancelToken& transfer)
      : clock_(options.clock != nullptr ? *options.clock : system_clock()),
        sleeper_(options.sleeper != nullptr ? *options.sleeper : real_sleeper()),
        watch_(options.bounds, clock_.monotonic_now()),
        transfer_(transfer),
        thread_([this] { run(); }) {}
  ~StallWatchdog() {
    ended_.cancel();
    thread_.join();
  }
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  void saw_head() { note(&StallWatch::saw_head); }
  void saw_bytes() { note(&StallWatch::saw_bytes); }
  void saw_content() { note(&StallWatch::saw_content); }
  // Why the transfer was ended, once it was.
  std::optional<std::string> reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  static const platform::runtime::Clock& system_clock() {
    static const platform::runtime::SystemClock clock;
    return clock;
  }
  static platform::runtime::Sleeper& real_sleeper() {
    static platform::runtime::RealSleeper sleeper;
    return sleeper;
  }
  void note(void (StallWatch::*mark)(platform::runtime::MonoTime)) {
    const auto now = clock_.monotonic_now();
    std::lock_guard lock(mu_);
    (watch_.*mark)(now);
  }
  void run() {
    for (;;) {
      std::chrono::nanoseconds left{0};
      {
        std::lock_guard lock(mu_);
        const auto now = clock_.monotonic_now();
        if (auto why = watch_.stalled(now)) {
          reason_ = std::move(why);
          break;
        }
        left = watch_.deadline() - now;
      }
      // Woken early only by the stream's end; a mark meanwhile only moves the deadline later.
      if (sleeper_.sleep_for(left, ended_)) return;
    }
    transfer_.cancel();
  }

  const platform::runtime::Clock& clock_;
  platform::runtime::Sleeper& sleeper_;
  mutable std::mutex mu_;
  StallWatch watch_;
  std::optional<std::string> reason_;
  CancelToken transfer_;
  CancelToken ended_;
  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace

void run_provider_stream(const http::Client& client, const http::Request& request,
                         StreamDecoder& decoder, const CancelToken& cancel,
                         BoundedChannel<StreamEvent>::Sender& tx, const StallOptions& stall) {
  // The transfer ends at the caller's cancel or at a stall, told apart by the watchdog's reason.
  const CancelToken transfer = cancel.child();
  StallWatchdog watchdog(stall, transfer);
  std::optional<std::uint16_t> status;
  std::optional<std::string> retry_after;
  std::string error_body;
  std::string plain_body;  // the answer's start while no event came
  bool framed_any = false;
  bool consumer_gone = false;
  SseFramer framer;
  std::vector<SseEvent> events;
  std::vector<StreamEvent> out;

  http::Handlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    watchdog.saw_head();
    status = head.status;
    if (!is_success_status(head.status)) {
      retry_after = header_text_owned(head.header("retry-after"));
    }
    return http::Flow::Continue;
  };
  handlers.on_body = [&](std::string_view chunk) {
    watchdog.saw_bytes();
    if (!is_success_status(*status)) {
      error_body.append(chunk);
      return http::Flow::Continue;
    }
    if (!framed_any && plain_body.size() < kPlainBodyKept) {
      plain_body.append(chunk.substr(0, kPlainBodyKept - plain_body.size()));
    }
    framer.feed_into(chunk, events);
    if (!events.empty()) framed_any = true;
    for (const auto& ev : events) {
      decoder.on_event(ev, out);
      // Events after the decoder finished are not decoded; nothing more is read.
      if (decoder.done()) break;
    }
    for (auto& ev : events) SseFramer::recycle(std::move(ev.data));
    events.clear();
    const bool progress = std::any_of(out.begin(), out.end(), is_stream_progress);
    if (progress) watchdog.saw_content();
    if (!deliver(tx, out)) {
      consumer_gone = true;
      return http::Flow::Stop;
    }
    // A slow reader downstream is not the provider stalling.
    if (progress) watchdog.saw_content();
    // The answer is complete; the body's rest is not decoded, but is let in when it ends at
    // once, so that the connection can serve the next turn.
    return decoder.done() ? http::Flow::Finish : http::Flow::Continue;
  };

  auto result = client.stream(request, transfer, handlers);
  if (consumer_gone || decoder.done()) return;

  if (!result && !cancel.is_cancelled()) {
    if (auto why = watchdog.reason()) {
      // Not the run's stop: the stream stalled. An interrupted attempt, which the fallback
      // retries or moves on from.
      deliver_one(tx, failed(ProviderError(ProviderErrorKind::interrupted, *why)));
      return;
    }
  }
  if (!result) {
    const http::TransportError& e = result.error();
    if (!status) {
      deliver_one(tx, e.cancelled ? cancelled_item() : failed(classify_transport_error(e)));
    } else if (!is_success_status(*status)) {
      // Cancelled, or the error body could not be read: classify without a body.
      deliver_one(tx, failed(classify_http_error(*status, retry_after, "")));
    } else if (e.cancelled) {
      deliver_one(tx, cancelled_item());
    } else {
      decoder.on_transport_error(e.message, out);
      deliver(tx, out);
    }
    return;
  }
  if (!is_success_status(*status)) {
    deliver_one(tx, failed(classify_http_error(*status, retry_after, error_body)));
    return;
  }
  if (auto last = framer.flush()) {
    framed_any = true;
    decoder.on_event(*last, out);
  }
  if (!framed_any && !decoder.done()) {
    if (auto error = error_in_body(plain_body)) {
      deliver_one(tx, failed(std::move(*error)));
      return;
    }
  }
  if (!decoder.done()) decoder.on_stream_end(out);
  deliver(tx, out);
}

ProviderStream launch_provider_stream(platform::runtime::Runtime& runtime,
                                      std::shared_ptr<const http::Client> http,
                                      http::Request request, std::unique_ptr<StreamDecoder> decoder,
                                      CancelToken cancel, StallOptions stall) {
  auto [tx, rx] = BoundedChannel<StreamEvent>::create(kStreamChannelCapacity);
  // Kept outside the task's closure, so a refused task can still report its end.
  auto sender = std::make_shared<BoundedChannel<StreamEvent>::Sender>(std::move(tx));
  CancelToken token = CancelToken::link(cancel, runtime.shutdown_token());
  auto handle = runtime.spawn(
      "provider-stream", [sender, http = std::move(http), request = std::move(request),
                          decoder = std::move(decoder), token, stall]() mutable {
        run_provider_stream(*http, request, *decoder, token, *sender, stall);
        sender->close();
      });
  if (handle.refused()) {
    deliver_one(*sender, cancelled_item());
    sender->close();
  }
  return ProviderStream(std::move(rx));
}

}  // namespace zz::providers
