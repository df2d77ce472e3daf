// Why a desktop input operation failed: the kind a caller acts on, beside the text the model or
// the user reads.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "platform/text/result.hpp"

namespace zz::platform::desktop {

enum class InputErrorKind : std::uint8_t {
  stopped,      // a stop or a release of all input ended the operation
  failed,       // the X server or the input library refused it, or its job did not run
  unavailable,  // no input in this session, or no input connection can be opened
};

struct InputError {
  InputErrorKind kind = InputErrorKind::failed;
  std::string message;
  friend bool operator==(const InputError&, const InputError&) = default;
};

// For test failures and logs: the message.
inline std::ostream& operator<<(std::ostream& out, const InputError& e) { return out << e.message; }

template <class T>
using InputResult = Result<T, InputError>;

inline Err<InputError> input_error(InputErrorKind kind, std::string message) {
  return zz::err(InputError{kind, std::move(message)});
}

}  // namespace zz::platform::desktop
