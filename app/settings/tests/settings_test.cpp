// The settings record and its parts: the default record against one golden text, and one table
// of stored texts and page values with the record or the exact failure each gives.
#include "app/settings/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zz::app::settings {
namespace {

using providers::ProviderId;

// clang-format off
constexpr std::string_view kDefaultGolden =
    R"({"providers":{)"
      R"("openrouter":{"enabled":true,"base_url":null,"attribution":true},)"
      R"("openai":{"enabled":false,"base_url":null,"attribution":true},)"
      R"("anthropic":{"enabled":false,"base_url":null,"attribution":true},)"
      R"("gemini":{"enabled":false,"base_url":null,"attribution":true},)"
      R"("ollama":{"enabled":false,"base_url":null,"attribution":true}},)"
    R"("approvals":{"global":"auto_safe","per_tool":{},"allowlisted_domains":[],)"
      R"("hard_guard_enabled":true,"always_allow":[]},)"
    R"("budgets":[)"
      R"({"scope":"message","provider":null,"hard_usd":0.5,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":false},)"
      R"({"scope":"run","provider":null,"hard_usd":2.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true},)"
      R"({"scope":"session","provider":null,"hard_usd":10.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":false},)"
      R"({"scope":"day","provider":null,"hard_usd":5.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true},)"
      R"({"scope":"month","provider":null,"hard_usd":50.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true}],)"
    R"("fallback":{"chain":[)"
      R"({"provider":"openrouter","model":"openai/gpt-5.4-mini"},)"
      R"({"provider":"openrouter","model":"google/gemini-3-flash-preview"},)"
      R"({"provider":"openrouter","model":"anthropic/claude-haiku-5.5"},)"
      R"({"provider":"openrouter","model":"google/gemini-2.5-flash-lite"},)"
      R"({"provider":"openrouter","model":"qwen/qwen3.7-flash"}],)"
      R"("downgrade_on_soft":true,"fallback_on_error":true,"openrouter_server_fallback":true,)"
      R"("openrouter_cheapest":false,"deny_data_collection":false,"next_on_moderation":true},)"
    R"("workspace_roots":["/home/u/ZovZuvid"],"max_steps":50,"max_tokens":4096,)"
    R"("computer":{"enabled":true,"step_mode":true,"settle_ms":600,"max_long_edge":1280,)"
      R"("jpeg_quality":80,"png":false,"monitor":0,"confirm_each_action":false,)"
      R"("takeover_guard":true,"takeover_px":8,"sensitive_windows":[)"
      R"("keepass","1password","bitwarden","lastpass","dashlane","enpass","proton pass",)"
      R"("password manager","credential","user account control","consent.exe","polkit",)"
      R"("authentication required","gnome-keyring","seahorse","kwallet","zov zuvid"]},)"
    R"("shell":{"enabled":true,"default_timeout_s":60,"max_timeout_s":600,)"
      R"("output_cap_bytes":65536,"default_cwd":null},)"
    R"("estop_hotkey":"Ctrl+Alt+Shift+X"})";

// The same object as `computer` inside kDefaultGolden, only split over the lines differently. A
// changed default has to be edited in both texts, and also in the table cases that spell out a
// computer record in full, such as the one that sets only `png`. Member order and spacing count,
// because the comparisons are made on plain strings.
constexpr std::string_view kComputerDefaults =
    R"({"enabled":true,"step_mode":true,"settle_ms":600,"max_long_edge":1280,"jpeg_quality":80,)"
    R"("png":false,"monitor":0,"confirm_each_action":false,"takeover_guard":true,"takeover_px":8,)"
    R"("sensitive_windows":["keepass","1password","bitwarden","lastpass","dashlane","enpass",)"
    R"("proton pass","password manager","credential","user account control","consent.exe",)"
    R"("polkit","authentication required","gnome-keyring","seahorse","kwallet","zov zuvid"]})";
// Repeats the `shell` object of kDefaultGolden. It serves twice: as the result of reading `[]` as
// a ShellConfig, and through settings_out as the shell part of a settings record that left `shell`
// out.
constexpr std::string_view kShellDefaults =
    R"({"enabled":true,"default_timeout_s":60,"max_timeout_s":600,"output_cap_bytes":65536,"default_cwd":null})";
// clang-format on

TEST(DefaultSettings, GoldenText) {
  // The path has to be the one in `workspace_roots` of kDefaultGolden, since the golden text holds
  // it literally.
  const AppSettings defaults = default_settings("/home/u/ZovZuvid");
  // A comparison of whole strings, so it pins more than the values: the order of members, nulls
  // being written out instead of dropped, and whole amounts keeping a fraction, such as 80.0 and
  // 2.0.
  EXPECT_EQ(serialize_app_settings(defaults), kDefaultGolden);
  // The golden text reads back into the same record.
  auto back = parse_app_settings(kDefaultGolden);
  // ASSERT rather than EXPECT, because the next line dereferences the result. The streamed error
  // text is evaluated only when the check fails, so error() is not called on a good result.
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Compares records, not texts. Together with the string check above, it shows that writing and
  // then reading loses nothing in the default record.
  EXPECT_EQ(*back, defaults);
  // The second way in: the same text goes through nlohmann first, and the reader gets a parsed
  // value instead of characters. Both ways must end in an equal record.
  auto from_page = read_app_settings_value(nlohmann::json::parse(kDefaultGolden));
  ASSERT_TRUE(from_page.ok()) << from_page.error().message;
  EXPECT_EQ(*from_page, defaults);
  // For a path that is plain ASCII, both functions must give the same record. The next test covers
  // a path whose bytes have to change.
  EXPECT_EQ(default_settings_for("/home/u/ZovZuvid"), defaults);
}

// Three separate checks on the defaults: how a path that is not valid UTF-8 is stored, that two
// default computer records do not share their window list, and the display name of a budget scope
// that does not occur among the default budgets.
TEST(DefaultSettings, PathInDisplayFormAndFreshLists) {
  // The byte 0xff can't occur in UTF-8, so it is stored as the replacement character U+FFFD, whose
  // three bytes are ef bf bd. The rest of the path stays as it was. Both hex escapes end at the
  // following slash, which is not a hex digit.
  EXPECT_EQ(default_settings_for("/home/\xff/ZovZuvid").workspace_roots,
            std::vector<std::string>{"/home/\xef\xbf\xbd/ZovZuvid"});
  // Two calls, two records. Clearing the list of the first must leave the second with its full
  // list; a list shared between calls would show up as size 0 below.
  ComputerConfig a = default_computer_config();
  const ComputerConfig b = default_computer_config();
  a.sensitive_windows.clear();
  // 17 is the number of names in `sensitive_windows` of kComputerDefaults. Adding or removing a
  // default name changes this number too, and the check of the last name breaks if a new one is
  // appended.
  EXPECT_EQ(b.sensitive_windows.size(), 17u);
  EXPECT_EQ(b.sensitive_windows.back(), "zov zuvid");
  // The display name differs from the stored form of the same scope, which is `provider_limit`, as
  // the field writer test further down shows. The two must not be swapped.
  EXPECT_EQ(budget_scope_display_name(BudgetScope::provider_limit), "ProviderLimit");
}

// Reads `input` as T and answers the record written back, or the failure text.
template <class T>
std::string via_text(std::string_view input) {
  // Works directly on the characters, so it can notice a repeated member and can say at which line
  // and column it stopped.
  auto r = platform::json::read_text<T>(input);
  // Success and failure are folded into one string, which lets a table case hold a single expected
  // text for either outcome. Writing the record back also reveals the defaults that the reader
  // filled in.
  return r ? platform::json::to_text(*r) : r.error().message;
}
// The page value counterpart of via_text. The reader sees the result of nlohmann's parse, where
// positions are gone and a repeated member has already been reduced to its last value. That is why
// the duplicate cases fail as text but succeed here: `enabled` given as true and then false simply
// reads as false.
template <class T>
std::string via_value(std::string_view input) {
  // parse throws on malformed JSON, so an input used with this function must be well formed even
  // when the record it describes is wrong. Syntax errors can't be tested through it.
  auto r = platform::json::read_value<T>(nlohmann::json::parse(input));
  return r ? platform::json::to_text(*r) : r.error().message;
}

// Hides the record type behind two plain function pointers. Without it, cases for
// ProviderSettings, Budget, AppSettings and the others could not sit in one vector, since each
// would need a Case type of its own.
struct Reader {
  std::string (*text)(std::string_view);
  std::string (*value)(std::string_view);
};
// One Reader for each T, with both pointers made from the same T, so a case can't pair the text
// reader of one record with the value reader of another. In the table, `kAs<Budget>` is enough to
// choose both.
template <class T>
constexpr Reader kAs{&via_text<T>, &via_value<T>};

// The smallest complete settings object, followed by `rest` (which starts with a comma).
std::string settings_with(std::string_view rest) {
  // Holds just the seven members that have no default; `computer`, `shell` and `estop_hotkey` are
  // left to `rest`. With an empty `rest` the text is 139 bytes long, and expected columns are
  // counted from that: a second `max_steps` is reported at column 150, the closing quote of the
  // repeated name. A blank or member added here shifts those columns.
  return std::string(
             R"({"providers":{},"approvals":{"global":"ask_always"},"budgets":[],)"
             R"("fallback":{"chain":[]},"workspace_roots":[],"max_steps":1,"max_tokens":2)") +
         std::string(rest) + "}";
}
// What that object writes back when `rest` leaves the defaults alone, with the three tail
// members as given.
std::string settings_out(std::string_view head_tail, std::string_view computer = kComputerDefaults,
                         std::string_view shell = kShellDefaults,
                         std::string_view hotkey = "Ctrl+Alt+Shift+X") {
  // `head_tail` stands for the members `workspace_roots`, `max_steps` and `max_tokens`, written
  // without outer braces or commas, because the pieces around it supply them. The approvals and
  // fallback parts are longer than in settings_with, since the defaults that were left out there
  // are written back here. `hotkey` is pasted between quotes as it is, so it must not contain
  // characters that JSON escapes.
  return std::string(R"({"providers":{},"approvals":{"global":"ask_always","per_tool":{},)"
                     R"("allowlisted_domains":[],"hard_guard_enabled":true,"always_allow":[]},)"
                     R"("budgets":[],"fallback":{"chain":[],"downgrade_on_soft":true,)"
                     R"("fallback_on_error":true,"openrouter_server_fallback":true,)"
                     R"("openrouter_cheapest":false,"deny_data_collection":false,)"
                     R"("next_on_moderation":true},)") +
         std::string(head_tail) + R"(,"computer":)" + std::string(computer) + R"(,"shell":)" +
         std::string(shell) + R"(,"estop_hotkey":")" + std::string(hotkey) + "\"}";
}

// Each case runs through both readers. What they have in common is stated once in the table, and a
// separate expectation for the page value is needed only where the two really differ.
TEST(SettingsReading, TextsAndPageValues) {
  // A local aggregate, filled by position in the table below. A new field has to be added at the
  // end or in all the cases at once.
  struct Case {
    std::string name;
    // Chooses the record type the input is read as; the same input can give another outcome under
    // another type. `[]` is a complete ComputerConfig but fails as a Budget.
    Reader as;
    // Must be well-formed JSON, since it also goes through via_value. An exception from its parse
    // would leave the loop, and the cases after it would not run.
    std::string input;
    // Columns start at 1 and point at the last character read when the failure was noticed. In
    // `{"enabled":"true"}` the wrong value ends at column 17, its closing quote. A missing member
    // is noticed only at the closing brace, so `{"base_url":null}` also gives 17. A list or map of
    // the wrong kind is reported at its opening bracket already.
    std::string from_text;   // the record written back, or the failure
    // Filled in where the readers differ: repeated members, arrays with too many elements, and a
    // scope given as `null` or `{}`. For a long array the text reader stops at the first extra
    // element with "trailing characters", while the value reader knows the whole size and names
    // it.
    std::string from_value;  // empty: as from_text without the position
  };
  // The expected result of two inputs, `{"scope":"day","hard_usd":5}` and `["day",null,5]`. The
  // integer 5 comes back as 5.0 because the amount is a floating point number, and the three
  // members left out return as 80.0, `warn_and_downgrade` and true.
  const std::string kBudgetDay =
      R"({"scope":"day","provider":null,"hard_usd":5.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true})";
  // The start of the expected-names list is the same for the providers map, a budget's provider
  // and a chain entry, so a new provider is added here once for all of them. Names match by exact
  // case: `OpenAI` is an unknown variant.
  const std::string kProviderVariants =
      "expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama`";
  // Ends with the closing brace of the fallback object and starts without a comma, so it has to
  // follow an opening such as `{"chain":[],`.
  const std::string kFallbackDefaults =
      R"("downgrade_on_soft":true,"fallback_on_error":true,"openrouter_server_fallback":true,)"
      R"("openrouter_cheapest":false,"deny_data_collection":false,"next_on_moderation":true})";
  // The same three members and values that settings_with puts into its input, in the form
  // settings_out expects for its first argument.
  const std::string kMinimalHead = R"("workspace_roots":[],"max_steps":1,"max_tokens":2)";

  // Rules the cases pin: an unknown member is skipped, but an extra array element fails. A short
  // array is completed from defaults only if no required element is lacking; "invalid length 2"
  // for `["day"]` gives the index of the lacking `hard_usd`, not the size. Null is not the same as
  // absent: `attribution` as null fails. A wrong type is reported before a missing member, as with
  // `{"max_tokens":-1}`. Numbers are checked against their width only, so a default timeout of 900
  // with a maximum of 600 is kept, and so is an amount of -1.25.
  const std::vector<Case> cases = {
      // ---- ProviderSettings
      {"provider: only enabled", kAs<ProviderSettings>, R"({"enabled":true})",
       R"({"enabled":true,"base_url":null,"attribution":true})", ""},
      {"provider: empty base_url kept, unknown member skipped", kAs<ProviderSettings>,
       R"({"x":[1,{"y":null}],"enabled":false,"base_url":"","attribution":false})",
       R"({"enabled":false,"base_url":"","attribution":false})", ""},
      {"provider: misspelt attribution keeps the default", kAs<ProviderSettings>,
       R"({"enabled":true,"atribution":false})",
       R"({"enabled":true,"base_url":null,"attribution":true})", ""},
      {"provider: array of one", kAs<ProviderSettings>, "[false]",
       R"({"enabled":false,"base_url":null,"attribution":true})", ""},
      {"provider: empty array", kAs<ProviderSettings>, "[]",
       "invalid length 0, expected struct ProviderSettings with 3 elements at line 1 column 2", ""},
      {"provider: four elements", kAs<ProviderSettings>, "[true,null,true,1]",
       "trailing characters at line 1 column 17",
       "invalid length 4, expected fewer elements in array"},
      {"provider: enabled missing", kAs<ProviderSettings>, R"({"base_url":null})",
       "missing field `enabled` at line 1 column 17", ""},
      {"provider: enabled as a string", kAs<ProviderSettings>, R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17", ""},
      {"provider: attribution null", kAs<ProviderSettings>,
       R"({"enabled":true,"attribution":null})",
       "invalid type: unit value, expected a boolean at line 1 column 34", ""},
      {"provider: base_url a number", kAs<ProviderSettings>, R"({"enabled":true,"base_url":5})",
       "invalid type: integer `5`, expected a string at line 1 column 28", ""},
      {"provider: null record", kAs<ProviderSettings>, "null",
       "invalid type: unit value, expected struct ProviderSettings at line 1 column 4", ""},
      {"provider: enabled twice", kAs<ProviderSettings>, R"({"enabled":true,"enabled":false})",
       "duplicate field `enabled` at line 1 column 25",
       R"({"enabled":false,"base_url":null,"attribution":true})"},

      // ---- the providers map
      {"providers: written in provider order", kAs<ProviderMap>,
       R"({"ollama":{"enabled":true},"openrouter":{"enabled":false}})",
       R"({"openrouter":{"enabled":false,"base_url":null,"attribution":true},)"
       R"("ollama":{"enabled":true,"base_url":null,"attribution":true}})",
       ""},
      {"providers: empty", kAs<ProviderMap>, "{}", "{}", ""},
      {"providers: a capitalised name", kAs<ProviderMap>, R"({"OpenAI":{"enabled":true}})",
       "unknown variant `OpenAI`, " + kProviderVariants + " at line 1 column 9", ""},
      {"providers: an array", kAs<ProviderMap>, "[]",
       "invalid type: sequence, expected a map at line 1 column 1", ""},
      {"providers: a provider twice keeps the later", kAs<ProviderMap>,
       R"({"gemini":{"enabled":true},"gemini":{"enabled":false}})",
       R"({"gemini":{"enabled":false,"base_url":null,"attribution":true}})", ""},

      // ---- Budget
      {"budget: scope and amount only", kAs<Budget>, R"({"scope":"day","hard_usd":5})", kBudgetDay,
       ""},
      {"budget: every member, extra one skipped", kAs<Budget>,
       R"({"note":"x","scope":"run","provider":{"gemini":null},"hard_usd":-1.25,"soft_pct":50,)"
       R"("action_on_soft":"warn","enabled":false})",
       R"({"scope":"run","provider":"gemini","hard_usd":-1.25,"soft_pct":50.0,)"
       R"("action_on_soft":"warn","enabled":false})",
       ""},
      {"budget: both required missing names scope", kAs<Budget>, "{}",
       "missing field `scope` at line 1 column 2", ""},
      {"budget: hard_usd missing", kAs<Budget>, R"({"scope":"day"})",
       "missing field `hard_usd` at line 1 column 15", ""},
      {"budget: capitalised scope", kAs<Budget>, R"({"scope":"Day","hard_usd":1})",
       "unknown variant `Day`, expected one of `message`, `run`, `session`, `day`, `month`, "
       "`provider_limit` at line 1 column 14",
       ""},
      {"budget: capitalised provider", kAs<Budget>,
       R"({"scope":"day","provider":"Gemini","hard_usd":1})",
       "unknown variant `Gemini`, " + kProviderVariants + " at line 1 column 34", ""},
      {"budget: soft_pct null", kAs<Budget>, R"({"scope":"day","hard_usd":1,"soft_pct":null})",
       "invalid type: unit value, expected f64 at line 1 column 43", ""},
      {"budget: amount as a string", kAs<Budget>, R"({"scope":"day","hard_usd":"5"})",
       "invalid type: string \"5\", expected f64 at line 1 column 29", ""},
      {"budget: enabled null", kAs<Budget>, R"({"scope":"day","hard_usd":1,"enabled":null})",
       "invalid type: unit value, expected a boolean at line 1 column 42", ""},
      {"budget: scope null", kAs<Budget>, R"({"scope":null,"hard_usd":1})",
       "expected value at line 1 column 10", "invalid type: unit value, expected string or map"},
      {"budget: scope object with a value", kAs<Budget>, R"({"scope":{"day":true},"hard_usd":1})",
       "invalid type: boolean `true`, expected unit at line 1 column 20", ""},
      {"budget: scope empty object", kAs<Budget>, R"({"scope":{},"hard_usd":1})",
       "expected value at line 1 column 11", "invalid value: map, expected map with a single key"},
      {"budget: array of the scope only", kAs<Budget>, R"(["day"])",
       "invalid length 2, expected struct Budget with 6 elements at line 1 column 7", ""},
      {"budget: empty array", kAs<Budget>, "[]",
       "invalid length 0, expected struct Budget with 6 elements at line 1 column 2", ""},
      {"budget: array of three", kAs<Budget>, R"(["day",null,5])", kBudgetDay, ""},
      {"budget: array of seven", kAs<Budget>, R"(["day",null,1,80,"warn",true,0])",
       "trailing characters at line 1 column 30",
       "invalid length 7, expected fewer elements in array"},
      {"budget: scope twice", kAs<Budget>, R"({"scope":"day","scope":"run","hard_usd":1})",
       "duplicate field `scope` at line 1 column 22",
       R"({"scope":"run","provider":null,"hard_usd":1.0,"soft_pct":80.0,)"
       R"("action_on_soft":"warn_and_downgrade","enabled":true})"},
      {"budgets: not a list", kAs<std::vector<Budget>>, R"({"scope":"day"})",
       "invalid type: map, expected a sequence at line 1 column 1", ""},

      // ---- ChainEntry
      {"chain entry: array form", kAs<ChainEntry>, R"(["openrouter","qwen/qwen3.7-flash"])",
       R"({"provider":"openrouter","model":"qwen/qwen3.7-flash"})", ""},
      {"chain entry: empty model, extra member", kAs<ChainEntry>,
       R"({"label":"x","provider":"openai","model":""})", R"({"provider":"openai","model":""})",
       ""},
      {"chain entry: array of one", kAs<ChainEntry>, R"(["openrouter"])",
       "invalid length 1, expected struct ChainEntry with 2 elements at line 1 column 14", ""},
      {"chain entry: array of three", kAs<ChainEntry>, R"(["openai","m",1])",
       "trailing characters at line 1 column 15",
       "invalid length 3, expected fewer elements in array"},
      {"chain entry: both missing", kAs<ChainEntry>, "{}",
       "missing field `provider` at line 1 column 2", ""},
      {"chain entry: model missing", kAs<ChainEntry>, R"({"provider":"openai"})",
       "missing field `model` at line 1 column 21", ""},
      {"chain entry: capitalised provider", kAs<ChainEntry>,
       R"({"provider":"OpenRouter","model":"m"})",
       "unknown variant `OpenRouter`, " + kProviderVariants + " at line 1 column 24", ""},
      {"chain entry: model a number", kAs<ChainEntry>, R"({"provider":"openai","model":7})",
       "invalid type: integer `7`, expected a string at line 1 column 30", ""},
      {"chain entry: a string", kAs<ChainEntry>, R"("openai")",
       "invalid type: string \"openai\", expected struct ChainEntry at line 1 column 8", ""},

      // ---- FallbackConfig
      {"fallback: empty chain, switches default", kAs<FallbackConfig>, R"({"chain":[]})",
       R"({"chain":[],)" + kFallbackDefaults, ""},
      {"fallback: one switch left out keeps the others", kAs<FallbackConfig>,
       R"({"chain":[],"downgrade_on_soft":false,"fallback_on_error":false,)"
       R"("openrouter_server_fallback":false,"deny_data_collection":true,"next_on_moderation":false})",
       R"({"chain":[],"downgrade_on_soft":false,"fallback_on_error":false,)"
       R"("openrouter_server_fallback":false,"openrouter_cheapest":false,)"
       R"("deny_data_collection":true,"next_on_moderation":false})",
       ""},
      {"fallback: chain missing", kAs<FallbackConfig>,
       R"({"downgrade_on_soft":true,"fallback_on_error":true,"openrouter_server_fallback":true,)"
       R"("openrouter_cheapest":true,"deny_data_collection":true,"next_on_moderation":true})",
       "missing field `chain` at line 1 column 166", ""},
      {"fallback: switch null", kAs<FallbackConfig>, R"({"chain":[],"openrouter_cheapest":null})",
       "invalid type: unit value, expected a boolean at line 1 column 38", ""},
      {"fallback: chain an object", kAs<FallbackConfig>, R"({"chain":{}})",
       "invalid type: map, expected a sequence at line 1 column 10", ""},
      {"fallback: array of the chain only", kAs<FallbackConfig>,
       R"([[{"provider":"openai","model":"a"},{"provider":"openai","model":"a"}]])",
       R"({"chain":[{"provider":"openai","model":"a"},{"provider":"openai","model":"a"}],)" +
           kFallbackDefaults,
       ""},
      {"fallback: empty array", kAs<FallbackConfig>, "[]",
       "invalid length 0, expected struct FallbackConfig with 7 elements at line 1 column 2", ""},
      {"fallback: eight elements", kAs<FallbackConfig>, "[[],true,true,true,true,true,true,true]",
       "trailing characters at line 1 column 35",
       "invalid length 8, expected fewer elements in array"},
      {"fallback: a bad chain entry fails the record", kAs<FallbackConfig>,
       R"({"chain":[["openrouter"]]})",
       "invalid length 1, expected struct ChainEntry with 2 elements at line 1 column 24", ""},
      {"fallback: chain twice", kAs<FallbackConfig>, R"({"chain":[],"chain":[]})",
       "duplicate field `chain` at line 1 column 19", R"({"chain":[],)" + kFallbackDefaults},

      // ---- ComputerConfig
      {"computer: empty object is the default", kAs<ComputerConfig>, "{}",
       std::string(kComputerDefaults), ""},
      {"computer: empty array is the default", kAs<ComputerConfig>, "[]",
       std::string(kComputerDefaults), ""},
      {"computer: only png", kAs<ComputerConfig>, R"({"png":true})",
       R"({"enabled":true,"step_mode":true,"settle_ms":600,"max_long_edge":1280,"jpeg_quality":80,)"
       R"("png":true,"monitor":0,"confirm_each_action":false,"takeover_guard":true,)"
       R"("takeover_px":8,"sensitive_windows":["keepass","1password","bitwarden","lastpass",)"
       R"("dashlane","enpass","proton pass","password manager","credential",)"
       R"("user account control","consent.exe","polkit","authentication required",)"
       R"("gnome-keyring","seahorse","kwallet","zov zuvid"]})",
       ""},
      {"computer: widths at their ends, empty window list stays empty", kAs<ComputerConfig>,
       R"([false,false,18446744073709551615,4294967295,255,true,18446744073709551615,true,)"
       R"(false,0,[]])",
       R"({"enabled":false,"step_mode":false,"settle_ms":18446744073709551615,)"
       R"("max_long_edge":4294967295,"jpeg_quality":255,"png":true,)"
       R"("monitor":18446744073709551615,"confirm_each_action":true,"takeover_guard":false,)"
       R"("takeover_px":0,"sensitive_windows":[]})",
       ""},
      {"computer: jpeg_quality 256", kAs<ComputerConfig>, R"({"jpeg_quality":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 19", ""},
      {"computer: jpeg_quality -1", kAs<ComputerConfig>, R"({"jpeg_quality":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 18", ""},
      {"computer: jpeg_quality 80.0", kAs<ComputerConfig>, R"({"jpeg_quality":80.0})",
       "invalid type: floating point `80.0`, expected u8 at line 1 column 20", ""},
      {"computer: takeover_px 2^32", kAs<ComputerConfig>, R"({"takeover_px":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 25", ""},
      {"computer: settle_ms beyond 64 bits", kAs<ComputerConfig>,
       R"({"settle_ms":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 33",
       ""},
      {"computer: monitor negative", kAs<ComputerConfig>, R"({"monitor":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 13", ""},
      {"computer: monitor null", kAs<ComputerConfig>, R"({"monitor":null})",
       "invalid type: unit value, expected usize at line 1 column 15", ""},
      {"computer: enabled as a string", kAs<ComputerConfig>, R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17", ""},
      {"computer: windows not a list", kAs<ComputerConfig>, R"({"sensitive_windows":"keepass"})",
       "invalid type: string \"keepass\", expected a sequence at line 1 column 30", ""},
      {"computer: a window name not a string", kAs<ComputerConfig>,
       R"({"sensitive_windows":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 27", ""},
      {"computer: twelve elements", kAs<ComputerConfig>,
       "[true,true,1,1,1,true,1,true,true,1,[],0]", "trailing characters at line 1 column 40",
       "invalid length 12, expected fewer elements in array"},
      {"computer: png twice", kAs<ComputerConfig>, R"({"png":true,"png":false})",
       "duplicate field `png` at line 1 column 17", std::string(kComputerDefaults)},
      {"computer: null record", kAs<ComputerConfig>, "null",
       "invalid type: unit value, expected struct ComputerConfig at line 1 column 4", ""},

      // ---- ShellConfig
      {"shell: empty array is the default", kAs<ShellConfig>, "[]", std::string(kShellDefaults),
       ""},
      {"shell: five elements, null folder", kAs<ShellConfig>, "[false,900,600,0,null]",
       R"({"enabled":false,"default_timeout_s":900,"max_timeout_s":600,"output_cap_bytes":0,)"
       R"("default_cwd":null})",
       ""},
      {"shell: six elements", kAs<ShellConfig>, "[true,1,1,1,null,1]",
       "trailing characters at line 1 column 18",
       "invalid length 6, expected fewer elements in array"},
      {"shell: empty folder stays empty", kAs<ShellConfig>, R"({"default_cwd":""})",
       R"({"enabled":true,"default_timeout_s":60,"max_timeout_s":600,"output_cap_bytes":65536,)"
       R"("default_cwd":""})",
       ""},
      {"shell: folder a number", kAs<ShellConfig>, R"({"default_cwd":5})",
       "invalid type: integer `5`, expected a string at line 1 column 16", ""},
      {"shell: output cap fractional", kAs<ShellConfig>, R"({"output_cap_bytes":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 23", ""},
      {"shell: timeout negative", kAs<ShellConfig>, R"({"max_timeout_s":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 19", ""},
      {"shell: a string record", kAs<ShellConfig>, R"("x")",
       "invalid type: string \"x\", expected struct ShellConfig at line 1 column 3", ""},

      // ---- AppSettings
      {"settings: the three tail members take their defaults", kAs<AppSettings>, settings_with(""),
       settings_out(kMinimalHead), ""},
      {"settings: unknown members skipped, any number of times", kAs<AppSettings>,
       settings_with(R"(,"later":{"a":[1,2]},"later":null)"), settings_out(kMinimalHead), ""},
      {"settings: tail members given", kAs<AppSettings>,
       settings_with(R"(,"computer":{"png":true,"sensitive_windows":[]},"shell":[false],)"
                     R"("estop_hotkey":"")"),
       settings_out(kMinimalHead,
                    R"({"enabled":true,"step_mode":true,"settle_ms":600,"max_long_edge":1280,)"
                    R"("jpeg_quality":80,"png":true,"monitor":0,"confirm_each_action":false,)"
                    R"("takeover_guard":true,"takeover_px":8,"sensitive_windows":[]})",
                    R"({"enabled":false,"default_timeout_s":60,"max_timeout_s":600,)"
                    R"("output_cap_bytes":65536,"default_cwd":null})",
                    ""),
       ""},
      {"settings: the earliest missing member is named", kAs<AppSettings>,
       R"({"max_steps":1,"providers":{},"approvals":["auto_safe"],"budgets":[],)"
       R"("fallback":[[]]})",
       "missing field `workspace_roots` at line 1 column 85", ""},
      {"settings: max_steps twice", kAs<AppSettings>, settings_with(R"(,"max_steps":7)"),
       "duplicate field `max_steps` at line 1 column 150",
       settings_out(R"("workspace_roots":[],"max_steps":7,"max_tokens":2)")},
      {"settings: max_steps 50.0", kAs<AppSettings>,
       R"({"providers":{},"approvals":{"global":"auto_safe"},"max_steps":50.0})",
       "invalid type: floating point `50.0`, expected u32 at line 1 column 67", ""},
      {"settings: max_tokens -1", kAs<AppSettings>, R"({"max_tokens":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 16", ""},
      {"settings: max_tokens 2^32", kAs<AppSettings>, R"({"max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24", ""},
      {"settings: widths at their ends", kAs<AppSettings>,
       R"([{},{"global":"ask_always"},[],{"chain":[]},[],0,4294967295])",
       settings_out(R"("workspace_roots":[],"max_steps":0,"max_tokens":4294967295)"), ""},
      {"settings: null hotkey", kAs<AppSettings>, R"({"estop_hotkey":null})",
       "invalid type: unit value, expected a string at line 1 column 20", ""},
      {"settings: null providers", kAs<AppSettings>, R"({"providers":null})",
       "invalid type: unit value, expected a map at line 1 column 17", ""},
      {"settings: null approvals", kAs<AppSettings>, R"({"approvals":null})",
       "invalid type: unit value, expected struct ApprovalPolicy at line 1 column 17", ""},
      {"settings: null budgets", kAs<AppSettings>, R"({"budgets":null})",
       "invalid type: unit value, expected a sequence at line 1 column 15", ""},
      {"settings: a capitalised provider fails the record", kAs<AppSettings>,
       R"({"providers":{"OpenAI":{"enabled":true}}})",
       "unknown variant `OpenAI`, " + kProviderVariants + " at line 1 column 22", ""},
      {"settings: array of nine", kAs<AppSettings>,
       R"([{},{"global":"ask_always"},[],{"chain":[]},[],1,2,{},[]])", settings_out(kMinimalHead),
       ""},
      {"settings: array of six", kAs<AppSettings>,
       R"([{},{"global":"ask_always"},[],{"chain":[]},[],1])",
       "invalid length 6, expected struct AppSettings with 10 elements at line 1 column 49", ""},
      {"settings: array of eleven", kAs<AppSettings>,
       R"([{},{"global":"ask_always"},[],{"chain":[]},[],1,2,{},[],"k",0])",
       "trailing characters at line 1 column 62",
       "invalid length 11, expected fewer elements in array"},
      {"settings: neither object nor array", kAs<AppSettings>, R"("x")",
       "invalid type: string \"x\", expected struct AppSettings at line 1 column 3", ""},
  };
  // The checks inside are EXPECTs, so one failing case doesn't keep the later ones from running.
  for (const Case& c : cases) {
    // Adds the case name to failures reported in this round of the loop. Without it they would
    // show only the two strings, and many cases share similar ones.
    SCOPED_TRACE(c.name);
    // The text reader's answer is compared in full, including the position.
    EXPECT_EQ(c.as.text(c.input), c.from_text);
    // A copy, because the case is const and the string may be replaced and shortened below.
    std::string expected_value = c.from_value;
    // An empty `from_value` means "derive it from `from_text`", so an empty string can't itself be
    // stated as the expected answer.
    if (expected_value.empty()) {
      expected_value = c.from_text;
      if (auto at = expected_value.find(" at line "); at != std::string::npos) {
        expected_value.resize(at);
      }
    }
    EXPECT_EQ(c.as.value(c.input), expected_value);
  }
}

// Covers what lies outside the record or inside its skipped members: surrounding blanks, a second
// value after the record, and nesting depth. Only parse_app_settings is used here, since these
// limits belong to reading characters and a parsed value has no text around it.
TEST(SettingsReading, OnlyStoredTextLimitsWhatSurroundsTheRecord) {
  // Needs no Reader, unlike the Case of the table above, because every text here is read as
  // AppSettings.
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // 139 bytes long. With " {}" appended, the blank is byte 140 and the second value opens at 141,
  // the column expected below.
  const std::string record = settings_with("");
  // The name counts levels with the record included: 126 nested arrays inside the settings object
  // make 127, the deepest nesting that is still read.
  const std::string deep_127 = std::string(126, '[') + std::string(126, ']');
  // One level more. The record's own brace is the first level, so the 127th bracket opens level
  // 128. It stands after the 138 bytes of members and the 5 bytes of `,"x":`, so at column 138 + 5
  // + 127 = 270, where the failure is expected.
  const std::string deep_128 = std::string(127, '[') + std::string(127, ']');
  // The nested arrays are placed under the unknown member `x`, which shows that the depth limit
  // also holds for content that is skipped and doesn't reach the record.
  const std::vector<Case> cases = {
      {"blanks around the record", " \t\r\n" + record + " \n\r\t",
       settings_out(R"("workspace_roots":[],"max_steps":1,"max_tokens":2)")},
      {"a second value", record + " {}", "trailing characters at line 1 column 141"},
      {"127 levels, the record counting", settings_with(",\"x\":" + deep_127),
       settings_out(R"("workspace_roots":[],"max_steps":1,"max_tokens":2)")},
      {"128 levels", settings_with(",\"x\":" + deep_128),
       "recursion limit exceeded at line 1 column 270"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_app_settings(c.text);
    // Folds success and failure into one string, as via_text does, so that a case needs only one
    // expected text.
    EXPECT_EQ(r ? serialize_app_settings(*r) : r.error().message, c.expected);
  }
}

// Writes a record with awkward characters in a path and with providers added out of order, looks
// for the two affected parts in the text, and then reads the text back.
TEST(SettingsWriting, EscapesAndProviderOrder) {
  // The path mixes characters that JSON must escape (backslash, quote, newline, the control
  // character 0x01) with two that may stay as they are, the slash and the é.
  AppSettings s = default_settings("C:\\w \"q\"\n\x01/é");
  // Removes the default entries so that the expected `providers` object below can be written out
  // completely, closing brace included.
  s.providers.clear();
  // The map's operator[] creates the missing entry. Gemini is added first and openrouter second,
  // but the expected text has openrouter first: the order written is that of the providers, not of
  // insertion.
  s.providers[ProviderId::gemini].enabled = true;
  // This entry is also new after the clear, so its `enabled` is the false of a fresh
  // ProviderSettings, not the true that openrouter has in the default settings.
  s.providers[ProviderId::openrouter].base_url = "http://127.0.0.1:9/";
  const std::string text = serialize_app_settings(s);
  // Searches for a part instead of comparing the whole text, so unrelated defaults can change
  // without touching this test. On failure the full text is printed.
  EXPECT_NE(
      text.find(
          R"("providers":{"openrouter":{"enabled":false,"base_url":"http://127.0.0.1:9/","attribution":true},"gemini":{"enabled":true,"base_url":null,"attribution":true}})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("workspace_roots":["C:\\w \"q\"\n\u0001/é"])"), std::string::npos) << text;
  // The escapes must be undone exactly on reading, and the two provider entries must come back
  // equal to those that were set.
  EXPECT_EQ(parse_app_settings(text).value(), s);
}

// These functions write a single member each into an object that the caller has opened, so that
// other records can reuse the same names and spellings. The last check reads one chain entry from
// a page value.
TEST(SettingsWriting, FieldWritersOfOtherRecords) {
  std::string out;
  // The writer puts its output into `out`, which is therefore declared first and outlives it.
  platform::json::Writer w(out);
  // The caller supplies the braces. The field writers must be called between begin_object and
  // end_object, and the comma between their two members appears without a call for it here.
  w.begin_object();
  serialize_scope_field(w, BudgetScope::provider_limit);
  serialize_soft_action_field(w, SoftAction::warn_and_downgrade);
  w.end_object();
  // Pins the member names as well as the values: the soft action is stored under `action_on_soft`,
  // the same name that a budget uses.
  EXPECT_EQ(out, R"({"scope":"provider_limit","action_on_soft":"warn_and_downgrade"})");
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string, so this is an object with two members and not an array of arrays.
  EXPECT_EQ(
      read_chain_entry_value(nlohmann::json{{"provider", "ollama"}, {"model", "qwen3"}}).value(),
      (ChainEntry{ProviderId::ollama, "qwen3"}));
}

}  // namespace
}  // namespace zz::app::settings
