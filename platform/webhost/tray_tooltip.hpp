// The indicator library exports no ToolTip property on its StatusNotifierItem, so hosts that
// show the item's tooltip (and not its Title) show none. Workaround: a filter on the session
// connection answers Properties.Get for ToolTip on the indicator's object and adds ToolTip to
// the replies of its Properties.GetAll. Can go when the library exports a tooltip itself.
#pragma once

#include <gio/gio.h>

#include <string>

namespace zz::platform::webhost::tray_tooltip {

inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";

// Installs the filter on `bus` for `title`; the returned id removes it.
guint install(GDBusConnection* bus, const std::string& title);
void remove(GDBusConnection* bus, guint id);

}  // namespace zz::platform::webhost::tray_tooltip
