// A stored settings record as get_settings writes it, with the members the page has no control
// for set to values that differ from the defaults, so a test sees whether they come back as
// they came: a provider-bound budget, a provider-limit budget, an always-allow entry, the JPEG
// quality, the shell's maximum timeout and working folder, and a member the page does not know.
import type { AppInfo } from "../../lib/types";
import { allProviderFacts } from "../../lib/providers";

export const SETTINGS_TEXT =
  '{"providers":{' +
  '"openrouter":{"enabled":true,"base_url":"https://or.example/api/v1","attribution":true},' +
  '"openai":{"enabled":false,"base_url":null,"attribution":true},' +
  '"anthropic":{"enabled":false,"base_url":null,"attribution":true},' +
  '"gemini":{"enabled":false,"base_url":null,"attribution":true},' +
  '"ollama":{"enabled":true,"base_url":"http://127.0.0.1:11434/v1","attribution":false}},' +
  '"approvals":{"global":"auto_safe","per_tool":{"fs_read":"ask","my_plugin_tool":"deny"},' +
  '"allowlisted_domains":["docs.example.org","api.example.com"],"hard_guard_enabled":false,' +
  '"always_allow":[{"tool":"shell_exec","pattern":"ls"}]},' +
  '"budgets":[' +
  '{"scope":"message","provider":null,"hard_usd":0.5,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":false},' +
  '{"scope":"run","provider":null,"hard_usd":2.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true},' +
  '{"scope":"day","provider":"openai","hard_usd":3.0,"soft_pct":50.0,"action_on_soft":"warn","enabled":true},' +
  '{"scope":"session","provider":null,"hard_usd":10.0,"soft_pct":80.0,"action_on_soft":"warn","enabled":false},' +
  '{"scope":"provider_limit","provider":"openrouter","hard_usd":20.0,"soft_pct":90.0,"action_on_soft":"warn","enabled":true},' +
  '{"scope":"month","provider":null,"hard_usd":50.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true}],' +
  '"fallback":{"chain":[' +
  '{"provider":"openrouter","model":"openai/gpt-5.4-mini"},' +
  '{"provider":"anthropic","model":"claude-haiku-5.5"},' +
  '{"provider":"ollama","model":"llama3.2"}],' +
  '"downgrade_on_soft":true,"fallback_on_error":true,"openrouter_server_fallback":true,' +
  '"openrouter_cheapest":false,"deny_data_collection":false,"next_on_moderation":true},' +
  '"workspace_roots":["/home/u/ZovZuvid","/srv/projects"],"max_steps":50,"max_tokens":4096,' +
  '"computer":{"enabled":true,"step_mode":true,"settle_ms":600,"max_long_edge":1280,' +
  '"jpeg_quality":65,"png":true,"monitor":0,"confirm_each_action":false,' +
  '"takeover_guard":true,"takeover_px":12,"sensitive_windows":["keepass","zov zuvid"]},' +
  '"shell":{"enabled":true,"default_timeout_s":60,"max_timeout_s":900,' +
  '"output_cap_bytes":1000,"default_cwd":"/srv/projects"},' +
  '"estop_hotkey":"Ctrl+Alt+Shift+X","future_member":{"kept":[1,2,3]}}';

export const settingsFixture = () => JSON.parse(SETTINGS_TEXT);

export const INFO: AppInfo = {
  version: "0.1.0",
  data_dir: "/home/u/.local/share/com.merq.zovagent",
  secrets_backend: "secret-service",
  secrets_warning: null,
  price_table_as_of: "2026-12-08",
  openrouter_models_fetched_at: null,
  estop_latched: false,
  platform: "linux",
  vault_state: null,
  computer_available: true,
  estop_hotkey: "Ctrl+Alt+Shift+X",
  providers: allProviderFacts(),
};

export const COMPUTER_INFO = {
  available: true,
  info: {
    session: "x11",
    backend: "xcb",
    screenshot: "full",
    input: "partial",
    takeover_guard: true,
    notes: ["Input goes through XTEST.", "Scaling follows the primary monitor."],
  },
  monitors: [
    { index: 0, name: "DP-1", rect: { x: 0, y: 0, w: 2560, h: 1440 }, scale_factor: 1.5, primary: true },
    { index: 1, name: "HDMI-1", rect: { x: 2560, y: 0, w: 1920, h: 1080 }, scale_factor: 1, primary: false },
  ],
  error: null,
  estop_hotkey: "Ctrl+Alt+Shift+X",
};
