// One lock for opening X display connections anywhere in the process.
#pragma once

#include <mutex>

namespace zz::platform::os {

// libXau, which xcb_connect uses to read the authority file, keeps the file's name in a static
// buffer, so two threads connecting at once race on it. Every xcb_connect of the program holds
// this lock; it can go once libXau builds the name per call.
std::mutex& display_connect_mutex();

}  // namespace zz::platform::os
