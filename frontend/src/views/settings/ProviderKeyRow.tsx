// One provider's row of "Providers and keys": its switch, base URL and attribution flag edit the
// local copy; its key buttons act at once on the key store.
import { useState } from "react";
import { api } from "../../lib/api";
import { DEFAULT_BASE_URLS, PROVIDER_LABELS } from "../../lib/format";
import type { KeyStatus, ProviderId, ProviderSettings, VaultState } from "../../lib/types";
import { askConfirm } from "../ConfirmDialog";
import { Check } from "./fields";

const NO_KEY: KeyStatus = { present: false, last4: null };

// What a key action needs first while the encrypted key file cannot take or give keys yet. The
// key store's own refusal asks for a passphrase even when none has been chosen.
export const VAULT_FIRST: Readonly<Record<"new" | "locked", string>> = {
  new: "Create the encrypted key file first: choose a passphrase under Encrypted key file",
  locked: "Unlock the encrypted key file first: enter its passphrase under Encrypted key file",
};

export const UNSAVED_TEST_TEXT =
  "This provider has unsaved changes and the test used the saved settings: press Save settings, then Test connection again";

// Ollama's OpenAI-style API lives under /v1; its own documents give the server's root, which
// the native side completes with /v1.
export const OLLAMA_ROOT_HINT = "Ollama's API is under /v1, which is added to this address.";

// Whether `url` names a server without a path ("http://127.0.0.1:11434" or with a closing "/").
function isRootUrl(url: string): boolean {
  const m = /^[a-z][a-z0-9+.-]*:\/\/[^/?#]+\/?$/i.exec(url.trim());
  return m !== null;
}

function vaultBlocks(vault: VaultState | null): vault is "new" | "locked" {
  return vault === "new" || vault === "locked";
}

export function deleteKeyQuestion(provider: ProviderId): string {
  return `Delete the ${PROVIDER_LABELS[provider]} API key? The key store keeps no copy.`;
}

function keyStateText(provider: ProviderId, status: KeyStatus | undefined): string {
  if (status?.present) return "key ••••" + (status.last4 ?? "");
  return provider === "ollama" ? "no key needed (optional bearer)" : "no key";
}

export function ProviderKeyRow({
  provider,
  entry,
  status,
  savedText,
  vault,
  unsaved,
  onEdit,
  onStatus,
}: {
  provider: ProviderId;
  entry: ProviderSettings | undefined;
  status: KeyStatus | undefined;
  // The confirmation after a saved key, which names the store in use.
  savedText: string;
  // The encrypted key file's state, null while the OS keychain holds the keys.
  vault: VaultState | null;
  // Whether the form's entry for this provider differs from the stored one.
  unsaved: boolean;
  onEdit: (field: "enabled" | "base_url" | "attribution", value: unknown) => void;
  onStatus: (status: KeyStatus) => void;
}) {
  const [key, setKey] = useState("");
  const [shown, setShown] = useState(false);
  // `vaultBound`: the text came while the key file was not open, and goes once it is.
  const [message, setMessageState] = useState<{ text: string; vaultBound: boolean } | null>(null);
  // A connection test lists the provider's models over the network; one at a time per row.
  const [testing, setTesting] = useState(false);
  const present = status?.present === true;
  const blocked = vaultBlocks(vault);

  const setMessage = (text: string | null, vaultBound = false) =>
    setMessageState(text === null ? null : { text, vaultBound });
  // Decided at each render, so a test's answer that arrives after the unlock goes too.
  const shownMessage = message && !(message.vaultBound && !blocked) ? message.text : null;

  const saveKey = () => {
    if (blocked) {
      setMessage(VAULT_FIRST[vault], true);
      return;
    }
    api.setApiKey(provider, key).then(
      (reply) => {
        onStatus(reply);
        setKey("");
        setMessage(savedText);
      },
      (e) => setMessage(String(e)),
    );
  };
  const label = PROVIDER_LABELS[provider];
  const deleteKey = async () => {
    if (blocked) {
      setMessage(VAULT_FIRST[vault], true);
      return;
    }
    // A deleted key cannot be had back from the page: asked first, as for a session.
    if (!(await askConfirm(deleteKeyQuestion(provider), "Delete"))) return;
    api.deleteApiKey(provider).then(
      () => {
        onStatus(NO_KEY);
        setMessage(null);
      },
      (e) => setMessage(String(e)),
    );
  };
  const test = () => {
    // The native side tests what is stored; say so when the form holds something else.
    const note = unsaved ? ` · ${UNSAVED_TEST_TEXT}` : "";
    // Ollama is called without a key, so the key file has nothing to do with its failures.
    const keyBound = blocked && provider !== "ollama";
    const hint = keyBound ? ` · ${VAULT_FIRST[vault]}` : "";
    setTesting(true);
    setMessage("Testing…");
    api.testConnection(provider).then(
      (n) => {
        setTesting(false);
        setMessage(`OK: ${n} models${note}`);
      },
      (e) => {
        setTesting(false);
        setMessage(`${String(e)}${hint}${note}`, keyBound);
      },
    );
  };

  return (
    <div className="provider-row">
      <Check checked={entry?.enabled === true} onChange={(v) => onEdit("enabled", v)}>
        <b>{PROVIDER_LABELS[provider]}</b>
      </Check>
      <span className="muted">{keyStateText(provider, status)}</span>
      <div className="row">
        <input
          type={shown ? "text" : "password"}
          autoComplete="off"
          aria-label={`${PROVIDER_LABELS[provider]} API key`}
          placeholder={present ? "Replace key" : "Paste API key"}
          value={key}
          onChange={(e) => setKey(e.target.value)}
        />
        {/* Each row's buttons carry its provider in their names: five rows of the same labels
            cannot be told apart by ear. */}
        <button aria-label={`${shown ? "Hide" : "Show"} ${label} key`} onClick={() => setShown(!shown)}>
          {shown ? "Hide" : "Show"}
        </button>
        <button aria-label={`Save key for ${label}`} disabled={key.trim() === ""} onClick={saveKey}>
          Save key
        </button>
        {present ? (
          <button className="danger" aria-label={`Delete ${label} key`} onClick={() => void deleteKey()}>
            Delete
          </button>
        ) : null}
        <button aria-label={`Test connection to ${label}`} disabled={testing} onClick={test}>
          Test connection
        </button>
      </div>
      <div className="row">
        <input
          type="text"
          aria-label={`${PROVIDER_LABELS[provider]} base URL`}
          placeholder={`${DEFAULT_BASE_URLS[provider]} (default)`}
          value={entry?.base_url ?? ""}
          onChange={(e) => onEdit("base_url", e.target.value === "" ? null : e.target.value)}
        />
        {provider === "openrouter" ? (
          <Check checked={entry?.attribution === true} onChange={(v) => onEdit("attribution", v)}>
            {" Send app attribution headers"}
          </Check>
        ) : null}
        {provider === "ollama" && isRootUrl(entry?.base_url ?? "") ? (
          <span className="muted small">{OLLAMA_ROOT_HINT}</span>
        ) : null}
      </div>
      {shownMessage ? <div className="muted small">{shownMessage}</div> : null}
    </div>
  );
}
