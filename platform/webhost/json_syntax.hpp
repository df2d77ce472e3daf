// Whether a text is one JSON value (see json_syntax.cpp), in one pass that builds nothing.
#pragma once

#include <string_view>

namespace zz::platform::webhost {

bool json_syntax_ok(std::string_view text);

}  // namespace zz::platform::webhost
