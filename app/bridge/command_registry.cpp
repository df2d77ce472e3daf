/*
 * Keeps one body per command name and passes calls to it. invoke first looks the name up in the
 * three tables of command names, so a foreign name returns false with its responder untouched. A
 * known name returns true even without a body, since the rejection has then answered the call.
 */
#include "app/bridge/command_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "app/bridge/command_names.hpp"

namespace zz::app::bridge {

bool is_command_name(std::string_view name) {
  const auto in = [name](const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  return in(kCommandNames) || in(kLiveRunCommandNames) || in(kKeyFileCommandNames);
}

void CommandRegistry::set_body(std::string_view name, CommandBody body) {
  // The assert is gone when NDEBUG is defined; a body stored under a foreign name would then still
  // be unreachable, because invoke checks the name first.
  assert(is_command_name(name) && "bodies are registered for the application's commands only");
  bodies_[std::string(name)] = std::move(body);
}

bool CommandRegistry::has_body(std::string_view name) const {
  return bodies_.find(name) != bodies_.end();
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(bodies_.size());
  for (const auto& [name, body] : bodies_) out.push_back(name);
  return out;
}

bool CommandRegistry::invoke(platform::webhost::Host& app,
                             platform::webhost::CommandCall& call) const {
  if (!is_command_name(call.command)) return false;
  auto it = bodies_.find(call.command);
  if (it == bodies_.end()) {
    call.responder.reject(fmt::format("command `{}` is not available yet", call.command));
    return true;
  }
  // The call is moved into the body, responder included, so the caller must not use it after true.
  it->second(app, std::move(call));
  return true;
}

}  // namespace zz::app::bridge
