// Test support for the tray: a StatusNotifierWatcher of the test's own on the session bus (the
// private one the display wrapper starts), which records the items that register, and a client
// on the same connection that reads an item's properties and its exported menu and clicks menu
// entries. Every call is asynchronous and pumps the default main context, so the program's own
// D-Bus objects in this process keep answering.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace zz::platform::webhost::testing {

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool enabled = true;
  bool visible = true;
};

struct ItemAddress {
  std::string bus_name;
  std::string path;
};

class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher();  // connects and asks for the watcher's name; see ready()
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Waits until the name is ours.
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until an item has registered and returns its address.
  std::optional<ItemAddress> wait_for_item(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Gives the name up, as a status area that goes away.
  void release();

  // A string or object-path property of the item (org.kde.StatusNotifierItem).
  std::optional<std::string> item_text(const ItemAddress& item, const std::string& property);
  // The top level of the item's menu (com.canonical.dbusmenu GetLayout), in order.
  // The title of the item's ToolTip, read alone or among all its properties (GetAll).
  std::optional<std::string> item_tooltip(const ItemAddress& item, bool from_all);
  std::vector<MenuEntry> menu(const ItemAddress& item);
  // Sends the "clicked" event for a menu entry, as a host does when the user picks it.
  bool click(const ItemAddress& item, int entry_id);

  struct State;

 private:
  GVariant* call(const std::string& bus, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* args);

  GDBusConnection* conn_ = nullptr;
  State* state_ = nullptr;
};

}  // namespace zz::platform::webhost::testing
