#include "platform/runtime/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/text/log.hpp"

namespace zz::platform::runtime {

std::string_view join_error_name(JoinError error) {
  switch (error) {
    case JoinError::Refused:
      return "refused";
    case JoinError::Cancelled:
      return "cancelled";
    case JoinError::TimedOut:
      return "timed out";
  }
  return "unknown";
}

struct Runtime::Registry {
  struct Entry {
    std::string name;
    std::thread thread;
    bool finished = false;
  };

  mutable std::mutex mutex;
  std::condition_variable cv;  // signalled when a task finishes
  bool shutting_down = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> entries;
  CancelToken shutdown;

  // Moves out the threads of finished tasks (except `keep`) for the caller to join outside the
  // lock. Caller holds mutex.
  std::vector<std::thread> take_finished(std::uint64_t keep) {
    std::vector<std::thread> done;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.finished && it->first != keep) {
        done.push_back(std::move(it->second.thread));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }
};

namespace {

// The registry whose task runs on this thread, to catch shutdown() called from a task.
thread_local const Runtime::Registry* current_registry = nullptr;

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

}  // namespace

Runtime::Runtime() : registry_(std::make_shared<Registry>()) {}

Runtime::~Runtime() {
  bool pending;
  {
    std::lock_guard lock(registry_->mutex);
    pending = !registry_->shutting_down || !registry_->entries.empty();
  }
  if (pending) shutdown(deadline_after(kDefaultShutdownGrace));
}

bool Runtime::start(std::string name, std::unique_ptr<detail::Task> task) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(registry_->mutex);
    if (registry_->shutting_down) return false;
    reaped = registry_->take_finished(0);
    const std::uint64_t id = registry_->next_id++;
    std::string thread_name = name.substr(0, 15);
    // Created under the lock, so the entry exists before the task can finish and mark it.
    std::thread thread([registry = registry_, id, task = std::move(task),
                        thread_name = std::move(thread_name)]() mutable {
      current_registry = registry.get();
      pthread_setname_np(pthread_self(), thread_name.c_str());
      task->run();
      task.reset();
      std::vector<std::thread> earlier;
      {
        std::lock_guard lock(registry->mutex);
        earlier = registry->take_finished(id);
        // Absent when shutdown already detached this thread.
        if (auto it = registry->entries.find(id); it != registry->entries.end()) {
          it->second.finished = true;
        }
        registry->cv.notify_all();
      }
      join_all(earlier);
    });
    registry_->entries.emplace(id, Registry::Entry{std::move(name), std::move(thread)});
  }
  join_all(reaped);
  return true;
}

CancelToken Runtime::shutdown_token() const { return registry_->shutdown; }

bool Runtime::is_shutting_down() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->shutting_down;
}

ShutdownReport Runtime::shutdown(Deadline deadline) {
  if (current_registry == registry_.get()) {
    throw std::logic_error("Runtime::shutdown called from one of its own tasks");
  }
  Registry& r = *registry_;
  {
    std::lock_guard lock(r.mutex);
    r.shutting_down = true;
  }
  // Outside the lock: the token's callbacks may call back into the runtime (a refused spawn).
  r.shutdown.cancel();

  std::vector<std::thread> finished;
  std::vector<std::pair<std::string, std::thread>> stragglers;
  {
    std::unique_lock lock(r.mutex);
    auto all_finished = [&] {
      for (const auto& [id, entry] : r.entries) {
        if (!entry.finished) return false;
      }
      return true;
    };
    if (deadline == kNoDeadline) {
      r.cv.wait(lock, all_finished);
    } else {
      r.cv.wait_until(lock, deadline, all_finished);
    }
    for (auto& [id, entry] : r.entries) {
      if (entry.finished) {
        finished.push_back(std::move(entry.thread));
      } else {
        stragglers.emplace_back(std::move(entry.name), std::move(entry.thread));
      }
    }
    r.entries.clear();
  }
  join_all(finished);

  ShutdownReport report;
  for (auto& [name, thread] : stragglers) {
    // Last resort: the thread keeps the registry alive through its own reference, so finishing
    // late touches nothing freed.
    thread.detach();
    zz::log::warn(
        "runtime",
        fmt::format("task \"{}\" did not finish before shutdown; its thread was detached", name));
    report.detached.push_back(std::move(name));
  }
  return report;
}

std::size_t Runtime::thread_count() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->entries.size();
}

}  // namespace zz::platform::runtime
