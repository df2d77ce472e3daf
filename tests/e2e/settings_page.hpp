// The settings page of the real program as a user works it: the program started under the
// driver, the Settings tab opened, fields filled by key presses and buttons clicked, and the
// native side asked directly through the page's bridge where a test checks what is stored.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {

inline constexpr std::chrono::milliseconds kSettingsWait{60000};

// Clicks the element with the pointer. It is brought to the middle of the page first: the
// driver scrolls it to the top edge, where the page's sticky Save row would take the click. The
// click waits until the element has stood still for a few frames: answers the form reads as it
// opens (key states, the desktop's report) change the height of the sections above, and a click
// aimed before such a shift lands on whatever took the element's place.
inline Result<void, std::string> press(WebDriver& driver, const std::string& xpath) {
  auto el = driver.find_xpath(xpath);
  if (!el) return zz::err(el.error());
  auto settled = driver.execute_async(fmt::format(R"JS(
    const done = arguments[arguments.length - 1];
    const el = document.evaluate({}, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
      .singleNodeValue;
    if (!el) {{ done("gone"); return; }}
    el.scrollIntoView({{ block: "center" }});
    const place = () => {{ const r = el.getBoundingClientRect(); return `${{r.x}},${{r.y}},${{r.width}},${{r.height}}`; }};
    let last = place(), still = 0;
    const until = performance.now() + 10000;
    const look = () => {{
      const now = place();
      still = now === last ? still + 1 : 0;
      last = now;
      if (still >= 6 || performance.now() > until) done(still >= 6 ? "still" : "moving");
      else setTimeout(look, 50);
    }};
    setTimeout(look, 50);
  )JS",
                                                  nlohmann::json(xpath).dump()));
  if (!settled) return zz::err(settled.error());
  if (*settled != "still") return zz::err(fmt::format("{}: {}", xpath, settled->dump()));
  return driver.click(*el);
}

// Presses "Save settings". The Save row sticks to the top of the scrolled form, and the driver
// aims its click by the row's place in the flow rather than where it sticks: with the form
// scrolled far down the click landed on a field further down. At the top the two agree.
inline Result<void, std::string> press_save(WebDriver& driver) {
  if (auto top = driver.execute("document.querySelector('.page.settings').scrollTop = 0;"); !top) {
    return zz::err(top.error());
  }
  return press(driver, "//div[contains(@class,'sticky')]//button[.='Save settings']");
}

// Opens the Settings tab and waits until the whole form stands.
inline Result<void, std::string> open_settings(WebDriver& driver) {
  // The page's own tabs, not the static top bar shown until its script has drawn them.
  auto tabs =
      driver.wait_for("document.querySelector('nav.tabs:not(.shell-placeholder)')", kSettingsWait);
  if (!tabs) return zz::err(tabs.error());
  if (auto clicked = press(driver,
                           "//nav[contains(@class,'tabs') and "
                           "not(contains(@class,'shell-placeholder'))]//button[.='Settings']");
      !clicked) {
    return clicked;
  }
  auto form = driver.wait_for(
      "[...document.querySelectorAll('.page.settings h2')].some((h) => h.textContent === "
      "'Workspace')",
      kSettingsWait);
  if (!form) return zz::err(form.error());
  return {};
}

// Replaces the text of the field that the CSS selector finds with `text`, typed key by key, and
// checks that the field holds it: a page that re-renders between the driver's clear and its
// typing (an answer arriving late) puts the old text back, so the fill is tried again then.
inline Result<void, std::string> fill(WebDriver& driver, const std::string& css,
                                      const std::string& text) {
  const std::string read =
      fmt::format("return document.querySelector({}).value;", nlohmann::json(css).dump());
  nlohmann::json held;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto el = driver.find(css);
    if (!el) return zz::err(el.error());
    if (auto cleared = driver.clear(*el); !cleared) return cleared;
    if (!text.empty()) {
      if (auto typed = driver.type(*el, text); !typed) return typed;
    }
    auto value = driver.execute(read);
    if (!value) return zz::err(value.error());
    if (*value == text) return {};
    held = std::move(*value);
  }
  return zz::err(
      fmt::format("the field holds {}, not {}", held.dump(), nlohmann::json(text).dump()));
}

// Waits until the page's text `expr` (a JS expression) equals `want`; the last value seen
// otherwise.
inline Result<void, std::string> wait_text(WebDriver& driver, const std::string& expr,
                                           const std::string& want,
                                           std::chrono::milliseconds timeout = kSettingsWait) {
  auto seen = driver.wait_for(
      fmt::format("(({}) === {}) || null", expr, nlohmann::json(want).dump()), timeout);
  if (seen) return {};
  auto now = driver.execute("return " + expr + ";");
  return zz::err(fmt::format("{}\nshown: {}", seen.error(), now ? now->dump() : now.error()));
}

// Calls a command through the page's bridge: {"ok": true, "v": reply} or {"ok": false, "e": text}.
inline Result<nlohmann::json, std::string> invoke(
    WebDriver& driver, const std::string& command,
    const nlohmann::json& args = nlohmann::json::object()) {
  return driver.execute_async(fmt::format(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke({}, {}).then(
      (v) => done({{ ok: true, v }}), (e) => done({{ ok: false, e: String(e) }}));
  )JS",
                                          nlohmann::json(command).dump(), args.dump()));
}

// XPath of a button inside one provider's row.
inline std::string provider_button(const std::string& label, const std::string& button) {
  return fmt::format("//div[contains(@class,'provider-row')][.//b[.='{}']]//button[.='{}']", label,
                     button);
}

// A JS expression for the key state and the message of one provider's row.
inline std::string provider_texts(const std::string& label) {
  return fmt::format(
      "(() => {{ const r = [...document.querySelectorAll('.provider-row')]"
      ".find((x) => x.querySelector('b')?.textContent === '{}');"
      " return r ? r.querySelector(':scope > .muted').textContent + ' | ' +"
      " (r.querySelector(':scope > .muted.small')?.textContent ?? '') : null; }})()",
      label);
}

}  // namespace zz::e2e
