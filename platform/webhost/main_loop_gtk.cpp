#include "platform/webhost/main_loop_gtk.hpp"

#include <glib.h>

#include <chrono>

namespace zz::platform::webhost {

// A flood of posts must not starve drawing and input: one dispatch runs for at most this long
// and then yields to the rest of the main loop.
constexpr auto kMaxDrainTime = std::chrono::milliseconds(8);

struct GtkMainLoopPoster::Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  std::size_t first = 0;  // how many at the front were posted first and are not yet run
  bool scheduled = false;
  bool closed = false;
  GMainContext* context = nullptr;

  // Runs queued work in order; returns whether more is left for another dispatch.
  bool drain() {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (closed || items.empty()) {
          scheduled = false;
          return false;
        }
        fn = std::move(items.front());
        items.pop_front();
        if (first > 0) --first;
      }
      fn();
      if (std::chrono::steady_clock::now() - start > kMaxDrainTime) {
        std::lock_guard lock(mu);
        if (items.empty() || closed) {
          scheduled = false;
          return false;
        }
        return true;
      }
    }
  }
};

namespace {

gboolean drain_cb(gpointer data) {
  auto* q = static_cast<std::shared_ptr<GtkMainLoopPoster::Queue>*>(data);
  return (*q)->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void free_queue_ref(gpointer data) {
  delete static_cast<std::shared_ptr<GtkMainLoopPoster::Queue>*>(data);
}

}  // namespace

GtkMainLoopPoster::GtkMainLoopPoster(GMainContext* context) : queue_(std::make_shared<Queue>()) {
  queue_->context =
      context != nullptr ? g_main_context_ref(context) : g_main_context_ref_thread_default();
}

GtkMainLoopPoster::~GtkMainLoopPoster() {
  close();
  g_main_context_unref(queue_->context);
}

void GtkMainLoopPoster::post(std::function<void()> fn) { enqueue(std::move(fn), false); }

void GtkMainLoopPoster::post_first(std::function<void()> fn) { enqueue(std::move(fn), true); }

void GtkMainLoopPoster::enqueue(std::function<void()> fn, bool first) {
  bool schedule = false;
  std::function<void()> refused;  // destroyed outside the lock: its destructors may post again
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) {
      refused = std::move(fn);
    } else {
      if (first) {
        queue_->items.insert(queue_->items.begin() + static_cast<std::ptrdiff_t>(queue_->first),
                             std::move(fn));
        ++queue_->first;
      } else {
        queue_->items.push_back(std::move(fn));
      }
      if (!queue_->scheduled) {
        queue_->scheduled = true;
        schedule = true;
      }
    }
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain_cb, new std::shared_ptr<Queue>(queue_), free_queue_ref);
    g_source_attach(source, queue_->context);
    g_source_unref(source);
  }
}

void GtkMainLoopPoster::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    dropped.swap(queue_->items);
    queue_->first = 0;
  }
  // `dropped` is destroyed here, outside the lock.
}

}  // namespace zz::platform::webhost
