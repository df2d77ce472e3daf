// Run events the view and store tests send as the native side would.
import type { NormalizedUsage, ZuvidEvent } from "../lib/types";

// The usage of one model call (one token each way) for the given message.
export function usageEvent(
  messageId: string,
  costUsd: number,
  costSource: NormalizedUsage["cost_source"],
): ZuvidEvent {
  return {
    type: "usage",
    message_id: messageId,
    provider: "openai",
    model_requested: "gpt",
    model_actual: "gpt",
    usage: { input_tokens: 1, cached_input_tokens: 0, cache_write_5m_tokens: 0, cache_write_1h_tokens: 0, output_tokens: 1, reasoning_tokens: 0, cost_usd: costUsd, cost_source: costSource },
  };
}
