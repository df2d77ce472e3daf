/*
 * Holds one process-wide sink and calls it on the thread that logs. The atomic flag lets write
 * return without locking when no sink is set; the mutex guards the pointer itself.
 */
#include "platform/text/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace zz::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
std::atomic<bool> has_sink{false};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  if (sink) {
    current_sink = std::make_shared<const Sink>(std::move(sink));
    has_sink.store(true, std::memory_order_release);
  } else {
    current_sink.reset();
    has_sink.store(false, std::memory_order_release);
  }
}

bool enabled() { return has_sink.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled()) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copy keeps the sink alive if another thread replaces it meanwhile, so an old sink may
    // still be running after set_sink returns.
    sink = current_sink;
  }
  // Called outside the lock, so a sink may itself log or replace the sink.
  if (sink) (*sink)(level, target, message);
}

}  // namespace zz::log
