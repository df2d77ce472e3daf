// Helpers the provider client tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/runtime/cancel_token.hpp"
#include "providers/provider_client.hpp"

namespace zz::providers {

// The bound on every wait of a test, so a hang fails instead of stalling.
inline constexpr std::chrono::seconds kGuard{10};

// Every item until the end, each pull guarded.
inline std::vector<StreamEvent> drain(ProviderStream& stream) {
  std::vector<StreamEvent> out;
  for (;;) {
    auto got = stream.next_until(platform::runtime::deadline_after(kGuard),
                                 platform::runtime::CancelToken());
    if (!got) {
      ADD_FAILURE() << "stream stalled";
      return out;
    }
    if (!got.value()) return out;
    out.push_back(std::move(*got.value()));
  }
}

}  // namespace zz::providers
