// The Settings tab: one form over a local copy of the stored settings, written back whole with
// "Save settings", beside the key, key-file and price-list actions that act at once. Every edit
// replaces the one field it is bound to; fields without a control go back exactly as they came.
import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { TOOL_NAMES } from "../../lib/format";
import { providerIds, useProviderTable } from "../../lib/providers";
import type { AppInfo, AppSettings, GlobalMode, KeyStatus, ProviderId, ToolRule, VaultState } from "../../lib/types";
import { BudgetTable } from "./BudgetTable";
import { ComputerSettings } from "./ComputerSettings";
import { commaList, lineList, numberOf, setIn, type Path } from "./edit";
import { FallbackChainEditor } from "./FallbackChainEditor";
import { Choice, ListField, NumberField } from "./fields";
import { KeyFileSection } from "./KeyFileSection";
import { askConfirm } from "../ConfirmDialog";
import { settingsChanged } from "../../state/chatStore";
import { ProviderKeyRow } from "./ProviderKeyRow";

export const BYPASS_QUESTION =
  "Bypass all approvals? The agent will act without asking (the hard guard still asks). Bypass resets when the app restarts.";

const MODES: readonly { value: GlobalMode; label: string }[] = [
  { value: "ask_always", label: "Ask every time" },
  { value: "auto_safe", label: "Auto-approve safe (default)" },
  { value: "bypass_all", label: "Bypass all" },
];

const RULES: readonly { value: ToolRule; label: string }[] = [
  { value: "inherit", label: "inherit (global)" },
  { value: "ask", label: "ask" },
  { value: "auto", label: "auto-approve" },
  { value: "deny", label: "deny" },
];

const NOT_REGISTERED = "could not register ";

// The key store as the user knows it, not by its internal name.
function keyStoreName(backend: string | undefined): string {
  if (backend === "passphrase-vault") return "the encrypted key file";
  if (backend === "secret-service") return "the desktop keyring";
  return backend ?? "the OS keychain";
}

const DEFAULT_PROVIDER = { enabled: false, base_url: null, attribution: true };

type KeyStates = Partial<Record<ProviderId, KeyStatus>>;

function ApprovalsSection({
  settings,
  edit,
}: {
  settings: AppSettings;
  edit: (path: Path, value: unknown) => void;
}) {
  const approvals = settings.approvals;
  const perTool = approvals?.per_tool ?? {};
  const choose = async (mode: GlobalMode) => {
    if (mode === "bypass_all" && !(await askConfirm(BYPASS_QUESTION, "Bypass all"))) return;
    edit(["approvals", "global"], mode);
  };
  return (
    <section>
      <h2>Approvals</h2>
      <div className="row">
        {MODES.map((m) => (
          <label key={m.value} className="check">
            <input
              type="radio"
              name="mode"
              value={m.value}
              checked={approvals?.global === m.value}
              onChange={() => void choose(m.value)}
            />
            {" " + m.label}
          </label>
        ))}
      </div>
      <table>
        <thead>
          <tr>
            <th>Tool</th>
            <th>Rule</th>
          </tr>
        </thead>
        <tbody>
          {TOOL_NAMES.map((tool) => (
            <tr key={tool}>
              <td>
                <code>{tool}</code>
              </td>
              <td>
                <Choice
                  label={`${tool} rule`}
                  value={perTool[tool] ?? "inherit"}
                  options={RULES}
                  onChange={(v) => edit(["approvals", "per_tool", tool], v)}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <label>
        {"Allowlisted domains for web_fetch (comma separated)"}
        <ListField
          label="Allowlisted domains for web_fetch (comma separated)"
          list={approvals?.allowlisted_domains}
          joiner=", "
          parse={commaList}
          onList={(l) => edit(["approvals", "allowlisted_domains"], l)}
        />
      </label>
    </section>
  );
}

function WorkspaceSection({
  settings,
  info,
  edit,
}: {
  settings: AppSettings;
  info: AppInfo | null;
  edit: (path: Path, value: unknown) => void;
}) {
  return (
    <section>
      <h2>Workspace</h2>
      <label>
        {"Workspace roots (one per line)"}
        <ListField
          label="Workspace roots (one per line)"
          list={settings.workspace_roots}
          joiner={"\n"}
          parse={lineList}
          multiline
          onList={(l) => edit(["workspace_roots"], l)}
        />
      </label>
      <div className="row">
        <NumberField
          caption="Max steps"
          value={settings.max_steps}
          min={1}
          max={200}
          onText={(t) => edit(["max_steps"], numberOf(t))}
        />
        <NumberField
          caption="Max output tokens"
          value={settings.max_tokens}
          min={256}
          max={128000}
          onText={(t) => edit(["max_tokens"], numberOf(t))}
        />
      </div>
      <p className="muted small">
        {`Data: ${info?.data_dir ?? ""} · v${info?.version ?? ""} · price table ${info?.price_table_as_of ?? ""}`}
      </p>
    </section>
  );
}

export function SettingsPage({ info }: { info: AppInfo | null }) {
  useProviderTable();
  const [copy, setCopy] = useState<AppSettings | null>(null);
  // The record as the application holds it: as read, then as last saved.
  const [stored, setStored] = useState<AppSettings | null>(null);
  const [keys, setKeys] = useState<KeyStates>({});
  // The key file's state as the key-file section read it; until then the app information's.
  const [vaultRead, setVaultRead] = useState<VaultState | null | undefined>(undefined);
  const [status, setStatus] = useState<string | null>(null);
  // The price-list refresh answers beside its own button, not in the Save row at the top.
  const [refreshStatus, setRefreshStatus] = useState<string | null>(null);
  // The model and price list comes over the network; one refresh at a time.
  const [refreshing, setRefreshing] = useState(false);

  // Read once per mount; answers that arrive after the tab was left are dropped.
  useEffect(() => {
    let live = true;
    api.getSettings().then(
      (s) => {
        if (!live || !s) return;
        setCopy(s);
        setStored(s);
      },
      () => {},
    );
    api.keyStatus().then(
      (k) => live && setKeys(k ?? {}),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  if (copy === null) return <div className="page">Loading…</div>;

  const edit = (path: Path, value: unknown) => setCopy((c) => c && setIn(c, path, value));
  const editProvider = (p: ProviderId, field: string, value: unknown) => {
    if (copy.providers?.[p]) edit(["providers", p, field], value);
    else edit(["providers", p], { ...DEFAULT_PROVIDER, [field]: value });
  };

  const save = () => {
    const saving = copy;
    api.saveSettings(saving).then(
      () => {
        setStored(saving);
        setStatus("Saved.");
        settingsChanged();
      },
      (e) => {
        // A shortcut the desktop would not take is reported after the record was stored.
        if (String(e).startsWith(NOT_REGISTERED)) setStored(saving);
        setStatus(String(e));
      },
    );
  };
  const refresh = () => {
    setRefreshing(true);
    setRefreshStatus("Loading OpenRouter models and prices…");
    api.refreshOpenRouterModels().then(
      (n) => {
        setRefreshing(false);
        setRefreshStatus(`Loaded ${n} OpenRouter models and prices.`);
      },
      (e) => {
        setRefreshing(false);
        setRefreshStatus(String(e));
      },
    );
  };

  const vault = vaultRead !== undefined ? vaultRead : (info?.vault_state ?? null);
  const vaultStore = info?.secrets_backend === "passphrase-vault" || vault !== null;
  const unsaved = (p: ProviderId) =>
    JSON.stringify(copy.providers?.[p]) !== JSON.stringify(stored?.providers?.[p]);
  const savedText = vaultStore ? "Saved to the encrypted key file." : "Saved to the OS keychain.";

  return (
    <div className="page settings">
      <div className="row sticky">
        <button className="primary" onClick={save}>
          Save settings
        </button>
        {status ? <span className="muted">{status}</span> : null}
      </div>
      <section>
        <h2>Providers and keys</h2>
        <p className="muted small">
          {`Keys are stored in ${keyStoreName(info?.secrets_backend)} and never leave this device except to the provider you chose.`}
          {info?.secrets_warning ? (
            <>
              {" "}
              <strong className="warn">{info.secrets_warning}</strong>
            </>
          ) : null}
        </p>
        {providerIds().map((p) => (
          <ProviderKeyRow
            key={p}
            provider={p}
            entry={copy.providers?.[p]}
            status={keys[p]}
            savedText={savedText}
            vault={vault}
            unsaved={unsaved(p)}
            onEdit={(field, value) => editProvider(p, field, value)}
            onStatus={(s) => {
              setKeys((k) => ({ ...k, [p]: s }));
              settingsChanged();
            }}
          />
        ))}
        <div className="row">
          <button disabled={refreshing} onClick={refresh}>
            Refresh OpenRouter models &amp; prices
          </button>
          {refreshStatus ? <span className="muted refresh-status">{refreshStatus}</span> : null}
        </div>
      </section>
      <KeyFileSection vault={vault} onVault={setVaultRead} />
      <ApprovalsSection settings={copy} edit={edit} />
      <ComputerSettings settings={copy} edit={edit} />
      <BudgetTable budgets={copy.budgets ?? []} onChange={(b) => edit(["budgets"], b)} />
      {copy.fallback ? (
        <FallbackChainEditor fallback={copy.fallback} onChange={(f) => edit(["fallback"], f)} />
      ) : null}
      <WorkspaceSection settings={copy} info={info} edit={edit} />
    </div>
  );
}
