/*
 * Turns one parsed control action into a series of desktop jobs and a line of text saying what was
 * done. perform_action picks the sequence by the action's type, and the helpers run each step as a
 * job on the backend that the tool's state holds. Steps that start something go through
 * input_step, which refuses once the stop has fired, while releases go through desktop_step, which
 * does not look at it. Sequences that press something therefore keep an error from the middle,
 * release first, and report afterwards. Besides the backend, the calls share the tool's cursor
 * mark and its note of a held left button.
 */
#include "computer-use/control_input.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include "computer-use/computer_tool.hpp"
#include "platform/text/utf8.hpp"

namespace zz::computer_use {

namespace {

namespace rt = platform::runtime;
namespace text = platform::text;

constexpr std::string_view kStopped = "stopped";

// One step on the blocking pool, waited for to its end: a step that outlived its caller could
// press a key after the final release.
template <class F>
auto desktop_step(const ComputerTool& tool, F f) {
  // The job gets its own shared_ptr, so the backend lives at least as long as the job that uses
  // it.
  std::shared_ptr<DesktopBackend> backend = tool.state().backend;
  // The fresh token is one nobody can cancel. Passing the caller's stop here would let it reach
  // the job runner, and releases that must run after a stop use this same path.
  return run_backend_job(
      tool.state(), [backend, f = std::move(f)]() mutable { return f(*backend); },
      rt::CancelToken());
}

// A step that presses, moves, clicks or types: not started once the stop has fired.
template <class F>
auto input_step(const ComputerTool& tool, const rt::CancelToken& stop, F f)
    -> decltype(desktop_step(tool, std::move(f))) {
  // The stop is looked at once, before the job is queued; a job already started is not interrupted
  // from here.
  if (stop.is_cancelled()) return input_error(InputErrorKind::stopped, std::string(kStopped));
  return desktop_step(tool, std::move(f));
}

std::string point_pair(PhysicalPoint p) { return fmt::format("({}, {})", p.x, p.y); }

// Order matters: pointer first, then modifiers down, click, modifiers up. A failed move returns
// before any key is down, so nothing needs undoing at that point.
Result<std::string, std::string> click(const action::Click& c, const ComputerAction& a,
                                       const ComputerTool& tool,
                                       const std::vector<PhysicalPoint>& points,
                                       std::string_view monitor_suffix,
                                       const rt::CancelToken& stop) {
  // With a coordinate, points must hold its physical position, since at(0) throws on an empty
  // list. Without one the click lands wherever the pointer is.
  if (c.coordinate) {
    if (auto moved = move_pointer(tool, points.at(0), stop); !moved) {
      return zz::err(std::move(moved).error().message);
    }
  }
  if (auto pressed = set_keys(tool, c.modifiers, KeyDirection::press, stop); !pressed) {
    return zz::err(std::move(pressed).error().message);
  }
  // The result is kept instead of returned at once, because the modifiers are down by now and must
  // be released first.
  auto clicked = input_step(tool, stop, [button = c.button, count = c.count](DesktopBackend& b) {
    return click_job(b, button, count);
  });
  // The modifiers go up whatever the click did.
  auto released = set_keys(tool, c.modifiers, KeyDirection::release, stop);
  // A failed release is reported ahead of a failed click: it can mean that a modifier is still
  // down.
  if (!released) return zz::err(std::move(released).error().message);
  if (!clicked) return zz::err(std::move(clicked).error().message);
  return fmt::format("{}{}{}", describe_action(a),
                     c.coordinate ? physical_suffix(points) : std::string(" at the cursor"),
                     monitor_suffix);
}

// Each position is computed from the start and not from the previous step, so rounding errors do
// not add up. From x = 100 to x = 220, step 1 gives 100 + 120 * 1 / 12 = 110, and step 12 gives
// exactly 220.
PhysicalPoint drag_step(PhysicalPoint start, PhysicalPoint end, int i) {
  const auto along = [i](std::int32_t from, std::int32_t to) {
    // The subtraction is done in double because the distance between two 32-bit coordinates can
    // exceed the 32-bit range.
    const double delta = (static_cast<double>(to) - static_cast<double>(from)) * i / kDragSteps;
    // Wrapping addition in signed 32-bit arithmetic, as the offsets are added to the start.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(from) +
                                     static_cast<std::uint32_t>(round_to_i32(delta)));
  };
  return PhysicalPoint{along(start.x, end.x), along(start.y, end.y)};
}

Result<std::string, std::string> drag(const action::LeftClickDrag& d, const ComputerAction& a,
                                      const ComputerTool& tool,
                                      const std::vector<PhysicalPoint>& points,
                                      std::string_view monitor_suffix,
                                      const rt::CancelToken& stop) {
  PhysicalPoint start;
  PhysicalPoint end;
  // An explicit start makes points hold two entries, start then end; otherwise its first entry is
  // the end.
  if (d.start) {
    start = points.at(0);
    end = points.at(1);
  } else {
    end = points.at(0);
    // Reading the cursor presses nothing, yet it goes through input_step so that a stopped drag
    // ends here.
    auto cursor = input_step(tool, stop, [](DesktopBackend& b) { return b.cursor_position(); });
    if (!cursor) return zz::err(std::move(cursor).error().message);
    start = *cursor;
  }
  // The pointer must be at the start before the button goes down, or the drag would pick up
  // whatever lies under the old position.
  if (auto moved = move_pointer(tool, start, stop); !moved)
    return zz::err(std::move(moved).error().message);
  if (auto down = input_step(tool, stop,
                             [](DesktopBackend& b) { return b.button(MouseButton::left, true); });
      !down) {
    return zz::err(std::move(down).error().message);
  }
  // From here on the button is down, so a failed move is remembered and the loop left, rather than
  // returning past the release.
  std::optional<std::string> move_error;
  for (int i = 1; i <= kDragSteps; ++i) {
    // The pause itself ignores the stop; the move after it notices. A full drag sleeps at least 12
    // * 15 = 180 ms.
    std::this_thread::sleep_for(kDragStepDelay);
    if (auto moved = move_pointer(tool, drag_step(start, end, i), stop); !moved) {
      move_error = std::move(moved).error().message;
      break;
    }
  }
  // The button goes up whatever happened on the way.
  auto up =
      desktop_step(tool, [](DesktopBackend& b) { return b.button(MouseButton::left, false); });
  if (!up) return zz::err(std::move(up).error().message);
  if (move_error) return zz::err(std::move(*move_error));
  return fmt::format("{} (physical {} \u2192 {}){}", describe_action(a), point_pair(start),
                     point_pair(end), monitor_suffix);
}

// Collects plain characters into chunks and sends Enter and Tab as key clicks in between. For
// "ab", a newline and "c", it types "ab", clicks Enter, then types "c", and reports 4 characters.
Result<std::string, std::string> type(const action::Type& t, const ComputerTool& tool,
                                      const rt::CancelToken& stop) {
  const std::string& s = t.text;
  // Keys sent while no window has the focus arrive nowhere: that is a failure, never "typed".
  if (auto focused = desktop_step(tool, [](DesktopBackend& b) { return b.focus_for_typing(); });
      !focused) {
    return zz::err(std::move(focused).error().message);
  }
  std::string buffer;
  std::size_t buffered = 0;
  std::size_t typed = 0;
  // Sends the buffered characters before the special key, which keeps the order of the text. The
  // count in typed grows only by what the backend confirmed, so the stop message tells how far the
  // typing got.
  const auto flush = [&](std::optional<Key> special) -> Result<void, std::string> {
    if (stop.is_cancelled()) {
      return zz::err(fmt::format("stopped after typing {} characters", typed));
    }
    if (!buffer.empty()) {
      // The backend looks at the stop before every key press, so a stop cuts a chunk short.
      auto typed_chunk =
          desktop_step(tool, [chunk = std::exchange(buffer, std::string()),
                              stop](DesktopBackend& b) { return b.type_text(chunk, stop); });
      if (!typed_chunk) return zz::err(std::move(typed_chunk).error().message);
      typed += *typed_chunk;
      // Fewer characters than were buffered means the chunk was cut short, so the special key must
      // not follow. The exchange also resets the counter for the next chunk.
      if (*typed_chunk < std::exchange(buffered, 0)) {
        return zz::err(fmt::format("stopped after typing {} characters", typed));
      }
    }
    if (special) {
      auto clicked =
          desktop_step(tool, [k = *special](DesktopBackend& b) { return key_click_job(b, k); });
      if (!clicked) return zz::err(std::move(clicked).error().message);
      typed += 1;
    }
    return {};
  };
  std::size_t i = 0;
  while (i < s.size()) {
    // decode_at moves i past the character it reads, which is what advances this loop; hence last
    // is worked out after the call.
    const char32_t c = text::decode_at(s, i);
    const bool last = i >= s.size();
    Result<void, std::string> flushed;
    // Carriage returns are dropped and not counted, so a CR LF pair gives one Enter.
    if (c == U'\r') continue;
    if (c == U'\n') {
      flushed = flush(Key::of(KeyKind::Enter));
    } else if (c == U'\t') {
      flushed = flush(Key::of(KeyKind::Tab));
    } else {
      text::append_utf8(buffer, c);
      ++buffered;
      // 50 plain characters go out as chunks of 24, 24 and 2, the last one because the text ends.
      if (buffered >= kTypeChunkChars || last) flushed = flush(std::nullopt);
    }
    if (!flushed) return zz::err(std::move(flushed).error());
  }
  // Only a text that ends with carriage returns leaves characters behind.
  if (!buffer.empty()) {
    if (auto flushed = flush(std::nullopt); !flushed) return zz::err(std::move(flushed).error());
  }
  return fmt::format("typed {} characters{}", typed,
                     !s.empty() && s.back() == '\n' ? " (ending with Enter)" : "");
}

Result<std::string, std::string> keys(const action::KeySequence& k, const ComputerAction& a,
                                      const ComputerTool& tool, const rt::CancelToken& stop,
                                      const ComboCheck& before_next_combo) {
  for (std::size_t i = 0; i < k.combos.size(); ++i) {
    const KeyCombo& combo = k.combos[i];
    // Checked here as well as in set_keys, so that a stopped sequence does not go on to ask
    // before_next_combo.
    if (stop.is_cancelled()) return zz::err(std::string(kStopped));
    if (i > 0 && before_next_combo) {
      if (auto checked = before_next_combo(); !checked) return zz::err(std::move(checked).error());
    }
    if (auto pressed = set_keys(tool, combo, KeyDirection::press, stop); !pressed) {
      return zz::err(std::move(pressed).error().message);
    }
    if (auto released = set_keys(tool, combo, KeyDirection::release, stop); !released) {
      return zz::err(std::move(released).error().message);
    }
  }
  return describe_action(a);
}

// The wait's result is ignored on purpose: stopped or not, the next step is the release.
Result<std::string, std::string> hold(const action::HoldKey& h, const ComputerAction& a,
                                      const ComputerTool& tool, const rt::CancelToken& stop) {
  if (auto pressed = set_keys(tool, h.combo, KeyDirection::press, stop); !pressed) {
    return zz::err(std::move(pressed).error().message);
  }
  // A stop only shortens the hold.
  (void)sleep_or_stop(std::chrono::milliseconds(h.ms), stop);
  if (auto released = set_keys(tool, h.combo, KeyDirection::release, stop); !released) {
    return zz::err(std::move(released).error().message);
  }
  return fmt::format("{} for {} ms", describe_action(a), h.ms);
}

}  // namespace

InputResult<void> move_pointer(const ComputerTool& tool, PhysicalPoint p,
                               const rt::CancelToken& stop) {
  auto moved = input_step(tool, stop, [p](DesktopBackend& b) { return b.move_mouse(p.x, p.y); });
  if (moved) tool.set_cursor_mark(p);
  return moved;
}

InputResult<void> set_keys(const ComputerTool& tool, const std::vector<Key>& keys,
                           KeyDirection direction, const rt::CancelToken& stop) {
  // An empty list succeeds without a job, even after a stop, so callers can pass a click's
  // modifiers without checking for none.
  if (keys.empty()) return {};
  if (direction == KeyDirection::press) {
    return input_step(tool, stop, [keys](DesktopBackend& b) { return keys_job(b, keys, true); });
  }
  // Ctrl, Shift, T pressed in that order come up as T, Shift, Ctrl, so the modifiers outlast the
  // key they modify.
  std::vector<Key> reversed(keys.rbegin(), keys.rend());
  return desktop_step(tool, [reversed = std::move(reversed)](DesktopBackend& b) {
    return keys_job(b, reversed, false);
  });
}

bool sleep_or_stop(std::chrono::milliseconds duration, const rt::CancelToken& stop) {
  // A zero or negative duration does not wait, but still reports a stop that has already fired.
  if (duration <= std::chrono::milliseconds::zero()) return stop.is_cancelled();
  return stop.wait_for(duration);
}

std::string physical_suffix(const std::vector<PhysicalPoint>& points) {
  if (points.empty()) return "";
  return " \u2192 physical " + point_pair(points.front());
}

// Actions with a coordinate expect their points already converted to physical pixels, in the
// action's own order.
Result<std::string, std::string> perform_action(const ComputerAction& a, const ComputerTool& tool,
                                                const std::vector<PhysicalPoint>& points,
                                                std::string_view monitor_suffix,
                                                const rt::CancelToken& stop,
                                                const ComboCheck& before_next_combo) {
  if (a.as<action::MouseMove>()) {
    if (auto moved = move_pointer(tool, points.at(0), stop); !moved) {
      return zz::err(std::move(moved).error().message);
    }
    return describe_action(a) + physical_suffix(points) + std::string(monitor_suffix);
  }
  if (const auto* c = a.as<action::Click>())
    return click(*c, a, tool, points, monitor_suffix, stop);
  if (const auto* d = a.as<action::LeftClickDrag>()) {
    return drag(*d, a, tool, points, monitor_suffix, stop);
  }
  if (a.as<action::LeftMouseDown>()) {
    auto down =
        input_step(tool, stop, [](DesktopBackend& b) { return b.button(MouseButton::left, true); });
    if (!down) return zz::err(std::move(down).error().message);
    // Noted only after the press succeeded. The button stays down when this action returns, so the
    // tool has to remember it.
    tool.note_left_button_held(true);
    return fmt::format("{} (held until left_mouse_up or E-STOP)", action_name(a));
  }
  if (a.as<action::LeftMouseUp>()) {
    // Uses desktop_step so that the button can still be let go after a stop. If this fails, the
    // held note stays set.
    auto up =
        desktop_step(tool, [](DesktopBackend& b) { return b.button(MouseButton::left, false); });
    if (!up) return zz::err(std::move(up).error().message);
    tool.note_left_button_held(false);
    return std::string(action_name(a));
  }
  if (const auto* s = a.as<action::Scroll>()) {
    if (s->coordinate) {
      if (auto moved = move_pointer(tool, points.at(0), stop); !moved) {
        return zz::err(std::move(moved).error().message);
      }
    }
    auto scrolled = input_step(tool, stop, [dir = s->direction, n = s->amount](DesktopBackend& b) {
      return b.scroll(dir, static_cast<std::int32_t>(n));
    });
    if (!scrolled) return zz::err(std::move(scrolled).error().message);
    return describe_action(a) + physical_suffix(points) + std::string(monitor_suffix);
  }
  if (const auto* t = a.as<action::Type>()) return type(*t, tool, stop);
  if (const auto* k = a.as<action::KeySequence>())
    return keys(*k, a, tool, stop, before_next_combo);
  if (const auto* h = a.as<action::HoldKey>()) return hold(*h, a, tool, stop);
  return zz::err(std::string("not a control action"));
}

}  // namespace zz::computer_use
