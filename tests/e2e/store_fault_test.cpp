// The whole program when its database is disturbed: a start on a damaged database says why in a
// window of its own, with the file and what to do, changes nothing in the file and ends; the
// database's log removed while the program runs is noticed and said, and after a kill -9 every
// chat written before and after is still there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/shell/message_dialog.hpp"
#include "platform/http/testing/fake_server.hpp"
#include "platform/os/testing/child_process.hpp"
#include "platform/webhost/testing/x11_probe.hpp"
#include "storage/store.hpp"
#include "storage/tests/test_support.hpp"
#include "tests/e2e/e2e_profile.hpp"
#include "tests/e2e/webdriver_client.hpp"

namespace zz::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::http::testing::FakeServer;
using platform::http::testing::Reply;
using platform::webhost::testing::X11Probe;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct DamageCase {
  const char* name;
  bool cut_in_half;  // else the settings row is damaged
  const char* said;
};

class DamagedStart : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStart, SaysWhyInAWindowWithTheFileAndWhatToDoAndChangesNothing) {
  const DamageCase& c = GetParam();
  Profile profile;
  const fs::path db = profile.data_dir() / std::string(storage::kDatabaseFileName);
  profile.store_settings_for("http://127.0.0.1:9/v1", "llama-e2e");
  {
    auto store = storage::Store::open(db).value();
    for (int i = 0; i < 30; ++i) {
      auto s = store->create_session("chat " + std::to_string(i)).value();
      auto m = providers::new_message(providers::Role::user,
                                      {providers::Part::text(std::string(8000, 'x'))});
      ASSERT_TRUE(store->append_message(s.id, {m}).ok());
    }
    if (!c.cut_in_half) {
      ASSERT_TRUE(store->upsert_setting("app_settings", "{\"max_steps\":").ok());
    }
  }
  if (c.cut_in_half) fs::resize_file(db, fs::file_size(db) / 2);
  const std::string before = file_bytes(db);

  const fs::path output = profile.work_dir() / "start.txt";
  auto started = std::async(std::launch::async, [&] {
    return platform::os::testing::run_process({ZZ_APP_UNDER_TEST}, {}, output,
                                              std::chrono::seconds(90));
  });
  X11Probe probe;
  ASSERT_TRUE(probe.connected());
  auto dialog = probe.find_window(std::string(app::shell::kStartFailedTitle), /*viewable=*/true,
                                  std::chrono::seconds(60));
  ASSERT_TRUE(dialog.has_value()) << "no window says why the start failed";
  // Until the user closes it, the program waits: it has not ended.
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  probe.request_close(*dialog);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto ended = started.get();
  ASSERT_TRUE(ended.finished);
  EXPECT_EQ(ended.exit_code, 101);
  const std::string said = file_bytes(output);
  EXPECT_NE(said.find(db.string()), std::string::npos) << said;
  EXPECT_NE(said.find(c.said), std::string::npos) << said;
  EXPECT_NE(said.find("start Zov Zuvid again"), std::string::npos) << said;
  EXPECT_TRUE(file_bytes(db) == before) << "the damaged file was changed";
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedStart,
                         ::testing::Values(DamageCase{"cut_in_half", true, "move it aside"},
                                           DamageCase{"settings_row", false,
                                                      "The settings stored in the database"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The log removed under the running program (a cleaner, a sync tool): the program notices, says
// so in a window, and keeps every chat; killed afterwards, nothing written before or after is
// lost.
TEST(StoreFaults, TheLogRemovedWhileRunningIsSaidAndAKillLosesNoChat) {
  constexpr int kBefore = 4;
  constexpr int kAfter = 3;
  FakeServer server;
  Profile profile;
  profile.store_settings_for(server.url("/v1"), "llama-e2e");
  for (int i = 0; i < kBefore + kAfter; ++i)
    server.enqueue(short_answer("answer " + std::to_string(i)));
  auto driver = start_at_composer();
  ASSERT_TRUE(driver.ok()) << driver.error();
  const pid_t program = profile.program_pid();
  ASSERT_GT(program, 0);

  // A chat per send, each run waited for to its end.
  auto chat = [&](int i) -> Result<json, std::string> {
    return driver->post("/execute/async", {{"script", R"JS(
          const done = arguments[arguments.length - 1];
          const B = window.__ZZ_BRIDGE__;
          B.invoke('create_session', { title: 'chat ' + arguments[0] }).then((s) => {
            const ch = new B.Channel((e) => { if (e.type === 'run_finished') done({ ok: true }); });
            return B.invoke('send_message',
              { sessionId: s.id, text: 'hello ' + arguments[0], images: [], model: null, onEvent: ch });
          }).catch((e) => done({ ok: false, e: String(e) }));
        )JS"},
                                           {"args", json::array({i})}});
  };
  for (int i = 0; i < kBefore; ++i) {
    auto r = chat(i);
    ASSERT_TRUE(r.ok() && (*r)["ok"] == true) << (r.ok() ? r->dump() : r.error());
  }
  const fs::path db = profile.data_dir() / std::string(storage::kDatabaseFileName);
  const fs::path log = db.string() + "-wal";
  // What the runs wrote last may still be only in the log; it goes now.
  ASSERT_TRUE(fs::exists(log));
  ASSERT_EQ(::unlink(log.c_str()), 0);

  X11Probe probe;
  ASSERT_TRUE(probe.connected());
  auto notice = probe.find_window(std::string(app::shell::kStoreNoticeTitle), /*viewable=*/true,
                                  std::chrono::seconds(30));
  EXPECT_TRUE(notice.has_value()) << "the user was not told of the removed log";
  for (int i = kBefore; i < kBefore + kAfter; ++i) {
    auto r = chat(i);
    ASSERT_TRUE(r.ok() && (*r)["ok"] == true) << (r.ok() ? r->dump() : r.error());
  }
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ::kill(program, 0) != 0; }));

  auto store = storage::Store::open(db);
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto sessions = (*store)->list_sessions();
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), static_cast<std::size_t>(kBefore + kAfter));
  for (const auto& s : *sessions) {
    auto messages = (*store)->load_messages(s.id);
    ASSERT_TRUE(messages.ok());
    // The user's message and the answer.
    EXPECT_EQ(messages->size(), 2u) << s.title;
  }
}

}  // namespace
}  // namespace zz::e2e
