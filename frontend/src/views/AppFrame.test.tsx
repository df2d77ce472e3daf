import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AppInfo } from "../lib/types";
import { AppFrame, BYPASS_TEXT } from "./AppFrame";
import { deferred, installBridge, removeBridge, type TestBridge } from "./testBridge";

const INFO: AppInfo = {
  version: "0.1.0",
  data_dir: "/tmp/zz",
  secrets_backend: "vault",
  secrets_warning: null,
  price_table_as_of: "2026-01-01",
  openrouter_models_fetched_at: null,
  estop_latched: false,
  platform: "linux",
  vault_state: "unlocked",
  computer_available: false,
  estop_hotkey: null,
};

let bridge: TestBridge;
let settings: unknown;
let info: AppInfo;

beforeEach(() => {
  bridge = installBridge();
  settings = { approvals: { global: "ask_always" } };
  info = { ...INFO };
  bridge.answers.set("app_info", () => Promise.resolve(info));
  bridge.answers.set("get_settings", () => Promise.resolve(settings));
  bridge.answers.set("list_sessions", () => Promise.resolve([]));
  bridge.answers.set("list_models", () => Promise.resolve([]));
});
afterEach(() => {
  cleanup();
  removeBridge();
});

async function mount() {
  const utils = render(<AppFrame />);
  await act(async () => {});
  return utils;
}

const frameCalls = () => bridge.commands().filter((c) => c === "app_info" || c === "get_settings");
const topTabs = () => within(document.querySelector("nav.tabs") as HTMLElement);
const estop = () => document.querySelector(".topbar .estop") as HTMLElement;

async function selectTab(label: string, where: "top" | "bottom" = "top") {
  const nav = document.querySelector(where === "top" ? "nav.tabs" : "nav.bottomnav") as HTMLElement;
  await act(async () => {
    fireEvent.click(within(nav).getByRole("button", { name: label }));
  });
}

describe("AppFrame outside the shell", () => {
  it("shows only the hint page and calls nothing", async () => {
    removeBridge();
    const outside = bridge;
    await mount();
    expect(screen.getByRole("heading", { name: "Zov Zuvid" })).toBeTruthy();
    expect(document.querySelector(".page p")!.textContent).toBe(
      "This UI runs inside the Zov Zuvid app. Start it with make run.",
    );
    expect(document.querySelector(".page code")!.textContent).toBe("make run");
    expect(document.querySelector(".app")).toBeNull();
    expect(outside.calls).toEqual([]);
  });
});

describe("AppFrame", () => {
  it("lays out banner, top bar, main and bottom navigation with the tabs in order", async () => {
    settings = { approvals: { global: "bypass_all" } };
    await mount();
    const app = document.querySelector(".app")!;
    expect(Array.from(app.children).map((el) => `${el.tagName.toLowerCase()}.${el.className}`)).toEqual([
      "div.banner danger bypass",
      "header.topbar",
      "main.",
      "nav.bottomnav",
    ]);
    expect(document.querySelector(".topbar .brand")!.textContent).toBe("Zov Zuvid");
    for (const nav of document.querySelectorAll("nav.tabs, nav.bottomnav")) {
      expect(nav.getAttribute("aria-label")).toBe("Main");
      expect(Array.from(nav.querySelectorAll("button")).map((b) => [b.textContent, b.className])).toEqual([
        ["Chat", "active"],
        ["Usage", ""],
        ["Settings", ""],
      ]);
    }
    expect(document.querySelector(".chat-layout")).not.toBeNull();
  });

  it("asks for the information and the settings together, at mount and on each change of tab", async () => {
    const held = { info: deferred(), settings: deferred() };
    bridge.answers.set("app_info", () => held.info.promise);
    bridge.answers.set("get_settings", () => held.settings.promise);
    await mount();
    // Neither waits for the other.
    expect(frameCalls()).toEqual(["app_info", "get_settings"]);
    await act(async () => {
      held.info.resolve(info);
      held.settings.resolve(settings);
    });
    bridge.answers.set("app_info", () => Promise.resolve(info));
    bridge.answers.set("get_settings", () => Promise.resolve(settings));

    const steps = [
      { tab: "Usage", calls: 4 },
      { tab: "Usage", calls: 4 }, // the tab already shown: nothing
      // The settings page reads the settings once more for its own copy.
      { tab: "Settings", calls: 7 },
      { tab: "Chat", calls: 9 },
    ];
    for (const s of steps) {
      await selectTab(s.tab);
      expect(frameCalls().length, s.tab).toBe(s.calls);
      expect(topTabs().getByRole("button", { name: s.tab }).className, s.tab).toBe("active");
    }
  });

  it("shows the current tab's view only, from either navigation", async () => {
    await mount();
    const cases = [
      { tab: "Usage", where: "bottom" as const, selector: ".page.usage" },
      { tab: "Settings", where: "top" as const, selector: ".page.settings" },
      { tab: "Chat", where: "bottom" as const, selector: ".chat-layout" },
    ];
    for (const c of cases) {
      await selectTab(c.tab, c.where);
      const main = document.querySelector(".app > main")!;
      expect(main.children.length, c.tab).toBe(1);
      expect(main.querySelector(c.selector), c.tab).not.toBeNull();
      expect(document.querySelector("nav.bottomnav button.active")!.textContent, c.tab).toBe(c.tab);
    }
  });

  it("shows the bypass banner from the settings read at the last change of tab", async () => {
    await mount();
    expect(document.querySelector(".bypass")).toBeNull();
    // A save elsewhere switches to bypass; the banner follows at the next tab change.
    settings = { approvals: { global: "bypass_all" } };
    expect(document.querySelector(".bypass")).toBeNull();
    await selectTab("Settings");
    expect(document.querySelector(".banner.danger.bypass")!.textContent).toBe(BYPASS_TEXT);
    await selectTab("Usage");
    expect(document.querySelector(".bypass")).not.toBeNull();
    // A failed read keeps the settings the frame had.
    bridge.answers.set("get_settings", () => Promise.reject("database is locked"));
    await selectTab("Chat");
    expect(document.querySelector(".bypass")).not.toBeNull();
    const modes = ["auto_safe", "ask_always"];
    for (const global of modes) {
      settings = { approvals: { global } };
      bridge.answers.set("get_settings", () => Promise.resolve(settings));
      await selectTab("Usage");
      await selectTab("Chat");
      expect(document.querySelector(".bypass"), global).toBeNull();
    }
  });

  it("follows the latch from app_info, the estop event and its own button, whichever came last", async () => {
    info = { ...INFO, estop_latched: true };
    await mount();
    expect(estop().textContent).toBe("■ STOPPED — Resume");
    // The chat view is told as well.
    expect(screen.getByPlaceholderText("Emergency stop is active — click Resume first.")).toBeTruthy();

    act(() => bridge.emit("estop", { latched: false }));
    expect(estop().textContent).toBe("■ E-STOP");

    // The tray's stop reaches the usage tab without a tab change.
    await selectTab("Usage");
    const before = frameCalls().length;
    act(() => bridge.emit("estop", { latched: true }));
    expect(estop().className).toBe("estop latched");
    expect(frameCalls().length).toBe(before);

    bridge.answers.set("resume_after_estop", () => Promise.resolve(null));
    await act(async () => {
      fireEvent.click(estop());
    });
    expect(estop().textContent).toBe("■ E-STOP");
    expect(bridge.commands()).toContain("resume_after_estop");

    // An app_info reply after a tab change sets the latch again.
    info = { ...INFO, estop_latched: true };
    await selectTab("Settings");
    expect(estop().textContent).toBe("■ STOPPED — Resume");

    // A failed app_info keeps the flag as it was.
    bridge.answers.set("app_info", () => Promise.reject("no"));
    await selectTab("Usage");
    expect(estop().textContent).toBe("■ STOPPED — Resume");
  });

  it("stops listening when removed", async () => {
    const { unmount } = await mount();
    expect(bridge.listenerCount("estop")).toBe(1);
    unmount();
    expect(bridge.listenerCount("estop")).toBe(0);
  });
});

describe("AppFrame latch order", () => {
  // The latch shows what the program's last "estop" event said; a reply asked for before that
  // event (a press's own, or app_info's) never undoes it.
  const cases = [
    {
      name: "a tray Resume right after a press: the press's late reply",
      start: false,
      command: "emergency_stop",
      events: [true, false],
      want: "■ E-STOP",
    },
    {
      name: "a stop from the hotkey right after the page's Resume: the Resume's late reply",
      start: true,
      command: "resume_after_estop",
      events: [false, true],
      want: "■ STOPPED — Resume",
    },
    {
      name: "a reply with no event after it is taken",
      start: false,
      command: "emergency_stop",
      events: [],
      want: "■ STOPPED — Resume",
    },
  ];
  it.each(cases)("$name", async (c) => {
    info = { ...INFO, estop_latched: c.start };
    await mount();
    expect(estop().textContent).toBe(c.start ? "■ STOPPED — Resume" : "■ E-STOP");
    const reply = deferred();
    bridge.answers.set(c.command, () => reply.promise);
    await act(async () => {
      fireEvent.click(estop());
    });
    for (const latched of c.events) act(() => bridge.emit("estop", { latched }));
    await act(async () => {
      reply.resolve(null);
    });
    expect(estop().textContent).toBe(c.want);
  });

  it("drops an app_info reply asked for before the latest event", async () => {
    const late = deferred<AppInfo>();
    bridge.answers.set("app_info", () => late.promise);
    await mount();
    act(() => bridge.emit("estop", { latched: true }));
    await act(async () => {
      late.resolve({ ...INFO, estop_latched: false });
    });
    expect(estop().textContent).toBe("■ STOPPED — Resume");
  });
});
