// The main window's frame: the bypass banner, the top bar with the tabs and the emergency-stop
// button, the current tab's view and the bottom navigation of narrow windows. It is the one view
// that reads the application information and follows the emergency-stop latch.
import { startTransition, useEffect, useState, type ReactNode } from "react";
import { api, isInShell } from "../lib/api";
import { useShellEvent } from "../lib/events";
import { latchEventSeen, latchMark } from "../lib/latch";
import { setProviderFacts } from "../lib/providers";
import type { AppInfo, AppSettings } from "../lib/types";
import { EstopButton } from "./EstopButton";
import { ChatView } from "./chat/ChatView";
import { PhoneSetupPage } from "./settings/PhoneSetupPage";
import { ONBOARDED_KEY } from "./settings/phonePlugin";
import { SettingsPage } from "./settings/SettingsPage";
import { UsagePage } from "./usage/UsagePage";

// `onboarding` is the phone edition's setup page; it has no button in the tab bar.
export type TabId = "chat" | "usage" | "settings" | "onboarding";

const TABS: readonly { id: TabId; label: string }[] = [
  { id: "chat", label: "Chat" },
  { id: "usage", label: "Usage" },
  { id: "settings", label: "Settings" },
];

export const BYPASS_TEXT =
  "Bypass mode: the agent acts without asking (hard guard still applies). Resets on restart.";

function approvalMode(settings: AppSettings | null): unknown {
  const approvals = settings?.approvals;
  if (typeof approvals !== "object" || approvals === null) return undefined;
  return (approvals as Record<string, unknown>).global;
}

function HintPage() {
  return (
    <div className="page">
      <h1>Zov Zuvid</h1>
      <p>
        This UI runs inside the Zov Zuvid app. Start it with <code>make run</code>.
      </p>
    </div>
  );
}

// A tab's view is drawn as a transition: its first render (the usage page's, the chat's long
// lists) yields to input, so a stop pressed while it draws goes out at once instead of after it.
function TabButtons({ tab, onSelect }: { tab: TabId; onSelect: (tab: TabId) => void }) {
  return (
    <>
      {TABS.map((t) => (
        <button
          key={t.id}
          className={t.id === tab ? "active" : undefined}
          onClick={() => startTransition(() => onSelect(t.id))}
        >
          {t.label}
        </button>
      ))}
    </>
  );
}

function Frame() {
  const [tab, setTab] = useState<TabId>("chat");
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [latched, setLatched] = useState(false);

  // Both reads go out together at mount and after each change of tab; a failure keeps what the
  // frame had.
  useEffect(() => {
    let live = true;
    const latchCurrent = latchMark();
    api.appInfo().then(
      (reply) => {
        if (!live) return;
        // Before the state change, so every view drawn with it finds the table.
        setProviderFacts(reply.providers);
        setInfo(reply);
        if (latchCurrent()) setLatched(reply.estop_latched === true);
        // The phone edition opens its setup page by itself until the user has been through it.
        if (!info && reply.platform === "android" && localStorage.getItem(ONBOARDED_KEY) === null) {
          setTab("onboarding");
        }
      },
      () => {},
    );
    api.getSettings().then(
      (reply) => {
        if (live) setSettings(reply);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [tab]);

  useShellEvent("estop", (payload) => {
    latchEventSeen();
    setLatched(payload?.latched === true);
  });

  let view: ReactNode;
  switch (tab) {
    case "chat":
      view = (
        <ChatView
          estopLatched={latched}
          priceAsOf={info?.price_table_as_of ?? ""}
          onOpenSettings={() => setTab("settings")}
        />
      );
      break;
    case "usage":
      view = <UsagePage />;
      break;
    case "settings":
      view =
        info?.platform === "android" ? (
          <div>
            <div className="phone-setup-link">
              <button onClick={() => setTab("onboarding")}>Phone setup: Accessibility, screen capture, battery</button>
            </div>
            <SettingsPage info={info} />
          </div>
        ) : (
          <SettingsPage info={info} />
        );
      break;
    case "onboarding":
      view = <PhoneSetupPage onDone={() => setTab("chat")} />;
      break;
  }

  return (
    <div className="app">
      {approvalMode(settings) === "bypass_all" ? <div className="banner danger bypass">{BYPASS_TEXT}</div> : null}
      <header className="topbar">
        <b className="brand">Zov Zuvid</b>
        <nav className="tabs" aria-label="Main">
          <TabButtons tab={tab} onSelect={setTab} />
        </nav>
        <EstopButton latched={latched} onChange={setLatched} />
      </header>
      <main>{view}</main>
      <nav className="bottomnav" aria-label="Main">
        <TabButtons tab={tab} onSelect={setTab} />
      </nav>
    </div>
  );
}

export function AppFrame() {
  // Outside the desktop shell there is nothing to call: only the hint page.
  return isInShell() ? <Frame /> : <HintPage />;
}
