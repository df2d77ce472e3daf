// The approvals hub: publishes each approval request to the page, keeps it pending until the
// user answers (respond_approval) and hands the answer to the waiting tool call. The emergency
// stop refuses every pending request at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "approvals/records.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/runtime/oneshot.hpp"

namespace zz::approvals {

// How a tool call asks the user. The hub is the implementation; tests of the run may put a
// recording one in its place.
class Approver {
 public:
  virtual ~Approver() = default;
  // Publishes the request and blocks until the answer arrives or `stop` is cancelled (then:
  // deny with the feedback "run stopped"). A hub dropped without answering gives deny without
  // feedback.
  virtual ApprovalResponse request_approval(ApprovalRequest request,
                                            const platform::runtime::CancelToken& stop) = 0;
};

// Publishes a request to the page ("approval-requested" to every window); failures are the
// emitter's own business and are ignored.
using ApprovalEmitter = std::function<void(const ApprovalRequest&)>;

class ApprovalHub final : public Approver {
 public:
  explicit ApprovalHub(ApprovalEmitter emitter);
  ApprovalHub(const ApprovalHub&) = delete;
  ApprovalHub& operator=(const ApprovalHub&) = delete;

  // The request is pending before the emitter sees it, so an answer can never arrive for a
  // request the hub does not know yet. A pending request with the same id is replaced.
  ApprovalResponse request_approval(ApprovalRequest request,
                                    const platform::runtime::CancelToken& stop) override;

  // The user's answer for request `id`, narrowed to what the request offered (an offer it did
  // not make becomes approve_once). True when the waiting call took it; false for an unknown
  // id, an id already answered or drained, or a call that no longer waits.
  bool resolve_approval(std::string_view id, ApprovalResponse response);

  // Refuses every pending request with deny and `reason` as its feedback; the map is left empty.
  void drain_pending_approvals(std::string_view reason);

  std::size_t pending_count() const;

 private:
  struct Pending {
    ApprovalRequest request;
    platform::runtime::OneShot<ApprovalResponse>::Sender reply;
    std::uint64_t serial = 0;  // tells a waiter's own entry from a later one under the same id
  };

  ApprovalEmitter emitter_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Pending> pending_;
  std::uint64_t next_serial_ = 0;
};

// A fresh random version-4 UUID text (36 characters) for a request.
std::string new_request_id();

}  // namespace zz::approvals
