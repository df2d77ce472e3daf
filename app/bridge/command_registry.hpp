// The command handler the host calls for every admitted page call. Each of the 26 commands gets
// its body registered here by the code that owns it; a command without a body answers that it is
// not available yet, never a made-up success.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webhost/host.hpp"

namespace zz::app::bridge {

// A command body: takes the call (window label, name, JSON arguments, responder; channels come
// from decode_channel) and answers it exactly once, now or later from any thread.
using CommandBody =
    std::function<void(platform::webhost::Host& app, platform::webhost::CommandCall call)>;

class CommandRegistry {
 public:
  // `name` must be one of the 26 command names; a later registration replaces an earlier one.
  void set_body(std::string_view name, CommandBody body);
  bool has_body(std::string_view name) const;
  // The names that have a body, in byte order.
  std::vector<std::string> names() const;

  // The host's handler: false for a name that is none of the 26 (compared byte for byte);
  // otherwise the call is answered by its body or with "command `x` is not available yet".
  bool invoke(platform::webhost::Host& app, platform::webhost::CommandCall& call) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

bool is_command_name(std::string_view name);

}  // namespace zz::app::bridge
