// The settings page's pure rules: an edit of the local copy replaces one field along its path
// and shares everything else; list and number fields turn their text into the stored value.
import type { Budget, BudgetScope, ChainEntry, ProviderId } from "../../lib/types";

export type Path = readonly (string | number)[];

// A copy of `record` in which the field at `path` holds `value`: every object or array on the
// path is copied, every other member is the very value it was, and a missing object on the path
// starts empty. Nothing else is added, removed or reordered.
export function setIn<T>(record: T, path: Path, value: unknown): T {
  if (path.length === 0) return value as T;
  const [head, ...rest] = path;
  const base: unknown = record;
  if (Array.isArray(base)) {
    const copy = base.slice();
    copy[head as number] = setIn(copy[head as number], rest, value);
    return copy as T;
  }
  const obj = typeof base === "object" && base !== null ? (base as Record<string, unknown>) : {};
  return { ...obj, [head]: setIn(obj[head as string], rest, value) } as T;
}

// The list rule of the comma-separated fields: split at commas, trim, drop empty pieces.
export function commaList(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

// The same for the one-per-line fields.
export function lineList(text: string): string[] {
  return text
    .split(/\r\n|\n|\r/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

// A number field's stored value: the numeric value of its text, 0 when emptied.
export function numberOf(text: string): number {
  if (text.trim() === "") return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
}

const SETTLE_MIN_MS = 300;
const SETTLE_MAX_MS = 2000;

// The settle delay is the one number the page bounds itself; an emptied field means the minimum.
export function settleDelayOf(text: string): number {
  if (text.trim() === "") return SETTLE_MIN_MS;
  return Math.min(SETTLE_MAX_MS, Math.max(SETTLE_MIN_MS, numberOf(text)));
}

export const BUDGET_SCOPES: readonly BudgetScope[] = ["message", "run", "session", "day", "month"];

export function defaultBudget(scope: BudgetScope): Budget {
  return {
    scope,
    provider: null,
    hard_usd: 1,
    soft_pct: 80,
    action_on_soft: "warn_and_downgrade",
    enabled: false,
  };
}

const isRowOf = (scope: BudgetScope) => (b: Budget) => b.scope === scope && b.provider == null;

// The entry a scope's row shows: the first one of the scope without a provider, else the default.
export function budgetRow(budgets: readonly Budget[], scope: BudgetScope): Budget {
  return budgets.find(isRowOf(scope)) ?? defaultBudget(scope);
}

// An edited row replaces every entry of its scope without a provider and goes to the end; entries
// that name a provider keep their places.
export function editBudget<K extends keyof Budget>(
  budgets: readonly Budget[],
  scope: BudgetScope,
  field: K,
  value: Budget[K],
): Budget[] {
  const edited = { ...budgetRow(budgets, scope), [field]: value };
  return [...budgets.filter((b) => !isRowOf(scope)(b)), edited];
}

function chainHas(chain: readonly ChainEntry[], provider: ProviderId, model: string): boolean {
  return chain.some((e) => e.provider === provider && e.model === model);
}

// Whether "Add" may append this model: a non-blank id not yet in the chain for that provider.
export function canAddToChain(chain: readonly ChainEntry[], provider: ProviderId, typed: string) {
  const model = typed.trim();
  return model !== "" && !chainHas(chain, provider, model);
}
