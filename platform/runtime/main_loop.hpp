// Hand-over of work to a main loop (the GTK main thread in the application).
// Work is run in the order it was posted, so page events arrive in the order sent.
#pragma once

#include <functional>

namespace zz::platform::runtime {

class MainLoopPoster {
 public:
  virtual ~MainLoopPoster() = default;
  // Queues fn to run on the main loop's thread. Never blocks; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
};

}  // namespace zz::platform::runtime
