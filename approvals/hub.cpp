#include "approvals/hub.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "platform/text/ids.hpp"

namespace zz::approvals {

namespace rt = platform::runtime;

namespace {

ApprovalResponse narrow(const ApprovalRequest& req, ApprovalResponse response) {
  using K = ApprovalResponse::Kind;
  const bool offered = (response.kind != K::approve_session || req.session_grant_allowed) &&
                       (response.kind != K::approve_run || req.run_grant_allowed) &&
                       (response.kind != K::approve_always || req.always_allow_allowed);
  return offered ? response : ApprovalResponse::approve_once();
}

}  // namespace

ApprovalHub::ApprovalHub(ApprovalEmitter emitter) : emitter_(std::move(emitter)) {}

ApprovalResponse ApprovalHub::request_approval(ApprovalRequest request,
                                               const rt::CancelToken& stop) {
  auto [tx, rx] = rt::OneShot<ApprovalResponse>::create();
  const std::string id = request.id;
  std::uint64_t serial = 0;
  {
    std::optional<Pending> replaced;  // dropped outside the lock; its waiter sees a plain deny
    std::lock_guard lock(mu_);
    serial = ++next_serial_;
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      replaced.emplace(std::move(it->second));
      pending_.erase(it);
    }
    pending_.emplace(id, Pending{request, std::move(tx), serial});
  }
  if (emitter_) emitter_(request);

  auto got = rx.recv(rt::kNoDeadline, stop);
  if (!got.ok() && got.error() == rt::ChannelError::Cancelled) {
    std::optional<Pending> mine;  // dropped outside the lock
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it != pending_.end() && it->second.serial == serial) {
        mine.emplace(std::move(it->second));
        pending_.erase(it);
      }
    }
    if (mine) return ApprovalResponse::deny("run stopped");
    // An answer or a drain took the entry out just as the stop came. The taker sends at once,
    // and its send reported the answer as delivered, so take it: this wait ends promptly.
    got = rx.recv(rt::kNoDeadline, rt::CancelToken());
  }
  // On every other path the entry is already gone: whoever took it out answered or dropped it.
  if (got.ok()) return std::move(got).value();
  return ApprovalResponse::deny();
}

bool ApprovalHub::resolve_approval(std::string_view id, ApprovalResponse response) {
  std::optional<Pending> entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::string(id));
    if (it == pending_.end()) return false;
    entry.emplace(std::move(it->second));
    pending_.erase(it);
  }
  return entry->reply.send(narrow(entry->request, std::move(response)));
}

void ApprovalHub::drain_pending_approvals(std::string_view reason) {
  std::unordered_map<std::string, Pending> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
  }
  for (auto& [id, entry] : taken) {
    (void)entry.reply.send(ApprovalResponse::deny(std::string(reason)));
  }
}

std::size_t ApprovalHub::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::string new_request_id() { return platform::text::new_uuid_v4(); }

}  // namespace zz::approvals
