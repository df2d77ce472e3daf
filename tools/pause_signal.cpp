#include "tools/pause_signal.hpp"

#include <utility>

namespace zz::tools {

std::optional<std::string> PauseSignal::pause_reason() const { return reason_.get(); }

bool PauseSignal::request_pause(std::string reason) {
  // Test and store under one lock, so of two racing requests exactly the first one sticks.
  return reason_.update([&](std::optional<std::string>& current) {
    if (current) return false;
    current = std::move(reason);
    return true;
  });
}

void PauseSignal::clear_pause() { reason_.set(std::nullopt); }

PauseSignal::Snapshot PauseSignal::subscribe() const {
  auto s = reason_.snapshot();
  return Snapshot{std::move(s.value), s.version};
}

platform::runtime::WaitOutcome PauseSignal::wait_changed(
    std::uint64_t seen_version, platform::runtime::Deadline deadline,
    const platform::runtime::CancelToken& stop) const {
  return reason_.wait_changed(seen_version, deadline, stop);
}

}  // namespace zz::tools
