// The tool permission step: one tool call of a turn from the model's request to the result
// that goes back into the conversation — lookup, argument check, preflight, policy, the user's
// answer where one is needed, execution under its time limit raced against the stop, and the
// events and call record that report it.
#pragma once

#include <cstdint>
#include <string>

#include "approvals/policy.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "providers/records.hpp"
#include "tools/tool.hpp"
#include "zuvid-core/event_sink.hpp"
#include "zuvid-core/run_config.hpp"

namespace zz::zuvid_core {

// Never fails as a whole: every refusal, error, stop and time-out is an error result with one
// text part. `model` is the model that answered the turn. Blocks the calling run thread.
tools::ToolResult check_tool_permission(const RunConfig& config, const RunInput& input,
                                        EventSink& sink, const platform::runtime::CancelToken& stop,
                                        approvals::SharedRunGrants& run_grants, std::uint32_t step,
                                        const providers::ToolCall& call, const std::string& model);

}  // namespace zz::zuvid_core
