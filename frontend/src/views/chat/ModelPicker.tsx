// Provider and model for the next message, or the fallback chain ("auto").
import { useMemo, useState } from "react";
import { formatUsd } from "../../lib/format";
import { providerIds, providerLabel, useProviderTable } from "../../lib/providers";
import type { ChainEntry, PriceListEntry, ProviderId } from "../../lib/types";

export interface ModelPickerProps {
  models: PriceListEntry[];
  value: ChainEntry | null;
  onChange: (value: ChainEntry | null) => void;
}

function suggestionLabel(entry: PriceListEntry): string {
  const price = entry.price ?? { in: null, out: null, vision: null };
  const textOnly = price.vision === false ? " · text-only" : "";
  return `${formatUsd(price.in)}/${formatUsd(price.out)} per M${textOnly}`;
}

export function ModelPicker({ models, value, onChange }: ModelPickerProps) {
  useProviderTable();
  // The provider whose models are suggested; it follows only the user's own picks.
  const [choice, setChoice] = useState<ProviderId>(value?.provider ?? "openrouter");
  const suggestions = useMemo(
    () =>
      models
        .filter((m) => m.provider === choice)
        .sort((a, b) => String(a.model).localeCompare(String(b.model))),
    [models, choice],
  );
  const listId = `models-${choice}`;

  return (
    <div className="model-picker">
      <select
        aria-label="Provider"
        value={value ? value.provider : "auto"}
        onChange={(e) => {
          const picked = e.target.value;
          if (picked === "auto") {
            onChange(null);
            return;
          }
          const provider = picked as ProviderId;
          setChoice(provider);
          onChange({ provider, model: value && value.provider === provider ? value.model : "" });
        }}
      >
        <option value="auto">Auto (fallback chain)</option>
        {providerIds().map((p) => (
          <option key={p} value={p}>
            {providerLabel(p)}
          </option>
        ))}
      </select>
      {value && (
        <>
          <input
            aria-label="Model"
            placeholder="model id"
            list={listId}
            value={value.model}
            onChange={(e) => onChange({ provider: value.provider, model: e.target.value })}
          />
          <datalist id={listId}>
            {suggestions.map((s, i) => (
              <option key={i} value={s.model} label={suggestionLabel(s)} />
            ))}
          </datalist>
        </>
      )}
    </div>
  );
}
