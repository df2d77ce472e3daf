// The real program under WebKitWebDriver: the page loads in the main window, commands go
// through the bridge and back, and a message sent from the page runs against a loopback
// provider with its events streamed back to the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "approvals/policy.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/text/ids.hpp"
#include "platform/webhost/testing/x11_probe.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

TEST(Smoke, PageLoadsAndAppInfoAnswersThroughTheBridge) {
  Profile profile;
  auto driver = start_program();
  ASSERT_TRUE(driver.ok()) << driver.error();

  auto url = driver->get("/url");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "zov://localhost/index.html");
  auto title = driver->get("/title");
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ(*title, "Zov Zuvid");

  // The module script mounts the frame in place of the page's static top bar; wait for it with a
  // bound.
  auto brand = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const deadline = Date.now() + 20000;
    (function poll() {
      const el = document.querySelector(".topbar nav.tabs:not(.shell-placeholder)") &&
        document.querySelector(".topbar .brand");
      if (el || Date.now() > deadline) done(el ? el.textContent : null);
      else setTimeout(poll, 20);
    })();
  )JS");
  ASSERT_TRUE(brand.ok()) << brand.error();
  EXPECT_EQ(*brand, "Zov Zuvid");

  auto info = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke("app_info", {}).then(
      (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ((*info)["ok"], true) << info->dump();
  const nlohmann::json& app_info = (*info)["v"];
  EXPECT_EQ(app_info["data_dir"], profile.data_dir().string());
  EXPECT_EQ(app_info["secrets_backend"], "passphrase-vault");
  EXPECT_EQ(app_info["estop_latched"], false);

  auto unknown = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZZ_BRIDGE__.invoke("no_such_command", {}).then(
      (v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));
  )JS");
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_EQ(*unknown, (nlohmann::json{{"ok", false}, {"e", "Command no_such_command not found"}}));
}

TEST(SendMessage, RunStartedFromThePageStreamsItsEventsInOrder) {
  using platform::http::testing::Reply;
  platform::http::testing::FakeServer server;
  server.enqueue(
      Reply::sse({sse(R"({"model":"llama-e2e","choices":[{"delta":{"content":"Hel"}}]})"),
                  sse(R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})"),
                  sse(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"),
                  "data: [DONE]\n\n"}));
  Profile profile;
  profile.store_settings_for(server.url("/v1"), "llama-e2e");

  auto driver = start_program();
  ASSERT_TRUE(driver.ok()) << driver.error();

  auto sent = driver->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const B = window.__ZZ_BRIDGE__;
    const events = [];
    let runId = null;
    const deadline = Date.now() + 25000;
    (async () => {
      const s = await B.invoke("create_session", { title: "e2e" });
      const onEvent = new B.Channel((m) => events.push(m));
      runId = await B.invoke("send_message",
        { sessionId: s.id, text: "hello", images: [], model: null, onEvent });
      (function poll() {
        const over = events.some((e) => e.type === "run_finished");
        if (over || Date.now() > deadline) done({ ok: true, runId, events, sessionId: s.id });
        else setTimeout(poll, 20);
      })();
    })().catch((e) => done({ ok: false, e: String(e), events }));
  )JS");
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ((*sent)["ok"], true) << sent->dump();
  const std::string run_id = (*sent)["runId"];
  EXPECT_TRUE(platform::text::is_uuid_text(run_id)) << run_id;

  std::vector<std::string> types;
  std::string text;
  for (const auto& e : (*sent)["events"]) {
    types.push_back(e["type"]);
    if (e["type"] == "text_delta") text += e["text"].get<std::string>();
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "run_started");
  EXPECT_EQ(types.back(), "run_finished");
  EXPECT_EQ(text, "Hello");
  // Events in the order sent: the steps start before their text, the message is done before
  // the run finishes.
  auto at = [&](const std::string& t) {
    return std::find(types.begin(), types.end(), t) - types.begin();
  };
  EXPECT_LT(at("step_started"), at("text_delta"));
  EXPECT_LT(at("text_delta"), at("message_done"));
  EXPECT_LT(at("message_done"), at("run_finished"));
  EXPECT_EQ((*sent)["events"][0]["run_id"], run_id);
  EXPECT_EQ((*sent)["events"].back()["outcome"]["kind"], "completed");

  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["model"], "llama-e2e");
}

// Gone, or a zombie its parent (the driver) has not reaped yet. Read with plain calls: a process
// that is ending answers the read with ESRCH, which a stream buffer throws.
bool has_ended(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  const std::string stat(buf, static_cast<std::size_t>(n));
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// A quit while a run waits for an approval; the store is free, or held by another connection
// until the process has ended.
struct QuitCase {
  const char* name;
  // Held: the run that the quit stops cannot write its end and outlives the grace.
  bool hold_store;
  std::vector<std::string> roles_recorded;
};

// The user closes the main window (no tray icon: the program quits through the emergency stop).
// The stopped run ends as the windows go or later, and its late events (run_finished, the run
// status to every window) touch nothing that was destroyed; the process ends either way.
// AddressSanitizer's reports go to files of each case's own.
TEST(Quit, ARunStillGoingWhenTheWindowsAreGoneTouchesNothingDestroyedAndTheProcessEnds) {
  using platform::webhost::testing::X11Probe;
  const QuitCase cases[] = {
      {"the stopped run ends within the grace", false, {"user", "assistant", "tool"}},
      {"the stopped run outlives the grace", true, {"user", "assistant"}},
  };
  for (const QuitCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::testing::FakeServer server;
    Profile profile;
    serve_a_read_that_asks(server, profile);
    const std::filesystem::path reports = profile.work_dir().parent_path() / "sanitizer";
    std::filesystem::create_directories(reports);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved_asan = asan != nullptr ? asan : "";
    setenv(
        "ASAN_OPTIONS",
        (saved_asan + (saved_asan.empty() ? "" : ":") + "log_path=" + (reports / "asan").string())
            .c_str(),
        1);
    const auto db_path = profile.data_dir() / std::string(storage::kDatabaseFileName);

    {
      auto driver = WebDriver::start(ZZ_WEBDRIVER_BINARY, std::chrono::seconds(30));
      ASSERT_TRUE(driver.ok()) << driver.error();
      auto session = driver->new_session(ZZ_APP_UNDER_TEST);
      setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
      ASSERT_TRUE(session.ok()) << session.error();
      const pid_t pid = profile.program_pid();
      ASSERT_GT(pid, 0) << "the program under test is not found";
      X11Probe x;
      ASSERT_TRUE(x.connected());
      const auto main_window = x.find_window("Zov Zuvid", true, kPageWait);
      ASSERT_TRUE(main_window.has_value());

      ASSERT_TRUE(
          driver->wait_for("document.querySelector('footer.composer textarea')", kPageWait).ok());
      auto asking = ask_for_a_read(*driver);
      ASSERT_TRUE(asking.ok()) << asking.error();

      // Held, each of the run's writes after the stop waits out the store's busy time. The
      // program's own keeper may be writing at this moment (a checkpoint, space given back), so
      // the lock is taken once it is free.
      auto holder = storage::testing::inspect(db_path);
      if (c.hold_store) {
        ASSERT_TRUE(eventually([&] { return holder.exec("BEGIN IMMEDIATE").ok(); }))
            << "the store's write lock could not be taken";
      }
      x.request_close(*main_window);

      ASSERT_TRUE(eventually([&] { return has_ended(pid); }, std::chrono::seconds(60)))
          << "the program did not end";
    }

    // The denied call's answer is on record once the run could write it.
    auto db = storage::testing::inspect(db_path);
    EXPECT_EQ(storage::testing::query_rows(db, "SELECT role FROM messages ORDER BY seq"),
              c.roles_recorded);
    for (const auto& entry : std::filesystem::directory_iterator(reports)) {
      std::ifstream in(entry.path());
      const std::string report((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
      EXPECT_EQ(report.find("ERROR: AddressSanitizer"), std::string::npos) << report;
    }
  }
}

}  // namespace
}  // namespace zz::e2e
