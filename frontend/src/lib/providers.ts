// The provider table as the program sends it with app_info: the page keeps no list of its own,
// so a provider the program knows is one the page shows, under the program's name for it.
import type { ProviderFacts, ProviderId } from "./types";

let table: readonly ProviderFacts[] = [];

// Takes the table of an app_info reply; anything that is not a list leaves the one held.
export function setProviderFacts(list: unknown): void {
  if (Array.isArray(list)) table = list as ProviderFacts[];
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
