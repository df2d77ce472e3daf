// The input sequences of the computer tool's control actions: every pointer move, button,
// scroll click, key and typed chunk an action sends, in order and with the pauses between
// them, and the line that tells the model what was done.
//
// Stopping: once the stop token has fired, no further press, move, click or typed chunk is
// started; releases still are, so an action cut short never leaves a key or a button down.
// Each step waits for its desktop job to end, so when the action returns nothing it started
// is still running.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "computer-use/computer_action.hpp"
#include "platform/desktop/coordinates.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "platform/text/result.hpp"

namespace zz::computer_use {

// The desktop layer the tool works through: its records and backends are used here by name.
using namespace platform::desktop;

class ComputerTool;

inline constexpr std::size_t kTypeChunkChars = 24;
inline constexpr int kDragSteps = 12;
inline constexpr std::chrono::milliseconds kDragStepDelay{15};

// Asked before each combo of a key sequence after the first; an error ends the sequence.
using ComboCheck = std::function<Result<void, std::string>()>;

// The sequence of one control action; its result line or the first error.
Result<std::string, std::string> perform_action(const ComputerAction& action,
                                                const ComputerTool& tool,
                                                const std::vector<PhysicalPoint>& points,
                                                std::string_view monitor_suffix,
                                                const platform::runtime::CancelToken& stop,
                                                const ComboCheck& before_next_combo = {});

// Moves the pointer and, when that worked, makes the point the tool's cursor mark.
InputResult<void> move_pointer(const ComputerTool& tool, PhysicalPoint p,
                               const platform::runtime::CancelToken& stop);

enum class KeyDirection { press, release };
// Presses the keys in order, or releases them in reverse order; the first failure stops.
InputResult<void> set_keys(const ComputerTool& tool, const std::vector<Key>& keys,
                           KeyDirection direction, const platform::runtime::CancelToken& stop);

// Waits for the time or the token; true when the token ended the wait.
bool sleep_or_stop(std::chrono::milliseconds duration, const platform::runtime::CancelToken& stop);

// " → physical (x, y)" for the first point, "" for none.
std::string physical_suffix(const std::vector<PhysicalPoint>& points);

}  // namespace zz::computer_use
