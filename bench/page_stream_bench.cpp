// The page while an answer streams, in the real engine: a bare GTK + WebKitGTK window with the
// program's engine switches loads the page the build made (frontend/dist) on a scheme of our own,
// with the program's page bridge script injected, and a small native side of our own that speaks
// the bridge's wire format (calls come as POSTed lines of JSON; replies, channel messages and
// events go back as lines `["reply",id,ok,value]`, `["message",channel,value]` on one streamed
// response). Run events are written by a thread of their own, at the pace each case sets.
//
// Each case runs in a child process of its own (a fresh engine, a clean memory figure, its own
// JIT switch) on a private X server. A probe injected beside the bridge reports when the text is
// drawn (checked in every animation frame) and the page's longest task: the engine has no
// long-task entries, so it is the worst lateness of a 4 ms timer (which also counts the time the
// machine did not run the page at all). CPU figures are the web process's main thread (the
// page's own work) from /proc; at a steady pace they include the engine's work for every frame
// (the probe asks for each), as the bare channel's own figure shows.
//
// The anchor of the streaming cases is the bare channel: the same bridge and the same events
// into a page that only counts them and draws nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/display_fd.hpp"
#include "bench/process_group.hpp"
#include "platform/webhost/bridge_protocol.hpp"
#include "platform/webhost/bridge_script.hpp"
#include "platform/webhost/bridge_wire.hpp"
#include "platform/webhost/engine_switches.hpp"
#include "platform/webhost/testing/process_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace testing = zz::platform::webhost::testing;

constexpr const char* kMark = "ZZENDMARK";

// ---- What the cases stream -------------------------------------------------------------------

// 20,000 deltas of one to four characters: words in paragraphs of about sixty.
std::vector<std::string> tiny_deltas(int count) {
  static const char* kWords[] = {"the",   "a",    "page",    "is", "live",
                                 "while", "text", "streams", "in"};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count - 1; ++i) {
    if (i % 2 == 1) {
      out.emplace_back(i % 120 == 119 ? "\n\n" : " ");
    } else {
      out.emplace_back(kWords[(i / 2) % 9]);
    }
  }
  out.emplace_back(std::string(" ") + kMark + ".");
  return out;
}

// One fenced block of `lines` lines, a line a delta, after a line of introduction; the block stays
// open, as it is while it streams.
std::vector<std::string> code_block_deltas(int lines) {
  std::vector<std::string> out;
  out.emplace_back("Here is the program:\n\n```cpp\n");
  for (int i = 1; i < lines; ++i) {
    out.push_back(
        fmt::format("  total += compute(values[{}], \"item {}\");  // step {}\n", i, i, i));
  }
  out.push_back(fmt::format("  return total;  // {}\n", kMark));
  return out;
}

// One long table of `rows` rows, a row a delta: without blank lines it is one growing block, as a
// long paragraph is.
std::vector<std::string> table_deltas(int rows) {
  std::vector<std::string> out;
  out.emplace_back("The results:\n\n| step | value | note |\n| --- | --- | --- |\n");
  for (int i = 1; i < rows; ++i) {
    out.push_back(fmt::format("| step {} | {} | *checked* at `{}` |\n", i, i * 7, i));
  }
  out.push_back(fmt::format("| last | 0 | {} |\n", kMark));
  return out;
}

// A typical long answer of about `bytes` bytes (headings, paragraphs, lists, code), cut into
// deltas of about `delta` bytes; the marker ends it.
std::string mixed_answer(std::size_t bytes) {
  std::string text;
  for (int part = 1; text.size() < bytes; ++part) {
    text += fmt::format("## Part {}\n\n", part);
    text += fmt::format(
        "This part explains **step {}** of the work in some detail, with `inline code`, a "
        "[link](https://example.com/{}) and *emphasis*, as answers do. It goes on for a while "
        "so that the paragraph has the length of a real one.\n\n",
        part, part);
    text += "Things to check:\n\n- the build passes\n- the tests pass\n- the log is clean\n\n";
    text += "```sh\n";
    for (int l = 0; l < 12; ++l) text += fmt::format("run --step {} --line {}\n", part, l);
    text += "```\n\n";
  }
  text += fmt::format("The end {}.\n", kMark);
  return text;
}

std::vector<std::string> cut(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

std::string joined(const std::vector<std::string>& deltas) {
  std::string s;
  for (const auto& d : deltas) s += d;
  return s;
}

json text_message(const std::string& id, const std::string& role, const std::string& text) {
  json m = {
      {"id", id}, {"role", role}, {"parts", json::array({{{"type", "text"}, {"text", text}}})}};
  if (role == "assistant") {
    m["provider"] = "openai";
    m["model_requested"] = "gpt-bench";
    m["model_actual"] = "gpt-bench";
    m["usage"] = {{"input_tokens", 1000},       {"cached_input_tokens", 0},
                  {"cache_write_5m_tokens", 0}, {"cache_write_1h_tokens", 0},
                  {"output_tokens", 500},       {"reasoning_tokens", 0},
                  {"cost_usd", 0.001},          {"cost_source", "computed"}};
  }
  return m;
}

// `n` earlier messages of a conversation, user and assistant in turn; `tag` tells the texts and
// ids of one conversation from another's.
json earlier_messages(int n, const std::string& tag = "earlier") {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      list.push_back(
          text_message(fmt::format("{}-u{}", tag, i), "user", fmt::format("Question {}?", i)));
    } else {
      list.push_back(text_message(
          fmt::format("{}-a{}", tag, i), "assistant",
          fmt::format(
              "Answer {} with **bold** text, a list:\n\n- one\n- two\n\nand `code` in {}-{}.", i,
              tag, i)));
    }
  }
  return list;
}

// ---- The child: one window, one case ---------------------------------------------------------

struct Line {
  std::string text;
  Clock::time_point due;
  int delta = -1;          // index of the delta it carries, if any
  Clock::time_point came;  // when it is there to be written: its time, or when it was pushed
};

std::int64_t monotonic_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Writes the event stream from a thread of its own, so a full socket never blocks the main loop
// that the engine reads it on. Lines go out in order, each not before its time, paced as the
// program's event stream paces them (WritePacer, after kStreamWriteSpacingUs): a line after a
// quiet moment goes at once, lines that closely follow it gather into the next write.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void push(std::string text, Clock::time_point due = {}, int delta = -1) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(text), due, delta, std::max(due, Clock::now())});
    }
    cv_.notify_all();
  }
  // Called on the writer's thread after the line of each delta has been written.
  void set_on_delta(std::function<void(int delta, Clock::time_point at)> fn) {
    std::lock_guard lock(mu_);
    on_delta_ = std::move(fn);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto now = Clock::now();
      // Each line meets the pacer once, when it came, as each line of the program's stream does.
      while (paced_ < queue_.size() && queue_[paced_].came <= now) {
        const Clock::time_point came = queue_[paced_].came;
        const std::int64_t wait_us = pacer_.line_came(monotonic_us(came));
        if (wait_us == 0) {
          write_at_ = came;
        } else if (!write_at_) {
          write_at_ = came + std::chrono::microseconds(wait_us);
        }
        ++paced_;
      }
      const Clock::time_point until = write_at_ ? *write_at_ : queue_[paced_].came;
      if (until > now) {
        cv_.wait_until(lock, until, [&] { return stop_; });
        if (stop_) return;
        continue;
      }
      std::string batch;
      std::vector<int> deltas;
      while (paced_ > 0 && batch.size() < (64u << 10)) {
        batch += queue_.front().text;
        batch += '\n';
        if (queue_.front().delta >= 0) deltas.push_back(queue_.front().delta);
        queue_.pop_front();
        --paced_;
      }
      const auto on_delta = on_delta_;
      lock.unlock();
      for (std::size_t at = 0; at < batch.size();) {
        const ssize_t n = ::write(fd_, batch.data() + at, batch.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      const auto written = Clock::now();
      pacer_.wrote(monotonic_us(written));
      // What a full batch left goes in the next write at once.
      write_at_ = paced_ > 0 ? std::optional<Clock::time_point>(written) : std::nullopt;
      if (on_delta) {
        for (int d : deltas) on_delta(d, written);
      }
      lock.lock();
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> queue_;
  std::function<void(int delta, Clock::time_point at)> on_delta_;
  bool stop_ = false;
  zz::platform::webhost::WritePacer pacer_;
  std::size_t paced_ = 0;                      // the lines at the front that met the pacer
  std::optional<Clock::time_point> write_at_;  // when what met the pacer is written
  std::thread thread_;
};

// Main-thread CPU time of a process in nanoseconds (the page's own work in a web process).
std::uint64_t main_thread_cpu_ns(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/schedstat", pid, pid));
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

long status_kb(const fs::path& file, const char* key) {
  std::ifstream in(file);
  std::string line;
  const std::size_t len = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len);
  }
  return 0;
}

const char* kProbe = R"JS((() => {
  const post = (m) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(m));
  const INTERVAL = 4;
  let late = 0, last = performance.now(), since = last, lates = [];
  const tick = () => {
    const now = performance.now();
    late = Math.max(late, now - last - INTERVAL);
    // Where the long waits fell (ms late @ ms since the reset), to tell a start-up cost from a steady one.
    if (now - last - INTERVAL > 30) lates.push(`${Math.round(now - last - INTERVAL)}@${Math.round(now - since)}`);
    last = now;
    setTimeout(tick, INTERVAL);
  };
  setTimeout(tick, INTERVAL);
  const types = (typeof PerformanceObserver !== "undefined" && PerformanceObserver.supportedEntryTypes) || [];
  const longtask = types.includes("longtask");
  let longest = 0;
  if (longtask) {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
    }).observe({ entryTypes: ["longtask"] });
  }
  let watching = null;
  const lastText = (selector) => {
    const root = document.querySelector(selector);
    if (!root) return null;
    let n = root;
    while (n.lastChild) n = n.lastChild;
    return n.nodeType === 3 ? n.data : n.textContent || "";
  };
  const frame = () => {
    if (watching) {
      const t = lastText(watching.selector);
      if (t !== null && t.includes(watching.mark)) {
        const w = watching;
        watching = null;
        post({ kind: "drawn", name: w.name });
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  window.__zzBench = {
    watch(name, selector, mark) { watching = { name, selector, mark }; },
    resetLate() { late = 0; longest = 0; last = since = performance.now(); lates = []; },
    late() { return JSON.stringify({ late, longtask: longtask ? longest : -1, lates: lates.join(" ") }); },
    click(selector) { document.querySelector(selector).click(); },
    send(text) {
      const box = document.querySelector(".composer textarea");
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, text);
      box.dispatchEvent(new Event("input", { bubbles: true }));
      setTimeout(() => document.querySelector(".composer button.primary").click(), 50);
    },
    received: 0,
  };
})();
)JS";

// The anchor: the same bridge and events, a page that only takes them in.
const char* kBarePage = R"HTML(<!doctype html><html><body><p>bare channel</p><script>
const ch = new window.__ZZ_BRIDGE__.Channel((m) => {
  window.__zzBench.received++;
  if (m.type === "text_delta" && m.text.includes("ZZENDMARK"))
    window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ kind: "drawn", name: "final" }));
});
window.__ZZ_BRIDGE__.invoke("send_message", { sessionId: "s1", text: "go", images: [], model: null, onEvent: ch });
</script></body></html>)HTML";

struct ChildCase {
  std::string name;   // what the case measures
  bool bare = false;  // the bare channel instead of the page
  int earlier = 0;    // messages already in the conversation
  std::vector<std::string> deltas;
  double pace_ms = 0;       // between deltas; 0: all at once
  bool finish = false;      // message_done and run_finished after the text is drawn
  bool from_store = false;  // the answer is opened from the store instead of streamed
  bool memory = false;      // measure the process tree's memory at the end
  bool open_only = false;   // measure opening the stored session, then stop
};

struct Child {
  ChildCase c;
  fs::path dist;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int stream_fd = -1;
  std::unique_ptr<Writer> writer;
  int channel = -1;
  json stored = json::array();
  // A second session of as many messages, for the switch between them (opening cases only).
  json other = json::array();
  std::vector<std::string> drawn;
  // Filled on the writer's thread.
  std::mutex mu;
  Clock::time_point last_sent;
  std::uint64_t cpu_at_tenth = 0, cpu_at_nine_tenths = 0;  // under mu
  pid_t web_pid = 0;
  int next_call_reply = 0;
};

Child* g_child = nullptr;

// A line as the program frames it (a long one in parts), without its last line feed: the writer
// ends each.
std::string line_of(std::string_view kind, const json& args) {
  std::string text = args.dump();
  std::string line =
      zz::platform::webhost::stream_line(kind, std::string_view(text).substr(1, text.size() - 2));
  line.pop_back();
  return line;
}

void reply(Child& ch, const json& id, bool ok, const json& value) {
  ch.writer->push(line_of(zz::platform::webhost::kReplyLine, json::array({id, ok, value})));
}

json session_json(const char* id = "s1", const char* title = "Bench session") {
  return {{"id", id},
          {"title", title},
          {"created_at", "2026-01-01T10:00:00Z"},
          {"updated_at", "2026-01-01T10:00:00Z"}};
}

void on_call(Child& ch, const json& call) {
  const std::string cmd = call.value("cmd", "");
  const json id = call.value("id", json());
  const json args = call.value("args", json::object());
  if (cmd == "app_info") {
    reply(ch, id, true,
          {{"version", "0.1.0"},
           {"data_dir", "/tmp/zz"},
           {"secrets_backend", "vault"},
           {"secrets_warning", nullptr},
           {"price_table_as_of", "2026-01-01"},
           {"openrouter_models_fetched_at", nullptr},
           {"estop_latched", false},
           {"platform", "linux"},
           {"vault_state", "unlocked"},
           {"computer_available", false},
           {"estop_hotkey", "Ctrl+Alt+Shift+X"}});
  } else if (cmd == "get_settings") {
    reply(ch, id, true, {{"approvals", {{"global", "ask_always"}}}});
  } else if (cmd == "list_sessions") {
    json list = json::array({session_json()});
    if (!ch.other.empty()) list.push_back(session_json("s2", "Other session"));
    reply(ch, id, true, list);
  } else if (cmd == "create_session") {
    reply(ch, id, true, session_json());
  } else if (cmd == "load_session") {
    reply(ch, id, true, args.value("sessionId", "") == "s2" ? ch.other : ch.stored);
  } else if (cmd == "list_models") {
    reply(ch, id, true, json::array());
  } else if (cmd == "usage_summary" || cmd == "vault_status" || cmd.starts_with("plugin:event|")) {
    reply(ch, id, true, nullptr);
  } else if (cmd == "send_message") {
    ch.channel = args.value("onEvent", json::object()).value("__zz_channel__", -1);
    reply(ch, id, true, "run-1");
  } else {
    reply(ch, id, false, fmt::format("{} is not part of the benchmark", cmd));
  }
}

std::string body_of(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const char* type,
            int status = 200) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (type != nullptr) webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  Child& ch = *g_child;
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string method = webkit_uri_scheme_request_get_http_method(request);
  if (path == "/__bridge/events") {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    ch.stream_fd = pair[1];
    ch.writer = std::make_unique<Writer>(pair[1]);
    finish(request, g_unix_input_stream_new(pair[0], TRUE), -1, "application/x-ndjson");
    return;
  }
  if (path == "/__bridge/call" && method == "POST") {
    const std::string body = body_of(request);
    finish(request, g_memory_input_stream_new(), 0, nullptr, 204);
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      on_call(ch, json::parse(line, nullptr, false));
    }
    return;
  }
  std::string content;
  const char* type = "text/html";
  if (path == "/bare.html") {
    content = kBarePage;
  } else {
    std::ifstream in(ch.dist / fs::path(path).relative_path(), std::ios::binary);
    if (!in) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (path.ends_with(".js")) type = "text/javascript";
    if (path.ends_with(".css")) type = "text/css";
  }
  GBytes* bytes = g_bytes_new(content.data(), content.size());
  finish(request, g_memory_input_stream_new_from_bytes(bytes), static_cast<gint64>(content.size()),
         type);
  g_bytes_unref(bytes);
}

void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  const json m = json::parse(text, nullptr, false);
  g_free(text);
  if (m.is_object() && m.value("kind", "") == "drawn")
    g_child->drawn.push_back(m.value("name", ""));
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

void pump_for(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  pump_until([&] { return Clock::now() >= until; }, d + std::chrono::milliseconds(100));
}

// Runs a script in the page and returns its value as text.
std::string eval(Child& ch, const std::string& script) {
  struct Out {
    bool done = false;
    std::string value;
  } out;
  webkit_web_view_evaluate_javascript(
      ch.view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
        if (v != nullptr) {
          char* s = jsc_value_to_string(v);
          o->value = s;
          g_free(s);
          g_object_unref(v);
        } else if (error != nullptr) {
          o->value = std::string("error: ") + error->message;
          g_error_free(error);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; }, std::chrono::seconds(20));
  return out.value;
}

bool wait_drawn(Child& ch, const std::string& name, std::chrono::seconds timeout) {
  return pump_until(
      [&] { return std::find(ch.drawn.begin(), ch.drawn.end(), name) != ch.drawn.end(); }, timeout);
}

void watch(Child& ch, const std::string& name, const std::string& selector,
           const std::string& mark) {
  eval(ch, fmt::format("__zzBench.watch({}, {}, {}); 0", json(name).dump(), json(selector).dump(),
                       json(mark).dump()));
}

json late(Child& ch) { return json::parse(eval(ch, "__zzBench.late()"), nullptr, false); }

void push_event(Child& ch, const json& event, Clock::time_point due = {}, int delta = -1) {
  ch.writer->push(line_of(zz::platform::webhost::kMessageLine, json::array({ch.channel, event})),
                  due, delta);
}

json measure_tree() {
  long pss = 0, rss = 0;
  int web = 0;
  for (pid_t p : testing::process_tree(getpid())) {
    const fs::path dir = fs::path("/proc") / std::to_string(p);
    pss += status_kb(dir / "smaps_rollup", "Pss:");
    rss += status_kb(dir / "status", "VmRSS:");
    if (testing::executable_name(p) == testing::kWebProcessName) ++web;
  }
  return {{"pss_kb", pss}, {"rss_kb", rss}, {"web_processes", web}};
}

ChildCase make_case(const std::string& name) {
  ChildCase c;
  c.name = name;
  const auto base = name.substr(name.find(':') + 1);
  c.bare = name.starts_with("bare:");
  if (base == "tiny") {
    c.deltas = tiny_deltas(20000);
  } else if (base == "code") {
    c.deltas = code_block_deltas(3000);
    c.pace_ms = 5;
  } else if (base == "table") {
    c.deltas = table_deltas(3000);
    c.pace_ms = 5;
  } else if (base == "rows0" || base == "rows200") {
    c.earlier = base == "rows0" ? 0 : 200;
    c.deltas = cut(mixed_answer(60 << 10), 24);
    c.pace_ms = 2;
  } else if (base == "answer300") {
    c.deltas = cut(mixed_answer(300 << 10), 50);
    c.pace_ms = 0.5;
    c.finish = true;
  } else if (base == "open10" || base == "open100" || base == "open1000") {
    c.earlier = std::atoi(base.c_str() + 4);
    c.deltas = {"unused"};
    c.open_only = true;
  } else if (base == "quote" || base == "quote-store") {
    // An answer the Markdown parser must not be given whole: a link reference definition, then
    // 10,000 nested quotes.
    c.deltas =
        cut("[r]: https://example.com/\n\n" + std::string(10000, '>') + " deep [r] " + kMark, 1000);
    c.pace_ms = 1;
    c.finish = true;
    c.from_store = c.open_only = base == "quote-store";
  } else if (base == "list" || base == "list-store") {
    // The same with 10,000 nested list items on one line.
    std::string items;
    for (int i = 0; i < 10000; ++i) items += "- ";
    c.deltas = cut("[r]: https://example.com/\n\n" + items + "x [r] " + kMark, 1000);
    c.pace_ms = 1;
    c.finish = true;
    c.from_store = c.open_only = base == "list-store";
  } else if (base == "line5m" || base == "line5m-store") {
    // One line of 5 MB.
    std::string line;
    line.reserve(5u << 20);
    while (line.size() < (5u << 20)) line += "word ";
    line += kMark;
    c.deltas = cut(line, 64 << 10);
    c.pace_ms = 2;
    c.finish = true;
    c.from_store = c.open_only = base == "line5m-store";
  } else if (base == "memory-stream" || base == "memory-store") {
    c.deltas = cut(mixed_answer(150 << 10), 50);
    c.pace_ms = 1;
    c.finish = true;
    c.memory = true;
    c.from_store = base == "memory-store";
  }
  return c;
}

int child_main(const std::string& name, const fs::path& dist, bool jit_off) {
  // The program leaves the optimizing JIT tier on; the comparison case turns it off.
  zz::platform::webhost::set_engine_environment();
  if (jit_off) g_setenv("JSC_useDFGJIT", "0", TRUE);
  if (!zz::platform::webhost::start_gtk_without_gl()) return 2;
  Child ch;
  g_child = &ch;
  ch.c = make_case(name);
  ch.dist = dist;
  if (ch.c.deltas.empty()) return 3;
  const std::string answer = joined(ch.c.deltas);
  ch.stored = earlier_messages(ch.c.earlier);
  if (ch.c.open_only && !ch.c.from_store) ch.other = earlier_messages(ch.c.earlier, "other");
  if (ch.c.from_store) {
    ch.stored.push_back(text_message("u-last", "user", "go"));
    ch.stored.push_back(text_message("a-last", "assistant", answer));
  }

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zov");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zov");
  webkit_web_context_register_uri_scheme(context, "zov", on_scheme, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string bridge(zz::platform::webhost::bridge_script());
  for (const char* source : {kProbe, bridge.c_str()}) {
    WebKitUserScript* s =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_probe), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  ch.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", ucm, nullptr));
  zz::platform::webhost::apply_engine_settings(webkit_web_view_get_settings(ch.view));
  ch.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(ch.window), 1200, 820);
  gtk_container_add(GTK_CONTAINER(ch.window), GTK_WIDGET(ch.view));
  gtk_widget_show_all(ch.window);
  webkit_web_view_load_uri(ch.view,
                           ch.c.bare ? "zov://localhost/bare.html" : "zov://localhost/index.html");

  json out = {{"case", name}};
  auto fail = [&](const std::string& why) {
    out["error"] = why;
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    return 1;
  };
  if (!pump_until([&] { return ch.writer != nullptr; }, std::chrono::seconds(30))) {
    return fail("the page opened no event stream");
  }
  if (!ch.c.bare) {
    watch(ch, "sessions", ".sessions li button.link", "Bench session");
    if (!wait_drawn(ch, "sessions", std::chrono::seconds(30))) return fail("no session list");
    if (ch.c.open_only) {
      // Opening the stored session: the click until its newest message is drawn, and the longest
      // task in the five seconds after the click (the page draws the newest rows and leaves the
      // rest until the reader scrolls up). Then the reader goes up to the oldest message, jumping
      // to the top of what is drawn every 50 ms: the longest task while older rows come in.
      // The click on a session's button until the last row shows `mark`, in seconds (negative if
      // it never does), the longest task counted from the click.
      const auto open_by = [&](const char* name, const char* button, const std::string& mark) {
        watch(ch, name, ".messages > .msg:last-child .md", mark);
        eval(ch, "__zzBench.resetLate(); 0");
        const auto clicked = Clock::now();
        eval(ch, fmt::format("__zzBench.click({}); 0", json(button).dump()));
        if (!wait_drawn(ch, name, std::chrono::seconds(120))) return -1.0;
        return std::chrono::duration<double>(Clock::now() - clicked).count();
      };
      pump_for(std::chrono::milliseconds(500));
      out["open_s"] =
          open_by("opened", ".sessions li button.link",
                  ch.c.from_store ? kMark : fmt::format("earlier-{}", ch.c.earlier - 1));
      if (out["open_s"] < 0) return fail("the session did not open");
      pump_for(std::chrono::seconds(5));
      out["open_late"] = late(ch);
      const auto rows = [&] {
        return json::parse(eval(ch, "String(document.querySelectorAll('.messages > .msg').length)"),
                           nullptr, false);
      };
      out["rows"] = rows();
      eval(ch, "__zzBench.resetLate(); 0");
      eval(ch,
           "window.__zzUp = setInterval(() => { document.querySelector('.messages').scrollTop = 0; "
           "}, 50); 0");
      const auto up_until = Clock::now() + std::chrono::seconds(60);
      while (rows().get<int>() < ch.c.earlier && Clock::now() < up_until)
        pump_for(std::chrono::milliseconds(200));
      eval(ch, "clearInterval(window.__zzUp); 0");
      out["scroll_late"] = late(ch);
      out["rows_after_scroll"] = rows();
      // Then to the other session of as many messages, all of this one's rows drawn.
      if (!ch.other.empty()) {
        out["switch_s"] = open_by("switched", ".sessions li:nth-child(2) button.link",
                                  fmt::format("other-{}", ch.c.earlier - 1));
        if (out["switch_s"] < 0) return fail("the other session did not open");
        pump_for(std::chrono::seconds(3));
        out["switch_late"] = late(ch);
      }
      std::printf("%s\n", out.dump().c_str());
      return 0;
    }
    if (ch.c.earlier > 0 || ch.c.from_store) {
      watch(ch, "opened", ".messages > .msg:last-child .md", ch.c.from_store ? kMark : "earlier-");
      eval(ch, "__zzBench.click('.sessions li button.link'); 0");
      if (!wait_drawn(ch, "opened", std::chrono::seconds(60)))
        return fail("the session did not open");
    }
    if (ch.c.from_store) {
      pump_for(std::chrono::seconds(3));
      out["memory"] = measure_tree();
      std::printf("%s\n", out.dump().c_str());
      return 0;
    }
    eval(ch, "__zzBench.send('go'); 0");
  }
  if (!pump_until([&] { return ch.channel >= 0; }, std::chrono::seconds(30))) {
    return fail("no send_message");
  }
  pump_for(std::chrono::milliseconds(300));
  const auto web = testing::web_processes(getpid());
  ch.web_pid = web.empty() ? 0 : web.front();

  if (!ch.c.bare) watch(ch, "final", ".msg.assistant.streaming .md", kMark);
  eval(ch, "__zzBench.resetLate(); 0");
  const int n = static_cast<int>(ch.c.deltas.size());
  const int tenth = n / 10;
  ch.writer->set_on_delta([&ch, n, tenth](int d, Clock::time_point at) {
    std::lock_guard lock(ch.mu);
    if (d == tenth) ch.cpu_at_tenth = main_thread_cpu_ns(ch.web_pid);
    if (d == n - tenth) ch.cpu_at_nine_tenths = main_thread_cpu_ns(ch.web_pid);
    if (d == n - 1) ch.last_sent = at;
  });
  const std::uint64_t cpu_start = main_thread_cpu_ns(ch.web_pid);
  push_event(ch, {{"type", "run_started"}, {"run_id", "run-1"}, {"session_id", "s1"}});
  push_event(ch, {{"type", "step_started"},
                  {"step", 1},
                  {"provider", "openai"},
                  {"model", "gpt-bench"},
                  {"fallback_reason", nullptr}});
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  for (int i = 0; i < n; ++i) {
    const auto due = start + std::chrono::microseconds(static_cast<long>(i * ch.c.pace_ms * 1000));
    push_event(ch, {{"type", "text_delta"}, {"text", ch.c.deltas[static_cast<std::size_t>(i)]}},
               due, i);
  }
  const auto timeout =
      std::chrono::seconds(60) + std::chrono::milliseconds(static_cast<long>(n * ch.c.pace_ms));
  if (!wait_drawn(ch, "final", std::chrono::duration_cast<std::chrono::seconds>(timeout) * 3)) {
    return fail("the final text was not drawn");
  }
  const auto drawn_at = Clock::now();
  const std::uint64_t cpu_end = main_thread_cpu_ns(ch.web_pid);
  {
    std::lock_guard lock(ch.mu);
    out["last_to_drawn_s"] = std::chrono::duration<double>(drawn_at - ch.last_sent).count();
    out["cpu_first_tenth_ns"] = ch.cpu_at_tenth - cpu_start;
    out["cpu_last_tenth_ns"] = cpu_end - ch.cpu_at_nine_tenths;
  }
  out["stream_late"] = late(ch);
  out["deltas"] = n;
  out["cpu_ns"] = cpu_end - cpu_start;
  out["tenth"] = tenth;

  if (ch.c.finish) {
    pump_for(std::chrono::milliseconds(300));
    watch(ch, "done", ".messages > .msg.assistant:not(.streaming):last-child .md", kMark);
    eval(ch, "__zzBench.resetLate(); 0");
    ch.stored.push_back(text_message("u-last", "user", "go"));
    ch.stored.push_back(text_message("a-last", "assistant", answer));
    push_event(
        ch, {{"type", "message_done"}, {"message", text_message("a-last", "assistant", answer)}});
    push_event(
        ch, {{"type", "run_finished"}, {"run_id", "run-1"}, {"outcome", {{"kind", "completed"}}}});
    if (!wait_drawn(ch, "done", std::chrono::seconds(60)))
      return fail("the finished answer was not drawn");
    pump_for(std::chrono::seconds(1));
    out["done_late"] = late(ch);
    if (ch.c.memory) {
      pump_for(std::chrono::seconds(2));
      out["memory"] = measure_tree();
    }
  }
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  return 0;
}

// ---- The parent: a private X server, one child per case --------------------------------------

fs::path dist_dir() {
  if (const char* p = std::getenv("ZZ_FRONTEND_DIST")) return p;
  return ZZ_FRONTEND_DIST;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
            int fd_target) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> storage(env);
  std::vector<char*> envp;
  for (auto& e : storage) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "WEBKIT_", 7) == 0 || std::strncmp(*e, "JSC_", 4) == 0 ||
        std::strncmp(*e, "DISPLAY=", 8) == 0) {
      continue;
    }
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  return zz::bench::spawn_group(argv.data(), envp.data(), out_fd, fd_target);
}

void stop(pid_t pid) { zz::bench::stop_group(pid, std::chrono::milliseconds(3000)); }

struct Display {
  pid_t xvfb = -1;
  std::string name;
  ~Display() { stop(xvfb); }
};

Display& display() {
  static Display d = [] {
    Display out;
    int pipefd[2];
    if (pipe(pipefd) != 0) return out;
    out.xvfb =
        spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, {},
              pipefd[1], 3);
    close(pipefd[1]);
    const std::string number = zz::bench::read_display_number(pipefd[0]);
    close(pipefd[0]);
    if (!number.empty()) out.name = ":" + number;
    return out;
  }();
  return d;
}

// Runs one case in a child and returns what it printed.
json run_child(const std::string& name, bool jit_off = false) {
  Display& d = display();
  if (d.name.empty()) return {{"error", "no X server"}};
  int pipefd[2];
  if (pipe(pipefd) != 0) return {{"error", "no pipe"}};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"dbus-run-session", "--", self,
                                   "--child",          name, dist_dir().string()};
  if (jit_off) args.push_back("--jit-off");
  const pid_t pid =
      spawn(args, {"DISPLAY=" + d.name, "NO_AT_BRIDGE=1", "GTK_A11Y=none"}, pipefd[1], 1);
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(pipefd[0], buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  close(pipefd[0]);
  stop(pid);
  // The child's report is its last line that is JSON.
  std::istringstream lines(text);
  std::string line;
  json out = {{"error", "no report"}};
  while (std::getline(lines, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("case")) out = j;
  }
  return out;
}

double ms(const json& j, const char* key) { return j.value(key, 0.0) * 1000.0; }
double per_delta_us(const json& j) {
  const double n = j.value("deltas", 1);
  return j.value("cpu_ns", 0.0) / n / 1000.0;
}
double longest_ms(const json& late) {
  const double lt = late.value("longtask", -1.0);
  return lt >= 0 ? lt : late.value("late", 0.0);
}

bool failed(benchmark::State& state, const json& j) {
  if (j.contains("error")) {
    state.SkipWithError(
        fmt::format("{}: {}", j.value("case", "?"), j["error"].get<std::string>()).c_str());
    return true;
  }
  return false;
}

// The final text after the last delta sent, beside the bare channel with the same events.
void BM_Stream(benchmark::State& state, const char* base, const char* what) {
  json page, bare;
  for (auto _ : state) {
    bare = run_child(fmt::format("bare:{}", base));
    page = run_child(fmt::format("page:{}", base));
    if (failed(state, bare) || failed(state, page)) return;
    state.SetIterationTime(page.value("last_to_drawn_s", 0.0));
  }
  const double longest = longest_ms(page["stream_late"]);
  state.counters["final_after_last_ms"] = ms(page, "last_to_drawn_s");
  state.counters["bare_channel_ms"] = ms(bare, "last_to_drawn_s");
  state.counters["longest_task_ms"] = longest;
  std::printf(
      "%s: final text drawn %.0f ms after the last delta sent, bare channel %.0f ms (target: "
      "within "
      "1000 ms of it); page's longest task %.1f ms (target <= 50; %s; the bare channel's %.1f ms); "
      "main thread per delta: page %.1f us, bare channel %.1f us\n",
      what, ms(page, "last_to_drawn_s"), ms(bare, "last_to_drawn_s"), longest,
      page["stream_late"].value("longtask", -1.0) >= 0 ? "long-task entries"
                                                       : "lateness of a 4 ms timer",
      longest_ms(bare["stream_late"]), per_delta_us(page), per_delta_us(bare));
}
BENCHMARK_CAPTURE(BM_Stream, tiny, "tiny", "20,000 tiny deltas at once")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, code, "code", "a 3,000-line code block, a line every 5 ms")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, table, "table", "a 3,000-row table, a row every 5 ms")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The page's work per delta with no and with 200 messages above the streamed answer. One run
// varies by about a tenth, as much as the difference looked for, so the two cases run in turns
// three times each and their medians are compared.
void BM_Rows(benchmark::State& state) {
  constexpr int kRuns = 3;
  std::vector<double> none, many;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const json a = run_child("page:rows0");
      const json b = run_child("page:rows200");
      if (failed(state, a) || failed(state, b)) return;
      none.push_back(per_delta_us(a));
      many.push_back(per_delta_us(b));
      state.SetIterationTime(b.value("cpu_ns", 0.0) / 1e9);
    }
  }
  const double a = median_of(none), b = median_of(many);
  state.counters["per_delta_us_0"] = a;
  state.counters["per_delta_us_200"] = b;
  std::printf(
      "per-delta cost with 0 messages shown %.1f us, with 200 %.1f us: %.2fx (medians of %zu runs "
      "each; target <= 1.2)\n",
      a, b, a > 0 ? b / a : 0, none.size());
}
BENCHMARK(BM_Rows)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A 300 KB answer: the last tenth's deltas against the first tenth's, and the finished message.
// A tenth is a third of a second of the page's work, and one draw more or less in it moves the
// ratio by several per cent, so the case runs three times: the run with the median ratio is shown,
// with the worst task of all three.
void BM_Answer300(benchmark::State& state) {
  constexpr int kRuns = 3;
  struct Run {
    double first = 0, last = 0, ratio = 0;
  };
  std::vector<Run> runs;
  double done = 0, streaming = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const json j = run_child("page:answer300");
      if (failed(state, j)) return;
      const double tenth = j.value("tenth", 1);
      Run r;
      r.first = j.value("cpu_first_tenth_ns", 0.0) / tenth / 1000.0;
      r.last = j.value("cpu_last_tenth_ns", 0.0) / tenth / 1000.0;
      r.ratio = r.first > 0 ? r.last / r.first : 0;
      runs.push_back(r);
      done = std::max(done, longest_ms(j["done_late"]));
      streaming = std::max(streaming, longest_ms(j["stream_late"]));
      state.SetIterationTime(j.value("cpu_ns", 0.0) / 1e9);
    }
  }
  if (runs.empty()) return;
  std::string all;
  for (const auto& r : runs) all += fmt::format("{}{:.2f}", all.empty() ? "" : ", ", r.ratio);
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ratio < b.ratio; });
  const Run& m = runs[runs.size() / 2];
  state.counters["first_tenth_us"] = m.first;
  state.counters["last_tenth_us"] = m.last;
  state.counters["message_done_longest_ms"] = done;
  std::printf(
      "300 KB answer: per delta %.1f us in the first tenth, %.1f us in the last: %.2fx (median of "
      "%zu runs: %s; target <= 1); longest task at message_done %.1f ms (target <= 50); longest "
      "while streaming %.1f ms\n",
      m.first, m.last, m.ratio, runs.size(), all.c_str(), done, streaming);
}
BENCHMARK(BM_Answer300)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Of the waits over 30 ms a probe saw ("ms@at ..."), how many there were and the five longest.
std::string longest_waits(const std::string& lates) {
  std::vector<std::pair<int, std::string>> waits;
  std::istringstream in(lates);
  for (std::string w; in >> w;) waits.emplace_back(std::atoi(w.c_str()), w);
  std::sort(waits.begin(), waits.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out = fmt::format("{} in all", waits.size());
  for (std::size_t i = 0; i < waits.size() && i < 5; ++i)
    out += (i == 0 ? ", longest " : " ") + waits[i].second;
  return out;
}

// Opening a stored session of `n` messages: from the click until its newest message is drawn,
// the page's longest task after the click, and its longest task while the reader scrolls up to
// the oldest message.
void BM_OpenSession(benchmark::State& state, int n) {
  json j;
  for (auto _ : state) {
    j = run_child(fmt::format("page:open{}", n));
    if (failed(state, j)) return;
    state.SetIterationTime(j.value("open_s", 0.0));
  }
  const double longest = longest_ms(j["open_late"]);
  state.counters["click_to_drawn_ms"] = ms(j, "open_s");
  state.counters["longest_task_ms"] = longest;
  const double up = longest_ms(j["scroll_late"]);
  state.counters["longest_scrolling_up_ms"] = up;
  const double switching = longest_ms(j["switch_late"]);
  state.counters["switch_to_drawn_ms"] = ms(j, "switch_s");
  state.counters["longest_switching_ms"] = switching;
  std::printf(
      "opening a %d-message session: newest message drawn %.0f ms after the click (target <= "
      "300); page's longest task %.1f ms (target <= 50); %d rows drawn; scrolling up to the "
      "oldest message (%d rows drawn then): longest task %.1f ms; switching to another session "
      "of as many messages: newest drawn %.0f ms after the click, longest task %.1f ms; waits "
      "over 30 ms (ms late @ ms after the click): %s; while scrolling up (@ ms after its start): "
      "%s; while switching: %s\n",
      n, ms(j, "open_s"), longest, j.value("rows", 0), j.value("rows_after_scroll", 0), up,
      ms(j, "switch_s"), switching, j["open_late"].value("lates", "").c_str(),
      longest_waits(j["scroll_late"].value("lates", "")).c_str(),
      j["switch_late"].value("lates", "").c_str());
}
BENCHMARK_CAPTURE(BM_OpenSession, Open10, 10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSession, Open100, 100)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSession, Open1000, 1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Answers the Markdown parser must not be trusted with: streamed, finished, and opened again from
// the store.
void BM_Hostile(benchmark::State& state, const char* base, const char* what) {
  json live, opened;
  for (auto _ : state) {
    live = run_child(fmt::format("page:{}", base));
    opened = run_child(fmt::format("page:{}-store", base));
    if (failed(state, live) || failed(state, opened)) return;
    state.SetIterationTime(live.value("last_to_drawn_s", 0.0));
  }
  const double streaming = longest_ms(live["stream_late"]);
  const double done = longest_ms(live["done_late"]);
  const double open = longest_ms(opened["open_late"]);
  state.counters["longest_streaming_ms"] = streaming;
  state.counters["longest_done_ms"] = done;
  state.counters["longest_opened_ms"] = open;
  state.counters["opened_click_to_drawn_ms"] = ms(opened, "open_s");
  std::printf(
      "%s: page's longest task %.1f ms while it streams, %.1f ms at message_done, %.1f ms when "
      "the session is opened again (target <= 50 each); drawn %.0f ms after the last delta, %.0f "
      "ms after the click when opened; waits over 30 ms while it streams (ms late @ ms after the "
      "first delta): %s\n",
      what, streaming, done, open, ms(live, "last_to_drawn_s"), ms(opened, "open_s"),
      live["stream_late"].value("lates", std::string()).c_str());
}
BENCHMARK_CAPTURE(BM_Hostile, quote, "quote",
                  "a link reference definition and 10,000 nested quotes")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, list, "list",
                  "a link reference definition and 10,000 nested list items")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hostile, line5m, "line5m", "a 5 MB line")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The process tree's memory after a streamed ~150 KB answer of 3,000 deltas, beside the same
// conversation opened from the store.
void BM_Memory(benchmark::State& state) {
  json streamed, opened;
  for (auto _ : state) {
    streamed = run_child("page:memory-stream");
    opened = run_child("page:memory-store");
    if (failed(state, streamed) || failed(state, opened)) return;
    state.SetIterationTime(1);
  }
  const double s = streamed["memory"].value("pss_kb", 0.0) / 1024.0;
  const double o = opened["memory"].value("pss_kb", 0.0) / 1024.0;
  const double sr = streamed["memory"].value("rss_kb", 0.0) / 1024.0;
  const double orss = opened["memory"].value("rss_kb", 0.0) / 1024.0;
  state.counters["streamed_pss_MB"] = s;
  state.counters["opened_pss_MB"] = o;
  std::printf(
      "memory after a streamed 150 KB answer of %d deltas: PSS %.1f MB (RSS %.1f MB); the same "
      "conversation opened from the store: PSS %.1f MB (RSS %.1f MB): %.2fx (target <= 1.25)\n",
      streamed.value("deltas", 0), s, sr, o, orss, o > 0 ? s / o : 0);
}
BENCHMARK(BM_Memory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The optimizing JIT tier off against on, as the program runs it.
void BM_Jit(benchmark::State& state) {
  json off, on;
  for (auto _ : state) {
    off = run_child("page:answer300", true);
    on = run_child("page:answer300", false);
    if (failed(state, off) || failed(state, on)) return;
    state.SetIterationTime(off.value("cpu_ns", 0.0) / 1e9);
  }
  const double a = per_delta_us(off), b = per_delta_us(on);
  state.counters["per_delta_us_dfg_off"] = a;
  state.counters["per_delta_us_dfg_on"] = b;
  std::printf(
      "300 KB answer, page main thread per delta: JSC_useDFGJIT=0 %.1f us, unset %.1f us: off is "
      "%.2fx of on (the program keeps it on; off only if <= 1.1)\n",
      a, b, b > 0 ? a / b : 0);
}
BENCHMARK(BM_Jit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
    const bool jit_off = argc >= 5 && std::strcmp(argv[4], "--jit-off") == 0;
    return child_main(argv[2], argv[3], jit_off);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
