// The desktop as the rest of the program sees it: its capability report, its monitors and the
// release of held input. The application state holds one ComputerState for the whole process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "computer-use/computer_info.hpp"
#include "platform/text/result.hpp"

namespace zz::computer_use {

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  // The report of the backend's session; never fails.
  virtual ComputerInfo info() = 0;
  virtual Result<std::vector<MonitorInfo>, std::string> monitors() = 0;
  // Releases every key and button the backend holds pressed, and the modifier keys. Runs on
  // the caller's thread.
  virtual Result<void, std::string> release_all() = 0;
};

// The shared desktop access state. `backend` is null while no desktop backend is built into
// the program; callers then have no desktop to query or release.
struct ComputerState {
  std::shared_ptr<DesktopBackend> backend;
};

// The state for this process's desktop session.
std::shared_ptr<ComputerState> create_computer_state();

}  // namespace zz::computer_use
