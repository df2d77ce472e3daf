// <xcb/xkb.h> for C++: the generated header names a struct member `explicit`, which C++
// reserves, so it is renamed for the include. Include this instead of the header itself.
#pragma once

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
