// Records exchanged with the native side. Fields from the native side keep their snake_case names.
// Records whose views are not built yet are kept open (Record<string, unknown>) until they are.

export type ProviderId = "openrouter" | "openai" | "anthropic" | "gemini" | "ollama";
export type VaultState = "new" | "locked" | "unlocked";

// Where the key file is and, when it cannot be read as one, what is wrong with it.
export interface KeyFileInfo {
  path: string;
  damaged: string | null;
}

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
  // The program's provider table: what each provider is, with the name the page shows.
  providers: ProviderFacts[];
}

export interface ProviderFacts {
  id: ProviderId;
  label: string;
  protocol: "openai_compatible" | "anthropic_messages" | "gemini";
  default_base_url: string;
  needs_key: boolean;
  free: boolean;
  on_by_default: boolean;
  // The path a base URL naming only a server gets ("v1"); empty: none.
  root_path: string;
  cost: "in_usage" | "price_table" | "free";
  errors: string;
  attribution_headers: boolean;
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

export type GlobalMode = "ask_always" | "auto_safe" | "bypass_all";
export type ToolRule = "inherit" | "ask" | "auto" | "deny";
export type BudgetScope = "message" | "run" | "session" | "day" | "month" | "provider_limit";
export type SoftAction = "warn" | "downgrade" | "warn_and_downgrade";

// The settings record and its parts as get_settings writes them. Every record keeps members the
// page has no control for (the index signatures), so a save hands them back as they came.
export interface ProviderSettings {
  enabled: boolean;
  base_url: string | null;
  attribution: boolean;
  [key: string]: unknown;
}

export interface ApprovalSettings {
  global: GlobalMode;
  per_tool: Record<string, ToolRule>;
  allowlisted_domains: string[];
  [key: string]: unknown;
}

export interface Budget {
  scope: BudgetScope;
  provider: ProviderId | null;
  hard_usd: number;
  soft_pct: number;
  action_on_soft: SoftAction;
  enabled: boolean;
  [key: string]: unknown;
}

export interface FallbackConfig {
  chain: ChainEntry[];
  downgrade_on_soft: boolean;
  fallback_on_error: boolean;
  openrouter_server_fallback: boolean;
  openrouter_cheapest: boolean;
  deny_data_collection: boolean;
  next_on_moderation: boolean;
  [key: string]: unknown;
}

export interface ComputerConfig {
  enabled: boolean;
  step_mode: boolean;
  settle_ms: number;
  max_long_edge: number;
  monitor: number;
  confirm_each_action: boolean;
  takeover_guard: boolean;
  sensitive_windows: string[];
  [key: string]: unknown;
}

export interface ShellConfig {
  enabled: boolean;
  default_timeout_s: number;
  max_timeout_s: number;
  output_cap_bytes: number;
  [key: string]: unknown;
}

export interface AppSettings {
  providers?: Partial<Record<ProviderId, ProviderSettings>>;
  approvals?: ApprovalSettings;
  budgets?: Budget[];
  fallback?: FallbackConfig;
  workspace_roots?: string[];
  max_steps?: number;
  max_tokens?: number;
  computer?: ComputerConfig;
  shell?: ShellConfig;
  estop_hotkey?: string;
  [key: string]: unknown;
}

export type MessagePart =
  | { type: "text"; text: string }
  | { type: "image"; mime: string; data_b64: string; width?: number; height?: number }
  | {
      type: "tool_call";
      id: string;
      name: string;
      args: unknown;
      provider_meta?: unknown;
    }
  | { type: "tool_result"; call_id: string; name: string; parts: MessagePart[]; is_error: boolean };

export interface Message {
  id: string;
  role: "system" | "user" | "assistant" | "tool";
  parts: MessagePart[];
  model_requested?: string;
  model_actual?: string;
  provider?: ProviderId;
  fallback_reason?: string;
  usage?: NormalizedUsage;
  // The text is what had streamed when the answer was stopped or broke off.
  broken_off?: BrokenOff;
}

export interface BrokenOff {
  cause: "stopped" | "failed";
  reason: string;
}

export interface ToolCall {
  id: string;
  name: string;
  args: unknown;
  provider_meta?: unknown;
}

export type ActionClass = "read_only" | "write" | "execute" | "network" | "control";

export type ActionDetail =
  | {
      kind: "command";
      command: string;
      cwd: string | null;
      timeout_s: number | null;
      runs_as: string | null;
      shell: string | null;
    }
  | { kind: "diff"; path: string; diff: string; new_file: boolean }
  | { kind: "url"; url: string; resolved_ip: string | null; allowlisted: boolean }
  | { kind: "generic"; args: unknown }
  | {
      kind: "computer";
      action: string;
      params: unknown;
      image: { mime: string; data_b64: string; width: number; height: number } | null;
      points: { x: number; y: number; phys_x: number; phys_y: number }[];
      monitor: string | null;
      text: string | null;
      keys: string[];
      notes: string[];
    };

export interface ApprovalRequest {
  id: string;
  run_id: string;
  step: number;
  call_id: string;
  tool: string;
  risk: ActionClass;
  model: string;
  summary: string;
  reason: string;
  detail: ActionDetail;
  session_grant_allowed: boolean;
  // What a session grant given for this call is bound to (a folder, a host, an exact command);
  // null when none can be made.
  grant_key?: string | null;
  always_allow_allowed: boolean;
  run_grant_allowed: boolean;
}

export interface BudgetStatus {
  scope: "message" | "run" | "session" | "day" | "month" | "provider_limit";
  provider: ProviderId | null;
  spent_usd: number;
  projected_usd: number;
  soft_usd: number;
  hard_usd: number;
  level: "ok" | "soft" | "hard";
  action_on_soft: SoftAction;
}

export type RunOutcome =
  | { kind: "completed"; stopped?: string }
  | { kind: "max_steps" | "cancelled" | "e_stopped" }
  | { kind: "budget_reached" | "no_model"; detail: string }
  | { kind: "paused"; reason: string };

export type ImagePart = Extract<MessagePart, { type: "image" }>;

export interface ProviderError {
  kind: string;
  capability?: string;
  message: string;
  status: number | null;
  retry_after_ms: number | null;
  generation_id: string | null;
}

// One run event as the send_message channel delivers it, tagged by `type`. Optional fields arrive
// as null.
export type ZuvidEvent =
  | { type: "run_started"; run_id: string; session_id: string }
  | {
      type: "step_started";
      step: number;
      provider: string;
      model: string;
      fallback_reason: string | null;
    }
  | { type: "model_switched"; from: string | null; to: string; reason: string | null }
  | { type: "text_delta"; text: string }
  | { type: "reasoning_delta"; text: string }
  | { type: "stream_reset"; reason: string }
  | { type: "provider_error"; provider: string; model: string; error: ProviderError; action: string }
  | { type: "budget_warning"; statuses: BudgetStatus[] }
  | { type: "tool_call_requested"; step: number; call: ToolCall }
  | { type: "approval_pending"; request: ApprovalRequest }
  | {
      type: "tool_decision";
      call_id: string;
      tool: string;
      decision: "allow" | "deny";
      by: string | null;
    }
  | {
      type: "tool_result";
      call_id: string;
      tool: string;
      is_error: boolean;
      summary: string;
      duration_ms: number;
    }
  | {
      type: "usage";
      message_id: string;
      provider: string;
      model_requested: string;
      model_actual: string;
      usage: NormalizedUsage;
    }
  | { type: "message_done"; message: Message }
  | { type: "run_finished"; run_id: string; outcome: RunOutcome }
  | { type: "paused"; reason: string }
  | { type: "resumed" }
  | { type: "tool_images"; step: number; call_id: string; tool: string; images: ImagePart[] }
  | { type: "policy_changed"; policy: unknown }
  // A record of the run (a message, a tool call) that the native side could not write to the
  // session's store: it is missing when the session is read again.
  | { type: "not_stored"; what: string; error: string };

// What the native side keeps of a run that is going, for a page loaded after its start (a reload,
// or the engine loading the page again after its web process ended).
export interface LiveRunSnapshot {
  run_id: string;
  session_id: string;
  step: number;
  model: string | null;
  fallback_reason: string | null;
  paused: string | null;
  streaming_text: string;
  pending_approval: ApprovalRequest | null;
  seq?: number;
}

export interface SessionSummary {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
}

// One entry of the price list; the page reads only the fields named here.
export interface PriceListEntry {
  provider: ProviderId;
  model: string;
  price: { in: number | null; out: number | null; vision: boolean | null } & Record<string, unknown>;
  source: string;
}

export interface UsageTotals {
  calls: number;
  input_tokens: number;
  cached_input_tokens: number;
  cache_write_tokens: number;
  output_tokens: number;
  reasoning_tokens: number;
  cost_usd: number;
  has_estimates: boolean;
  unknown_cost_calls: number;
}

export interface ScopeUsage {
  scope: "message" | "run" | "session" | "day" | "month";
  totals: UsageTotals;
  hard_usd: number | null;
  soft_usd: number | null;
}

export interface UsageSummary {
  message: ScopeUsage | null;
  run: ScopeUsage | null;
  session: ScopeUsage;
  day: ScopeUsage;
  month: ScopeUsage;
}

export type SupportLevel = "full" | "partial" | "none";

export interface ComputerInfo {
  session: string;
  backend: string;
  screenshot: SupportLevel;
  input: SupportLevel;
  takeover_guard: boolean;
  notes: string[];
}

export interface MonitorInfo {
  index: number;
  name: string;
  rect: { x: number; y: number; w: number; h: number };
  scale_factor: number;
  primary: boolean;
}

export interface ComputerInfoResponse {
  available: boolean;
  info: ComputerInfo | null;
  monitors: MonitorInfo[];
  error: string | null;
  estop_hotkey: string | null;
}

// Every member may be null or absent: the provider leaves out what it does not know.
export interface OpenRouterKeyInfo {
  label?: string | null;
  limit?: number | null;
  limit_remaining?: number | null;
  limit_reset?: string | null;
  usage?: number | null;
  usage_daily?: number | null;
  usage_weekly?: number | null;
  usage_monthly?: number | null;
  is_free_tier?: boolean | null;
}
