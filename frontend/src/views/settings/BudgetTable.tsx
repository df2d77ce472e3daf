// The section "Budgets": one row per scope without a provider. Entries that name a provider, and
// provider-limit entries, are neither shown nor changed.
import type { Budget, SoftAction } from "../../lib/types";
import { BUDGET_SCOPES, budgetRow, editBudget, numberOf } from "./edit";
import { Choice, NumberField } from "./fields";

const SOFT_ACTIONS: readonly { value: SoftAction; label: string }[] = [
  { value: "warn", label: "warn" },
  { value: "downgrade", label: "downgrade" },
  { value: "warn_and_downgrade", label: "warn + downgrade" },
];

export function BudgetTable({
  budgets,
  onChange,
}: {
  budgets: readonly Budget[];
  onChange: (budgets: Budget[]) => void;
}) {
  return (
    <section>
      <h2>Budgets</h2>
      <table className="budgets">
        <thead>
          <tr>
            <th>Scope</th>
            <th>On</th>
            <th>Hard stop ($)</th>
            <th>Soft (%)</th>
            <th>At soft</th>
          </tr>
        </thead>
        <tbody>
          {BUDGET_SCOPES.map((scope) => {
            const row = budgetRow(budgets, scope);
            const set = <K extends keyof Budget>(field: K, value: Budget[K]) =>
              onChange(editBudget(budgets, scope, field, value));
            return (
              <tr key={scope}>
                <td>{scope}</td>
                <td data-label="On">
                  <input
                    type="checkbox"
                    aria-label={`${scope} enabled`}
                    checked={row.enabled === true}
                    onChange={(e) => set("enabled", e.target.checked)}
                  />
                </td>
                <td data-label="Hard stop ($)">
                  <NumberField
                    label={`${scope} hard stop`}
                    value={row.hard_usd}
                    min={0}
                    step={0.01}
                    onText={(t) => set("hard_usd", numberOf(t))}
                  />
                </td>
                <td data-label="Soft (%)">
                  <NumberField
                    label={`${scope} soft percent`}
                    value={row.soft_pct}
                    min={1}
                    max={100}
                    onText={(t) => set("soft_pct", numberOf(t))}
                  />
                </td>
                <td data-label="At soft">
                  <Choice
                    label={`${scope} at soft`}
                    value={row.action_on_soft}
                    options={SOFT_ACTIONS}
                    onChange={(v) => set("action_on_soft", v)}
                  />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}
