/*
 * Checks how a chat request is turned into the JSON body for each provider kind, without any
 * network. Small helpers build parts, messages and requests; the body is then written to text and
 * compared with exact expected strings. Because the comparison is on bytes, key order and number
 * format are part of what is tested, and object keys are expected in sorted order. The first tests
 * cover the body as a whole and the temperature field, the later ones the message list and the
 * image count.
 */
#include "providers/openai_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "providers/free_json.hpp"

namespace zz::providers {
namespace {

using nlohmann::json;

Part text(std::string t) { return Part::text(std::move(t)); }
// The data is expected to be base64 already: "QUJD" shows up unchanged in the data URL below.
Part image(std::string data) { return Part::image("image/png", std::move(data), 10, 20); }
Part call(std::string id, std::string name, json args) {
  return Part{ToolCall{std::move(id), std::move(name), std::move(args), std::nullopt}};
}
Part result(std::string call_id, std::vector<Part> parts, bool is_error = false) {
  return Part::tool_result(std::move(call_id), "fs_read", std::move(parts), is_error);
}
Message msg(Role role, std::vector<Part> parts) { return new_message(role, std::move(parts)); }

// The smallest useful request; tests add one setting at a time, so a difference in the output can
// be traced to that setting.
ChatRequest hello(std::optional<std::uint32_t> max_tokens = std::nullopt) {
  ChatRequest r;
  r.model = "m";
  r.messages = {msg(Role::user, {text("hi")})};
  r.max_tokens = max_tokens;
  return r;
}

std::string body(ProviderId kind, const ChatRequest& r) {
  return write_free_json(build_chat_body(kind, r));
}

TEST(OpenAiRequest, GoldenBodiesPerProviderKind) {
  // Shared by the expected strings. It can be pasted in whole because "messages" and "model" are
  // neighbours in sorted order, with the token limit before them and "models", "provider" and
  // "stream" after.
  const std::string msgs = R"("messages":[{"content":"hi","role":"user"}],"model":"m")";
  struct Case {
    const char* name;
    ProviderId kind;
    ChatRequest request;
    std::string expected;
  };
  ChatRequest extras_one = hello();
  // The only model listed is the request's own, so there is no fallback to send and the "models"
  // key is left out.
  extras_one.openrouter = OpenRouterExtras{{"m"}, std::nullopt};
  ChatRequest extras_two = hello();
  // The routing object is written here with "sort" first, but the expected body has
  // "allow_fallbacks" first, since keys are sorted at nested levels too.
  extras_two.openrouter =
      OpenRouterExtras{{"m", "backup"}, json{{"sort", "price"}, {"allow_fallbacks", true}}};
  ChatRequest full = hello(100);
  full.system = "be brief";
  // A float widened to double is no longer 0.7, which is why the expected body has
  // 0.699999988079071.
  full.temperature = 0.7f;
  full.tools = {ToolDefinition{"fs_read", "Read a file",
                               json::parse(R"({"type":"object","required":["path"]})")}};
  const Case cases[] = {
      {"openrouter, max_tokens only", ProviderId::openrouter, hello(4096),
       R"({"max_tokens":4096,)" + msgs +
           R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"openai uses max_completion_tokens and turns obfuscation off", ProviderId::openai,
       hello(4096),
       R"({"max_completion_tokens":4096,)" + msgs +
           R"(,"stream":true,"stream_options":{"include_obfuscation":false,"include_usage":true}})"},
      {"ollama", ProviderId::ollama, hello(4096),
       R"({"max_tokens":4096,)" + msgs +
           R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"no max_tokens: neither key", ProviderId::openai, hello(),
       "{" + msgs +
           R"(,"stream":true,"stream_options":{"include_obfuscation":false,"include_usage":true}})"},
      {"openrouter extras with one model add nothing", ProviderId::openrouter, extras_one,
       "{" + msgs + R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"openrouter extras with two models and routing", ProviderId::openrouter, extras_two,
       "{" + msgs +
           R"(,"models":["m","backup"],"provider":{"allow_fallbacks":true,"sort":"price"},)"
           R"("stream":true,"stream_options":{"include_usage":true}})"},
      {"extras are not sent to ollama", ProviderId::ollama, extras_two,
       "{" + msgs + R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"system, temperature and tools", ProviderId::openrouter, full,
       R"({"max_tokens":100,"messages":[{"content":"be brief","role":"system"},)"
       R"({"content":"hi","role":"user"}],"model":"m","stream":true,)"
       R"("stream_options":{"include_usage":true},"temperature":0.699999988079071,)"
       R"("tools":[{"function":{"description":"Read a file","name":"fs_read",)"
       R"("parameters":{"required":["path"],"type":"object"}},"type":"function"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body(c.kind, c.request), c.expected);
  }
}

TEST(OpenAiRequest, TemperatureForms) {
  struct Case {
    float t;
    std::string expected;
  };
  // Finite values are written with the digits of the widened double, and a whole number keeps its
  // ".0". JSON has no infinity or NaN, so those become null.
  const Case cases[] = {{0.7f, "0.699999988079071"},
                        {0.2f, "0.20000000298023224"},
                        {1.0f, "1.0"},
                        {std::numeric_limits<float>::infinity(), "null"},
                        {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ChatRequest r = hello();
    r.temperature = c.t;
    std::string b = body(ProviderId::ollama, r);
    // The closing brace is part of the search so that extra digits would not slip through. This
    // works because "temperature" is the last key when there are no tools.
    EXPECT_NE(b.find("\"temperature\":" + c.expected + "}"), std::string::npos) << b;
  }
}

TEST(OpenAiRequest, MessageConversion) {
  struct Case {
    const char* name;
    std::optional<std::string> system;
    std::vector<Message> messages;
    std::string expected;  // the "messages" list
  };
  // User content is a plain string while all parts are text, and a list as soon as another kind is
  // present, even if that part is then dropped. Tool messages cannot carry images here, so the
  // images move to a user message placed after the results, and the tool text says how many to
  // expect. Call arguments are sent as a string holding JSON, not as an object.
  const Case cases[] = {
      {"user text parts are joined",
       std::nullopt,
       {msg(Role::user, {text("a"), text("b")})},
       R"([{"content":"ab","role":"user"}])"},
      {"user without parts",
       std::nullopt,
       {msg(Role::user, {})},
       R"([{"content":"","role":"user"}])"},
      {"user text and image become a list",
       std::nullopt,
       {msg(Role::user, {text("look"), image("QUJD")})},
       R"([{"content":[{"text":"look","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"}])"},
      {"user tool result is dropped from the list",
       std::nullopt,
       {msg(Role::user, {text("t"), result("c1", {text("r")})})},
       R"([{"content":[{"text":"t","type":"text"}],"role":"user"}])"},
      {"empty system still sent; system-role message by its text",
       "",
       {msg(Role::system, {text("s1"), text("s2")})},
       R"([{"content":"","role":"system"},{"content":"s1s2","role":"system"}])"},
      {"assistant with tool calls and no text",
       std::nullopt,
       {msg(Role::assistant, {call("c1", "fs_read", json{{"b", 1}, {"a", 2}})})},
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":)"
       R"({"arguments":"{\"a\":2,\"b\":1}","name":"fs_read"},"id":"c1","type":"function"}]}])"},
      {"assistant text without calls, images not sent",
       std::nullopt,
       {msg(Role::assistant, {text("ok"), image("QQ==")})},
       R"([{"content":"ok","role":"assistant"}])"},
      {"tool error result with two images",
       std::nullopt,
       {msg(Role::tool, {result("c1", {text("x"), image("AA=="), image("BB==")}, true)})},
       R"([{"content":"ERROR: x\n[2 image(s) attached in the next user message]",)"
       R"("role":"tool","tool_call_id":"c1"},{"content":[{"text":)"
       R"("Images returned by the tool call(s) above:","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,AA=="},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/png;base64,BB=="},"type":"image_url"}],"role":"user"}])"},
      {"two results, lines joined, no images",
       std::nullopt,
       {msg(Role::tool, {result("c1", {text("l1"), text("l2")}), result("c2", {text("b")})})},
       R"([{"content":"l1\nl2","role":"tool","tool_call_id":"c1"},)"
       R"({"content":"b","role":"tool","tool_call_id":"c2"}])"},
      {"tool message without results gives nothing",
       std::nullopt,
       {msg(Role::tool, {text("stray")})},
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest r;
    r.model = "m";
    r.system = c.system;
    r.messages = c.messages;
    // Checks the list by itself first; the whole body is built again below only to look for keys
    // that must be absent.
    EXPECT_EQ(write_free_json(to_openai_messages(r)), c.expected);
    // An empty tool list never adds a tools key, and there is never a tool-choice member.
    auto b = build_chat_body(ProviderId::openrouter, r);
    EXPECT_FALSE(b.contains("tools"));
    EXPECT_FALSE(b.contains("tool_choice"));
  }
}

TEST(OpenAiRequest, ImageCountCoversNestedResults) {
  ChatRequest r;
  r.messages = {msg(Role::user, {image("a"), text("t")}),
                msg(Role::tool, {result("c", {image("b"), result("d", {image("c")})})})};
  // One image directly in the user message, one in a tool result and one in a result nested inside
  // that result: 1 + 1 + 1 = 3. A count of top-level parts alone would give 1.
  EXPECT_EQ(request_image_count(r), 3u);
}

}  // namespace
}  // namespace zz::providers
