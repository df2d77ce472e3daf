// Typing through the X11 backend on an Xvfb of its own: the same 1,000 Latin characters under
// the us layout, under ru (whose only group has no Latin letters, so every letter goes through
// a borrowed key) and under us,ru with ru in effect (the letters in the other group), and how soon
// the last key event reaches the server after a stop during typing (server timestamps of the events
// that a listening window receives). Targets: ru at most 1.2 times us; at most 50 ms after the
// stop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/display_fd.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/desktop/x11_backend.hpp"
#include "platform/os/xcb_xkb.hpp"

namespace {

using namespace zz::platform::desktop;
using namespace std::chrono_literals;

pid_t g_xvfb = -1;

bool set_layout(const char* layout) {
  return std::system((std::string("setxkbmap -layout ") + layout).c_str()) == 0;
}

// A focused window that keeps the server timestamp of every key event it receives, and can
// read the server's clock (the timestamp of a property change on it).
class Listener {
 public:
  Listener() {
    c_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {
        1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] { loop(); });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    keys_.clear();
  }
  std::vector<std::uint32_t> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  // Waits (at most `guard`) for n key events.
  void wait_keys(std::size_t n, std::chrono::milliseconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (keys().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
  }
  std::uint32_t server_time() {
    clock_.store(0);
    const char v = 'x';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 1,
                        &v);
    xcb_flush(c_);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (clock_.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    return clock_.load();
  }

 private:
  void loop() {
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    while (!stop_) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        const std::uint8_t type = e->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          std::lock_guard lock(mutex_);
          keys_.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->time);
        } else if (type == XCB_PROPERTY_NOTIFY) {
          clock_.store(reinterpret_cast<xcb_property_notify_event_t*>(e)->time);
        }
        std::free(e);
      }
      poll(&p, 1, 5);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> clock_{0};
  std::mutex mutex_;
  std::vector<std::uint32_t> keys_;
  std::thread thread_;
};

Listener* g_listener = nullptr;

// 1,000 characters of ordinary English prose: letters of both cases, digits and punctuation.
std::string latin_text() {
  const std::string prose =
      "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs! "
      "In 1969, Sphinx of black quartz judged my vow; how vexingly quick daft zebras jump. ";
  std::string out;
  while (out.size() < 1000) out += prose;
  out.resize(1000);
  return out;
}

// Locks keyboard group `group` (0 for the first), as a layout switch does.
void lock_group(std::uint8_t group) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  std::free(xcb_request_check(
      c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0)));
  xcb_disconnect(c);
}

void type_under(benchmark::State& state, const char* layout, std::uint8_t group = 0) {
  if (!set_layout(layout)) {
    state.SkipWithError("setxkbmap failed");
    return;
  }
  lock_group(group);
  const std::string text = latin_text();
  for (auto _ : state) {
    X11Backend backend(SessionKind::x11);
    auto typed = backend.type_text(text, zz::platform::runtime::CancelToken());
    if (!typed || *typed != text.size()) {
      state.SkipWithError(typed ? "typing stopped short" : typed.error().message.c_str());
      return;
    }
  }
  (void)set_layout("us");
}

void BM_type_1000_latin_us(benchmark::State& state) { type_under(state, "us"); }
void BM_type_1000_latin_ru(benchmark::State& state) { type_under(state, "ru"); }
// ru in effect as the second group of us,ru: the Latin letters are in the layout's other group.
void BM_type_1000_latin_us_ru_group_2(benchmark::State& state) { type_under(state, "us,ru", 1); }

double g_worst_stop_ms = -1;
int g_stops = 0;

// A stop (the token and the release of all input, as the emergency stop does them) while 200
// shifted characters are being typed; the iteration's time is from the stop to the last key
// event the server delivered.
void BM_stop_to_last_key_event(benchmark::State& state) {
  std::string text;
  while (text.size() < 200) text += "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG. ";
  text.resize(200);
  for (auto _ : state) {
    X11Backend backend(SessionKind::x11);
    zz::platform::runtime::CancelToken stop;
    g_listener->clear();
    std::thread typing([&] { (void)backend.type_text(text, stop); });
    g_listener->wait_keys(60, 10s);
    const std::uint32_t stopped_at = g_listener->server_time();
    stop.cancel();
    (void)backend.release_all();
    typing.join();
    std::this_thread::sleep_for(200ms);  // anything late has arrived by now
    std::uint32_t last = stopped_at;
    for (std::uint32_t t : g_listener->keys()) last = std::max(last, t);
    const double ms = static_cast<std::int32_t>(last - stopped_at);
    g_worst_stop_ms = std::max(g_worst_stop_ms, ms);
    ++g_stops;
    state.SetIterationTime(ms / 1000.0);
  }
}

BENCHMARK(BM_type_1000_latin_us)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_type_1000_latin_ru)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_type_1000_latin_us_ru_group_2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_stop_to_last_key_event)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!zz::bench::start_private_xvfb("1280x720x24", g_xvfb)) {
    std::fprintf(stderr, "typing_bench: Xvfb did not start\n");
    return 1;
  }
  {
    Listener listener;
    g_listener = &listener;
    zz::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double us = reporter.time_of("BM_type_1000_latin_us");
    const double ru = reporter.time_of("BM_type_1000_latin_ru");
    const double grouped = reporter.time_of("BM_type_1000_latin_us_ru_group_2");
    if (us > 0 && ru > 0 && grouped > 0) {
      std::printf(
          "typing 1,000 Latin characters: us %.2f s, ru %.2f s, us,ru with ru in effect %.2f s; "
          "ru / us: %.2f, us,ru / us: %.2f (target: at most 1.2)\n",
          us, ru, grouped, ru / us, grouped / us);
    }
    if (g_stops > 0) {
      std::printf(
          "stop during typing to the last key event: at most %.0f ms over %d stops (target: at "
          "most 50)\n",
          g_worst_stop_ms, g_stops);
    }
    g_listener = nullptr;
  }
  benchmark::Shutdown();
  kill(g_xvfb, SIGTERM);
  waitpid(g_xvfb, nullptr, 0);
  return 0;
}
