// The GLib/GTK side of the main-loop hand-over: one FIFO queue per host, drained on the main
// context by an idle source, so replies and events reach the page in the order they were posted.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/main_loop.hpp"

typedef struct _GMainContext GMainContext;

namespace zz::platform::webhost {

class GtkMainLoopPoster final : public runtime::MainLoopPoster {
 public:
  // Work runs on `context` (the thread-default main context when null).
  explicit GtkMainLoopPoster(GMainContext* context = nullptr);
  ~GtkMainLoopPoster() override;
  GtkMainLoopPoster(const GtkMainLoopPoster&) = delete;
  GtkMainLoopPoster& operator=(const GtkMainLoopPoster&) = delete;

  void post(std::function<void()> fn) override;
  // Ahead of everything queued (for the page's stop, which no queued work may delay); among
  // themselves such posts keep their order.
  void post_first(std::function<void()> fn);
  // Drops queued work and refuses new work; what is already running finishes.
  void close();

  struct Queue;

 private:
  void enqueue(std::function<void()> fn, bool first);
  std::shared_ptr<Queue> queue_;
};

}  // namespace zz::platform::webhost
