// Plain GTK message dialogs for what the user must read where no page can say it: why the
// program could not start, and what the store did when its files changed under it.
#pragma once

#include <string>
#include <string_view>

namespace zz::app::shell {

inline constexpr std::string_view kStartFailedTitle = "Zov Zuvid could not start";
inline constexpr std::string_view kStoreNoticeTitle = "Zov Zuvid: your chats' database";

// Shows an error dialog and waits until the user closes it. On the GTK main thread; does
// nothing when GTK has no display.
void show_message_and_wait(std::string_view title, std::string_view text);
// Shows a warning dialog and returns at once; it closes when the user closes it. On the GTK main
// thread.
void show_message(std::string_view title, std::string_view text);

}  // namespace zz::app::shell
