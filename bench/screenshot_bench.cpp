// One screenshot as the model receives it (capture of a 1920×1080 Xvfb screen, downscale to
// 1280×720, JPEG at quality 80, base64), in-process, against ImageMagick's
// `import -window root -resize 1280x720 jpg:-` on the same screen. Targets: at most 3 ms per
// frame and at least 50 times faster than import. Prints both and the ratio at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/display_fd.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/desktop/pixel_buffers.hpp"
#include "platform/desktop/screenshot.hpp"
#include "platform/desktop/x11_backend.hpp"

extern char** environ;

namespace {

using namespace zz::platform::desktop;

pid_t g_xvfb = -1;
xcb_connection_t* g_painter = nullptr;
double g_all_threads_cpu_ms = 0;  // per frame, of the last run of the screenshot benchmark

// A desktop-like picture (a window pattern with text-like noise), so the encoder has real
// work: a flat screen would make JPEG unrealistically cheap.
void paint_desktop() {
  g_painter = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(g_painter)).data;
  const xcb_window_t w = xcb_generate_id(g_painter);
  const std::uint32_t values[] = {screen->white_pixel, 1};
  xcb_create_window(g_painter, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1920, 1080, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(g_painter, w);
  const xcb_gcontext_t gc = xcb_generate_id(g_painter);
  xcb_create_gc(g_painter, gc, w, 0, nullptr);
  std::mt19937 rng(7);
  constexpr int kRows = 60;  // a strip at a time: one request stays under the size limit
  std::vector<std::uint32_t> strip(1920 * kRows);
  for (int top = 0; top < 1080; top += kRows) {
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < 1920; ++x) {
        const int gy = top + y;
        std::uint32_t px = 0xf0f0f0;
        if (gy < 40) px = 0x303850;                         // a title bar
        if (x > 200 && x < 1700 && gy > 80 && gy < 1000) {  // a window with lines of text
          px = 0xffffff;
          if (gy % 22 < 14 && (x / 7) % 9 != 0 && rng() % 3 == 0) px = 0x202020;
        }
        if (x < 200) px = 0x2d6cdf + ((gy * 3) & 0x3f);  // a sidebar gradient
        strip[static_cast<std::size_t>(y) * 1920 + x] = px;
      }
    }
    xcb_put_image(g_painter, XCB_IMAGE_FORMAT_Z_PIXMAP, w, gc, 1920, kRows, 0,
                  static_cast<std::int16_t>(top), 0, 24,
                  static_cast<std::uint32_t>(strip.size() * 4),
                  reinterpret_cast<const std::uint8_t*>(strip.data()));
  }
  std::free(xcb_get_input_focus_reply(g_painter, xcb_get_input_focus(g_painter), nullptr));
}

// CPU time of every thread of this process (the workers' share included, and what they spend
// polling for work), in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_capture_screenshot(benchmark::State& state) {
  X11Backend backend(SessionKind::x11);
  const ComputerConfig config;  // 1280 long edge, JPEG quality 80
  std::size_t bytes = 0;
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    auto shot = capture_screenshot(backend, config, 0, std::nullopt);
    if (!shot) {
      state.SkipWithError(shot.error().c_str());
      return;
    }
    bytes = shot->shot.data_b64.size();
    benchmark::DoNotOptimize(shot->shot.data_b64.data());
  }
  state.counters["b64_bytes"] = static_cast<double>(bytes);
  // The CPU column is the calling thread's alone.
  g_all_threads_cpu_ms = (process_cpu_ms() - cpu_before) /
                         static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["all_threads_cpu_ms"] = g_all_threads_cpu_ms;
}

// The stages of one screenshot on their own, so a regression shows where it lies.
void BM_stage_capture(benchmark::State& state) {
  X11Backend backend(SessionKind::x11);
  auto monitors = backend.monitors();
  if (!monitors || monitors->empty()) {
    state.SkipWithError("no monitors");
    return;
  }
  for (auto _ : state) {
    auto image = backend.capture(monitors->front());
    if (!image) {
      state.SkipWithError(image.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(image->pixels.data());
    give_back_pixel_buffer(std::move(image->pixels));
  }
}

void BM_stage_monitors(benchmark::State& state) {
  X11Backend backend(SessionKind::x11);
  for (auto _ : state) {
    auto monitors = backend.monitors();
    benchmark::DoNotOptimize(monitors);
  }
}

RgbaImage captured_frame() {
  X11Backend backend(SessionKind::x11);
  auto monitors = backend.monitors();
  if (!monitors || monitors->empty()) return {};
  auto image = backend.capture(monitors->front());
  return image ? std::move(image).value() : RgbaImage{};
}

void BM_stage_resize(benchmark::State& state) {
  const RgbaImage frame = captured_frame();
  for (auto _ : state) {
    RgbaImage small = resize_triangle(frame, 1280, 720);
    benchmark::DoNotOptimize(small.pixels.data());
    give_back_pixel_buffer(std::move(small.pixels));
  }
}

void BM_stage_jpeg(benchmark::State& state) {
  const RgbaImage small = resize_triangle(captured_frame(), 1280, 720);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encode_jpeg(small, 80);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_stage_resize_and_jpeg(benchmark::State& state) {
  const RgbaImage frame = captured_frame();
  for (auto _ : state) {
    auto jpeg = encode_resized_jpeg(frame, 1280, 720, 80);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(jpeg->data());
  }
}

void BM_stage_base64(benchmark::State& state) {
  const auto jpeg = encode_jpeg(resize_triangle(captured_frame(), 1280, 720), 80);
  if (!jpeg) {
    state.SkipWithError(jpeg.error().c_str());
    return;
  }
  for (auto _ : state) {
    std::string text = base64_in_parts(*jpeg);
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_import(benchmark::State& state) {
  const char* argv[] = {"import", "-window", "root", "-resize", "1280x720", "jpg:-", nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, "import", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("import failed (is ImageMagick installed?)");
      return;
    }
  }
}

BENCHMARK(BM_capture_screenshot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_stage_monitors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_capture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_resize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_jpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_resize_and_jpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_base64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!zz::bench::start_private_xvfb("1920x1080x24", g_xvfb)) {
    std::fprintf(stderr, "screenshot_bench: Xvfb did not start\n");
    return 1;
  }
  paint_desktop();
  zz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.time_of("BM_capture_screenshot");
  const double import = reporter.time_of("BM_import");
  if (ours > 0 && import > 0) {
    std::printf(
        "screenshot 1920x1080 -> 1280x720 JPEG q80: %.2f ms per frame (target: at most 3), "
        "%.2f ms CPU of all threads; import: %.1f ms; import / ours: %.1f (target: at least 50)\n",
        ours, g_all_threads_cpu_ms, import, import / ours);
  }
  benchmark::Shutdown();
  xcb_disconnect(g_painter);
  kill(g_xvfb, SIGTERM);
  waitpid(g_xvfb, nullptr, 0);
  return 0;
}
