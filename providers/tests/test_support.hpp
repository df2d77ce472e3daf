// Helpers the provider client tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/http/testing/fake_server.hpp"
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

// One scripted answer that must end a chat stream with exactly one failure item of this form.
struct FailureCase {
  const char* name;
  platform::http::testing::Reply reply;
  ProviderErrorKind kind;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after_ms;
};

// Plays each case's answer to one stream_chat of `request` and checks the single failure.
inline void expect_single_failures(platform::http::testing::FakeServer& server,
                                   const ProviderClient& client, const ChatRequest& request,
                                   std::vector<FailureCase> cases) {
  for (FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(std::move(c.reply));
    auto stream = client.stream_chat(request, platform::runtime::CancelToken());
    auto events = drain(stream);
    ASSERT_EQ(events.size(), 1u);
    auto* f = events[0].get_if<StreamEvent::Failed>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->error.kind, c.kind);
    EXPECT_EQ(f->error.status, c.status);
    EXPECT_EQ(f->error.retry_after_ms, c.retry_after_ms);
  }
}

}  // namespace zz::providers
