// The real program on a dark desktop: under a dark GTK theme the web view draws no control of
// the page in the theme's own colours, and every control's text reads on its own box, measured
// from the engine's computed styles on the chat and the settings page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/settings_page.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

using nlohmann::json;

// Every visible, enabled control: its text (or placeholder) against its own box, backgrounds laid
// over each other, as WCAG computes contrast; and whether the engine or the page draws it.
constexpr const char* kMeasure = R"JS(
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const [r, g, b, a = "1"] = m[1].split(/[ ,/]+/).filter(Boolean);
    return [Number(r), Number(g), Number(b), Number(a)];
  };
  const over = (t, u) => [0, 1, 2].map((i) => t[i] * t[3] + u[i] * (1 - t[3])).concat(1);
  const boxOf = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg && bg[3] > 0) layers.push(bg);
      if (bg && bg[3] >= 1) break;
    }
    let c = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) c = over(layers[i], c);
    return c;
  };
  const lum = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const out = { dark: matchMedia("(prefers-color-scheme: dark)").matches, low: [], native: [], count: 0 };
  for (const el of document.querySelectorAll("button, select, textarea, input")) {
    if (!shown(el) || el.disabled || el.type === "file" || el.type === "hidden") continue;
    const cs = getComputedStyle(el);
    const what = `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? el.textContent.trim().slice(0, 30)}`;
    if (["select", "checkbox", "radio"].includes(el.type === "select-one" ? "select" : el.type) &&
        cs.appearance !== "none") {
      out.native.push(what);
    }
    if (el.type === "checkbox" || el.type === "radio") continue;
    let colour = parse(cs.color);
    if ((el.tagName === "INPUT" || el.tagName === "TEXTAREA") && el.value === "" && el.placeholder) {
      colour = parse(getComputedStyle(el, "::placeholder").color);
    }
    const box = boxOf(el);
    const r = ratio(over(colour, box), box);
    out.count++;
    if (r < 4.5) out.low.push(`${what}: ${r.toFixed(2)}`);
  }
  return out;
)JS";

TEST(DarkDesktop, EveryControlReadsOnItsOwnBoxUnderADarkGtkTheme) {
  Profile profile;
  // The desktop's theme reaches the program's web view through its environment.
  setenv("GTK_THEME", "Adwaita:dark", 1);

  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();

  for (const char* where : {"chat", "settings"}) {
    SCOPED_TRACE(where);
    if (std::string(where) == "settings") {
      auto opened = open_settings(*driver);
      ASSERT_TRUE(opened.ok()) << opened.error();
    }
    auto measured = driver->execute(kMeasure);
    ASSERT_TRUE(measured.ok()) << measured.error();
    std::cout << where << ": dark scheme " << (*measured)["dark"] << ", controls measured "
              << (*measured)["count"] << "\n";
    EXPECT_GT((*measured)["count"].get<int>(), 3);
    EXPECT_EQ((*measured)["low"], json::array()) << "text under 4.5:1";
    EXPECT_EQ((*measured)["native"], json::array()) << "drawn by the desktop theme";
  }
}

}  // namespace
}  // namespace zz::e2e
