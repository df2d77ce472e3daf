// Records exchanged with the native side. Fields from the native side keep their snake_case names.
// Records whose views are not built yet are kept open (Record<string, unknown>) until they are.

export type ProviderId = "openrouter" | "openai" | "anthropic" | "gemini" | "ollama";
export type VaultState = "new" | "locked" | "unlocked";
export type CostSource = "provider_reported" | "computed" | "estimated" | "free" | "unknown";

export interface AppInfo {
  version: string;
  data_dir: string;
  secrets_backend: string;
  secrets_warning: string | null;
  price_table_as_of: string;
  openrouter_models_fetched_at: string | null;
  estop_latched: boolean;
  platform: string;
  vault_state: VaultState | null;
  computer_available: boolean;
  estop_hotkey: string | null;
}

export interface KeyStatus {
  present: boolean;
  last4: string | null;
}

export interface ImageInput {
  mime: string;
  data_b64: string;
}

export interface ChainEntry {
  provider: ProviderId;
  model: string;
}

export interface NormalizedUsage {
  input_tokens: number;
  cached_input_tokens: number;
  cache_write_5m_tokens: number;
  cache_write_1h_tokens: number;
  output_tokens: number;
  reasoning_tokens: number;
  image_count?: number;
  cost_usd: number | null;
  cost_source: CostSource;
}

export interface DailyCost {
  day: string;
  cost_usd: number;
  calls: number;
}

export type ApprovalResponse =
  | { response: "approve_once" | "approve_session" | "approve_run" | "approve_always" }
  | { response: "deny"; feedback: string | null };

export type AppSettings = Record<string, unknown>;
export type Message = Record<string, unknown>;
export type MessagePart = { type: string } & Record<string, unknown>;
export type ZuvidEvent = { type: string } & Record<string, unknown>;
export type SessionSummary = Record<string, unknown>;
export type UsageSummary = Record<string, unknown>;
export type ComputerInfoResponse = Record<string, unknown>;
export type PriceListEntry = Record<string, unknown>;
export type OpenRouterKeyInfo = Record<string, unknown>;
