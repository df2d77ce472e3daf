// The section "Fallback chain": the ordered models a run falls back through, with reorder, add
// and remove, and the switches of the fallback behaviour. Whether a provider is on, has a key or
// knows the model is the run's business, not the page's.
import { useState } from "react";
import { moveItem, PROVIDER_IDS, PROVIDER_LABELS } from "../../lib/format";
import type { ChainEntry, FallbackConfig, ProviderId } from "../../lib/types";
import { canAddToChain } from "./edit";
import { Check } from "./fields";

type Flag =
  | "downgrade_on_soft"
  | "fallback_on_error"
  | "openrouter_server_fallback"
  | "openrouter_cheapest"
  | "deny_data_collection"
  | "next_on_moderation";

const FLAGS: readonly { field: Flag; label: string }[] = [
  { field: "downgrade_on_soft", label: "Step down to cheaper models near the soft budget" },
  { field: "fallback_on_error", label: "Fall back on errors (rate limit, outage, …)" },
  { field: "openrouter_server_fallback", label: "OpenRouter same-request failover (models array)" },
  { field: "openrouter_cheapest", label: "OpenRouter: cheapest provider first" },
  { field: "deny_data_collection", label: "OpenRouter: deny data-collecting providers" },
  { field: "next_on_moderation", label: "Try the next model after a moderation refusal" },
];

// Item keys: "{provider}:{model}", with a count for an entry that a stored chain holds twice.
function itemKeys(chain: readonly ChainEntry[]): string[] {
  const seen = new Map<string, number>();
  return chain.map((e) => {
    const id = `${e.provider}:${e.model}`;
    const n = seen.get(id) ?? 0;
    seen.set(id, n + 1);
    return n === 0 ? id : `${id}#${n}`;
  });
}

export function FallbackChainEditor({
  fallback,
  onChange,
}: {
  fallback: FallbackConfig;
  onChange: (fallback: FallbackConfig) => void;
}) {
  const [provider, setProvider] = useState<ProviderId>("openrouter");
  const [model, setModel] = useState("");
  const chain = Array.isArray(fallback.chain) ? fallback.chain : [];
  const setChain = (next: ChainEntry[]) => onChange({ ...fallback, chain: next });
  const keys = itemKeys(chain);

  const add = () => {
    setChain([...chain, { provider, model: model.trim() }]);
    setModel("");
  };

  return (
    <section>
      <h2>Fallback chain</h2>
      <div className="chain-editor">
        <ol>
          {chain.map((e, i) => {
            // The entry in each button's name: a list of arrows alike says nothing by ear.
            const entry = `${PROVIDER_LABELS[e.provider] ?? e.provider} ${e.model}`;
            return (
              <li key={keys[i]}>
                <span className="chip">{PROVIDER_LABELS[e.provider] ?? e.provider}</span>{" "}
                <code>{e.model}</code>
                <span className="row-actions">
                  <button className="small" aria-label={`Move up: ${entry}`} disabled={i === 0} onClick={() => setChain(moveItem(chain, i, i - 1))}>
                    ↑
                  </button>
                  <button
                    className="small"
                    aria-label={`Move down: ${entry}`}
                    disabled={i === chain.length - 1}
                    onClick={() => setChain(moveItem(chain, i, i + 1))}
                  >
                    ↓
                  </button>
                  <button className="small" aria-label={`Remove: ${entry}`} onClick={() => setChain(chain.filter((_, j) => j !== i))}>
                    ✕
                  </button>
                </span>
              </li>
            );
          })}
        </ol>
        <div className="row">
          <select aria-label="Provider" value={provider} onChange={(e) => setProvider(e.target.value as ProviderId)}>
            {PROVIDER_IDS.map((p) => (
              <option key={p} value={p}>
                {PROVIDER_LABELS[p]}
              </option>
            ))}
          </select>
          <input
            type="text"
            placeholder="model id, e.g. qwen/qwen3.7-flash"
            value={model}
            onChange={(e) => setModel(e.target.value)}
          />
          <button disabled={!canAddToChain(chain, provider, model)} onClick={add}>
            Add
          </button>
        </div>
        <div className="toggles">
          {FLAGS.map((f) => (
            <Check key={f.field} checked={fallback[f.field] === true} onChange={(v) => onChange({ ...fallback, [f.field]: v })}>
              {" " + f.label}
            </Check>
          ))}
        </div>
      </div>
    </section>
  );
}
