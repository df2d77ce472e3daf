// Random identifiers: UUID version 4 texts and program-made tool-call ids.
#pragma once

#include <string>
#include <string_view>

namespace zz::platform::text {

// 36 characters, lower-case hex with hyphens, version 4 and RFC 4122 variant bits,
// from the operating system's random source.
std::string new_uuid_v4();

// The 32 lower-case hex digits of a random version 4 UUID (no hyphens).
std::string new_uuid_v4_simple();

// "call_" + the 32 hex digits of a random version 4 UUID.
std::string new_call_id();

// True when `s` is a canonical lower-case hyphenated UUID text of any version.
bool is_uuid_text(std::string_view s);

}  // namespace zz::platform::text
