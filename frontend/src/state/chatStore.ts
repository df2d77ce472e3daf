// What the chat view shows that must outlive the view itself: the displayed run record (with its
// pending approval), the selected session, its loaded messages and the usage figures. The Chat tab's
// view is rebuilt on every visit, while a run's event handler lives as long as the run; both reach
// the same record through this store, so coming back to the tab shows the run and its approval.
import { useSyncExternalStore } from "react";
import type { Message, UsageSummary } from "../lib/types";
import { initialRunState, type RunState } from "./run";

export interface ChatSnapshot {
  run: RunState;
  selectedSessionId: string | null;
  loadedMessages: Message[];
  usage: UsageSummary | null;
}

export interface ChatStore {
  subscribe(listener: () => void): () => void;
  getSnapshot(): ChatSnapshot;
  update(change: Partial<ChatSnapshot>): void;
  reset(): void;
}

function initialSnapshot(): ChatSnapshot {
  return { run: initialRunState(), selectedSessionId: null, loadedMessages: [], usage: null };
}

export function createChatStore(): ChatStore {
  let snapshot = initialSnapshot();
  const listeners = new Set<() => void>();
  const emit = () => listeners.forEach((l) => l());
  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    getSnapshot: () => snapshot,
    update(change) {
      snapshot = { ...snapshot, ...change };
      emit();
    },
    reset() {
      snapshot = initialSnapshot();
      emit();
    },
  };
}

// The one store of the page, alive as long as the page.
export const chatStore = createChatStore();

export function useChatSnapshot(store: ChatStore = chatStore): ChatSnapshot {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
