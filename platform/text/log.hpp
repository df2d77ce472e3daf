// The log facade: background work reports failures here as (level, target, message).
// Nothing is written unless a sink is installed; the program installs none by default.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zz::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty function, removes) the process-wide sink. Thread-safe.
void set_sink(Sink sink);

// True when a sink is installed, so callers can skip formatting.
bool enabled();

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(Level::Debug, target, message);
}

}  // namespace zz::log
