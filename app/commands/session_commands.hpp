// The bodies of the session commands (create, list, load, delete) and of respond_approval, with
// which the approval dialog hands the user's decision back to the run that waits for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/hub.hpp"
#include "approvals/records.hpp"
#include "platform/text/result.hpp"
#include "providers/records.hpp"
#include "storage/store.hpp"

namespace zz::app::commands {

// The title of a session whose given title is blank.
inline constexpr std::string_view kDefaultSessionTitle = "New chat";

// The title a new session gets: the text without Unicode White_Space at either end, or
// kDefaultSessionTitle when nothing is left. Nothing else is changed or shortened.
std::string session_title(std::string_view title);

// A title as sent, at most: the page sends at most 60 UTF-16 code units of the first message,
// and every session listing carries every title, so a longer one is refused, not stored.
inline constexpr std::size_t kMaxSessionTitleBytes = 4096;

// create_session: a new session titled session_title(title); fails with the store's text, or,
// storing nothing, with "session title too long: N bytes (at most 4096)".
Result<storage::SessionSummary, std::string> create_session_body(storage::Store& store,
                                                                 std::string_view title);

// list_sessions: every session, most recently updated first, or with `limit` only the first
// `limit` of that list (a page shows its first screen before the rest has come); fails with the
// store's text.
Result<std::vector<storage::SessionSummary>, std::string> list_sessions_body(
    storage::Store& store, std::optional<std::uint32_t> limit = std::nullopt);

// load_session: the session's messages in stored order (none for an unknown id); with `limit`
// only the last `limit` of them, still in order, and with `before` only those before the
// message of that id (a page draws the newest at once and reads the rest in pieces); fails with
// the store's text.
Result<std::vector<providers::Message>, std::string> load_session_body(
    storage::Store& store, std::string_view session_id,
    std::optional<std::uint32_t> limit = std::nullopt,
    const std::optional<std::string>& before = std::nullopt);

// delete_session: removes the session and its messages (an unknown id is no error); fails with
// the store's text. The reply on success is null.
Result<void, std::string> delete_session_body(storage::Store& store, std::string_view session_id);

// respond_approval: true when the answer (narrowed to what the request offered) reached a run
// that was waiting for request `id`; false when no such request is pending (answered before,
// refused by the emergency stop, never issued) or its run stopped waiting.
bool respond_approval_body(approvals::ApprovalHub& hub, std::string_view id,
                           approvals::ApprovalResponse response);

}  // namespace zz::app::commands
