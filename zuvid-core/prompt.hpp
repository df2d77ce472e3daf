// What the model sees of a run besides the conversation: the system prompt (built once per
// run) and the prepared history (rebuilt every step: long tool outputs cut, old screenshots
// replaced by a note, calls left without results by a run that died answered with an error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "providers/records.hpp"

namespace zz::zuvid_core {

struct RunConfig;

inline constexpr std::size_t kToolTextCutAbove = 12288;
inline constexpr std::size_t kToolTextKeepHead = 8192;
inline constexpr std::size_t kToolTextKeepTail = 4096;

// The fixed template with the tool names (in the order given) and the roots; the date is the
// UTC date of `now`.
std::string build_system_prompt(const std::vector<std::string>& tool_names,
                                const std::vector<std::filesystem::path>& workspace_roots,
                                platform::runtime::UtcTime now);
std::string build_system_prompt(const std::vector<std::string>& tool_names,
                                const std::vector<std::filesystem::path>& workspace_roots);

// The configured prompt, or one built from the run's registry and roots.
std::string select_system_prompt(const RunConfig& config);

// A copy of the history for one request. The input is not changed.
std::vector<providers::Message> prepare_history(const std::vector<providers::Message>& history,
                                                std::uint64_t keep_images);

}  // namespace zz::zuvid_core
