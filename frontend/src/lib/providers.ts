// The provider table as the program sends it with app_info: the page keeps no list of its own,
// so a provider the program knows is one the page shows, under the program's name for it.
import { useSyncExternalStore } from "react";
import type { ProviderFacts, ProviderId } from "./types";

let table: readonly ProviderFacts[] = [];
const listeners = new Set<() => void>();

// Takes the table of an app_info reply; anything that is not a list leaves the one held. Views
// drawn before it came are drawn again.
export function setProviderFacts(list: unknown): void {
  if (!Array.isArray(list)) return;
  table = list as ProviderFacts[];
  for (const l of [...listeners]) l();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The table for a view, which is drawn again when the table comes: the first view is drawn
// before app_info has answered.
export function useProviderTable(): readonly ProviderFacts[] {
  return useSyncExternalStore(subscribe, () => table);
}

// Every provider, in the program's order.
export function providerIds(): ProviderId[] {
  return table.map((f) => f.id);
}

export function providerFacts(id: ProviderId): ProviderFacts | undefined {
  return table.find((f) => f.id === id);
}

// The name the page shows; the id itself while the table has not come.
export function providerLabel(id: ProviderId): string {
  return providerFacts(id)?.label ?? String(id);
}

// The table as held now.
export function allProviderFacts(): ProviderFacts[] {
  return [...table];
}
