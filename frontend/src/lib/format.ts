// Formats and small helpers that every view shares, so the same value always reads the same.
import type { CostSource, MessagePart, NormalizedUsage } from "./types";

export const TOOL_NAMES: readonly string[] = [
  "fs_read",
  "fs_list",
  "fs_search",
  "fs_write",
  "fs_edit",
  "web_fetch",
  "shell_exec",
  "computer",
];

// toFixed rounds half away from zero on the exact decimal value of the double, which is the
// rounding the formats promise.
export function formatTokens(n: number | null | undefined): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return "–";
  if (n < 1000) return String(Math.round(n));
  if (n < 1_000_000) return (n / 1000).toFixed(n < 10_000 ? 1 : 0) + "k";
  return (n / 1_000_000).toFixed(2) + "M";
}

export function formatUsd(v: number | null | undefined): string {
  if (typeof v !== "number" || !Number.isFinite(v)) return "$–";
  if (v === 0) return "$0";
  const abs = Math.abs(v);
  const digits = abs < 0.01 ? 4 : abs < 1 ? 3 : 2;
  return "$" + v.toFixed(digits);
}

export function isEstimatedCost(source: CostSource | string | null | undefined): boolean {
  return source === "computed" || source === "estimated";
}

export function usageLine(usage: NormalizedUsage): string {
  const input =
    usage.input_tokens +
    usage.cached_input_tokens +
    usage.cache_write_5m_tokens +
    usage.cache_write_1h_tokens;
  const cached =
    usage.cached_input_tokens > 0 ? ` (${formatTokens(usage.cached_input_tokens)} cached)` : "";
  const cost = usage.cost_source === "free" ? "free" : formatUsd(usage.cost_usd);
  return `in ${formatTokens(input)}${cached} · out ${formatTokens(usage.output_tokens)} · ${cost}`;
}

export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const copy = list.slice();
  const inRange = (i: number) => Number.isInteger(i) && i >= 0 && i < list.length;
  if (!inRange(from) || !inRange(to)) return copy;
  const [item] = copy.splice(from, 1);
  copy.splice(to, 0, item);
  return copy;
}

export function fileToBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? "");
      const comma = url.indexOf(",");
      resolve(comma >= 0 ? url.slice(comma + 1) : "");
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export function imageDataUrl(part: MessagePart): string {
  if (part.type !== "image") return "";
  return `data:${String(part.mime)};base64,${String(part.data_b64)}`;
}
