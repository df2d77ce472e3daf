// Reading a command's arguments: camelCase keys only, the missing-key, bytes-payload and
// mismatch texts inside the invalid-args text, optional values that may be missing or null,
// numbers kept to their range, exact provider ids, and secrets never quoted in a failure.
#include "app/shell/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/bridge/manifest.hpp"
#include "app/settings/settings.hpp"
#include "app/shell/command_table.hpp"
#include "platform/json/write.hpp"

namespace zz::app::shell {
namespace {

using nlohmann::json;

// Builds the call the way a page in the window labelled "main" would send it. Both parameters are
// taken by value and moved into the call, so the caller's table row stays intact and can be read
// again for the expected text.
platform::webhost::CommandCall call_of(std::string command, json args) {
  platform::webhost::CommandCall call;
  call.window_label = "main";
  call.command = std::move(command);
  call.args = std::move(args);
  return call;
}

// What one take gave: the value as JSON text, or the failure text.
using Taker = std::function<Result<std::string, std::string>(const CommandArgs&)>;

// Brings the differently typed results of the take methods to one shape, so that a single table
// can hold them. R may carry any value type as long as its error is a string; to_text runs only on
// success and receives the value itself.
template <class R, class F>
Result<std::string, std::string> as_text(R result, F to_text) {
  // The failure text passes through unchanged, because the tests compare it word for word. This
  // return must come first: the line below reads the value, which exists only on success.
  if (!result) return zz::err(std::move(result).error());
  return to_text(*result);
}

// The key is captured by copy because the returned Taker outlives this function's parameter.
// Dumping the string as JSON puts quotes around it, so a blank at the end shows: "r1 " and "r1"
// give different texts.
Taker text(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_text(key), [](const std::string& s) { return json(s).dump(); });
  };
}
// Same rendering as text(), but through take_secret_text, so the table can show that a secret with
// blanks at both ends comes back with them.
Taker secret(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_secret_text(key), [](const std::string& s) { return json(s).dump(); });
  };
}
// A missing key and a null both come out as the bare word absent. A real string of that spelling
// would still differ, since json(...).dump() puts it in quotes.
Taker optional_text(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_optional_text(key), [](const std::optional<std::string>& s) {
      return s ? json(*s).dump() : std::string("absent");
    });
  };
}
// take_flag yields a real bool; the JSON string "true" is expected to fail and not to be
// converted, so the word true here can only come from a JSON boolean.
Taker flag(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_flag(key), [](bool b) { return std::string(b ? "true" : "false"); });
  };
}
// The value arrives as a 32-bit unsigned number, so its text covers 0 to 4294967295. The table
// tries both ends and the first value beyond each, -1 and 4294967296.
Taker days(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_days(key), [](std::uint32_t d) { return std::to_string(d); });
  };
}
// The test on n asks whether a count is present, not whether it is non-zero: a limit of 0 gives
// "0", while a missing or null limit gives "absent".
Taker optional_count(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_optional_count(key), [](const std::optional<std::uint32_t>& n) {
      return n ? std::to_string(*n) : std::string("absent");
    });
  };
}
// Turns the enumerator back into its name, so a success is a round trip: "openai" goes in, becomes
// a ProviderId and must come out as "openai" again.
Taker provider(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_provider(key), [](providers::ProviderId p) {
      return std::string(platform::json::enum_name(p));
    });
  };
}
// The entry is written back as JSON text and compared as a string, so field order counts: the
// expected text has provider before model.
Taker chain_entry(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_chain_entry(key), [](const std::optional<fallback::ChainEntry>& e) {
      return e ? platform::json::to_text(*e) : std::string("absent");
    });
  };
}
// Joins the list in order as mime:data; items inside brackets. An empty list gives "[]", and an
// image given as an object and one given as a pair print alike, which lets one row check that both
// forms are read to the same fields.
Taker images(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_images(key), [](const std::vector<ImageInput>& list) {
      std::string out;
      for (auto& i : list) out += i.mime + ":" + i.data_b64 + ";";
      return "[" + out + "]";
    });
  };
}
// Gives kind/feedback, for example deny/no. Feedback that is null becomes "none", so a feedback
// string of that same spelling could not be told apart here.
Taker response(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_response(key), [](const approvals::ApprovalResponse& r) {
      return std::string(approvals::response_kind_name(r.kind)) + "/" + r.feedback.value_or("none");
    });
  };
}
// Writes the settings that were read back to text, so comparing with the input text covers the
// whole object and not just a few fields.
Taker settings(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_settings(key),
                   [](const AppSettings& s) { return serialize_app_settings(s); });
  };
}
// The channel is reduced to a fixed word, since only success or failure matters to the table; its
// rows for channels expect failures.
Taker channel(std::string key) {
  return [key](const CommandArgs& a) {
    return as_text(a.take_channel(key),
                   [](const platform::webhost::Channel&) { return std::string("channel"); });
  };
}

// One row of the table. An empty error means the take must succeed and give value; otherwise it
// must fail and value is not looked at, so a failure row leaves it empty.
struct Case {
  std::string name;
  std::string command;
  json args;
  Taker take;
  std::string value;  // the value's text on success
  std::string error;  // the exact failure, or its start when it ends in "…"
};

// Mind the order: this takes command then key, while invalid_args_text takes key then command.
// missing("stop_run", "runId") passes on the reason "command stop_run missing required key runId".
std::string missing(std::string_view command, std::string_view key) {
  return invalid_args_text(key, command,
                           fmt::format("command {} missing required key {}", command, key));
}

// Runs the rows below through one loop: build the call, apply the row's Taker, then compare either
// the value's text or the failure text.
TEST(CommandArgs, ReadsEachKindWithTheShellsTexts) {
  // Serves as both input and expected output of the settings row: parsed into the argument, read
  // as settings, and written out again, it must equal itself.
  const std::string defaults = serialize_app_settings(default_settings("/w"));
  // In nlohmann::json, a braced list whose elements are pairs starting with a string becomes an
  // object, otherwise an array; so {{"runId", "r1"}} is an object with one key. Numbers fail in
  // two ways: -1 and 4294967296 are integers out of range and give "invalid value", while 1.5 and
  // even 1.0 are floating point and give "invalid type". An array payload reads as a missing key,
  // but a bytes payload has its own text.
  const Case cases[] = {
      // Keys and payload forms.
      {"text", "stop_run", {{"runId", "r1"}}, text("runId"), "\"r1\"", ""},
      {"trailing blank kept", "stop_run", {{"runId", "r1 "}}, text("runId"), "\"r1 \"", ""},
      {"empty object", "stop_run", json::object(), text("runId"), "", missing("stop_run", "runId")},
      {"snake_case key is not the key",
       "stop_run",
       {{"run_id", "r1"}},
       text("runId"),
       "",
       missing("stop_run", "runId")},
      {"payload not an object", "stop_run", json::array({"r1"}), text("runId"), "",
       missing("stop_run", "runId")},
      {"bytes payload", "stop_run", json::binary({1, 2, 3}), text("runId"), "",
       invalid_args_text("runId", "stop_run",
                         "command stop_run expected a value for key runId but the IPC call used a "
                         "bytes payload")},
      {"text of the wrong type",
       "stop_run",
       {{"runId", 5}},
       text("runId"),
       "",
       invalid_args_text("runId", "stop_run", "invalid type: integer `5`, expected a string")},
      {"null for a required text",
       "load_session",
       {{"sessionId", nullptr}},
       text("sessionId"),
       "",
       "invalid args `sessionId` for command `load_session`: invalid type: …"},
      // Optional texts.
      {"optional text missing",
       "usage_summary",
       {{"sessionId", "s"}},
       optional_text("runId"),
       "absent",
       ""},
      {"optional text null",
       "usage_summary",
       {{"runId", nullptr}},
       optional_text("runId"),
       "absent",
       ""},
      {"optional text given",
       "usage_summary",
       {{"lastMessageId", "m"}},
       optional_text("lastMessageId"),
       "\"m\"",
       ""},
      {"optional text of the wrong type",
       "usage_summary",
       {{"runId", 1}},
       optional_text("runId"),
       "",
       "invalid args `runId` for command `usage_summary`: invalid type: integer `1`…"},
      {"secret text",
       "unlock_vault",
       {{"passphrase", " pass phrase "}},
       secret("passphrase"),
       "\" pass phrase \"",
       ""},
      {"secret missing",
       "set_api_key",
       {{"provider", "openai"}},
       secret("key"),
       "",
       missing("set_api_key", "key")},
      // Flags.
      {"flag", "openrouter_key_info", {{"refresh", true}}, flag("refresh"), "true", ""},
      {"flag missing", "openrouter_key_info", json::object(), flag("refresh"), "",
       missing("openrouter_key_info", "refresh")},
      {"flag as text",
       "openrouter_key_info",
       {{"refresh", "true"}},
       flag("refresh"),
       "",
       "invalid args `refresh` for command `openrouter_key_info`: invalid type: string…"},
      // Day counts.
      {"days 0", "daily_costs", {{"days", 0}}, days("days"), "0", ""},
      {"days at the top", "daily_costs", {{"days", 4294967295u}}, days("days"), "4294967295", ""},
      {"days -1",
       "daily_costs",
       {{"days", -1}},
       days("days"),
       "",
       "invalid args `days` for command `daily_costs`: invalid value: integer `-1`…"},
      {"days 1.5",
       "daily_costs",
       {{"days", 1.5}},
       days("days"),
       "",
       "invalid args `days` for command `daily_costs`: invalid type: floating point `1.5`…"},
      {"days 2^32",
       "daily_costs",
       {{"days", 4294967296u}},
       days("days"),
       "",
       "invalid args `days` for command `daily_costs`: invalid value: integer `4294967296`…"},
      {"days 1.0 is not an integer",
       "daily_costs",
       {{"days", 1.0}},
       days("days"),
       "",
       "invalid args `days` for command `daily_costs`: invalid type: floating point…"},
      // Optional counts.
      {"count missing", "list_sessions", json::object(), optional_count("limit"), "absent", ""},
      {"count null", "list_sessions", {{"limit", nullptr}}, optional_count("limit"), "absent", ""},
      {"no payload at all", "list_sessions", nullptr, optional_count("limit"), "absent", ""},
      {"count 0", "list_sessions", {{"limit", 0}}, optional_count("limit"), "0", ""},
      {"count 100", "list_sessions", {{"limit", 100}}, optional_count("limit"), "100", ""},
      {"count -1",
       "list_sessions",
       {{"limit", -1}},
       optional_count("limit"),
       "",
       "invalid args `limit` for command `list_sessions`: invalid value: integer `-1`…"},
      {"count as text",
       "list_sessions",
       {{"limit", "100"}},
       optional_count("limit"),
       "",
       "invalid args `limit` for command `list_sessions`: invalid type: string…"},
      {"count 2.5",
       "list_sessions",
       {{"limit", 2.5}},
       optional_count("limit"),
       "",
       "invalid args `limit` for command `list_sessions`: invalid type: floating point `2.5`…"},
      // Provider ids.
      {"provider", "test_connection", {{"provider", "openai"}}, provider("provider"), "openai", ""},
      {"provider in capitals",
       "test_connection",
       {{"provider", "OpenAI"}},
       provider("provider"),
       "",
       "invalid args `provider` for command `test_connection`: unknown variant `OpenAI`…"},
      {"provider missing", "delete_api_key", json::object(), provider("provider"), "",
       missing("delete_api_key", "provider")},
      // The chosen model.
      {"model missing", "send_message", json::object(), chain_entry("model"), "absent", ""},
      {"model null", "send_message", {{"model", nullptr}}, chain_entry("model"), "absent", ""},
      {"model",
       "send_message",
       {{"model", {{"provider", "anthropic"}, {"model", "c-1"}}}},
       chain_entry("model"),
       R"({"provider":"anthropic","model":"c-1"})",
       ""},
      {"model without its model",
       "send_message",
       {{"model", {{"provider", "anthropic"}}}},
       chain_entry("model"),
       "",
       "invalid args `model` for command `send_message`: missing field `model`…"},
      // Images.
      {"images missing", "send_message", json::object(), images("images"), "",
       missing("send_message", "images")},
      {"images empty", "send_message", {{"images", json::array()}}, images("images"), "[]", ""},
      {"images as objects and as pairs",
       "send_message",
       {{"images", {{{"mime", "image/png"}, {"data_b64", "AA=="}}, {"image/gif", "AQ=="}}}},
       images("images"),
       "[image/png:AA==;image/gif:AQ==;]",
       ""},
      {"image without its data",
       "send_message",
       {{"images", {{{"mime", "image/png"}}}}},
       images("images"),
       "",
       "invalid args `images` for command `send_message`: missing field `data_b64`…"},
      {"image pair of one",
       "send_message",
       {{"images", {{"image/png"}}}},
       images("images"),
       "",
       "invalid args `images` for command `send_message`: invalid length 1…"},
      {"images null",
       "send_message",
       {{"images", nullptr}},
       images("images"),
       "",
       "invalid args `images` for command `send_message`: invalid type: …"},
      // Approval answers.
      {"deny with null feedback",
       "respond_approval",
       {{"response", {{"response", "deny"}, {"feedback", nullptr}}}},
       response("response"),
       "deny/none",
       ""},
      {"deny with feedback",
       "respond_approval",
       {{"response", {{"response", "deny"}, {"feedback", "no"}}}},
       response("response"),
       "deny/no",
       ""},
      {"bare text",
       "respond_approval",
       {{"response", "deny"}},
       response("response"),
       "",
       "invalid args `response` for command `respond_approval`: …"},
      // Settings.
      {"settings",
       "save_settings",
       {{"settings", json::parse(defaults)}},
       settings("settings"),
       defaults,
       ""},
      {"settings empty",
       "save_settings",
       {{"settings", json::object()}},
       settings("settings"),
       "",
       "invalid args `settings` for command `save_settings`: missing field `providers`…"},
      // Channels.
      {"channel missing", "send_message", json::object(), channel("onEvent"), "",
       missing("send_message", "onEvent")},
      {"channel not a channel",
       "send_message",
       {{"onEvent", "x"}},
       channel("onEvent"),
       "",
       "invalid args `onEvent` for command `send_message`: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = call_of(c.command, c.args);
    // The call is a named local, so it lives at least as long as the args made from it.
    const CommandArgs args(call);
    auto got = c.take(args);
    if (c.error.empty()) {
      // Must be an ASSERT: the next line reads the value, which a failed result does not have. The
      // error is streamed only when the check fails, so it is not read on success.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.value);
      // Without this, a successful row would go on to the failure checks below and fail there.
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    // Kept as a string because the mark is one character but several bytes in UTF-8, three of
    // them; the lengths below count bytes.
    const std::string ellipsis = "…";
    // The length is tested first because the sizes are unsigned: for an error shorter than the
    // mark, the subtraction would wrap to a huge position and compare would throw.
    if (c.error.size() >= ellipsis.size() &&
        c.error.compare(c.error.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      const std::string start = c.error.substr(0, c.error.size() - ellipsis.size());
      // Cutting the actual text to the length of start makes this a prefix check. If the actual
      // text is shorter, substr returns all of it and the comparison fails without throwing.
      EXPECT_EQ(got.error().substr(0, start.size()), start) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Feeds take_secret_text values of the wrong JSON type, where an ordinary text failure would quote
// what it found, as in "integer `5`".
TEST(CommandArgs, ASecretIsNeverQuotedInAFailure) {
  struct Secret {
    std::string command;
    std::string key;
    // Must not be a JSON string, since that would be read successfully and leave no failure text
    // to examine.
    json value;
    std::string shown;  // what must not appear
  };
  const Secret cases[] = {
      {"set_api_key", "key", 987654321, "987654321"},
      {"set_api_key", "key", json::array({"sk-secret-value"}), "sk-secret-value"},
      {"unlock_vault", "passphrase", true, "true"},
      {"unlock_vault", "passphrase", 12.5, "12.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.shown);
    const auto call = call_of(c.command, {{c.key, c.value}});
    auto got = CommandArgs(call).take_secret_text(c.key);
    ASSERT_FALSE(got.ok());
    // Searches the whole message, not just its end, for the value's text.
    EXPECT_EQ(got.error().find(c.shown), std::string::npos) << got.error();
    // rfind with position 0 can only match at the start, so a result of 0 means the message begins
    // with this text. It also proves that the failure is about the type, not a missing key.
    EXPECT_EQ(got.error().rfind(invalid_args_text(c.key, c.command, "invalid type: "), 0), 0u)
        << got.error();
  }
  const auto ok = call_of("set_api_key", {{"key", " sk-1 "}});
  EXPECT_EQ(CommandArgs(ok).take_secret_text("key").value(), " sk-1 ");  // untrimmed
}

// The command tables and the manifest name the same commands, each once: a command the manifest
// grants has a body, and no body waits under a name the page is never granted.
TEST(CommandRegistry, TheTablesAndTheManifestNameTheSameCommandsOnce) {
  std::vector<std::string> granted(kCommandNames.begin(), kCommandNames.end());
  granted.insert(granted.end(), kLiveRunCommandNames.begin(), kLiveRunCommandNames.end());
  granted.insert(granted.end(), kKeyFileCommandNames.begin(), kKeyFileCommandNames.end());
  // Both sides are sorted because the lists may name commands in different orders. Duplicates are
  // kept on purpose: a name listed twice on one side and once on the other makes the vectors
  // differ in length.
  std::sort(granted.begin(), granted.end());
  std::vector<std::string> tabled;
  for (const Command& command : command_table()) tabled.emplace_back(command.name);
  std::sort(tabled.begin(), tabled.end());
  EXPECT_EQ(tabled, granted);

  // Declared before the registry, so it is destroyed after it, and the bodies registered with a
  // reference to the runtime do not outlive it.
  platform::runtime::Runtime runtime;
  CommandRegistry registry;
  // The slot holds no state yet; that is enough, as the bodies are only registered here and none
  // is invoked.
  register_command_bodies(registry, runtime, std::make_shared<StateSlot>());
  // names() is compared without sorting, so the registry has to return its names in sorted order
  // as well as complete.
  EXPECT_EQ(registry.names(), granted);
  // Near misses of app_info: a blank at the end, other capitals and the camelCase form. Names must
  // match exactly, with no trimming or case folding.
  for (const char* other : {"app_info ", "App_Info", "appInfo", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(is_command_name(other));
  }
}

}  // namespace
}  // namespace zz::app::shell
