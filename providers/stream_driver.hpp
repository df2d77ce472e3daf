// The machinery every streamed answer runs through: send the request, turn HTTP failures into
// Failed items, frame the body into server-sent events, hand them to the adapter's decoder and
// deliver its items in order through a channel of 256, ending with exactly one terminal item.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "providers/provider_client.hpp"
#include "providers/sse_framer.hpp"
#include "providers/stall.hpp"

namespace zz::providers {

constexpr std::size_t kStreamChannelCapacity = 256;

// An adapter's decoding state for one stream. Each operation appends zero or more items to
// `out` and does nothing once done() holds; an adapter sets done when it appends Finished or
// Failed, and on_stream_end always ends with one of them.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual void on_event(const SseEvent& event, std::vector<StreamEvent>& out) = 0;
  virtual void on_transport_error(std::string_view message, std::vector<StreamEvent>& out) = 0;
  virtual void on_stream_end(std::vector<StreamEvent>& out) = 0;
  virtual bool done() const = 0;
};

// Runs one stream to its end on the calling thread, delivering into `tx`. Returns when the
// terminal item was delivered, or at once when the consumer dropped its stream. A stream that
// stalls (StallOptions) ends with Failed(interrupted) saying so.
void run_provider_stream(const platform::http::Client& http, const platform::http::Request& request,
                         StreamDecoder& decoder, const platform::runtime::CancelToken& cancel,
                         platform::runtime::BoundedChannel<StreamEvent>::Sender& tx,
                         const StallOptions& stall = {});

// Creates the channel, starts run_provider_stream as a task on `runtime` (cancelled also by the
// runtime's shutdown) and returns the consumer's end. When the runtime refuses the task (it is
// shutting down), the stream holds the single item Failed(cancelled).
ProviderStream launch_provider_stream(platform::runtime::Runtime& runtime,
                                      std::shared_ptr<const platform::http::Client> http,
                                      platform::http::Request request,
                                      std::unique_ptr<StreamDecoder> decoder,
                                      platform::runtime::CancelToken cancel,
                                      StallOptions stall = {});

}  // namespace zz::providers
