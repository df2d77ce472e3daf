#include "platform/runtime/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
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
  // One thread: its current task, or none while it waits for the next one.
  struct Worker {
    std::condition_variable wake;  // a task was handed over, or the thread is to end
    std::unique_ptr<detail::Task> next;
    std::string next_name;
    bool leave = false;
  };
  struct Entry {
    std::string name;  // of the task it runs; empty while it waits
    std::thread thread;
    std::shared_ptr<Worker> worker;
    bool idle = false;
    bool finished = false;  // the thread ended and awaits its join
  };

  mutable std::mutex mutex;
  std::condition_variable cv;  // signalled when a task finishes or a thread ends
  bool shutting_down = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> entries;
  std::vector<std::uint64_t> idle;  // waiting threads, the latest last
  CancelToken shutdown;

  // Moves out the threads that ended (except `keep`) for the caller to join outside the lock.
  // Caller holds mutex.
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

  void drop_idle(std::uint64_t id) {
    idle.erase(std::remove(idle.begin(), idle.end(), id), idle.end());
  }
};

namespace {

// The registry whose task runs on this thread, to catch shutdown() called from a task.
thread_local const Runtime::Registry* current_registry = nullptr;

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

void name_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A thread's life: its first task, then each task handed to it while it waits, until it has
// waited kIdleThreadKeep for nothing, is told to leave, or its runtime shuts down.
void worker_main(const std::shared_ptr<Runtime::Registry>& registry, std::uint64_t id,
                 std::shared_ptr<Runtime::Registry::Worker> worker,
                 std::unique_ptr<detail::Task> task, std::string name) {
  current_registry = registry.get();
  for (;;) {
    name_thread(name);
    task->run();
    bool wait = false;
    {
      std::lock_guard lock(registry->mutex);
      // Absent when shutdown already detached this thread.
      auto it = registry->entries.find(id);
      if (it != registry->entries.end() && !registry->shutting_down &&
          registry->idle.size() < Runtime::kMaxIdleThreads) {
        it->second.idle = true;
        it->second.name.clear();
        registry->idle.push_back(id);
        wait = true;
      }
      registry->cv.notify_all();
    }
    // Free before the result is handed over, so the waiter's next task finds this thread.
    task->finish();
    task.reset();
    if (!wait) break;

    std::unique_lock lock(registry->mutex);
    const Deadline until = std::chrono::steady_clock::now() + Runtime::kIdleThreadKeep;
    worker->wake.wait_until(lock, until, [&] { return worker->next || worker->leave; });
    if (!worker->next) {
      registry->drop_idle(id);
      break;
    }
    task = std::move(worker->next);
    name = std::move(worker->next_name);
  }
  std::vector<std::thread> earlier;
  {
    std::lock_guard lock(registry->mutex);
    earlier = registry->take_finished(id);
    if (auto it = registry->entries.find(id); it != registry->entries.end()) {
      it->second.finished = true;
      it->second.idle = false;
    }
    registry->cv.notify_all();
  }
  join_all(earlier);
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
    if (!registry_->idle.empty()) {
      // The thread that waited least: its stack and heap are the likeliest still in memory.
      const std::uint64_t id = registry_->idle.back();
      registry_->idle.pop_back();
      Registry::Entry& entry = registry_->entries.at(id);
      entry.idle = false;
      entry.name = name;
      entry.worker->next_name = std::move(name);
      entry.worker->next = std::move(task);
      entry.worker->wake.notify_one();
    } else {
      const std::uint64_t id = registry_->next_id++;
      auto worker = std::make_shared<Registry::Worker>();
      // Created under the lock, so the entry exists before the task can finish and mark it.
      std::thread thread(
          [registry = registry_, id, worker, task = std::move(task), thread_name = name]() mutable {
            worker_main(registry, id, std::move(worker), std::move(task), std::move(thread_name));
          });
      registry_->entries.emplace(id, Registry::Entry{std::move(name), std::move(thread), worker});
    }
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
    // Waiting threads run nothing: they end as soon as they are told to.
    for (auto& [id, entry] : r.entries) {
      entry.worker->leave = true;
      entry.worker->wake.notify_one();
    }
    auto all_finished = [&] {
      for (const auto& [id, entry] : r.entries) {
        if (!entry.finished && !entry.idle) return false;
      }
      return true;
    };
    if (deadline == kNoDeadline) {
      r.cv.wait(lock, all_finished);
    } else {
      r.cv.wait_until(lock, deadline, all_finished);
    }
    for (auto& [id, entry] : r.entries) {
      if (entry.finished || entry.idle) {
        finished.push_back(std::move(entry.thread));
      } else {
        stragglers.emplace_back(std::move(entry.name), std::move(entry.thread));
      }
    }
    r.entries.clear();
    r.idle.clear();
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
