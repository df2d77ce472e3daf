#include "computer-use/desktop_probe.hpp"

#include <memory>
#include <utility>

namespace zz::computer_use {

Result<DesktopProbe, std::string> probe_desktop(ComputerState& state) {
  std::shared_ptr<DesktopBackend> backend = state.backend;
  return run_backend_job(
      state,
      [backend]() -> Result<DesktopProbe, std::string> {
        ComputerInfo info = backend->info();
        return DesktopProbe{std::move(info), backend->monitors()};
      },
      platform::runtime::CancelToken());
}

Result<PromptProbe, std::string> probe_desktop_for_prompt(ComputerState& state) {
  auto probe = probe_desktop(state);
  if (!probe) return zz::err(std::move(probe).error());
  PromptProbe out{std::move(probe->info), {}};
  if (probe->monitors) out.monitors = std::move(probe->monitors).value();
  return out;
}

}  // namespace zz::computer_use
