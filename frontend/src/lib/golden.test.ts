/// <reference types="vite/client" />
// The records of lib/types.ts and lib/events.ts against what the native side writes: the files
// under golden/ are the native writers' own output (their tests hold the same text). Each record
// here is described member by member, and the description is typed by the record's type, so a
// member added to or dropped from a type must be described too; the files must then carry
// exactly the described members, of the described kinds.
import type { EstopPayload, RunStatus } from "./events";
import type {
  ActionDetail,
  AppInfo,
  ApprovalRequest,
  BudgetStatus,
  ImagePart,
  LiveRunSnapshot,
  Message,
  NormalizedUsage,
  ProviderError,
  RunOutcome,
  ToolCall,
  ZuvidEvent,
} from "./types";

// A member's kinds joined by "|" ("string", "number", "boolean", "null", "object", "unknown"),
// ending in "?" when it may be absent; a record described member by member; or [member]: an
// array of such.
type Field = string | Fields | [Field];
interface Fields {
  [member: string]: Field;
}
// Every member of T, and nothing else.
type Shape<T> = { [K in keyof T]-?: Field };
// The member of a union tagged `tag` with `value`, also where one member carries several tags.
type Tagged<U, Tag extends string, V> = U extends { [k in Tag]: infer X } ? (V extends X ? U : never) : never;

function problems(value: unknown, field: Field, at: string): string[] {
  if (Array.isArray(field)) {
    if (!Array.isArray(value)) return [`${at}: not an array`];
    return value.flatMap((v, i) => problems(v, field[0], `${at}[${i}]`));
  }
  if (typeof field === "object") {
    if (typeof value !== "object" || value === null || Array.isArray(value)) return [`${at}: not a record`];
    const out: string[] = [];
    for (const key of Object.keys(value)) {
      if (!(key in field)) out.push(`${at}.${key}: written by the native side, not in the page's type`);
    }
    for (const [key, f] of Object.entries(field)) out.push(...problems((value as Fields)[key], f, `${at}.${key}`));
    return out;
  }
  const optional = field.endsWith("?");
  const kinds = (optional ? field.slice(0, -1) : field).split("|");
  if (value === undefined) return optional ? [] : [`${at}: missing`];
  const kind = value === null ? "null" : Array.isArray(value) ? "array" : typeof value;
  if (kinds.includes("unknown") || kinds.includes(kind) || (kind === "array" && kinds.includes("object"))) return [];
  return [`${at}: ${kind}, not ${kinds.join(" or ")}`];
}

const usage: Shape<NormalizedUsage> = {
  input_tokens: "number",
  cached_input_tokens: "number",
  cache_write_5m_tokens: "number",
  cache_write_1h_tokens: "number",
  output_tokens: "number",
  reasoning_tokens: "number",
  image_count: "number?",
  cost_usd: "number|null",
  cost_source: "string",
};

const message: Shape<Message> = {
  id: "string",
  role: "string",
  parts: ["object"],
  model_requested: "string?",
  model_actual: "string?",
  provider: "string?",
  fallback_reason: "string?",
  // Described with the usage event below.
  usage: "object?",
  broken_off: "object?",
};

const approvalRequest: Shape<ApprovalRequest> = {
  id: "string",
  run_id: "string",
  step: "number",
  call_id: "string",
  tool: "string",
  risk: "string",
  model: "string",
  summary: "string",
  reason: "string",
  // Its kinds are read by the approval views, each with its own record.
  detail: { kind: "string", args: "unknown" } satisfies Shape<Tagged<ActionDetail, "kind", "generic">>,
  session_grant_allowed: "boolean",
  always_allow_allowed: "boolean",
  run_grant_allowed: "boolean",
  grant_key: "string|null",
};

const providerError: Shape<ProviderError> = {
  kind: "string",
  capability: "string?",
  message: "string",
  status: "number|null",
  retry_after_ms: "number|null",
  generation_id: "string|null",
};

const budgetStatus: Shape<BudgetStatus> = {
  scope: "string",
  provider: "string|null",
  spent_usd: "number",
  projected_usd: "number",
  soft_usd: "number",
  hard_usd: "number",
  level: "string",
  action_on_soft: "string",
};

const toolCall: Shape<ToolCall> = { id: "string", name: "string", args: "unknown", provider_meta: "unknown" };

const imagePart: Shape<ImagePart> = {
  type: "string",
  mime: "string",
  data_b64: "string",
  width: "number?",
  height: "number?",
};

const events: { [T in ZuvidEvent["type"]]: Shape<Tagged<ZuvidEvent, "type", T>> } = {
  run_started: { type: "string", run_id: "string", session_id: "string" },
  step_started: { type: "string", step: "number", provider: "string", model: "string", fallback_reason: "string|null" },
  model_switched: { type: "string", from: "string|null", to: "string", reason: "string|null" },
  text_delta: { type: "string", text: "string" },
  reasoning_delta: { type: "string", text: "string" },
  stream_reset: { type: "string", reason: "string" },
  provider_error: { type: "string", provider: "string", model: "string", error: providerError, action: "string" },
  budget_warning: { type: "string", statuses: [budgetStatus] },
  tool_call_requested: { type: "string", step: "number", call: toolCall },
  approval_pending: { type: "string", request: approvalRequest },
  tool_decision: { type: "string", call_id: "string", tool: "string", decision: "string", by: "string|null" },
  tool_result: {
    type: "string",
    call_id: "string",
    tool: "string",
    is_error: "boolean",
    summary: "string",
    duration_ms: "number",
  },
  usage: {
    type: "string",
    message_id: "string",
    provider: "string",
    model_requested: "string",
    model_actual: "string",
    usage,
  },
  message_done: { type: "string", message },
  run_finished: { type: "string", run_id: "string", outcome: "object" },
  paused: { type: "string", reason: "string" },
  resumed: { type: "string" },
  tool_images: { type: "string", step: "number", call_id: "string", tool: "string", images: [imagePart] },
  policy_changed: { type: "string", policy: "unknown" },
  not_stored: { type: "string", what: "string", error: "string" },
};

const outcomes: { [K in RunOutcome["kind"]]: Shape<Tagged<RunOutcome, "kind", K>> } = {
  completed: { kind: "string", stopped: "string?" },
  max_steps: { kind: "string" },
  cancelled: { kind: "string" },
  e_stopped: { kind: "string" },
  budget_reached: { kind: "string", detail: "string" },
  no_model: { kind: "string", detail: "string" },
  paused: { kind: "string", reason: "string" },
};

const runStatus: Shape<RunStatus> = { run_id: "string", running: "boolean", step: "number", paused: "string|null", seq: "number?" };
const estop: Shape<EstopPayload> = { latched: "boolean", source: "string?" };

const appInfo: Shape<AppInfo> = {
  version: "string",
  data_dir: "string",
  secrets_backend: "string",
  secrets_warning: "string|null",
  price_table_as_of: "string",
  openrouter_models_fetched_at: "string|null",
  estop_latched: "boolean",
  platform: "string",
  vault_state: "string|null",
  computer_available: "boolean",
  estop_hotkey: "string|null",
  providers: [
    {
      id: "string",
      label: "string",
      protocol: "string",
      default_base_url: "string",
      needs_key: "boolean",
      free: "boolean",
      on_by_default: "boolean",
      root_path: "string",
      cost: "string",
      errors: "string",
      attribution_headers: "boolean",
    },
  ],
};

const liveRun: Shape<LiveRunSnapshot> = {
  run_id: "string",
  session_id: "string",
  step: "number",
  model: "string|null",
  fallback_reason: "string|null",
  paused: "string|null",
  streaming_text: "string",
  pending_approval: approvalRequest,
  seq: "number?",
};

// Every golden file and the record it holds.
const described: Readonly<{ [file: string]: Fields }> = {
  ...Object.fromEntries(Object.entries(events).map(([type, shape]) => [`event.${type}.json`, shape])),
  ...Object.fromEntries(Object.entries(outcomes).map(([kind, shape]) => [`outcome.${kind}.json`, shape])),
  "shell.run-status.json": runStatus,
  "shell.estop.json": estop,
  "reply.app_info.json": appInfo,
  "reply.attach_run.json": liveRun,
};

const files = import.meta.glob<unknown>("./golden/*.json", { eager: true, import: "default" });
const golden = new Map(Object.entries(files).map(([path, value]) => [path.replace("./golden/", ""), value]));

describe("the page's types against what the native side writes", () => {
  it("has a golden file for every record described, and a description for every file", () => {
    expect([...golden.keys()].sort()).toEqual(Object.keys(described).sort());
  });

  for (const [file, shape] of Object.entries(described)) {
    it(file, () => {
      expect(golden.has(file)).toBe(true);
      const value = golden.get(file);
      expect(problems(value, shape, file)).toEqual([]);
      // A tagged record's file holds the record of its own tag.
      const tag = /^(event|outcome)\.(.+)\.json$/.exec(file);
      if (tag) expect((value as Fields)[tag[1] === "event" ? "type" : "kind"]).toBe(tag[2]);
    });
  }

  it("tells a member the native side writes that the type lacks, and one missing or of another kind", () => {
    const shape: Fields = { a: "string", b: "number|null", c: "boolean?", d: ["string"] };
    expect(problems({ a: "x", b: null, d: [] }, shape, "r")).toEqual([]);
    expect(problems({ a: "x", b: 1, d: ["y"], e: 1 }, shape, "r")).toEqual([
      "r.e: written by the native side, not in the page's type",
    ]);
    expect(problems({ b: "1", c: 0, d: [2] }, shape, "r")).toEqual([
      "r.a: missing",
      "r.b: string, not number or null",
      "r.c: number, not boolean",
      "r.d[0]: number, not string",
    ]);
  });
});
