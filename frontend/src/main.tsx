// Mounts the page: the HUD view when the URL carries a `hud` parameter (any value, also none),
// otherwise the app frame.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AppFrame } from "./views/AppFrame";
import { HudView } from "./views/HudView";

const root = document.getElementById("root");
if (root) {
  const hud = new URLSearchParams(window.location.search).has("hud");
  createRoot(root).render(<StrictMode>{hud ? <HudView /> : <AppFrame />}</StrictMode>);
}
