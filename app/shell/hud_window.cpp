#include "app/shell/hud_window.hpp"

#include <cmath>

namespace zz::app::shell {

namespace webhost = platform::webhost;

std::optional<std::pair<int, int>> hud_position(const std::optional<webhost::MonitorInfo>& m) {
  if (!m) return std::nullopt;
  const double s = std::isfinite(m->scale) && m->scale > 0 ? m->scale : 1.0;
  const double left = m->x / s + m->width / s - kHudWidth - kHudMargin;
  const double top = m->y / s + kHudMargin;
  return std::pair<int, int>{static_cast<int>(std::lround(left)),
                             static_cast<int>(std::lround(top))};
}

webhost::WindowOptions hud_window_options(const std::optional<webhost::MonitorInfo>& monitor) {
  webhost::WindowOptions o;
  o.label = std::string(kHudLabel);
  o.page = std::string(kHudPage);
  o.title = std::string(kHudTitle);
  o.width = kHudWidth;
  o.height = kHudHeight;
  o.position = hud_position(monitor);
  o.resizable = false;
  o.visible = false;
  o.decorations = false;
  o.always_on_top = true;
  o.focused = false;
  o.skip_taskbar = true;
  o.utility = true;
  // Where the program cannot place it (Wayland), the compositor pins it to the same corner.
  o.wayland_corner_margin = kHudMargin;
  // The HUD is there to halt a run when the main window cannot: its page must not wait for the
  // main page's thread, which a long streamed answer may keep busy, nor die with it.
  o.own_web_process = true;
  return o;
}

Result<void, std::string> create_hud_window(webhost::Host& app) {
  return app.create_window(hud_window_options(app.primary_monitor()));
}

}  // namespace zz::app::shell
