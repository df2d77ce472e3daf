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

namespace {

// One transfer's reading: the answer's head, then its body, decoded into events as it comes (or
// kept as the error body it is), and what the end of the transfer still has to say.
class StreamReading {
 public:
  StreamReading(StreamDecoder& decoder, BoundedChannel<StreamEvent>::Sender& tx,
                StallWatchdog& watchdog)
      : decoder_(decoder), tx_(tx), watchdog_(watchdog) {}

  http::Flow on_head(const http::ResponseHead& head) {
    watchdog_.saw_head();
    status_ = head.status;
    if (!is_success_status(head.status)) {
      retry_after_ = header_text_owned(head.header("retry-after"));
    }
    return http::Flow::Continue;
  }

  http::Flow on_body(std::string_view chunk) {
    watchdog_.saw_bytes();
    if (!is_success_status(*status_)) {
      error_body_.append(chunk);
      return http::Flow::Continue;
    }
    if (!framed_any_ && plain_body_.size() < kPlainBodyKept) {
      plain_body_.append(chunk.substr(0, kPlainBodyKept - plain_body_.size()));
    }
    framer_.feed_into(chunk, events_);
    if (!events_.empty()) framed_any_ = true;
    for (const auto& ev : events_) {
      decoder_.on_event(ev, out_);
      // Events after the decoder finished are not decoded; nothing more is read.
      if (decoder_.done()) break;
    }
    for (auto& ev : events_) SseFramer::recycle(std::move(ev.data));
    events_.clear();
    const bool progress = std::any_of(out_.begin(), out_.end(), is_stream_progress);
    if (progress) watchdog_.saw_content();
    if (!deliver(tx_, out_)) {
      consumer_gone_ = true;
      return http::Flow::Stop;
    }
    // A slow reader downstream is not the provider stalling.
    if (progress) watchdog_.saw_content();
    // The answer is complete; the body's rest is not decoded, but is let in when it ends at
    // once, so that the connection can serve the next turn.
    return decoder_.done() ? http::Flow::Finish : http::Flow::Continue;
  }

  // Nothing more is to be said: the consumer dropped its stream, or the answer was complete.
  bool over() const { return consumer_gone_ || decoder_.done(); }

  // The transfer failed (not at a stall): what it got before tells what the failure was.
  void end_failed(const http::TransportError& e) {
    if (!status_) {
      deliver_one(tx_, e.cancelled ? cancelled_item() : failed(classify_transport_error(e)));
    } else if (!is_success_status(*status_)) {
      // Cancelled, or the error body could not be read: classify without a body.
      deliver_one(tx_, failed(classify_http_error(*status_, retry_after_, "")));
    } else if (e.cancelled) {
      deliver_one(tx_, cancelled_item());
    } else {
      decoder_.on_transport_error(e.message, out_);
      deliver(tx_, out_);
    }
  }

  // The body ended: an error answer, the last event left in the framer, a plain body that
  // reports a failure, or the stream's end as the decoder sees it.
  void end_complete() {
    if (!is_success_status(*status_)) {
      deliver_one(tx_, failed(classify_http_error(*status_, retry_after_, error_body_)));
      return;
    }
    if (auto last = framer_.flush()) {
      framed_any_ = true;
      decoder_.on_event(*last, out_);
    }
    if (!framed_any_ && !decoder_.done()) {
      if (auto error = error_in_body(plain_body_)) {
        deliver_one(tx_, failed(std::move(*error)));
        return;
      }
    }
    if (!decoder_.done()) decoder_.on_stream_end(out_);
    deliver(tx_, out_);
  }

 private:
  StreamDecoder& decoder_;
  BoundedChannel<StreamEvent>::Sender& tx_;
  StallWatchdog& watchdog_;
  std::optional<std::uint16_t> status_;
  std::optional<std::string> retry_after_;
  std::string error_body_;
  std::string plain_body_;  // the answer's start while no event came
  bool framed_any_ = false;
  bool consumer_gone_ = false;
  SseFramer framer_;
  std::vector<SseEvent> events_;
  std::vector<StreamEvent> out_;
};

}  // namespace

void run_provider_stream(const http::Client& client, const http::Request& request,
                         StreamDecoder& decoder, const CancelToken& cancel,
                         BoundedChannel<StreamEvent>::Sender& tx, const StallOptions& stall) {
  // The transfer ends at the caller's cancel or at a stall, told apart by the watchdog's reason.
  const CancelToken transfer = cancel.child();
  StallWatchdog watchdog(stall, transfer);
  StreamReading reading(decoder, tx, watchdog);

  http::Handlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) { return reading.on_head(head); };
  handlers.on_body = [&](std::string_view chunk) { return reading.on_body(chunk); };

  auto result = client.stream(request, transfer, handlers);
  if (reading.over()) return;

  if (!result && !cancel.is_cancelled()) {
    if (auto why = watchdog.reason()) {
      // Not the run's stop: the stream stalled. An interrupted attempt, which the fallback
      // retries or moves on from.
      deliver_one(tx, failed(ProviderError(ProviderErrorKind::interrupted, *why)));
      return;
    }
  }
  if (!result) {
    reading.end_failed(result.error());
    return;
  }
  reading.end_complete();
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
