// The page's only way to the native side: one method per command, argument objects with camelCase
// keys passed through unchanged, a promise of the reply that rejects with the command's error text.
import { invoke, newChannel } from "./bridge";
import type {
  AppInfo,
  AppSettings,
  ApprovalResponse,
  ChainEntry,
  ComputerInfoResponse,
  DailyCost,
  ImageInput,
  KeyFileInfo,
  KeyStatus,
  LiveRunSnapshot,
  Message,
  OpenRouterKeyInfo,
  PriceListEntry,
  ProviderId,
  SessionSummary,
  UsageSummary,
  VaultState,
  ZuvidEvent,
} from "./types";

export { isInShell } from "./bridge";

// The newest run number this page has been told of (by a run's status, by the runs it took up
// after loading). A stop press names it: the program orders presses and runs by these numbers,
// counting the runs this page's own earlier sends asked for as seen, so a press always stops the
// runs the user could know of when pressing and never one started after it.
let seenRun = 0;
export function sawRun(seq: unknown) {
  if (typeof seq === "number" && Number.isSafeInteger(seq) && seq > seenRun) seenRun = seq;
}

export const api = {
  appInfo: () => invoke<AppInfo>("app_info"),
  getSettings: () => invoke<AppSettings>("get_settings"),
  saveSettings: (settings: AppSettings) => invoke<null>("save_settings", { settings }),
  keyStatus: () => invoke<Record<ProviderId, KeyStatus>>("key_status"),
  setApiKey: (provider: ProviderId, key: string) =>
    invoke<KeyStatus>("set_api_key", { provider, key }),
  deleteApiKey: (provider: ProviderId) => invoke<null>("delete_api_key", { provider }),
  testConnection: (provider: ProviderId) => invoke<number>("test_connection", { provider }),
  listModels: () => invoke<PriceListEntry[]>("list_models"),
  refreshOpenRouterModels: () => invoke<number>("refresh_openrouter_models"),
  // The most recently updated `limit` sessions when a limit is given, else all of them.
  listSessions: (limit?: number) =>
    limit === undefined
      ? invoke<SessionSummary[]>("list_sessions")
      : invoke<SessionSummary[]>("list_sessions", { limit }),
  createSession: (title: string) => invoke<SessionSummary>("create_session", { title }),
  // The session's messages; with a limit only the newest `limit` of them, and with `before` only
  // those before the message of that id.
  loadSession: (sessionId: string, limit?: number, before?: string) =>
    limit === undefined && before === undefined
      ? invoke<Message[]>("load_session", { sessionId })
      : invoke<Message[]>("load_session", { sessionId, limit: limit ?? null, before: before ?? null }),
  deleteSession: (sessionId: string) => invoke<null>("delete_session", { sessionId }),
  // Each call opens its own channel, with the handler attached before the call is sent, so no
  // event of this run is missed and none reaches another run's handler.
  sendMessage: (
    sessionId: string,
    text: string,
    images: ImageInput[],
    model: ChainEntry | null,
    onEvent: (event: ZuvidEvent) => void,
  ) => {
    let channel;
    try {
      channel = newChannel<ZuvidEvent>(onEvent);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return invoke<string>("send_message", { sessionId, text, images, model, onEvent: channel });
  },
  stopRun: (runId: string) => invoke<boolean>("stop_run", { runId }),
  // The runs going on the native side, for a page loaded after they started.
  liveRuns: () =>
    invoke<{ run_id: string; session_id: string; seq?: number }[]>("live_runs").then((runs) => {
      if (Array.isArray(runs)) for (const run of runs) sawRun(run?.seq);
      return runs;
    }),
  // The run's events go to `onEvent` from now on; the reply is what the run shows now (null
  // when it has ended meanwhile).
  attachRun: (runId: string, onEvent: (event: ZuvidEvent) => void) => {
    let channel;
    try {
      channel = newChannel<ZuvidEvent>(onEvent);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return invoke<LiveRunSnapshot | null>("attach_run", { runId, onEvent: channel }).then((snapshot) => {
      sawRun(snapshot?.seq);
      return snapshot;
    });
  },
  // A press that reaches the native side after a run this page had not heard of began stops only
  // the runs it knew of. It waits behind no other call.
  emergencyStop: () => invoke<null>("emergency_stop", { seenRun }, { urgent: true }),
  resumeAfterEstop: () => invoke<null>("resume_after_estop"),
  respondApproval: (id: string, response: ApprovalResponse) =>
    invoke<boolean>("respond_approval", { id, response }),
  usageSummary: (sessionId: string, runId: string | null, lastMessageId: string | null) =>
    invoke<UsageSummary>("usage_summary", { sessionId, runId, lastMessageId }),
  dailyCosts: (days: number) => invoke<DailyCost[]>("daily_costs", { days }),
  pauseRun: (runId: string) => invoke<boolean>("pause_run", { runId }),
  resumeRun: (runId: string) => invoke<boolean>("resume_run", { runId }),
  computerInfo: () => invoke<ComputerInfoResponse>("computer_info"),
  vaultStatus: () => invoke<VaultState | null>("vault_status"),
  unlockVault: (passphrase: string) => invoke<VaultState>("unlock_vault", { passphrase }),
  keyFileInfo: () => invoke<KeyFileInfo | null>("key_file_info"),
  setKeyFileAside: () => invoke<{ kept: string }>("set_key_file_aside"),
  openRouterKeyInfo: (refresh: boolean) =>
    invoke<OpenRouterKeyInfo | null>("openrouter_key_info", { refresh }),
};
