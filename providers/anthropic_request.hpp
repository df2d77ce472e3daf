// The request body of an Anthropic Messages turn: one cached system block, messages of
// alternating roles with content blocks, and tools, built as JSON values whose keys stay sorted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "providers/provider_client.hpp"

namespace zz::providers {

// Used when the request names no output-token limit; the protocol requires one.
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 4096;

nlohmann::json build_anthropic_body(const ChatRequest& request);
nlohmann::json to_anthropic_messages(const std::vector<Message>& messages);
// One content block; nothing for an empty text.
std::optional<nlohmann::json> anthropic_content_block(const Part& part);
nlohmann::json to_anthropic_tools(const std::vector<ToolDefinition>& tools);

}  // namespace zz::providers
