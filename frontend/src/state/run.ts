// The page's record of the current run, computed only from the run's events, and the texts derived
// from it. Everything here is pure: the record is never changed in place.
import type {
  ApprovalRequest,
  BudgetStatus,
  ImagePart,
  LiveRunSnapshot,
  Message,
  RunOutcome,
  ZuvidEvent,
} from "../lib/types";
import { TextPieces } from "../lib/textPieces";

export interface ToolEntry {
  callId: string;
  tool: string;
  args: unknown;
  step: number;
  decision?: string;
  result?: { isError: boolean; summary: string; durationMs: number };
  images?: ImagePart[];
}

export interface RunState {
  runId: string | null;
  running: boolean;
  step: number;
  model: string | null;
  fallbackReason: string | null;
  // The answer as it streams, in the pieces it came in: it is drawn on every frame, and a string
  // grown by appending would be copied whole each time.
  streamingText: TextPieces;
  messages: Message[];
  tools: ToolEntry[];
  pendingApproval: ApprovalRequest | null;
  budgetWarning: BudgetStatus[] | null;
  errors: string[];
  outcome: RunOutcome | null;
  lastMessageId: string | null;
  paused: string | null;
  // What the run could not store, each as the native side named it, with the store's error.
  notStored: { what: string; error: string }[];
}

// Screenshots are large base64 texts; a long computer-use run must not pile them up on the page.
const MAX_TOOL_IMAGES = 12;

export function initialRunState(): RunState {
  return {
    runId: null,
    running: false,
    step: 0,
    model: null,
    fallbackReason: null,
    streamingText: TextPieces.empty,
    messages: [],
    tools: [],
    pendingApproval: null,
    budgetWarning: null,
    errors: [],
    outcome: null,
    lastMessageId: null,
    paused: null,
    notStored: [],
  };
}

// The record of a run that was going before this page loaded: running, at its step, with its
// pending approval, so that it can be answered or stopped; what it did before (tool entries,
// finished messages) the page reads from the stored session.
export function restoredRunState(s: LiveRunSnapshot): RunState {
  return {
    ...initialRunState(),
    runId: s.run_id,
    running: true,
    step: s.step,
    model: s.model,
    fallbackReason: s.fallback_reason,
    streamingText: TextPieces.of(s.streaming_text),
    pendingApproval: s.pending_approval,
    paused: s.paused,
  };
}

function clearPendingFor(state: RunState, callId: string): ApprovalRequest | null {
  return state.pendingApproval && state.pendingApproval.call_id === callId
    ? null
    : state.pendingApproval;
}

function updateTool(
  tools: ToolEntry[],
  callId: string,
  change: (entry: ToolEntry) => ToolEntry,
): ToolEntry[] {
  if (!tools.some((t) => t.callId === callId)) return tools;
  return tools.map((t) => (t.callId === callId ? change(t) : t));
}

export function reduceRunEvent(state: RunState, event: ZuvidEvent): RunState {
  switch (event.type) {
    case "run_started":
      return { ...initialRunState(), runId: event.run_id, running: true };
    case "step_started":
      return {
        ...state,
        step: event.step,
        model: `${event.provider}:${event.model}`,
        fallbackReason: event.fallback_reason ?? null,
        streamingText: TextPieces.empty,
      };
    case "model_switched":
      return { ...state, fallbackReason: event.reason ?? null };
    case "text_delta":
      return { ...state, streamingText: state.streamingText.append(String(event.text)) };
    case "stream_reset":
      return { ...state, streamingText: TextPieces.empty };
    case "provider_error": {
      const line =
        `${event.provider}:${event.model} — ${event.error?.kind}: ${event.error?.message}` +
        ` → ${event.action}`;
      return { ...state, errors: [...state.errors, line] };
    }
    case "budget_warning":
      return { ...state, budgetWarning: event.statuses };
    case "tool_call_requested":
      return {
        ...state,
        tools: [
          ...state.tools,
          { callId: event.call.id, tool: event.call.name, args: event.call.args, step: event.step },
        ],
      };
    case "approval_pending":
      return { ...state, pendingApproval: event.request };
    case "tool_decision":
      return {
        ...state,
        pendingApproval: clearPendingFor(state, event.call_id),
        tools: updateTool(state.tools, event.call_id, (t) => ({ ...t, decision: event.decision })),
      };
    case "tool_result":
      return {
        ...state,
        pendingApproval: clearPendingFor(state, event.call_id),
        tools: updateTool(state.tools, event.call_id, (t) => ({
          ...t,
          result: { isError: event.is_error, summary: event.summary, durationMs: event.duration_ms },
        })),
      };
    case "usage":
      return { ...state, lastMessageId: event.message_id };
    case "message_done":
      return {
        ...state,
        messages: [...state.messages, event.message],
        streamingText: event.message.role === "assistant" ? TextPieces.empty : state.streamingText,
      };
    case "run_finished":
      return {
        ...state,
        running: false,
        pendingApproval: null,
        paused: null,
        outcome: event.outcome,
      };
    case "paused":
      return { ...state, paused: event.reason };
    case "resumed":
      return { ...state, paused: null };
    case "not_stored":
      return { ...state, notStored: [...state.notStored, { what: String(event.what), error: String(event.error) }] };
    case "tool_images": {
      if (!state.tools.some((t) => t.callId === event.call_id)) return state;
      const tools = updateTool(state.tools, event.call_id, (t) => ({
        ...t,
        images: [...(t.images ?? []), ...(event.images ?? [])],
      }));
      return { ...state, tools: capToolImages(tools) };
    }
    default:
      // reasoning_delta, policy_changed and anything unknown leave the record as it is.
      return state;
  }
}

export function capToolImages(tools: ToolEntry[]): ToolEntry[] {
  let budget = MAX_TOOL_IMAGES;
  const out = tools.slice();
  for (let i = out.length - 1; i >= 0; i--) {
    const entry = out[i];
    const images = entry.images;
    if (!images || images.length === 0) continue;
    if (budget === 0) {
      const copy = { ...entry };
      delete copy.images;
      out[i] = copy;
    } else if (images.length > budget) {
      out[i] = { ...entry, images: images.slice(images.length - budget) };
      budget = 0;
    } else {
      budget -= images.length;
    }
  }
  return out;
}

// Cuts a text to at most `max` UTF-16 code units without leaving half of a surrogate pair behind.
export function cutUtf16(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = max;
  const last = text.charCodeAt(end - 1);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

const DESCRIBE_TEXT_MAX = 40;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function coordinate(v: unknown): string | null {
  if (!Array.isArray(v) || v.length !== 2) return null;
  const [x, y] = v.map((n) => Math.round(Number(n)));
  return `(${x}, ${y})`;
}

function computerLine(args: Record<string, unknown>): string {
  const pieces: string[] = [];
  pieces.push(args.action === undefined || args.action === null ? "?" : String(args.action));
  const start = coordinate(args.start_coordinate);
  const end = coordinate(args.coordinate);
  if (start !== null && end !== null) pieces.push(`${start} → ${end}`);
  else if (end !== null) pieces.push(end);
  if (typeof args.direction === "string") {
    const amount = args.amount;
    const hasAmount = amount !== undefined && amount !== null && amount !== 0;
    pieces.push(hasAmount ? `${args.direction} ×${String(amount)}` : args.direction);
  }
  if (typeof args.combo === "string") pieces.push(args.combo);
  if (typeof args.text === "string") {
    const shown = cutUtf16(args.text, DESCRIBE_TEXT_MAX);
    const more = args.text.length > DESCRIBE_TEXT_MAX ? "…" : "";
    pieces.push(`«${(shown + more).replace(/\n/g, "⏎")}»`);
  }
  if (typeof args.ms === "number") pieces.push(`${args.ms} ms`);
  return pieces.join(" ");
}

export function describeAction(tool: string, args: unknown): string {
  if (tool === "computer" && isObject(args)) return computerLine(args);
  if (tool === "shell_exec" && isObject(args) && "command" in args) {
    return "$ " + String(args.command);
  }
  return tool;
}

// An emergency-stopped run once the stop has been lifted: nothing waits for Resume any more.
export const E_STOP_LIFTED_TEXT = "Stopped by the emergency stop, which has since been lifted.";

export function outcomeText(outcome: RunOutcome | null | undefined, latched = true): string | null {
  if (!outcome) return null;
  switch (outcome.kind) {
    case "completed":
      return outcome.stopped ? `The provider stopped this answer: ${outcome.stopped}.` : null;
    case "max_steps":
      return "Stopped: maximum number of steps reached.";
    case "cancelled":
      return "Stopped.";
    case "e_stopped":
      return latched ? "Emergency stop: nothing runs until you click Resume." : E_STOP_LIFTED_TEXT;
    case "budget_reached":
      return `Budget reached (${outcome.detail}). Raise the budget or use a free/local model.`;
    case "no_model":
      return `No usable model: ${outcome.detail}. Check keys and the fallback chain in Settings.`;
    case "paused":
      return `Paused: ${outcome.reason}`;
    default:
      return null;
  }
}
