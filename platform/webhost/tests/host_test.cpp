// The host with real WebKit views under Xvfb: policy, permissions, ordering and navigation.
#include "platform/webhost/host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/os/testing/child_process.hpp"
#include "platform/text/log.hpp"
#include "platform/webhost/builtin_permissions.hpp"
#include "platform/webhost/testing/page_harness.hpp"
#include "platform/webhost/testing/process_tree.hpp"

namespace zz::platform::webhost {
namespace {

using testing::Reports;
using testing::TestAssets;

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>probe</title>
<script src="/assets/probe.js"></script>
<script>window.__inlineRan = true;</script>
</head><body><div id="styled" style="width: 123px">styled</div></body></html>
)HTML";

// An external script of our origin: the policy admits it, unlike the inline one.
constexpr const char* kProbe = R"JS("use strict";
const B = window.__ZZ_BRIDGE__;
const params = new URLSearchParams(location.search);
const mode = params.get("mode");
const report = (o) => B.invoke("report", o);
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
// A refused navigation leaves the page as it was; the program's log is where it shows. Waits,
// within a bound, until the window has been refused `to` once more than `before` times.
const refusals = (to) => B.invoke("refusals", { to });
const refusedAgain = async (to, before) => {
  for (let i = 0; i < 2000 && (await refusals(to)) <= before; i++) {
    await new Promise((r) => setTimeout(r, 5));
  }
};
window.addEventListener("load", async () => {
  if (mode === "csp") {
    await report({ csp: true, inlineRan: !!window.__inlineRan,
      width: getComputedStyle(document.getElementById("styled")).width });
  } else if (mode === "acl") {
    const out = {};
    for (const c of params.get("cmds").split(",")) out[c] = await settle(B.invoke(c, {}));
    await report({ acl: out });
  } else if (mode === "nav") {
    const opened = window.open("zov://localhost/index.html?mode=csp");
    const a = document.createElement("a");
    a.href = "http://127.0.0.1:47123/";
    a.textContent = "link";
    document.body.appendChild(a);
    a.click();
    await refusedAgain(a.href, 0);
    location.href = "https://example.invalid/";
    await refusedAgain("https://example.invalid/", 0);
    await report({ nav: true, href: location.href, opened: opened !== null });
  } else if (mode === "channel") {
    const seqs = [];
    let outOfOrder = 0, replyAt = -1, reply = null;
    const done = () => { if (seqs.length === 1000 && reply !== null)
      report({ channel: true, count: seqs.length, outOfOrder, replyAt, reply }); };
    const ch = new B.Channel((m) => { if (m.seq !== seqs.length) outOfOrder++; seqs.push(m.seq); done(); });
    reply = await B.invoke("stream", { onEvent: ch });
    replyAt = seqs.length;
    done();
  } else if (mode === "surrogate") {
    // JSON.stringify writes each lone half of a pair as an escape; the pair itself is fine.
    const out = {};
    out.high = await settle(B.invoke("main_only", { text: "\ud83d" }));
    out.low = await settle(B.invoke("main_only", { text: "x\ude00y" }));
    out.inName = await settle(B.invoke("main_only\ud83d", {}));
    out.pair = await settle(B.invoke("main_only", { text: "\ud83d\ude00 \\ud83d" }));
    await report({ surrogate: out });
  } else if (mode === "forged") {
    // Bridge requests without the bridge's header, as an element's own load would make them, and
    // a request of the wrong kind; the page's own bridge still answers afterwards.
    const status = (p) => settle(p.then((r) => r.status));
    const call = JSON.stringify({ kind: "invoke", id: 1e6, cmd: "report", args: { forgedCall: true } });
    const out = {};
    out.call = await status(fetch("/__bridge/call", { method: "POST", body: call }));
    out.events = await status(fetch("/__bridge/events"));
    out.callByGet = await status(fetch("/__bridge/call", { headers: { "X-Zz-Bridge": "1" } }));
    out.after = await settle(B.invoke("plugin:app|version", {}));
    await report({ forged: out });
  } else if (mode === "bodies") {
    // Call requests of every form a page can send besides the bridge's own text, and a batch with
    // a line that is no call; none may run, the program must go on, and each gets an answer.
    const H = { "X-Zz-Bridge": "1" };
    const line = (id) => JSON.stringify({ kind: "invoke", id, cmd: "report", args: { bodyRan: id } });
    const answer = async (p) => {
      try { const r = await p; return { status: r.status, text: await r.text() }; }
      catch (e) { return { error: String(e) }; }
    };
    const post = (body, headers = H) => answer(fetch("/__bridge/call", { method: "POST", headers, body }));
    const form = new FormData();
    form.append("call", new Blob([line(1e6 + 3)]));
    const out = {};
    out.blob = await post(new Blob([line(1e6 + 1)]));
    out.textBlob = await post(new Blob([line(1e6 + 2)], { type: "text/plain" }));
    out.formData = await post(form);
    out.labelledBlob = await post(new Blob([line(1e6 + 4)], { type: "text/plain;charset=UTF-8" }));
    out.arrayBuffer = await post(new TextEncoder().encode(line(1e6 + 5)).buffer);
    out.unread = await post(line(1e6 + 6) + "\n{\"kind\":\n" + line(1e6 + 7));
    out.tooLarge = await settle(B.invoke("report", { big: "x".repeat(65 * 1024 * 1024) }));
    out.after = await settle(B.invoke("plugin:app|version", {}));
    await report({ bodies: out });
  } else if (mode === "busy") {
    // The page's main thread is held for the given time once it has said so.
    await B.listen("hold", async () => {
      const until = Date.now() + Number(params.get("ms"));
      while (Date.now() < until) {}
      await report({ held: true });
    });
    await report({ holding: "ready" });
  } else if (mode === "pong") {
    await B.listen("ping", () => report({ pong: true }));
    await report({ ponging: true });
  } else if (mode === "close") {
    await B.listen("close", () => window.close());
    await report({ closable: true });
  } else if (mode === "forge") {
    // A page sends the program's own events, to the other page and to itself.
    const got = [];
    await B.listen("estop", (e) => got.push(e.payload));
    await B.listen("done", () => report({ forgedSeen: got }));
    const out = {};
    for (const name of ["estop", "run-status", "anything-else"]) {
      out[name] = await settle(B.invoke("plugin:event|emit", { event: name, payload: { latched: true } }));
    }
    await report({ forging: out });
  } else if (mode === "away") {
    // Every way a page can ask its window for another of our addresses; the window stays.
    const out = [];
    for (const to of ["zov://localhost/index.html?hud=1", "zov://localhost/__bridge/events",
        "zov://localhost/__bridge/call", "zov://localhost/index.html", "zov://localhost/",
        "zov://localhost/assets/probe.js"]) {
      const before = await refusals(to);
      location.href = to;
      await refusedAgain(to, before);
      out.push(location.href);
    }
    const a = document.createElement("a");
    a.href = "/index.html?hud=1";
    document.body.appendChild(a);
    const before = await refusals(a.href);
    a.click();
    await refusedAgain(a.href, before);
    out.push(location.href);
    await report({ away: out, loads: performance.getEntriesByType("navigation").length });
  } else if (mode === "long") {
    // Long answers, sent in parts: a reply, an error and a channel message, and two calls whose
    // answers come in the other order. Each must come back exactly as the command gave it.
    const out = {};
    const ch = new B.Channel((m) => { out.message = m; });
    const slow = settle(B.invoke("long", { which: "slow" }));
    const fast = settle(B.invoke("long", { which: "fast", onEvent: ch }));
    out.fast = await fast;
    out.slow = await slow;
    out.failed = await settle(B.invoke("long", { which: "fail" }));
    await report({ long: out });
  } else if (mode === "events") {
    const got = [];
    await B.listen("ping", (e) => got.push(e.payload.n));
    await B.listen("done", () => report({ events: got }));
    await report({ listening: true });
  }
});
)JS";

std::vector<PermissionManifest> test_manifests() {
  auto manifests = builtin_permission_manifests();
  PermissionManifest app;
  for (const char* c : {"report", "main_only", "stream", "drop_me", "long", "refusals"}) {
    std::string id = c;
    for (auto& ch : id) {
      if (ch == '_') ch = '-';
    }
    app.permissions.push_back({"allow-" + id, {c}, {}});
  }
  manifests.push_back(app);
  return manifests;
}

GrantTable test_grants() {
  std::vector<Capability> caps = {
      {"both",
       {"main", "hud"},
       {"core:default", "allow-report", "allow-stream", "allow-drop-me", "allow-long",
        "allow-refusals"},
       std::nullopt},
      {"main", {"main"}, {"allow-main-only"}, std::nullopt},
      {"hud", {"hud"}, {"core:window:allow-start-dragging"}, std::nullopt},
  };
  auto table = resolve_grants({"both", "main", "hud"}, caps, test_manifests(), "linux");
  EXPECT_TRUE(table.ok());
  return table.ok() ? std::move(*table) : GrantTable{};
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_.add("/index.html", kPage);
    assets_.add("/assets/probe.js", kProbe);
    HostConfig config;
    config.app_name = "Probe";
    config.app_version = "1.2.3";
    config.assets = assets_.set();
    config.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; connect-src zov://localhost/__bridge/";
    config.grants = test_grants();
    auto host = Host::create(std::move(config));
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(*host);
    log::set_sink([this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(log_mu_);
      log_.push_back(std::string(target) + ": " + std::string(message));
    });
  }
  void TearDown() override {
    host_.reset();
    log::set_sink({});
  }

  void open(const std::string& label, const std::string& query) {
    WindowOptions o;
    o.label = label;
    o.page = "index.html?" + query;
    o.title = label;
    o.width = 400;
    o.height = 300;
    ASSERT_TRUE(host_->create_window(o).ok());
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // "refusals" {to}: how often the calling window has been refused a navigation to `to` so far.
  CommandHandler refusals() {
    return [this](CommandCall& call) {
      if (call.command != "refusals") return false;
      const std::string line = "webhost: navigation refused in window " + call.window_label + ": " +
                               call.args.value("to", std::string());
      const auto lines = log_lines();
      call.responder.resolve(std::to_string(std::count(lines.begin(), lines.end(), line)));
      return true;
    };
  }

  TestAssets assets_;
  std::unique_ptr<Host> host_;
  Reports reports_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(HostTest, InlineScriptIsBlockedWhileInlineStyleApplies) {
  host_->set_command_handler(reports_.handler());
  open("main", "mode=csp");
  ASSERT_TRUE(reports_.wait_for("main", "csp"));
  const auto& r = reports_.find("main", "csp")->args;
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["width"], "123px");
}

TEST_F(HostTest, CallsAreCheckedAgainstTheCallingWindowsGrants) {
  host_->set_command_handler(reports_.handler([](CommandCall& call) {
    if (call.command == "main_only") {
      call.responder.resolve(nlohmann::json(call.window_label).dump());
      return true;
    }
    if (call.command == "drop_me") return true;  // the responder goes away unanswered
    return false;
  }));
  const std::string cmds =
      "main_only,plugin:app|version,plugin:window|start_dragging,no_such_command,"
      "plugin:global-shortcut|register,drop_me,main_only%20";
  open("main", "mode=acl&cmds=" + cmds);
  open("hud", "mode=acl&cmds=" + cmds);
  ASSERT_TRUE(reports_.wait_for("main", "acl"));
  ASSERT_TRUE(reports_.wait_for("hud", "acl"));

  struct Case {
    std::string window, command;
    nlohmann::json want;
  };
  auto ok = [](nlohmann::json v) { return nlohmann::json{{"ok", true}, {"v", v}}; };
  auto fail = [](std::string e) { return nlohmann::json{{"ok", false}, {"e", e}}; };
  const Case cases[] = {
      {"main", "main_only", ok("main")},
      {"hud", "main_only", fail("Command main_only not allowed by ACL")},
      {"main", "plugin:app|version", ok("1.2.3")},
      {"hud", "plugin:app|version", ok("1.2.3")},
      {"main", "plugin:window|start_dragging",
       fail("Command plugin:window|start_dragging not allowed by ACL")},
      {"hud", "plugin:window|start_dragging", ok(nullptr)},
      {"main", "no_such_command", fail("Command no_such_command not found")},
      {"main", "plugin:global-shortcut|register",
       fail("Command plugin:global-shortcut|register not allowed by ACL")},
      {"hud", "plugin:global-shortcut|register",
       fail("Command plugin:global-shortcut|register not allowed by ACL")},
      {"main", "drop_me", fail("command drop_me was dropped without an answer")},
      {"main", "main_only ", fail("Command main_only  not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.command);
    EXPECT_EQ(reports_.find(c.window, "acl")->args["acl"][c.command], c.want);
  }
}

TEST_F(HostTest, BridgeRequestsWithoutItsHeaderOrOfTheWrongKindAreRefused) {
  host_->set_command_handler(reports_.handler());
  open("main", "mode=forged");
  ASSERT_TRUE(reports_.wait_for("main", "forged"));
  const auto got = reports_.find("main", "forged")->args["forged"];
  for (const char* refused : {"call", "events", "callByGet"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(got[refused]["ok"], false) << got[refused].dump();
  }
  EXPECT_EQ(got["after"], (nlohmann::json{{"ok", true}, {"v", "1.2.3"}}));
  EXPECT_EQ(reports_.find("main", "forgedCall"), nullptr);
}

// A call whose arguments hold a lone UTF-16 surrogate cannot be read as JSON text; it is still
// answered, with an error, so its promise settles. A whole pair, and the six characters
// `\ud83d` written as plain text, reach the command as usual.
TEST_F(HostTest, ACallWithALoneSurrogateIsAnsweredWithAnError) {
  std::vector<nlohmann::json> seen;
  host_->set_command_handler(reports_.handler([&](CommandCall& call) {
    if (call.command != "main_only") return false;
    seen.push_back(call.args);
    call.responder.resolve(nlohmann::json(call.args.value("text", "")).dump());
    return true;
  }));
  open("main", "mode=surrogate");
  ASSERT_TRUE(reports_.wait_for("main", "surrogate"));
  const auto got = reports_.find("main", "surrogate")->args["surrogate"];
  const std::string refused =
      "the call of command main_only holds text that is not valid Unicode (a lone UTF-16 "
      "surrogate)";
  EXPECT_EQ(got["high"], (nlohmann::json{{"ok", false}, {"e", refused}}));
  EXPECT_EQ(got["low"], (nlohmann::json{{"ok", false}, {"e", refused}}));
  EXPECT_EQ(got["inName"],
            (nlohmann::json{{"ok", false},
                            {"e",
                             "the call of command main_only\uFFFD holds text that is not valid "
                             "Unicode (a lone UTF-16 surrogate)"}}));
  EXPECT_EQ(got["pair"], (nlohmann::json{{"ok", true}, {"v", "\U0001F600 \\ud83d"}}));
  EXPECT_EQ(seen.size(), 1u) << "no refused call reached the command";
}

TEST_F(HostTest, ThousandChannelMessagesFromWorkerThreadsArriveInOrder) {
  std::vector<std::thread> workers;
  std::mutex send_mu;
  int next = 0;
  host_->set_command_handler(reports_.handler([&](CommandCall& call) {
    if (call.command != "stream") return false;
    auto channel = decode_channel(call, call.args["onEvent"]);
    if (!channel) {
      call.responder.reject(channel.error());
      return true;
    }
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, ch = *channel, responder] {
        for (;;) {
          // Taking the number and sending it under one lock makes the send order the number
          // order, whichever thread wins.
          std::lock_guard lock(send_mu);
          if (next >= 1000) return;
          if (next == 500) responder->resolve("\"run-1\"");
          ch.send(nlohmann::json{{"seq", next}}.dump());
          ++next;
        }
      });
    }
    return true;
  }));
  open("main", "mode=channel");
  bool arrived = reports_.wait_for("main", "channel", std::chrono::seconds(60));
  for (auto& w : workers) w.join();
  ASSERT_TRUE(arrived);
  const auto& r = reports_.find("main", "channel")->args;
  EXPECT_EQ(r["count"], 1000);
  EXPECT_EQ(r["outOfOrder"], 0);
  EXPECT_EQ(r["reply"], "run-1");
  // The reply went through the same queue as the messages, after the first 500.
  EXPECT_EQ(r["replyAt"], 500);
}

// A text of `bytes` bytes or more whose characters of every UTF-8 length, escapes and control
// characters fall on every kind of part boundary: the pattern's length shares no factor with a
// part's.
std::string long_text(char tag, std::size_t bytes) {
  const std::string pattern =
      std::string(1, tag) + "b\"c\\d\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x01 /";
  std::string out;
  while (out.size() < bytes) out += pattern;
  return out;
}

TEST_F(HostTest, LongAnswersComeInPartsAndArePutBackExactly) {
  const std::string text_a = long_text('a', 3 * kTextPartBytes);
  const std::string text_b = long_text('b', kLongLineBytes);
  const std::string text_c = long_text('c', 2 * kLiftedTextBytes);
  const std::string error = long_text('e', 2 * kTextPartBytes);
  const nlohmann::json slow = {{"items", {{{"text", text_a}}, {{"short", "x"}, {"text", text_c}}}},
                               {"k\"ey", text_b},
                               {"n", 1.5}};
  const nlohmann::json fast = {text_b, {{"text", text_c}}, nullptr, text_a};
  const nlohmann::json message = {{"type", "message_done"}, {"text", text_a + text_b}};
  std::optional<Responder> waiting;
  std::vector<std::string> lines;
  host_->set_command_handler(reports_.handler([&](CommandCall& call) {
    if (call.command != "long") return false;
    const std::string which = call.args.value("which", "");
    if (which == "slow") {
      waiting.emplace(std::move(call.responder));
    } else if (which == "fast") {
      auto channel = decode_channel(call, call.args["onEvent"]);
      EXPECT_TRUE(channel.ok());
      if (channel) channel->send(message.dump());
      call.responder.resolve(fast.dump());
      // The call made first is answered after the second.
      if (waiting) waiting->resolve(slow.dump());
      waiting.reset();
    } else {
      call.responder.reject(error);
    }
    return true;
  }));
  open("main", "mode=long");
  ASSERT_TRUE(reports_.wait_for("main", "long", std::chrono::seconds(60)));
  const auto got = reports_.find("main", "long")->args["long"];
  EXPECT_TRUE(got["slow"] == (nlohmann::json{{"ok", true}, {"v", slow}}));
  EXPECT_TRUE(got["fast"] == (nlohmann::json{{"ok", true}, {"v", fast}}));
  EXPECT_TRUE(got["message"] == message);
  EXPECT_TRUE(got["failed"] == (nlohmann::json{{"ok", false}, {"e", error}}));
}

TEST_F(HostTest, NavigationToAnotherOriginAndNewWindowsAreRefused) {
  host_->set_command_handler(reports_.handler(refusals()));
  open("main", "mode=nav");
  ASSERT_TRUE(reports_.wait_for("main", "nav"));
  const auto& r = reports_.find("main", "nav")->args;
  EXPECT_EQ(r["href"], "zov://localhost/index.html?mode=nav");
  EXPECT_EQ(r["opened"], false);
  EXPECT_FALSE(host_->has_window("csp"));
  auto logged = [&](const std::string& text) {
    return testing::pump_until([&] {
      auto lines = log_lines();
      return std::find(lines.begin(), lines.end(), text) != lines.end();
    });
  };
  EXPECT_TRUE(logged("webhost: navigation refused in window main: https://example.invalid/"));
  EXPECT_TRUE(logged("webhost: navigation refused in window main: http://127.0.0.1:47123/"));
  if (HasFailure()) {
    for (const auto& line : log_lines()) ADD_FAILURE() << "logged: " << line;
  }
}

// A window shows its own page only: a change of location, a link or a drop to any other address
// of our origin (another window's page, a bridge path, an asset, the bare page) is refused and
// the page stays loaded.
TEST_F(HostTest, AWindowIsNeverNavigatedAwayFromItsOwnPage) {
  host_->set_command_handler(reports_.handler(refusals()));
  const std::vector<std::string> away = {"zov://localhost/index.html?hud=1",
                                         "zov://localhost/__bridge/events",
                                         "zov://localhost/__bridge/call",
                                         "zov://localhost/index.html",
                                         "zov://localhost/",
                                         "zov://localhost/assets/probe.js"};
  open("main", "mode=away");
  ASSERT_TRUE(reports_.wait_for("main", "away"));
  const auto& got = reports_.find("main", "away")->args["away"];
  ASSERT_EQ(got.size(), away.size() + 1);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i < away.size() ? away[i] : "a link to the HUD's page");
    EXPECT_EQ(got[i], "zov://localhost/index.html?mode=away");
  }
  // One page load in all, and one report of it.
  int reports = 0;
  for (const auto& r : reports_.all()) reports += r.args.contains("away") ? 1 : 0;
  EXPECT_EQ(reports, 1);
  auto lines = log_lines();
  for (const auto& a : away) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "webhost: navigation refused in window main: " + a) != lines.end());
  }
}

// The program's events come from the program only: a page that sends "estop" (or any other name
// the program has not given pages) is refused, and neither it nor the other page hears it; what
// the program sends still arrives.
TEST_F(HostTest, APageCannotSendTheProgramsEvents) {
  host_->set_command_handler(reports_.handler());
  open("hud", "mode=forge");
  open("main", "mode=events");
  ASSERT_TRUE(reports_.wait_for("main", "listening"));
  ASSERT_TRUE(reports_.wait_for("hud", "forging"));
  const auto& forging = reports_.find("hud", "forging")->args["forging"];
  for (const char* name : {"estop", "run-status", "anything-else"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        forging[name],
        (nlohmann::json{{"ok", false}, {"e", fmt::format(fmt::runtime(kPageEventRefused), name)}}));
  }
  host_->emit("estop", R"({"latched":false})");
  host_->emit("ping", R"({"n":1})");
  host_->emit("done", "null");
  ASSERT_TRUE(reports_.wait_for("hud", "forgedSeen"));
  ASSERT_TRUE(reports_.wait_for("main", "events"));
  EXPECT_EQ(reports_.find("hud", "forgedSeen")->args["forgedSeen"],
            nlohmann::json::parse(R"([{"latched":false}])"));
  EXPECT_EQ(reports_.find("main", "events")->args["events"], nlohmann::json::array({1}));
}

// A page whose web process is killed (as the kernel's out-of-memory killer does) is loaded again
// in a new one, and answers there.
TEST_F(HostTest, APageWhoseWebProcessIsKilledIsLoadedAgain) {
  host_->set_command_handler(reports_.handler());
  open("main", "mode=pong");
  ASSERT_TRUE(reports_.wait_for("main", "ponging"));
  const auto before = testing::web_processes(getpid());
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(kill(before[0], SIGKILL), 0);
  auto count = [&](const char* key) {
    int n = 0;
    for (const auto& r : reports_.all()) n += r.window == "main" && r.args.contains(key) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(testing::pump_until([&] { return count("ponging") == 2; }, std::chrono::seconds(20)));
  const auto after = testing::web_processes(getpid());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  host_->emit_to("main", "ping", "null");
  EXPECT_TRUE(testing::pump_until([&] { return count("pong") == 1; }));
}

TEST_F(HostTest, GlobalEventsReachListeningWindowsInOrder) {
  host_->set_command_handler(reports_.handler());
  open("main", "mode=events");
  open("hud", "mode=events");
  ASSERT_TRUE(reports_.wait_for("main", "listening"));
  ASSERT_TRUE(reports_.wait_for("hud", "listening"));
  std::thread emitter([&] {
    host_->emit("ping", R"({"n":1})");
    host_->emit_to("main", "ping", R"({"n":2})");
    host_->emit("ping", R"({"n":3})");
    host_->emit("not-json", "{");  // dropped, never reaches a page
    host_->emit("done", "null");
  });
  emitter.join();
  ASSERT_TRUE(reports_.wait_for("main", "events"));
  ASSERT_TRUE(reports_.wait_for("hud", "events"));
  EXPECT_EQ(reports_.find("main", "events")->args["events"], nlohmann::json::array({1, 2, 3}));
  EXPECT_EQ(reports_.find("hud", "events")->args["events"], nlohmann::json::array({1, 3}));
}

// The listen handler hears each registration on the main thread once it counts; what it returns
// reaches the listener just registered, ahead of what was emitted before and after; a payload
// that is no JSON is dropped.
TEST_F(HostTest, AListenerRegistrationIsHeardAndWhatItsHandlerReturnsReachesTheListener) {
  host_->set_command_handler(reports_.handler());
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::pair<std::string, std::string>> heard;
  bool on_main_thread = true;
  host_->set_listen_handler([&](std::string_view label, std::string_view event) {
    on_main_thread = on_main_thread && std::this_thread::get_id() == main_thread;
    heard.emplace_back(label, event);
    if (event != "ping") return std::vector<std::string>();
    host_->emit_to(std::string(label), "ping", R"({"n":2})");
    return std::vector<std::string>{R"({"n":0})", "{", R"({"n":1})"};
  });
  open("main", "mode=events");
  ASSERT_TRUE(reports_.wait_for("main", "listening"));
  host_->emit("ping", R"({"n":3})");
  host_->emit("done", "null");
  ASSERT_TRUE(reports_.wait_for("main", "events"));
  EXPECT_EQ(reports_.find("main", "events")->args["events"], nlohmann::json::array({0, 1, 2, 3}));
  const std::vector<std::pair<std::string, std::string>> want = {{"main", "ping"},
                                                                 {"main", "done"}};
  EXPECT_EQ(heard, want);
  EXPECT_TRUE(on_main_thread);
}

// Every view runs in the first view's web process, also one built after the first window is
// gone, while each window's calls still arrive under its own label (a report found under the
// wrong label is never waited out).
TEST_F(HostTest, WindowsShareOneWebProcessAndKeepTheirOwnLabels) {
  host_->set_command_handler(reports_.handler());
  open("main", "mode=close");
  open("hud", "mode=csp");
  ASSERT_TRUE(reports_.wait_for("main", "closable"));
  ASSERT_TRUE(reports_.wait_for("hud", "csp"));
  EXPECT_EQ(testing::web_processes(getpid()).size(), 1u);

  // The first window goes; a new one joins the process of the one left.
  host_->emit_to("main", "close", "null");
  ASSERT_TRUE(testing::pump_until([&] { return !host_->has_window("main"); }));
  open("main", "mode=csp");
  ASSERT_TRUE(reports_.wait_for("main", "csp"));
  EXPECT_EQ(testing::web_processes(getpid()).size(), 1u);
}

// A call request whose body the engine cannot hand over safely (a Blob, also one labelled as
// text, form data holding a Blob, raw bytes) is refused unread with a reason, as is one over the
// size bound; a line that is no call is named in the answer while the batch's other calls run;
// nothing refused runs and the program goes on answering.
TEST_F(HostTest, CallRequestsOfAnotherFormOrOverTheBoundAreRefusedWithTheirReason) {
  host_->set_command_handler(reports_.handler());
  open("main", "mode=bodies");
  ASSERT_TRUE(reports_.wait_for("main", "bodies", std::chrono::seconds(120)));
  const auto got = reports_.find("main", "bodies")->args["bodies"];
  const std::string not_text =
      "the bridge refused the call: its body is not text (a Blob or form data is never read)";
  struct Case {
    const char* name;
    int status;
    std::string text;
  };
  const Case refused[] = {
      {"blob", 415, not_text},
      {"textBlob", 415, not_text},
      {"formData", 415, not_text},
      {"arrayBuffer", 415, not_text},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[c.name], (nlohmann::json{{"status", c.status}, {"text", c.text}}));
  }
  // A Blob's type is kept in lower case, so one labelled as the bridge's text is still told apart.
  EXPECT_EQ(got["labelledBlob"], (nlohmann::json{{"status", 415}, {"text", not_text}}));
  ASSERT_EQ(got["unread"]["status"], 200) << got["unread"].dump();
  EXPECT_EQ(nlohmann::json::parse(got["unread"]["text"].get<std::string>()),
            nlohmann::json::parse(
                R"({"unread":[[1,"the bridge could not read this call: it is not JSON"]]})"));
  EXPECT_EQ(got["tooLarge"], (nlohmann::json{{"ok", false},
                                             {"e",
                                              "the bridge refused the call: its request is "
                                              "larger than 64 MiB"}}));
  EXPECT_EQ(got["after"], (nlohmann::json{{"ok", true}, {"v", "1.2.3"}}));
  std::vector<int> ran;
  for (const auto& r : reports_.all()) {
    if (r.args.contains("bodyRan")) ran.push_back(r.args["bodyRan"].get<int>() - 1000000);
  }
  // The two calls beside the unreadable line ran, in order; none of the refused requests did.
  EXPECT_EQ(ran, (std::vector<int>{6, 7}));
}

// A window that asks for its own web process answers while another window's page holds its main
// thread: its calls never wait for that page.
TEST_F(HostTest, AWindowWithItsOwnWebProcessAnswersWhileAnotherPageIsBusy) {
  host_->set_command_handler(reports_.handler());
  open("main", "mode=busy&ms=8000");
  WindowOptions o;
  o.label = "hud";
  o.page = "index.html?mode=pong";
  o.title = "hud";
  o.own_web_process = true;
  ASSERT_TRUE(host_->create_window(o).ok());
  ASSERT_TRUE(reports_.wait_for("main", "holding"));
  ASSERT_TRUE(reports_.wait_for("hud", "ponging"));
  EXPECT_EQ(testing::web_processes(getpid()).size(), 2u);
  host_->emit_to("main", "hold", "null");
  // The busy page has taken its event once its stream has nothing left for it.
  testing::pump_until([] { return false; }, std::chrono::milliseconds(500));
  host_->emit_to("hud", "ping", "null");
  ASSERT_TRUE(reports_.wait_for("hud", "pong"));
  EXPECT_EQ(reports_.find("main", "held"), nullptr) << "the other page was not busy any more";
  ASSERT_TRUE(reports_.wait_for("main", "held", std::chrono::seconds(30)));
}

// Work put off until a page has loaded runs once, after the load; for a page already loaded or
// a window that does not exist it runs at once, through the loop rather than inside the call.
TEST_F(HostTest, WorkWaitingForAPageRunsOnceItHasLoaded) {
  host_->set_command_handler(reports_.handler());
  open("main", "mode=csp");
  int waited = 0;
  host_->when_loaded("main", [&] { ++waited; });
  EXPECT_EQ(waited, 0);
  ASSERT_TRUE(reports_.wait_for("main", "csp"));
  ASSERT_TRUE(testing::pump_until([&] { return waited > 0; }));

  int loaded = 0, missing = 0;
  host_->when_loaded("main", [&] { ++loaded; });
  host_->when_loaded("hud", [&] { ++missing; });
  EXPECT_EQ(loaded + missing, 0);
  ASSERT_TRUE(testing::pump_until([&] { return loaded > 0 && missing > 0; }));
  testing::pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(missing, 1);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The variables of `pid`'s environment, "NAME=value" each.
std::vector<std::string> environment_of(pid_t pid) {
  std::vector<std::string> out;
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

// The program's own process shows its pages without loading a GL driver, while its web process
// still draws them; the variables that kept the driver out are gone from both processes'
// environments, and a child started with values of the user's for them keeps those.
TEST_F(HostTest, ThisProcessLoadsNoGlDriverAndLeavesTheEnvironmentAsItWas) {
  constexpr const char* kUserGdkGl = "legacy";
  constexpr const char* kUserEglVendors = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  if (std::getenv("ZZ_WEBHOST_USER_GL") != nullptr) {
    // The fixture's host started with the user's values in place.
    EXPECT_STREQ(std::getenv("GDK_GL"), kUserGdkGl);
    EXPECT_STREQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), kUserEglVendors);
    return;
  }
  host_->set_command_handler(reports_.handler());
  open("main", "mode=csp");
  ASSERT_TRUE(reports_.wait_for("main", "csp"));
  const std::string maps = file_text("/proc/self/maps");
  for (const char* driver : {"swrast_dri", "libLLVM", "libGLX_mesa", "libEGL_mesa"}) {
    EXPECT_EQ(maps.find(driver), std::string::npos) << driver;
  }
  const auto web = testing::web_processes(getpid());
  ASSERT_EQ(web.size(), 1u);
  std::vector<std::string> environments[] = {environment_of(getpid()), environment_of(web[0])};
  for (const auto& environment : environments) {
    for (const auto& entry : environment) {
      EXPECT_NE(entry.rfind("GDK_GL=", 0), 0u) << entry;
      EXPECT_NE(entry.rfind("__EGL_VENDOR_LIBRARY_FILENAMES=", 0), 0u) << entry;
    }
  }
  EXPECT_EQ(
      os::testing::rerun_test("HostTest.ThisProcessLoadsNoGlDriverAndLeavesTheEnvironmentAsItWas",
                              {"ZZ_WEBHOST_USER_GL=1", std::string("GDK_GL=") + kUserGdkGl,
                               std::string("__EGL_VENDOR_LIBRARY_FILENAMES=") + kUserEglVendors}),
      0);
}

TEST_F(HostTest, WindowsAreFoundByLabelAndLabelsAreUnique) {
  open("main", "mode=none");
  EXPECT_TRUE(host_->has_window("main"));
  EXPECT_FALSE(host_->has_window("hud"));
  WindowOptions again;
  again.label = "main";
  auto r = host_->create_window(again);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "a window with the label `main` already exists");
}

}  // namespace
}  // namespace zz::platform::webhost
