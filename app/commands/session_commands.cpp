/*
 * Passes each session command on to the store, and an approval answer to the hub, adding little
 * beyond a title rule and a length limit for new sessions and the reduction of a store's error to
 * its text.
 */
#include "app/commands/session_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/text/utf8.hpp"

namespace zz::app::commands {

std::string session_title(std::string_view title) {
  const std::string_view trimmed = platform::text::trim_white_space(title);
  // The result is copied into a string of its own because the trimmed view still points into the
  // caller's text.
  return std::string(trimmed.empty() ? kDefaultSessionTitle : trimmed);
}

Result<storage::SessionSummary, std::string> create_session_body(storage::Store& store,
                                                                 std::string_view title) {
  // The length is checked in bytes and before trimming, so 4097 spaces are refused although
  // trimming would have left the default title.
  if (title.size() > kMaxSessionTitleBytes) {
    return zz::err(fmt::format("session title too long: {} bytes (at most {})", title.size(),
                               kMaxSessionTitleBytes));
  }
  auto session = store.create_session(session_title(title));
  if (!session) return zz::err(session.error().text());
  return std::move(session).value();
}

Result<std::vector<storage::SessionSummary>, std::string> list_sessions_body(
    storage::Store& store, std::optional<std::uint32_t> limit) {
  auto sessions = store.list_sessions(limit);
  if (!sessions) return zz::err(sessions.error().text());
  return std::move(sessions).value();
}

Result<std::vector<providers::Message>, std::string> load_session_body(
    storage::Store& store, std::string_view session_id, std::optional<std::uint32_t> limit,
    const std::optional<std::string>& before) {
  // The optional view borrows the text held by `before`, which the caller keeps alive for the
  // whole call.
  auto messages = store.load_messages(
      session_id, limit, before ? std::optional<std::string_view>(*before) : std::nullopt);
  if (!messages) return zz::err(messages.error().text());
  return std::move(messages).value();
}

Result<void, std::string> delete_session_body(storage::Store& store, std::string_view session_id) {
  auto deleted = store.delete_session(session_id);
  if (!deleted) return zz::err(deleted.error().text());
  return {};
}

bool respond_approval_body(approvals::ApprovalHub& hub, std::string_view id,
                           approvals::ApprovalResponse response) {
  return hub.resolve_approval(id, std::move(response));
}

}  // namespace zz::app::commands
