// Mounts the page: the HUD view when the URL carries a `hud` parameter (any value, also none),
// otherwise the app frame, which takes up any run still going from before the page loaded.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AppFrame } from "./views/AppFrame";
import { HudView } from "./views/HudView";
import { isInShell } from "./lib/api";
import { restoreLiveRuns } from "./state/liveRuns";
import { warmMarkdownSoon } from "./views/chat/markdownParse";

const root = document.getElementById("root");
if (root) {
  const hud = new URLSearchParams(window.location.search).has("hud");
  createRoot(root).render(<StrictMode>{hud ? <HudView /> : <AppFrame />}</StrictMode>);
  // The main page takes up a run that went on while it was loaded again.
  if (!hud && isInShell()) void restoreLiveRuns();
  if (!hud) warmMarkdownSoon();
}
