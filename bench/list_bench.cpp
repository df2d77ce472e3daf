// The whole program over long lists, each figure beside its anchor from the same run:
// - 10,000 sessions in the store against 2: the PSS of all the program's processes and the CPU
//   they spent from start until the list is drawn and the program is quiet again, and a new
//   chat's entry (Send -> the new session heads the list); targets: at most 1.1x, 1.2x, 1.2x;
// - the session list drawn with 5,000 sessions: the Chat tab shown again (its view starts afresh
//   and reads the sessions, as at start) -> the first screen of the list drawn, with the longest
//   frame gap meanwhile; targets: at most 100 ms, no gap over 50 ms;
// - a session of 10,000 messages opened against one of 100 (click -> the newest message drawn,
//   then -> all of it in the list, with the longest frame gap until then); target: at most 1.5x,
//   no gap over 50 ms; beside it load_session alone from the page and the store's reading with
//   its reply as the bridge writes it (where the cost lies); then the top of the 10,000
//   reached by scrolling (the list scrolled to its top each frame until the first message is in
//   view); targets: at most 10 s, PSS after it at most 1.2x the PSS after opening.
// The program runs under WebKitWebDriver on an X server and a D-Bus session of its own, over a
// real store seeded while it is not running, its model a loopback server that answers at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/page_frames.hpp"
#include "bench/program_under_driver.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/sse_answer_server.hpp"
#include "platform/json/write.hpp"
#include "platform/text/time.hpp"
#include "platform/webhost/bridge_protocol.hpp"
#include "platform/webhost/testing/process_tree.hpp"
#include "providers/records.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

zz::bench::SseAnswerServer* g_server = nullptr;
std::optional<zz::e2e::WebDriver> g_driver;
// What the store holds now: "sessions N" or "messages".
std::string g_shape;

void stop_program() {
  g_driver.reset();
  zz::bench::wait_program_gone();
}

zz::Result<void, std::string> start_program() {
  stop_program();
  auto started = zz::bench::start_program();
  if (!started) return zz::err(started.error());
  g_driver.emplace(std::move(*started));
  // Long scripts (the scroll to the top) answer within their own guard, under this bound.
  (void)g_driver->post("/timeouts", {{"script", 120'000}});
  return {};
}

// ---- The store ------------------------------------------------------------------------------

// Sessions of the seeded store have ids made from their number and are one minute apart, the
// first the newest.
std::string seeded_title(int i) {
  static const char* const kTopics[] = {"plan the garden beds",     "why the build is slow",
                                        "a letter to the landlord", "notes on SQLite",
                                        "fix the bike's brakes",    "the quarterly report",
                                        "a recipe for two",         "Rust or C++ here?",
                                        "summarise the meeting",    "read the error log"};
  return fmt::format("{} ({})", kTopics[i % 10], i);
}

bool clear_sessions(zz::storage::Db& db) {
  return db.exec("DELETE FROM messages; DELETE FROM sessions;").ok();
}

bool seed_sessions(int count) {
  const std::string shape = fmt::format("sessions {}", count);
  if (g_shape == shape) return true;
  stop_program();
  auto db = zz::storage::Db::open(zz::bench::database_path().string());
  if (!db || !db->exec("BEGIN").ok() || !clear_sessions(*db)) return false;
  auto insert = db->prepare(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
  if (!insert) return false;
  const auto now = std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());
  for (int i = 1; i <= count; ++i) {
    const auto at = now - std::chrono::minutes(i);
    const std::string time = zz::platform::text::format_rfc3339(
        zz::platform::text::SysTime(at), zz::platform::text::UtcSuffix::PlusZero);
    insert->reset();
    if (!insert->bind_text(1, fmt::format("00000000-0000-4000-8000-{:012x}", i)).ok() ||
        !insert->bind_text(2, seeded_title(i)).ok() || !insert->bind_text(3, time).ok() ||
        !insert->run().ok()) {
      return false;
    }
  }
  if (!db->exec("COMMIT").ok()) return false;
  g_shape = shape;
  return true;
}

constexpr int kShortSession = 100;
constexpr int kLongSession = 10'000;

std::string session_of(int messages) { return fmt::format("{} messages", messages); }

// The text of message `i` of a session of `count`: questions and answers of a few hundred
// characters of Markdown; the first and the last carry a mark of their own.
std::string message_text(int i, int count) {
  std::string mark;
  if (i == 0) mark = fmt::format(" zz-first-of-{}", count);
  if (i == count - 1) mark = fmt::format(" zz-last-of-{}", count);
  if (i % 2 == 0) {
    return fmt::format("Question {}{}: how would you go about {}, step by step?", i, mark,
                       seeded_title(i));
  }
  return fmt::format(
      "Answer {}{}. Start with **the part that blocks the rest**, then the details:\n\n"
      "1. Write down what is known and what is not; keep it short.\n"
      "2. Try the smallest change that could work, and `measure` it.\n"
      "3. Keep what helped, drop what did not, and note why.\n\n"
      "That is most of it; the rest depends on {}.",
      i, mark, seeded_title(i));
}

bool seed_messages() {
  if (g_shape == "messages") return true;
  stop_program();
  {
    auto db = zz::storage::Db::open(zz::bench::database_path().string());
    if (!db || !clear_sessions(*db)) return false;
  }
  auto store = zz::storage::Store::open(zz::bench::database_path());
  if (!store) return false;
  for (int count : {kShortSession, kLongSession}) {
    auto session = (*store)->create_session(session_of(count));
    if (!session) return false;
    std::vector<zz::providers::Message> messages;
    for (int i = 0; i < count; ++i) {
      zz::providers::Message m;
      m.id = fmt::format("{}-{:08d}", session->id, i);
      m.role = i % 2 == 0 ? zz::providers::Role::user : zz::providers::Role::assistant;
      m.parts.push_back(zz::providers::Part::text(message_text(i, count)));
      messages.push_back(std::move(m));
    }
    if (!(*store)->append_message(session->id, messages)) return false;
  }
  g_shape = "messages";
  return true;
}

// ---- The program's processes -----------------------------------------------------------------

double pss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr) / 1024.0;
  }
  return 0;
}

// The PSS of the program's process and every process below it (the engine's), in MB.
double tree_pss_mb() {
  double total = 0;
  for (pid_t p : zz::platform::webhost::testing::process_tree(zz::bench::program_pid())) {
    total += pss_mb(p);
  }
  return total;
}

// The CPU the program's processes have spent, user and system, with that of the children they
// have reaped, in seconds.
double tree_cpu_s() {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t p : zz::platform::webhost::testing::process_tree(zz::bench::program_pid())) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state (3), ..., utime (14), stime (15), cutime (16), cstime (17).
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < stat.size() && fields.size() < 15) {
      const std::size_t end = stat.find(' ', at);
      fields.push_back(stat.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (fields.size() < 15) continue;
    double own = 0;
    for (int f = 11; f <= 14; ++f) own += std::atof(fields[f].c_str()) / tick;
    if (std::getenv("ZZ_BENCH_VERBOSE") != nullptr) {
      std::fprintf(stderr, "  cpu %d %s: %.2f s\n", p,
                   zz::platform::webhost::testing::executable_name(p).c_str(), own);
    }
    total += own;
  }
  return total;
}

// What is read after the program and its page have settled (the page's last drawing, the
// collector's work after start).
constexpr seconds kSettle{3};

// ---- The session list -------------------------------------------------------------------------

// Rows a list draws before it knows its rows' height: a list of fewer shows them all.
constexpr int kFirstScreenRows = 80;

// A JS expression: the session list's drawn title buttons, in order.
constexpr const char* kTitleButtons =
    "[...document.querySelectorAll('nav.sessions li:not(.rows-left-out) > button.link:not(.small)"
    "')]";

// A JS expression: the list shows `first_title` first and its drawn rows fill the column, or
// reach the list's end.
std::string list_drawn(const std::string& first_title) {
  return fmt::format(
      "(() => {{ const b = {0}; if (b.length === 0 || b[0].textContent !== {1}) return false;"
      " if (!document.querySelector('nav.sessions ul > li.rows-left-out:last-child') &&"
      " b.length < {2}) return true;"
      " const nav = document.querySelector('nav.sessions');"
      " return b[b.length - 1].getBoundingClientRect().bottom >="
      " nav.getBoundingClientRect().bottom; }})()",
      kTitleButtons, json(first_title).dump(), kFirstScreenRows);
}

// A JS expression: the list stands for all `count` sessions (its rows and the heights standing
// in for those not drawn).
std::string list_whole(int count) {
  return fmt::format(
      "(() => {{ const ul = document.querySelector('nav.sessions ul');"
      " const row = ul.querySelector('li:not(.rows-left-out)');"
      " return Math.round(ul.getBoundingClientRect().height / row.getBoundingClientRect().height)"
      " >= {}; }})()",
      count);
}

struct StartFigures {
  std::vector<double> pss;
};
std::map<int, StartFigures> g_start;
std::map<int, double> g_entry_gap, g_tab_gap, g_tab_whole, g_call_gap;
// Sessions the new-entry case added to the store of each size.
std::map<int, int> g_added;

// Starts the program over `count` sessions until the list is drawn, then lets it settle: the
// CPU its processes spent, and their PSS.
void BM_SessionsStart(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!seed_sessions(count)) {
    state.SkipWithError("cannot seed the store");
    return;
  }
  for (auto _ : state) {
    if (auto started = start_program(); !started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    if (auto drawn = g_driver->wait_for(list_drawn(seeded_title(1)), seconds(60)); !drawn) {
      state.SkipWithError(drawn.error().c_str());
      return;
    }
    std::this_thread::sleep_for(kSettle);
    state.SetIterationTime(tree_cpu_s());
    g_start[count].pss.push_back(tree_pss_mb());
    if (std::getenv("ZZ_BENCH_VERBOSE") != nullptr) {
      std::fprintf(stderr, "  pss %.1f MB\n", g_start[count].pss.back());
    }
  }
}

zz::Result<void, std::string> new_chat() { return zz::bench::new_chat(*g_driver); }

// Seeds `count` sessions and starts the program on them unless it already runs; false (the
// benchmark skipped with the reason) when either fails.
bool over_sessions(benchmark::State& state, int count) {
  if (!seed_sessions(count)) {
    state.SkipWithError("cannot seed the store");
    return false;
  }
  if (!g_driver) {
    if (auto started = start_program(); !started) {
      state.SkipWithError(started.error().c_str());
      return false;
    }
  }
  return true;
}

constexpr const char* kPressSend =
    "[...document.querySelectorAll('footer.composer button')]"
    ".find((b) => b.textContent.trim() === 'Send').click()";

// In a new chat over `count` sessions: Send -> the new session heads the list.
void BM_SessionsNewEntry(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!over_sessions(state, count)) return;
  double longest = 0;
  int n = 0;
  for (auto _ : state) {
    if (auto fresh = new_chat(); !fresh) {
      state.SkipWithError(fresh.error().c_str());
      return;
    }
    // Under 60 characters, so the title is the whole text.
    const std::string text = fmt::format("A new chat over {} sessions, number {}", count, ++n);
    if (auto ready = zz::bench::ready_to_send(*g_driver, text); !ready) {
      state.SkipWithError(ready.error().c_str());
      return;
    }
    auto r = g_driver->execute_async(zz::bench::frames_until(
        kPressSend, fmt::format("{}[0]?.textContent === {}", kTitleButtons, json(text).dump()),
        seconds(20)));
    if (!r || !r->is_array()) {
      state.SkipWithError(r ? "the new entry was not shown within 20 s" : r.error().c_str());
      return;
    }
    ++g_added[count];
    state.SetIterationTime((*r)[0].get<double>() / 1000.0);
    longest = std::max(longest, (*r)[1].get<double>());
    if (auto end = zz::bench::wait_run_end(*g_driver, milliseconds(25'000)); !end) {
      state.SkipWithError(end.error().c_str());
      return;
    }
  }
  g_entry_gap[count] = longest;
}

std::string tab_button(const char* name) {
  return fmt::format(
      "[...document.querySelectorAll('nav.tabs button')].find((b) => b.textContent.trim() === "
      "'{}')",
      name);
}

// Over `count` sessions: the Chat tab shown again -> the first screen of the list drawn.
void BM_SessionsChatTab(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!over_sessions(state, count)) return;
  double longest = 0, whole = 0;
  for (auto _ : state) {
    auto first = g_driver->wait_for(std::string(kTitleButtons) + "[0]?.textContent", seconds(30));
    if (!first || !first->is_string()) {
      state.SkipWithError("the session list shows no session");
      return;
    }
    (void)g_driver->execute(tab_button("Usage") + ".click();");
    if (auto away = g_driver->wait_for("!document.querySelector('nav.sessions')", seconds(20));
        !away) {
      state.SkipWithError(away.error().c_str());
      return;
    }
    std::this_thread::sleep_for(milliseconds(500));
    auto r = g_driver->execute_async(zz::bench::frames_until_then(
        tab_button("Chat") + ".click()", list_drawn(first->get<std::string>()),
        list_whole(count + g_added[count]), seconds(20)));
    if (!r || !r->is_array()) {
      state.SkipWithError(r ? "the list was not drawn within 20 s" : r.error().c_str());
      return;
    }
    state.SetIterationTime((*r)[0].get<double>() / 1000.0);
    whole = std::max(whole, (*r)[1].get<double>());
    longest = std::max(longest, (*r)[2].get<double>());
    std::this_thread::sleep_for(milliseconds(300));
  }
  g_tab_gap[count] = longest;
  g_tab_whole[count] = whole;
}

// Over `count` sessions: the page's call of list_sessions alone, from the call to its answer
// read (what the view's list costs before it draws anything).
void BM_SessionsCall(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!over_sessions(state, count)) return;
  double longest = 0;
  for (auto _ : state) {
    auto r = g_driver->execute_async(zz::bench::frames_until(
        "window.__zzListed = null; window.__ZZ_BRIDGE__.invoke('list_sessions').then("
        "(l) => { window.__zzListed = l.length; }, () => { window.__zzListed = -1; })",
        "window.__zzListed !== null", seconds(20)));
    if (!r || !r->is_array()) {
      state.SkipWithError(r ? "list_sessions did not answer within 20 s" : r.error().c_str());
      return;
    }
    state.SetIterationTime((*r)[0].get<double>() / 1000.0);
    longest = std::max(longest, (*r)[1].get<double>());
  }
  g_call_gap[count] = longest;
}

// The store's listing of `count` sessions with its reply's JSON, as the command answers it,
// against bare SQLite stepping the same query and reading the same columns: what the native
// side adds to the list.
void BM_ListNative(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!seed_sessions(count)) {
    state.SkipWithError("cannot seed the store");
    return;
  }
  stop_program();
  auto store = zz::storage::Store::open(zz::bench::database_path());
  if (!store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto listed = (*store)->list_sessions();
    if (!listed) {
      state.SkipWithError(listed.error().text().c_str());
      return;
    }
    bytes = zz::platform::json::to_text(*listed).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_ListBare(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!seed_sessions(count)) {
    state.SkipWithError("cannot seed the store");
    return;
  }
  stop_program();
  auto db = zz::storage::Db::open(zz::bench::database_path().string());
  if (!db) {
    state.SkipWithError("cannot open the store");
    return;
  }
  auto stmt = db->prepare(
      "SELECT id, title, created_at, updated_at FROM sessions ORDER BY updated_at DESC");
  if (!stmt) {
    state.SkipWithError("cannot prepare the query");
    return;
  }
  for (auto _ : state) {
    std::size_t read = 0;
    stmt->reset();
    while (stmt->step().value_or(false)) {
      for (int c = 0; c < 4; ++c) read += stmt->column_text(c).value_or(std::string()).size();
    }
    benchmark::DoNotOptimize(read);
  }
}

// ---- A long session -------------------------------------------------------------------------

std::string session_button(int messages) {
  return fmt::format("{}.find((b) => b.textContent === {})", kTitleButtons,
                     json(session_of(messages)).dump());
}

// A JS expression: a drawn message holds `mark`.
std::string message_drawn(const std::string& mark) {
  return fmt::format(
      "[...document.querySelectorAll('.messages .msg')].some((m) => m.textContent.includes({}))",
      json(mark).dump());
}

// A JS expression: the message list stands for all `count` messages (its drawn rows and the
// heights standing in for those not drawn, against the drawn rows' mean pitch), so the whole
// session is in, not only its newest messages.
std::string messages_whole(int count) {
  return fmt::format(
      "(() => {{ const s = document.querySelector('.messages');"
      " const rows = [...s.querySelectorAll(':scope > .msg')]; if (rows.length < 2) return false;"
      " const pitch = (rows[rows.length - 1].getBoundingClientRect().bottom -"
      " rows[0].getBoundingClientRect().top) / (rows.length - 1);"
      " return s.scrollHeight / pitch >= {} * 0.8; }})()",
      count);
}

struct OpenFigures {
  double longest_gap = 0;
  double whole_ms = 0;
  bool reached = true;
};
std::map<int, OpenFigures> g_open;

bool g_messages_started = false;

zz::Result<void, std::string> start_over_messages() {
  if (!seed_messages()) return zz::err(std::string("cannot seed the store"));
  if (g_driver && g_messages_started) return {};
  if (auto started = start_program(); !started) return started;
  g_messages_started = true;
  auto listed = g_driver->wait_for(session_button(kLongSession), seconds(30));
  if (!listed) return zz::err(listed.error());
  return {};
}

constexpr seconds kOpenGuard{30};

// Click on the session -> its newest message drawn, from a new chat's empty view.
void BM_SessionOpen(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (auto ready = start_over_messages(); !ready) {
    state.SkipWithError(ready.error().c_str());
    return;
  }
  OpenFigures& f = g_open[count];
  for (auto _ : state) {
    if (auto fresh = new_chat(); !fresh) {
      state.SkipWithError(fresh.error().c_str());
      return;
    }
    std::this_thread::sleep_for(seconds(1));  // the list left goes meanwhile
    auto r = g_driver->execute_async(zz::bench::frames_until_then(
        session_button(count) + ".click()", message_drawn(fmt::format("zz-last-of-{}", count)),
        messages_whole(count), kOpenGuard));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    if (!r->is_array()) {
      f.reached = false;
      state.SetIterationTime(static_cast<double>(kOpenGuard.count()));
      // Whatever the page still does for it is not left to the next case.
      (void)new_chat();
      std::this_thread::sleep_for(seconds(5));
      continue;
    }
    state.SetIterationTime((*r)[0].get<double>() / 1000.0);
    f.whole_ms = std::max(f.whole_ms, (*r)[1].get<double>());
    f.longest_gap = std::max(f.longest_gap, (*r)[2].get<double>());
  }
}

// Over the two seeded sessions: the page's call of load_session alone, from the call to its answer
// read (what opening costs before the list draws anything).
std::map<int, double> g_load_gap;

void BM_SessionLoadCall(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (auto ready = start_over_messages(); !ready) {
    state.SkipWithError(ready.error().c_str());
    return;
  }
  auto id = g_driver->execute_async(fmt::format(
      "const done = arguments[arguments.length - 1];"
      " window.__ZZ_BRIDGE__.invoke('list_sessions').then("
      "(l) => done((l.find((s) => s.title === {}) || {{}}).id || null), () => done(null))",
      json(session_of(count)).dump()));
  if (!id || !id->is_string()) {
    state.SkipWithError("the seeded session is not listed");
    return;
  }
  double longest = 0;
  for (auto _ : state) {
    auto r = g_driver->execute_async(zz::bench::frames_until(
        fmt::format("window.__zzLoaded = null; window.__ZZ_BRIDGE__.invoke('load_session', "
                    "{{sessionId: {}}}).then((l) => {{ window.__zzLoaded = l.length; }}, "
                    "() => {{ window.__zzLoaded = -1; }})",
                    id->dump()),
        "window.__zzLoaded !== null", seconds(20)));
    if (!r || !r->is_array()) {
      state.SkipWithError(r ? "load_session did not answer within 20 s" : r.error().c_str());
      return;
    }
    state.SetIterationTime((*r)[0].get<double>() / 1000.0);
    longest = std::max(longest, (*r)[1].get<double>());
  }
  g_load_gap[count] = longest;
}

// The store's reading of a seeded session with its reply's JSON, as the command answers it and
// the bridge writes it out for the page.
void BM_LoadNative(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!seed_messages()) {
    state.SkipWithError("cannot seed the store");
    return;
  }
  stop_program();
  g_messages_started = false;
  auto store = zz::storage::Store::open(zz::bench::database_path());
  if (!store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  auto listed = (*store)->list_sessions();
  std::string id;
  if (listed) {
    for (const auto& s : *listed) {
      if (s.title == session_of(count)) id = s.id;
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto loaded = (*store)->load_messages(id);
    if (!loaded) {
      state.SkipWithError("cannot load the session");
      return;
    }
    const std::string text = zz::platform::json::to_text(*loaded);
    if (!zz::platform::webhost::is_json(text)) {
      state.SkipWithError("the reply is not JSON");
      return;
    }
    bytes = zz::platform::webhost::stream_line(zz::platform::webhost::kReplyLine,
                                               fmt::format("1,true,{}", text))
                .size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// Each frame the message list is scrolled to its top, until the session's first message is drawn
// in view at the very top.
constexpr const char* kScrolledToTop = R"JS((() => {
  let s = document.querySelector('.messages');
  while (s && !(['auto', 'scroll'].includes(getComputedStyle(s).overflowY) &&
                s.scrollHeight > s.clientHeight)) {
    s = s.parentElement;
  }
  s = s || document.scrollingElement;
  const first = [...document.querySelectorAll('.messages .msg')]
      .find((m) => m.textContent.includes(%MARK%));
  const view = s.getBoundingClientRect();
  if (first && s.scrollTop <= 0 && first.getBoundingClientRect().bottom > view.top &&
      first.getBoundingClientRect().top < view.bottom) {
    return true;
  }
  s.scrollTop = 0;
  return false;
})())JS";

constexpr seconds kScrollGuard{45};

struct ScrollFigures {
  bool ran = false;
  bool reached = false;
  double seconds = 0;
  double longest_gap = 0;
  double pss_open = 0, pss_after = 0;
};
ScrollFigures g_scroll;

void BM_ScrollToTop(benchmark::State& state) {
  if (auto ready = start_over_messages(); !ready) {
    state.SkipWithError(ready.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto fresh = new_chat(); !fresh) {
      state.SkipWithError(fresh.error().c_str());
      return;
    }
    std::this_thread::sleep_for(seconds(1));
    auto opened = g_driver->execute_async(zz::bench::frames_until(
        session_button(kLongSession) + ".click()",
        message_drawn(fmt::format("zz-last-of-{}", kLongSession)), kOpenGuard));
    if (!opened || !opened->is_array()) {
      state.SkipWithError(opened ? "the session's newest message was not drawn within 30 s"
                                 : opened.error().c_str());
      return;
    }
    std::this_thread::sleep_for(kSettle);
    g_scroll.pss_open = tree_pss_mb();
    std::string condition = kScrolledToTop;
    condition.replace(condition.find("%MARK%"), 6,
                      json(fmt::format("zz-first-of-{}", kLongSession)).dump());
    auto r = g_driver->execute_async(zz::bench::frames_until("", condition, kScrollGuard));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    g_scroll.ran = true;
    g_scroll.reached = r->is_array();
    g_scroll.seconds = r->is_array() ? (*r)[0].get<double>() / 1000.0 : kScrollGuard.count();
    if (r->is_array()) g_scroll.longest_gap = (*r)[1].get<double>();
    state.SetIterationTime(g_scroll.seconds);
    std::this_thread::sleep_for(kSettle);
    g_scroll.pss_after = tree_pss_mb();
  }
}

BENCHMARK(BM_ListNative)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBare)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsStart)->Arg(2)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_SessionsNewEntry)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsChatTab)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsCall)->Arg(2)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsStart)->Arg(10'000)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_SessionsNewEntry)
    ->Arg(10'000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsChatTab)
    ->Arg(5'000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsCall)
    ->Arg(5'000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionOpen)
    ->Arg(kShortSession)
    ->Arg(kLongSession)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionLoadCall)
    ->Arg(kShortSession)
    ->Arg(kLongSession)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNative)->Arg(kShortSession)->Arg(kLongSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollToTop)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  zz::bench::rerun_under_display(argc, argv);
  zz::bench::SseAnswerServer server(400, 100);  // forked before any thread starts
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  if (!zz::bench::store_program_settings(server.url("/"))) {
    std::fprintf(stderr, "list_bench: cannot store the program's settings\n");
    return 0;
  }
  const double load_before = zz::bench::load_average();
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  stop_program();
  const double load = (load_before + zz::bench::load_average()) / 2;

  const double cpu2 = reporter.time_of("BM_SessionsStart/2/");
  const double cpu10k = reporter.time_of("BM_SessionsStart/10000/");
  const double pss2 = median(g_start[2].pss), pss10k = median(g_start[10'000].pss);
  if (pss2 > 0 && pss10k > 0) {
    std::printf(
        "Lists: 10,000 sessions, PSS of all processes: %.1f MB; 2 sessions %.1f MB: %.2fx "
        "(target: <= 1.1x; load %.1f)\n",
        pss10k, pss2, pss10k / pss2, load);
  }
  if (cpu2 > 0 && cpu10k > 0) {
    std::printf(
        "Lists: 10,000 sessions, start CPU of all processes: %.2f s; 2 sessions %.2f s: %.2fx "
        "(target: <= 1.2x; load %.1f)\n",
        cpu10k, cpu2, cpu10k / cpu2, load);
  }
  const double entry2 = reporter.time_of("BM_SessionsNewEntry/2/");
  const double entry10k = reporter.time_of("BM_SessionsNewEntry/10000/");
  if (entry2 > 0 && entry10k > 0) {
    std::printf(
        "Lists: 10,000 sessions, Send in a new chat -> its entry heads the list: %.1f ms "
        "(longest frame gap %.0f ms); 2 sessions %.1f ms: %.2fx (target: <= 1.2x; load %.1f)\n",
        entry10k, g_entry_gap[10'000], entry2, entry10k / entry2, load);
  }
  const double native = reporter.time_of("BM_ListNative/10000");
  const double bare = reporter.time_of("BM_ListBare/10000");
  if (native > 0 && bare > 0) {
    std::printf(
        "Lists: the store's listing of 10,000 sessions with its reply's JSON: %.2f ms; bare "
        "SQLite reading the same rows %.2f ms: %.2fx (load %.1f)\n",
        native, bare, native / bare, load);
  }
  const double tab = reporter.time_of("BM_SessionsChatTab/5000/");
  const double tab2 = reporter.time_of("BM_SessionsChatTab/2/");
  const double call = reporter.time_of("BM_SessionsCall/5000/");
  if (tab > 0) {
    std::printf(
        "Lists: 5,000 sessions, the chat view shown -> the first screen of the list drawn: %.1f "
        "ms, all 5,000 in the list after %.1f ms, longest frame gap %.0f ms (target: <= 100 ms, "
        "no frame gap > 50 ms); with 2 sessions %.1f ms (gap %.0f ms); the list_sessions call "
        "alone %.1f ms (gap %.0f ms) (load %.1f)\n",
        tab, g_tab_whole[5'000], g_tab_gap[5'000], tab2, g_tab_gap[2], call, g_call_gap[5'000],
        load);
  }
  const double open100 = reporter.time_of("BM_SessionOpen/100/");
  const double open10k = reporter.time_of("BM_SessionOpen/10000/");
  if (open100 > 0 && !g_open[kLongSession].reached) {
    std::printf(
        "Lists: open a 10,000-message session -> newest drawn: not reached in %lld s; 100 "
        "messages %.1f ms (target: <= 1.5x, no frame gap > 50 ms; load %.1f)\n",
        static_cast<long long>(kOpenGuard.count()), open100, load);
  } else if (open100 > 0 && open10k > 0) {
    std::printf(
        "Lists: open a 10,000-message session -> newest drawn: %.1f ms, all of it in the list "
        "after %.1f ms, longest frame gap %.0f ms; 100 messages %.1f ms (all in after %.1f ms, "
        "gap %.0f ms): %.2fx (target: <= 1.5x, no frame gap > 50 ms; load %.1f)\n",
        open10k, g_open[kLongSession].whole_ms, g_open[kLongSession].longest_gap, open100,
        g_open[kShortSession].whole_ms, g_open[kShortSession].longest_gap, open10k / open100, load);
  }
  const double load100 = reporter.time_of("BM_SessionLoadCall/100/");
  const double load10k = reporter.time_of("BM_SessionLoadCall/10000/");
  const double native10k = reporter.time_of("BM_LoadNative/10000");
  if (load100 > 0 && load10k > 0 && native10k > 0) {
    std::printf(
        "Lists: load_session alone from the page: 10,000 messages %.1f ms (gap %.0f ms), 100 "
        "messages %.1f ms (gap %.0f ms); the store's reading of the 10,000 with its reply as the "
        "bridge writes it %.1f ms (load %.1f)\n",
        load10k, g_load_gap[kLongSession], load100, g_load_gap[kShortSession], native10k, load);
  }
  if (g_scroll.ran) {
    const std::string reached = g_scroll.reached
                                    ? fmt::format("{:.1f} s (longest frame gap {:.0f} ms)",
                                                  g_scroll.seconds, g_scroll.longest_gap)
                                    : fmt::format("not reached in {} s", kScrollGuard.count());
    std::printf(
        "Lists: scroll to the top of 10,000 messages: %s (target: <= 10 s); PSS after it %.1f "
        "MB, after opening %.1f MB: %.2fx (target: <= 1.2x; load %.1f)\n",
        reached.c_str(), g_scroll.pss_after, g_scroll.pss_open,
        g_scroll.pss_open > 0 ? g_scroll.pss_after / g_scroll.pss_open : 0.0, load);
  }
  return 0;
}
