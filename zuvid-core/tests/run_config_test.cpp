#include "zuvid-core/run_config.hpp"

#include <gtest/gtest.h>

namespace zz::zuvid_core {
namespace {

using providers::Part;

providers::ChatRequest request_of(std::vector<Part> parts) {
  providers::ChatRequest r;
  r.model = "m";
  r.messages.push_back(providers::new_message(providers::Role::user, std::move(parts)));
  return r;
}

TEST(RunConfigTest, BuiltInDefaults) {
  RunConfig c;
  EXPECT_EQ(c.reconcile_delays,
            (std::vector<std::chrono::milliseconds>{
                std::chrono::seconds(5), std::chrono::seconds(25), std::chrono::seconds(90)}));
  EXPECT_EQ(c.default_tool_timeout, std::chrono::seconds(120));
  EXPECT_EQ(c.keep_images, 3u);
  EXPECT_EQ(c.max_steps, 50u);
  EXPECT_EQ(c.max_attempts, 4u);
  EXPECT_EQ(c.max_tokens, 4096u);
  EXPECT_FALSE(c.system_prompt);
  EXPECT_FALSE(c.temperature);
  EXPECT_EQ(c.utc_offset_seconds, 0);
}

TEST(RunConfigTest, CallScopeTakesTheClockAndTheRunsOffset) {
  RunConfig c;
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  c.clock = clock;
  c.utc_offset_seconds = -18000;
  auto scope = start_call_record(c, "s", "r");
  EXPECT_EQ(scope.session_id, "s");
  EXPECT_EQ(scope.run_id, "r");
  EXPECT_EQ(scope.now, clock->utc_now());
  EXPECT_EQ(scope.utc_offset_seconds, -18000);
}

TEST(RunConfigTest, RequestTokenEstimates) {
  const Part shot = Part::image("image/png", "AAAA");
  struct Case {
    const char* name;
    providers::ChatRequest request;
    std::uint64_t expected;
  };
  auto with_system = request_of({Part::text("abcd")});
  with_system.system = "12345";  // 9 bytes in all
  auto with_tool = request_of({});
  with_tool.tools.push_back({"ab", "cd", {{"type", "object"}}});  // 2 + 2 + 17
  const Case cases[] = {
      {"four letters", request_of({Part::text("abcd")}), 1},
      {"nothing", request_of({}), 0},
      {"five letters round up", request_of({Part::text("abcde")}), 2},
      {"one screenshot", request_of({shot}), 1300},
      {"nested screenshot", request_of({Part::tool_result("c", "computer", {shot}, false)}), 1300},
      {"system prompt counts", with_system, 3},
      {"tool definitions count", with_tool, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_request_tokens(c.request), c.expected);
  }
}

TEST(RunConfigTest, PartAndArgumentSizes) {
  providers::ToolCall call{"id", "fs_read", {{"path", "a"}}, std::nullopt};  // args 12 bytes
  EXPECT_EQ(part_text_size(Part::tool_call(call)), 19u);
  EXPECT_EQ(tool_args_size({call, call}), 24u);
  EXPECT_EQ(part_text_size(Part::image("image/png", "AAAA")), 0u);
  EXPECT_EQ(
      part_text_size(Part::tool_result("c", "t", {Part::text("héllo"), Part::text("x")}, false)),
      7u);
  // Keys are sorted, as the providers receive them: {"a":1,"b":2} is 13 bytes either way.
  providers::ToolCall sorted{"id", "t", {{"b", 2}, {"a", 1}}, std::nullopt};
  EXPECT_EQ(tool_args_size({sorted}), 13u);
}

TEST(RunConfigTest, ErrorResults) {
  for (const auto& r :
       {error_result(std::string()), error_result(std::string_view()), error_result("")}) {
    ASSERT_EQ(r.parts.size(), 1u);
    ASSERT_NE(r.parts[0].as_text(), nullptr);
    EXPECT_EQ(r.parts[0].as_text()->text, "");
    EXPECT_TRUE(r.is_error);
  }
  EXPECT_EQ(error_result(std::string("boom")).parts, error_result(std::string_view("boom")).parts);
}

}  // namespace
}  // namespace zz::zuvid_core
