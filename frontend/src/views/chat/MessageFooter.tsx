// What an assistant answer cost and which model gave it.
import { isEstimatedCost, usageLine } from "../../lib/format";
import type { Message } from "../../lib/types";
import { Visible } from "../../lib/visible";

export function MessageFooter({ message }: { message: Message }) {
  if (message.role !== "assistant" || !message.usage) return null;
  const usage = message.usage;
  const answeredBy =
    message.model_actual !== undefined &&
    message.model_actual !== null &&
    message.model_actual !== message.model_requested
      ? ` → answered by ${message.model_actual}`
      : "";
  return (
    <div className="msg-footer">
      <span className={isEstimatedCost(usage.cost_source) ? "estimated" : undefined}>
        {usageLine(usage)}
      </span>
      <Visible text={` · ${message.model_requested ?? ""} via ${message.provider ?? ""}${answeredBy}`} />
      {message.fallback_reason !== undefined && message.fallback_reason !== null && (
        <span className="chip warn">
          fallback — <Visible text={String(message.fallback_reason)} />
        </span>
      )}
    </div>
  );
}
