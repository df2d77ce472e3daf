// Accelerator texts such as "Ctrl+Alt+Shift+X": modifier names first, one main key last, joined
// by "+", blanks around the parts allowed, names not case-sensitive. Pure: no display needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/result.hpp"

namespace zz::platform::webhost {

// The X modifier masks the accelerator's modifiers stand for.
inline constexpr std::uint16_t kModShift = 1u << 0;
inline constexpr std::uint16_t kModCtrl = 1u << 2;
inline constexpr std::uint16_t kModAlt = 1u << 3;    // Mod1
inline constexpr std::uint16_t kModSuper = 1u << 6;  // Mod4

struct Accelerator {
  std::uint16_t modifiers = 0;  // kMod* bits
  std::uint32_t keysym = 0;     // the main key's unshifted keysym
  bool operator==(const Accelerator&) const = default;
};

// The accelerator, or the reason the text does not parse ("unknown key `Bogus`", ...). A main
// key needs Ctrl, Alt or Super beside it (Shift alone is not enough); only F13..F24 may stand
// alone.
Result<Accelerator, std::string> parse_accelerator(std::string_view text);

// "Ctrl+Alt+Shift+X": the canonical text of an accelerator, for messages and tests.
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace zz::platform::webhost
