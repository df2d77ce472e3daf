// The frame of the main window and the HUD bar. The tab views come with their own features; until
// then the frame shows the brand and, outside the desktop shell, the hint page.
import { isInShell } from "../lib/api";

export function AppFrame() {
  if (!isInShell()) {
    return (
      <div className="page">
        <h1>Zov Zuvid</h1>
        <p>
          This UI runs inside the Zov Zuvid app. Start it with <code>make run</code>.
        </p>
      </div>
    );
  }
  return (
    <div className="app">
      <header className="topbar">
        <strong className="brand">Zov Zuvid</strong>
      </header>
      <main />
    </div>
  );
}

export function HudView() {
  return (
    <div className="hud" data-zz-drag-region="">
      <span className="hud-status" data-zz-drag-region="">
        Idle
      </span>
    </div>
  );
}
