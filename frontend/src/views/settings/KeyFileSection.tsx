// The encrypted key file (shown only while it is the key store in use) and the OpenRouter key's
// spending limit. Both act at once through their own commands.
import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { formatUsd } from "../../lib/format";
import { settingsChanged } from "../../state/chatStore";
import type { KeyFileInfo, OpenRouterKeyInfo, VaultState } from "../../lib/types";

const MIN_PASSPHRASE = 8;

// The native side counts a passphrase in characters (code points), not in UTF-16 units: an
// emoji is one character here as it is there.
function passphraseLength(passphrase: string): number {
  return [...passphrase].length;
}

export const PASSPHRASE_RULE = `At least ${MIN_PASSPHRASE} characters.`;
export const PASSPHRASES_DIFFER = "The two passphrases differ.";

const STATE_TEXT: Record<VaultState, string> = {
  unlocked: "Unlocked for this session.",
  new: "Choose a passphrase to create it.",
  locked: "Enter your passphrase to unlock it.",
};

export const SET_ASIDE_BUTTON = "Set it aside and create a new one";

// A damaged key file: where it is, what is wrong, and that setting it aside keeps it.
export function damagedText(info: KeyFileInfo): string {
  return (
    `The key file ${info.path} cannot be read (${info.damaged}), so no stored key can be used. ` +
    "Setting it aside keeps it under a new name beside it; then choose a passphrase for a new one."
  );
}

const NO_KEY_INFO_TEXT =
  "No key information came back: OpenRouter is off, has no saved key, or the check failed.";

function keyLimitText(k: OpenRouterKeyInfo): string {
  let text = k.label ? `${k.label} · ` : "";
  text += "used " + formatUsd(k.usage ?? 0);
  if (k.limit == null) {
    text += " · no limit set";
  } else {
    text += ` of ${formatUsd(k.limit)} (remaining ${formatUsd(k.limit_remaining ?? 0)}`;
    if (k.limit_reset) text += `, resets ${k.limit_reset}`;
    text += ")";
  }
  if (k.is_free_tier === true) text += " · free tier";
  return text;
}

// The key file's state belongs to the settings page, whose key rows read it too; this section
// reads it when mounted and after each unlock.
export function KeyFileSection({
  vault,
  onVault,
}: {
  vault: VaultState | null;
  onVault: (state: VaultState | null) => void;
}) {
  const [passphrase, setPassphrase] = useState("");
  // A new key file's passphrase is typed twice: a typo would lock every key away.
  const [repeat, setRepeat] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [keyInfo, setKeyInfo] = useState<OpenRouterKeyInfo | null>(null);
  // Creating the file derives its key, which takes a while; one attempt at a time.
  const [unlocking, setUnlocking] = useState(false);
  const [fileInfo, setFileInfo] = useState<KeyFileInfo | null>(null);

  // A locked file is read for damage, which no passphrase could get past.
  useEffect(() => {
    if (vault !== "locked") {
      setFileInfo(null);
      return;
    }
    let live = true;
    api.keyFileInfo().then(
      (info) => live && setFileInfo(info ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [vault]);

  const setAside = () => {
    api.setKeyFileAside().then(
      ({ kept }) => {
        setFileInfo(null);
        setMessage(`The damaged key file is kept as ${kept}.`);
        onVault("new");
        settingsChanged();
      },
      (e) => setMessage(String(e)),
    );
  };

  useEffect(() => {
    let live = true;
    api.vaultStatus().then(
      (v) => live && onVault(v ?? null),
      () => live && onVault(null),
    );
    api.openRouterKeyInfo(false).then(
      (k) => live && setKeyInfo(k ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const unlock = () => {
    setUnlocking(true);
    setMessage(vault === "new" ? "Creating…" : "Unlocking…");
    api.unlockVault(passphrase).then(
      (state) => {
        setUnlocking(false);
        onVault(state);
        setPassphrase("");
        setRepeat("");
        setMessage(null);
        settingsChanged();
      },
      (e) => {
        setUnlocking(false);
        setMessage(String(e));
      },
    );
  };

  const creating = vault === "new";
  const differs = creating && repeat !== "" && repeat !== passphrase;
  const ready =
    passphraseLength(passphrase) >= MIN_PASSPHRASE && (!creating || repeat === passphrase);

  const check = () => {
    api.openRouterKeyInfo(true).then(
      (k) => {
        // A check that found nothing keeps what the block showed.
        if (k) {
          setKeyInfo(k);
          setMessage(null);
        } else {
          setMessage(NO_KEY_INFO_TEXT);
        }
      },
      (e) => setMessage(String(e)),
    );
  };

  return (
    <section className="key-file">
      {vault !== null ? (
        <>
          <h3>Encrypted key file</h3>
          <p className="muted small">
            {"No OS keychain was found, so keys are kept in a passphrase-encrypted file. "}
            {STATE_TEXT[vault]}
          </p>
          {fileInfo?.damaged ? (
            <div className="key-file-damaged" role="alert">
              <p className="small">{damagedText(fileInfo)}</p>
              <button onClick={setAside}>{SET_ASIDE_BUTTON}</button>
            </div>
          ) : null}
          {vault !== "unlocked" && !fileInfo?.damaged ? (
            <>
              <div className="row">
                <input
                  type="password"
                  autoComplete="off"
                  placeholder="Passphrase"
                  aria-label="Passphrase"
                  value={passphrase}
                  onChange={(e) => setPassphrase(e.target.value)}
                />
                {creating ? (
                  <input
                    type="password"
                    autoComplete="off"
                    placeholder="Repeat passphrase"
                    aria-label="Repeat passphrase"
                    value={repeat}
                    onChange={(e) => setRepeat(e.target.value)}
                  />
                ) : null}
                <button disabled={!ready || unlocking} onClick={unlock}>
                  {creating ? "Create" : "Unlock"}
                </button>
              </div>
              <p className="muted small passphrase-rule">
                {differs ? `${PASSPHRASE_RULE} ${PASSPHRASES_DIFFER}` : PASSPHRASE_RULE}
              </p>
            </>
          ) : null}
        </>
      ) : null}
      <h3>OpenRouter key limit</h3>
      {keyInfo ? (
        <p className="small">{keyLimitText(keyInfo)}</p>
      ) : (
        <p className="muted small">Not checked yet.</p>
      )}
      <button onClick={check}>Check now</button>
      {message ? <p className="muted small">{message}</p> : null}
    </section>
  );
}
