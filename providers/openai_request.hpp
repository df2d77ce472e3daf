// The request body of an OpenAI-compatible chat turn, built member by member as JSON values
// whose keys stay sorted, so every body goes out with its members in ascending key order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "providers/provider_client.hpp"

namespace zz::providers {

// The whole body for a provider of kind `kind` (openrouter, openai or ollama).
nlohmann::json build_chat_body(ProviderId kind, const ChatRequest& request);

// `kind` decides what only one provider is sent (OpenRouter's reasoning blocks).
nlohmann::json to_openai_messages(const ChatRequest& request, ProviderId kind = ProviderId::openai);
nlohmann::json to_openai_tools(const std::vector<ToolDefinition>& tools);
nlohmann::json tool_call_to_openai(const ToolCall& call);

// Sum of count_images over every part of every message.
std::uint32_t request_image_count(const ChatRequest& request);

}  // namespace zz::providers
