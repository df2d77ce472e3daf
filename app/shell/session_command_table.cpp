// The session and usage commands.
#include <utility>

#include "app/commands/info_commands.hpp"
#include "app/commands/session_commands.hpp"
#include "app/shell/command_table.hpp"

namespace zz::app::shell {

// The pieces the program puts together are used here by name.
using namespace app::commands;

namespace {

Reply list_sessions_reply(AppState& s, const CommandArgs& a) {
  // The limit is optional: it is read with take_optional_count and handed on as it came, so how a
  // list without a limit behaves is settled in list_sessions_body.
  ZZ_TAKE(limit, a.take_optional_count("limit"));
  return json_reply(list_sessions_body(*s.store, limit));
}

Reply create_session_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(title, a.take_text("title"));
  return json_reply(create_session_body(*s.store, title));
}

Reply load_session_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(session_id, a.take_text("sessionId"));
  // Only the session id is taken as required text; limit and before are both optional and are
  // passed on unchanged, in the order the body expects them.
  ZZ_TAKE(limit, a.take_optional_count("limit"));
  ZZ_TAKE(before, a.take_optional_text("before"));
  return json_reply(load_session_body(*s.store, session_id, limit, before));
}

Reply delete_session_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(session_id, a.take_text("sessionId"));
  // Unlike the other five handlers, this one answers through from_void and not json_reply.
  return from_void(delete_session_body(*s.store, session_id));
}

Reply daily_costs_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(days, a.take_days("days"));
  return json_reply(daily_costs_body(*s.store, days));
}

Reply usage_summary_reply(AppState& s, const CommandArgs& a) {
  ZZ_TAKE(session_id, a.take_text("sessionId"));
  ZZ_TAKE(run_id, a.take_optional_text("runId"));
  ZZ_TAKE(last_message_id, a.take_optional_text("lastMessageId"));
  // The one handler that needs the budgets beside the store. The last two ids are both optional
  // texts, so swapping them would still compile.
  return json_reply(usage_summary_body(*s.budgets, *s.store, session_id, run_id, last_message_id));
}

}  // namespace

// The handlers have internal linkage, so a row here is their only way out of this file. All six
// rows use Mode::ordered.
std::vector<Command> session_command_table() {
  return {
      {command::kListSessions, Mode::ordered, list_sessions_reply},
      {command::kCreateSession, Mode::ordered, create_session_reply},
      {command::kLoadSession, Mode::ordered, load_session_reply},
      {command::kDeleteSession, Mode::ordered, delete_session_reply},
      {command::kDailyCosts, Mode::ordered, daily_costs_reply},
      {command::kUsageSummary, Mode::ordered, usage_summary_reply},
  };
}

}  // namespace zz::app::shell
