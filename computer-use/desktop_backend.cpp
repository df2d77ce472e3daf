#include "computer-use/desktop_backend.hpp"

namespace zz::computer_use {

std::shared_ptr<ComputerState> create_computer_state() {
  // No desktop backend is built in yet: the state carries none.
  return std::make_shared<ComputerState>();
}

}  // namespace zz::computer_use
