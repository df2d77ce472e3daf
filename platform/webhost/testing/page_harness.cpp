/*
 * Compresses literal files with Brotli and lends them out as an asset set, pumps the default GLib
 * context until a condition holds, and records page reports in a vector that the handler and its
 * owner share. Waiting for a report searches that vector again between turns of the pump.
 */
#include "platform/webhost/testing/page_harness.hpp"

#include <brotli/encode.h>
#include <glib.h>

#include <stdexcept>

namespace zz::platform::webhost::testing {

void TestAssets::add(std::string path, std::string content) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
  // Goes in as the buffer's capacity and comes back as the compressed length.
  size_t size = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const uint8_t*>(content.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  files_.emplace_back(std::move(path), std::move(out));
}

AssetSet TestAssets::set() const {
  AssetSet s;
  for (const auto& [path, packed] : files_) {
    // Appending to a deque leaves its elements in place, so these data pointers survive a later
    // add().
    s.assets.push_back({path, reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()});
  }
  return s;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source guarantees that a blocking iteration wakes up to check the deadline.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

CommandHandler Reports::handler(CommandHandler next) {
  // The handler shares ownership of the vector, so it may outlive this object.
  auto reports = reports_;
  return [reports, next = std::move(next)](CommandCall& call) {
    if (call.command == "report") {
      reports->push_back({call.window_label, call.args});
      call.responder.resolve("null");
      return true;
    }
    return next ? next(call) : false;
  };
}

// The result points into the vector, and a later report may reallocate it: read it before pumping
// again.
const Report* Reports::find(const std::string& window, const std::string& key) const {
  for (const auto& r : *reports_) {
    if (r.window == window && r.args.is_object() && r.args.contains(key)) return &r;
  }
  return nullptr;
}

bool Reports::wait_for(const std::string& window, const std::string& key,
                       std::chrono::milliseconds timeout) const {
  return pump_until([&] { return find(window, key) != nullptr; }, timeout);
}

}  // namespace zz::platform::webhost::testing
