/*
 * Checks how HTTP answers, error objects inside a stream and transport failures are each turned
 * into a ProviderError, and how that error is then shown as JSON and as words. The tests are
 * mostly tables that run one classifier per row and compare the kind and the message. For HTTP
 * answers the status narrows the choice, and the message and code text found in the body refine
 * it; for stream errors the code text leads. Rows share no state, but the test of dates in the
 * future reads the system clock.
 */
#include "providers/provider_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/http/client.hpp"
#include "platform/json/json.hpp"

namespace zz::providers {
namespace {

namespace pjson = platform::json;
// One character of three bytes in UTF-8, which is why a cut message may reach 503 bytes and not
// 500.
const std::string kEllipsis = "\xe2\x80\xa6";

TEST(ProviderError, MessagesAreCutAt500BytesOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // Two bytes long, so it can sit across the 500-byte limit or end exactly on it.
  const std::string e_acute = "\xc3\xa9";
  // The cut moves back to the start of a character it would split. After 499 letters the two-byte
  // character would end at byte 501, so it is dropped whole and 499 bytes stay. After 498 letters
  // it ends at 500 and is kept. The four-byte character would reach 502, so the cut goes back to
  // 498. The ellipsis is added only when something was removed: exactly 500 bytes stay as they
  // are.
  const Case cases[] = {
      {"short", "boom", "boom"},
      {"exactly 500", std::string(500, 'a'), std::string(500, 'a')},
      {"600 ASCII", std::string(600, 'a'), std::string(500, 'a') + kEllipsis},
      {"byte 500 inside a character", std::string(499, 'a') + e_acute + "zz",
       std::string(499, 'a') + kEllipsis},
      {"character ends at 500", std::string(498, 'a') + e_acute + "z",
       std::string(498, 'a') + e_acute + kEllipsis},
      {"four-byte character across the cut", std::string(498, 'a') + "\xf0\x9f\x98\x80",
       std::string(498, 'a') + kEllipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor and from_string must both apply the limit, whichever way an error is made.
    EXPECT_EQ(ProviderError(ProviderErrorKind::server, c.message).message, c.expected);
    EXPECT_EQ(ProviderError::from_string(ProviderErrorKind::server, c.message).message, c.expected);
    EXPECT_LE(ProviderError(ProviderErrorKind::server, c.message).message.size(), 503u);
  }
  // The optional fields start unset; the classifiers or the caller fill them in later.
  const ProviderError e(ProviderErrorKind::auth, "x");
  EXPECT_EQ(e.status, std::nullopt);
  EXPECT_EQ(e.retry_after_ms, std::nullopt);
  EXPECT_EQ(e.generation_id, std::nullopt);
}

TEST(ProviderError, JsonFormAndNames) {
  ProviderError e(ProviderErrorKind::rate_limited, "slow \"down\"");
  // Unset fields are written as null, not left out, so a reader finds the same keys each time. The
  // capability key is the exception: it appears only with the unsupported kind.
  EXPECT_EQ(pjson::to_text(e), R"({"kind":"rate_limited","message":"slow \"down\"","status":null,)"
                               R"("retry_after_ms":null,"generation_id":null})");
  // The kind can be changed on a finished error. The message is untouched by that, and the
  // capability is written directly after the kind.
  e.kind = ProviderErrorKind::unsupported(Capability::vision);
  e.status = 404;
  e.retry_after_ms = 1500;
  e.generation_id = "gen-1";
  EXPECT_EQ(pjson::to_text(e),
            R"({"kind":"unsupported","capability":"vision","message":"slow \"down\"",)"
            R"("status":404,"retry_after_ms":1500,"generation_id":"gen-1"})");

  EXPECT_EQ(ProviderErrorKind::rate_limited.display_name(), "RateLimited");
  EXPECT_EQ(ProviderErrorKind::insufficient_credits.display_name(), "InsufficientCredits");
  EXPECT_EQ(ProviderErrorKind::unsupported(Capability::tools).display_name(),
            "Unsupported { capability: Tools }");
  EXPECT_EQ(ProviderErrorKind::decode.json_name(), "decode");
  EXPECT_EQ(ProviderErrorKind::unsupported(Capability::tools).capability(), Capability::tools);
  EXPECT_EQ(ProviderErrorKind::auth.capability(), std::nullopt);
  // Equality covers the capability, so two unsupported kinds can differ. Code that wants to know
  // only whether something is unsupported has to compare tag(), as the next check does.
  EXPECT_NE(ProviderErrorKind::unsupported(Capability::tools),
            ProviderErrorKind::unsupported(Capability::vision));
  EXPECT_EQ(ProviderErrorKind::unsupported(Capability::tools).tag(),
            ProviderErrorKind::Tag::unsupported);
}

// Builds {"error":{"message":...}} through the JSON library so that quotes in a message are
// escaped. dump() throws on text that is not valid UTF-8, so use whole characters here.
std::string body_error(std::string_view message) {
  nlohmann::json body = {{"error", {{"message", std::string(message)}}}};
  return body.dump();
}

// The status is said once: left out where the message is the status itself (a body that said
// nothing), kept where a body's own words only look like it.
TEST(ProviderError, TheStatusIsSaidOnceInTheWordsTheUserReads) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string words;
  };
  // With an empty body the message is itself HTTP 502, and the words hold it once. When the body
  // says HTTP 502 in its own message, the status is still put in front, which gives the text
  // twice. The 429 row shows that the status of the answer leads, even when the body names a
  // different one.
  const Case cases[] = {
      {"empty body", 502, "", "server: HTTP 502"},
      {"a message", 502, body_error("upstream down"), "server: HTTP 502 upstream down"},
      {"a message that reads like a status", 502, body_error("HTTP 502"),
       "server: HTTP 502 HTTP 502"},
      {"another status in the words", 429, body_error("HTTP 503"),
       "rate_limited: HTTP 429 HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderError e = classify_http_error(c.status, std::nullopt, c.body);
    EXPECT_EQ(error_words(e), c.words);
  }
  // Built by hand with a status and no flag, the status is said even where the words match.
  ProviderError by_hand(ProviderErrorKind::server, "HTTP 500");
  by_hand.status = 500;
  // A plain comparison of the message with the status would return nothing here, so the decision
  // cannot rest on the text.
  EXPECT_EQ(status_not_in_message(by_hand), std::optional<std::uint16_t>(500));
}

// Each row is a status and a body with the kind and message they must give. Phrases are found in
// any letter case, and both the message and the code text of the body can supply them.
TEST(ProviderError, HttpClassification) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    ProviderErrorKind kind;
    // The message comes from the body's error object when it has a string there. Otherwise the raw
    // body is used unchanged, even with its line break, and an empty body gives HTTP and the
    // status.
    std::string message;
  };
  // Several rows fix the order of the tests. A 400 that mentions both a long prompt and missing
  // tool support is context_too_long, so the context test comes first. A spend limit in the code
  // wins over the type insufficient_quota in the same body. A 405 skips the phrases, so "prompt is
  // too long" stays bad_request. The Kelvin sign lowers to a plain k, which makes "too many
  // tokens" match while the message keeps its original bytes; its literal is split because the E
  // after \xaa would be read as another hex digit.
  const Case cases[] = {
      {"401", 401, "", ProviderErrorKind::auth, "HTTP 401"},
      {"402", 402, body_error("no credits"), ProviderErrorKind::insufficient_credits, "no credits"},
      {"403 flagged", 403, body_error("Your input was FLAGGED"), ProviderErrorKind::moderation,
       "Your input was FLAGGED"},
      {"403 moderation in code", 403, R"({"error":{"code":"moderation_block","message":"no"}})",
       ProviderErrorKind::moderation, "no"},
      {"403 plain", 403, body_error("forbidden"), ProviderErrorKind::auth, "forbidden"},
      {"408", 408, "", ProviderErrorKind::timeout, "HTTP 408"},
      {"413", 413, "too big", ProviderErrorKind::context_too_long, "too big"},
      {"429 spend limit any case", 429, body_error("Key SPEND LIMIT reached"),
       ProviderErrorKind::spend_limit, "Key SPEND LIMIT reached"},
      {"429 spend_limit code", 429, R"({"error":{"type":"spend_limit","message":"m"}})",
       ProviderErrorKind::spend_limit, "m"},
      {"429 empty", 429, "", ProviderErrorKind::rate_limited, "HTTP 429"},
      {"503 overloaded", 503, body_error("Overloaded"), ProviderErrorKind::overloaded,
       "Overloaded"},
      {"503 other", 503, body_error("down"), ProviderErrorKind::server, "down"},
      {"529 any body", 529, "whatever", ProviderErrorKind::overloaded, "whatever"},
      {"502 plain text", 502, "Bad gateway\n", ProviderErrorKind::server, "Bad gateway\n"},
      {"599", 599, "", ProviderErrorKind::server, "HTTP 599"},
      {"400 no tools", 400, body_error("This model does not support tools"),
       ProviderErrorKind::unsupported(Capability::tools), "This model does not support tools"},
      {"400 tool use", 400, body_error("Tool use is not supported by this model"),
       ProviderErrorKind::unsupported(Capability::tools),
       "Tool use is not supported by this model"},
      {"400 context before capability", 400,
       body_error("prompt is too long; also tools are not supported"),
       ProviderErrorKind::context_too_long, "prompt is too long; also tools are not supported"},
      {"400 context phrase in code", 400,
       R"({"error":{"code":"context_length_exceeded","message":"m"}})",
       ProviderErrorKind::context_too_long, "m"},
      {"404 image input", 404, body_error("No endpoints found that support image input"),
       ProviderErrorKind::unsupported(Capability::vision),
       "No endpoints found that support image input"},
      {"422 overloaded", 422, body_error("model overloaded"), ProviderErrorKind::overloaded,
       "model overloaded"},
      // A 404 on the chat endpoint: the model (or its route) is not there, whatever the words.
      {"404 other", 404, body_error("no such thing"), ProviderErrorKind::model_not_found,
       "no such thing"},
      {"405 without phrase tests", 405, body_error("prompt is too long"),
       ProviderErrorKind::bad_request, "prompt is too long"},
      {"array body", 400, R"([{"error":{"message":"first","type":"invalid_request_error"}},{}])",
       ProviderErrorKind::bad_request, "first"},
      {"message not a string", 400, R"({"error":{"message":5}})", ProviderErrorKind::bad_request,
       R"({"error":{"message":5}})"},
      {"unwrapped object", 400, R"({"message":"top level"})", ProviderErrorKind::bad_request,
       "top level"},
      // Real answers of accounts out of credit, and the ordinary limits they must not be
      // confused with.
      {"Anthropic credit balance too low", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit )"
       R"(balance is too low to access the Anthropic API. Please go to Plans & Billing to )"
       R"(upgrade or purchase credits."},"request_id":"req_011CbrFTcXhtiMzr3s6EocF7"})",
       ProviderErrorKind::insufficient_credits,
       "Your credit balance is too low to access the Anthropic API. Please go to Plans & "
       "Billing to upgrade or purchase credits."},
      {"OpenAI insufficient_quota", 429,
       R"({"error":{"message":"You exceeded your current quota, please check your plan and )"
       R"(billing details. For more information on this error, read the docs: )"
       R"(https://platform.openai.com/docs/guides/error-codes/api-errors.",)"
       R"("type":"insufficient_quota","param":null,"code":"insufficient_quota"}})",
       ProviderErrorKind::insufficient_credits,
       "You exceeded your current quota, please check your plan and billing details. For more "
       "information on this error, read the docs: "
       "https://platform.openai.com/docs/guides/error-codes/api-errors."},
      {"OpenAI credit balance exhausted", 429,
       R"({"error":{"message":"You exceeded your current quota.","type":"insufficient_quota",)"
       R"("param":null,"code":"credit_balance_exhausted"}})",
       ProviderErrorKind::insufficient_credits, "You exceeded your current quota."},
      {"OpenAI project spend limit", 429,
       R"({"error":{"message":"You exceeded your current quota.","type":"insufficient_quota",)"
       R"("param":null,"code":"project_spend_limit_exceeded"}})",
       ProviderErrorKind::spend_limit, "You exceeded your current quota."},
      {"OpenAI rate limit", 429,
       R"({"error":{"message":"Rate limit reached for gpt-4o on tokens per min (TPM): Limit )"
       R"(30000, Used 29000, Requested 2000. Please try again in 2s.","type":"tokens",)"
       R"("param":null,"code":"rate_limit_exceeded"}})",
       ProviderErrorKind::rate_limited,
       "Rate limit reached for gpt-4o on tokens per min (TPM): Limit 30000, Used 29000, "
       "Requested 2000. Please try again in 2s."},
      {"Anthropic ordinary bad request", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: )"
       R"(Field required"}})",
       ProviderErrorKind::bad_request, "max_tokens: Field required"},
      {"Kelvin sign lowers to k", 400,
       body_error("TOO MANY TO\xe2\x84\xaa"
                  "ENS"),
       ProviderErrorKind::context_too_long,
       "TOO MANY TO\xe2\x84\xaa"
       "ENS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No Retry-After header is passed, so the wait must stay unset for each row, the rate limits
    // included.
    const ProviderError e = classify_http_error(c.status, std::nullopt, c.body);
    // The display name is printed on a mismatch, so the log shows which kind came back.
    EXPECT_EQ(e.kind, c.kind) << e.kind.display_name();
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.retry_after_ms, std::nullopt);
    EXPECT_EQ(e.generation_id, std::nullopt);
  }
  const ProviderError long_body =
      classify_http_error(500, std::nullopt, body_error(std::string(700, 'x')));
  // The length limit also holds for messages taken from a body: 700 letters become 500 and the
  // ellipsis.
  EXPECT_EQ(long_body.message, std::string(500, 'x') + kEllipsis);
}

TEST(ProviderError, RetryAfterHeader) {
  struct Case {
    const char* header;
    std::optional<std::uint64_t> expected;
  };
  // Plain numbers are seconds and become whole milliseconds, rounded down: 0.0009 s is 0.9 ms and
  // gives 0. 1e30 is a valid number but too large for the result and stops at UINT64_MAX, while
  // 1e400 does not fit a double and is refused. Negative values are refused too, though -0 counts
  // as 0. Three date layouts are read, each ending in GMT or, in the last one, naming no zone; UTC
  // and the impossible 31 February give nothing.
  const Case cases[] = {
      {"2", 2000},
      {"0.25", 250},
      {"1.5", 1500},
      {"0", 0},
      {"-0", 0},
      {" 3 ", 3000},
      {"+4", 4000},
      {".5", 500},
      {"1e3", 1000000},
      {"0.0009", 0},
      {"1e30", UINT64_MAX},
      {"1e400", std::nullopt},
      {"-1", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},  // a date already past: no wait
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 0},
      {"Wed Oct 21 07:28:00 2015", 0},
      {"Wed, 21 Oct 2015 07:28:00 UTC", std::nullopt},
      {"Wed, 31 Feb 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"1.5s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Zero and unset are different answers: 0 means that no wait is needed, unset means that the
    // header said nothing usable.
    EXPECT_EQ(parse_retry_after_ms(c.header), c.expected);
  }
  EXPECT_EQ(classify_http_error(429, "2", "").retry_after_ms, 2000u);
  // A header that cannot be read costs only the wait; the error itself is still built.
  EXPECT_EQ(classify_http_error(429, "soon", "").retry_after_ms, std::nullopt);
  // A date ahead waits until then, like the same wait in seconds.
  const auto at = std::chrono::system_clock::now() + std::chrono::seconds(90);
  // A time_t counts whole seconds here, so the fraction of the current second is lost, and the
  // wait measured later can be a little under 90 s.
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  // The day and month names follow the C locale in force, which is English unless the program
  // changes it. The date takes 29 characters, well inside the buffer.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const auto wait = parse_retry_after_ms(date);
  // Stops the test before the value is read, and prints the date that was not understood.
  ASSERT_TRUE(wait) << date;
  // The lower bound leaves room for the lost fraction and for a slow machine. The wait can never
  // exceed 90 s, because the clock is read again after the date was made.
  EXPECT_GT(*wait, 85'000u);
  EXPECT_LE(*wait, 90'000u);
}

TEST(ProviderError, ErrorBodyCodeText) {
  struct Case {
    const char* body;
    const char* message;
    const char* code;
  };
  // The code text joins type, code and status in that order with spaces, skipping what is missing,
  // so the first row gives t 429 RESOURCE_EXHAUSTED. An object as code is written as JSON with its
  // keys sorted, while the message in that row falls back to the raw body and keeps the sent
  // order. An array is read through its first element, and an empty one has neither message nor
  // code. The last row shows that the fields may also stand without an error wrapper.
  const Case cases[] = {
      {R"({"error":{"type":"t","code":429,"status":"RESOURCE_EXHAUSTED","message":"m"}})", "m",
       "t 429 RESOURCE_EXHAUSTED"},
      {R"({"error":{"code":{"b":1,"a":null}}})", R"({"error":{"code":{"b":1,"a":null}}})",
       R"({"a":null,"b":1})"},
      {R"({"error":"plain"})", R"({"error":"plain"})", ""},
      {"not json", "not json", ""},
      {"[]", "[]", ""},
      {R"([{"message":"a","status":400}])", "a", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ErrorBody b = parse_error_body(c.body);
    EXPECT_EQ(b.message, c.message);
    EXPECT_EQ(b.code, c.code);
  }
}

TEST(ProviderError, StreamErrorClassification) {
  struct Case {
    const char* name;
    // This is the value of the error member alone, not the whole body around it.
    const char* error;
    ProviderErrorKind kind;
    const char* message;
  };
  // A whole-number code in the HTTP range is treated like a status: 400 with a long-prompt message
  // becomes context_too_long. The values 600, -429 and 429.0 do not qualify and end as server, and
  // with code 8 the status word decides instead. For api_error the word Overloaded in the message
  // is not enough, but an invalid request does have its message searched for context and credit
  // phrases. A missing message is replaced by the value wrapped in an error object, while an empty
  // one is kept as it is.
  const Case cases[] = {
      {"numeric code without message", R"({"code":429})", ProviderErrorKind::rate_limited,
       R"({"error":{"code":429}})"},
      {"numeric code with message", R"({"code":400,"message":"prompt is too long"})",
       ProviderErrorKind::context_too_long, "prompt is too long"},
      {"numeric code 503 overloaded", R"({"code":503,"message":"Overloaded"})",
       ProviderErrorKind::overloaded, "Overloaded"},
      {"status word", R"({"code":8,"status":"RESOURCE_EXHAUSTED","message":"quota"})",
       ProviderErrorKind::rate_limited, "quota"},
      {"code beyond HTTP range", R"({"code":600,"message":"m"})", ProviderErrorKind::server, "m"},
      {"negative code", R"({"code":-429,"message":"m"})", ProviderErrorKind::server, "m"},
      {"code as double", R"({"code":429.0,"message":"m"})", ProviderErrorKind::server, "m"},
      {"overloaded type", R"({"type":"overloaded_error","message":"busy"})",
       ProviderErrorKind::overloaded, "busy"},
      {"rate limit type", R"({"type":"rate_limit_error","message":"m"})",
       ProviderErrorKind::rate_limited, "m"},
      {"authentication", R"({"type":"authentication_error","message":"m"})",
       ProviderErrorKind::auth, "m"},
      {"permission", R"({"type":"permission_error","message":"m"})", ProviderErrorKind::auth, "m"},
      {"unauthenticated", R"({"status":"UNAUTHENTICATED","message":"m"})", ProviderErrorKind::auth,
       "m"},
      {"invalid request with context",
       R"({"type":"invalid_request_error","message":"Context Window exceeded"})",
       ProviderErrorKind::context_too_long, "Context Window exceeded"},
      {"invalid request other", R"({"type":"invalid_request_error","message":"bad"})",
       ProviderErrorKind::bad_request, "bad"},
      {"invalid argument", R"({"status":"INVALID_ARGUMENT","message":"too many tokens"})",
       ProviderErrorKind::context_too_long, "too many tokens"},
      {"credit balance too low in a stream",
       R"({"type":"invalid_request_error","message":"Your credit balance is too low to access )"
       R"(the Anthropic API."})",
       ProviderErrorKind::insufficient_credits,
       "Your credit balance is too low to access the Anthropic API."},
      {"insufficient_quota in a stream",
       R"({"message":"You exceeded your current quota.","type":"insufficient_quota",)"
       R"("code":"insufficient_quota"})",
       ProviderErrorKind::insufficient_credits, "You exceeded your current quota."},
      {"safety", R"({"status":"SAFETY","message":"m"})", ProviderErrorKind::moderation, "m"},
      {"only the code is tested", R"({"type":"api_error","message":"Overloaded"})",
       ProviderErrorKind::server, "Overloaded"},
      {"empty message stays empty", R"({"type":"api_error","message":""})",
       ProviderErrorKind::server, ""},
      {"not an object", R"("boom")", ProviderErrorKind::server, R"({"error":"boom"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is parsed first because the classifier takes a JSON value; this also allows the last
    // row, where the error is a bare string.
    const ProviderError e = classify_provider_error(nlohmann::json::parse(c.error));
    EXPECT_EQ(e.kind, c.kind) << e.kind.display_name();
    EXPECT_EQ(e.message, c.message);
    // A code of 429 steers the kind but is not reported as a status, since that field belongs to
    // the HTTP answer.
    EXPECT_EQ(e.status, std::nullopt);
    EXPECT_EQ(e.retry_after_ms, std::nullopt);
  }
}

// The two cases differ in the timed_out flag: set, it gives timeout; left at its default, the
// failure counts as network.
TEST(ProviderError, TransportClassification) {
  platform::http::TransportError timed_out;
  timed_out.message = "Operation timed out after 15000 milliseconds";
  timed_out.timed_out = true;
  const ProviderError t = classify_transport_error(timed_out);
  EXPECT_EQ(t.kind, ProviderErrorKind::timeout);
  // The library's own wording passes through unchanged; no prefix is added here, unlike the
  // transport error text of the stream decoder.
  EXPECT_EQ(t.message, timed_out.message);

  platform::http::TransportError refused;
  refused.message = "Failed to connect to 127.0.0.1 port 9";
  EXPECT_EQ(classify_transport_error(refused).kind, ProviderErrorKind::network);
}

}  // namespace
}  // namespace zz::providers
