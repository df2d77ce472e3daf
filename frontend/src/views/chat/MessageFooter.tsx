// What an assistant answer cost and which model gave it.
import { isEstimatedCost, usageLine } from "../../lib/format";
import type { Message } from "../../lib/types";
import { Visible } from "../../lib/visible";

// Why an answer ends where it does, when it did not come to its end.
export function brokenOffText(message: Message): string | null {
  const mark = message.broken_off;
  if (mark === undefined || mark === null) return null;
  return mark.cause === "stopped" ? String(mark.reason) : `Broke off: ${String(mark.reason)}`;
}

export function MessageFooter({ message }: { message: Message }) {
  const broken = message.role === "assistant" ? brokenOffText(message) : null;
  const mark =
    broken === null ? null : (
      <div className={`msg-broken-off ${message.broken_off?.cause === "stopped" ? "stopped" : "failed"}`}>
        <Visible text={broken} />
      </div>
    );
  if (message.role !== "assistant" || !message.usage) return mark;
  const usage = message.usage;
  const answeredBy =
    message.model_actual !== undefined &&
    message.model_actual !== null &&
    message.model_actual !== message.model_requested
      ? ` → answered by ${message.model_actual}`
      : "";
  return (
    <>
    {mark}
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
    </>
  );
}
