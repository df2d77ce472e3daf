/*
 * Turns the JSON arguments of one call into a typed action, and turns a parsed action back into a
 * name, target points and a readable line. parse_action checks the action name, then parse_named
 * picks the branch that reads the other arguments through shared readers for points, durations and
 * integers. The first failed check ends the parse with a message in the error side of the Result,
 * so no half-filled action gets out. The describing functions work from the parsed action alone,
 * not from the JSON, and nothing is kept between calls.
 */
#include "computer-use/computer_action.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::computer_use {

namespace {

namespace text = platform::text;

// Counted in code points, not bytes, so a description can't cut a multi-byte character in half.
constexpr std::size_t kDescribedTypeChars = 80;

// The error wrapper carries no success type, so the same helper serves functions returning
// actions, points and durations.
Err<std::string> fail(std::string text) { return zz::err(std::move(text)); }

// Gives null both for a missing member and for `args` that isn't an object, so callers can look up
// names without checking the shape first. The pointer refers into `args` and is valid only while
// that lives unchanged.
const nlohmann::json* member(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// The null test has to come first, because a missing member arrives here as a null pointer. A JSON
// null counts as not given.
bool absent(const nlohmann::json* v) { return v == nullptr || v->is_null(); }

// A JSON integer (not a float, even a whole one) that fits an unsigned 64-bit value.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  // Tested before the signed case because is_number_integer is true for unsigned values too; a
  // value above the signed 64-bit maximum would not survive the int64 read below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// Infinity passes `v >= 0`, so the finite test is what stops it; zero is accepted.
bool usable_coordinate(double v) { return std::isfinite(v) && v >= 0; }

// The text of a combo argument: "combo" when it is a string, else "text" when it is one.
const std::string* combo_text(const nlohmann::json& args) {
  // "combo" wins whenever it is a string, even an empty one; "text" is consulted only when "combo"
  // is missing or of another type.
  for (const char* name : {"combo", "text"}) {
    const nlohmann::json* v = member(args, name);
    if (v != nullptr && v->is_string()) return v->get_ptr<const std::string*>();
  }
  return nullptr;
}

std::string joined_action_names() {
  std::string out;
  for (std::string_view name : kActionNames) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

Result<ComputerAction, std::string> parse_screenshot(const nlohmann::json& args) {
  action::Screenshot shot;
  // Anything but a non-negative integer, null included, leaves `monitor` unset and does not fail
  // the call.
  if (const nlohmann::json* m = member(args, "monitor"); m != nullptr) {
    shot.monitor = non_negative_integer(*m);
  }
  const nlohmann::json* region = member(args, "region");
  if (!absent(region)) {
    if (!region->is_array() || region->size() != 4) {
      return fail("`region` must be [x, y, w, h]");
    }
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
      // A non-number becomes -1, which the range check below rejects, so [0, 0, "5", 5] fails with
      // the same message as a negative value.
      v[i] = (*region)[i].is_number() ? (*region)[i].get<double>() : -1.0;
    }
    for (double d : v) {
      if (!usable_coordinate(d)) {
        return fail("`region` must be non-negative [x, y, w, h] with w, h \u2265 1");
      }
    }
    // Width and height need a second check because 0 and 0.5 are usable as coordinates but not as
    // sizes.
    if (v[2] < 1 || v[3] < 1) {
      return fail("`region` must be non-negative [x, y, w, h] with w, h \u2265 1");
    }
    shot.region = ScreenshotRegion{v[0], v[1], v[2], v[3]};
  }
  return ComputerAction{shot};
}

// Serves the five click names. left_click matches no branch and keeps the defaults of left button
// and count 1; the double and triple forms change only the count.
Result<ComputerAction, std::string> parse_click(const nlohmann::json& args, std::string_view name) {
  action::Click click;
  if (name == "right_click") {
    click.button = MouseButton::right;
  } else if (name == "middle_click") {
    click.button = MouseButton::middle;
  } else if (name == "double_click") {
    click.count = 2;
  } else if (name == "triple_click") {
    click.count = 3;
  }
  // A blank string means no modifiers. Without the trim test it would go to parse_key_combo as if
  // it named keys.
  if (const std::string* mods = combo_text(args);
      mods != nullptr && !text::trim_white_space(*mods).empty()) {
    auto combo = parse_key_combo(*mods);
    if (!combo) return fail(std::move(combo).error());
    // Each key must be a modifier: "ctrl+shift" is accepted, while "ctrl+a" is refused because of
    // the a.
    for (const Key& k : *combo) {
      if (!k.is_modifier()) return fail("click modifiers may only be ctrl, shift, alt or super");
    }
    click.modifiers = std::move(combo).value();
  }
  // The point is optional here: absent or null leaves `coordinate` empty, and only a malformed one
  // is an error.
  auto coordinate = read_point(args, "coordinate");
  if (!coordinate) return fail(std::move(coordinate).error());
  click.coordinate = *coordinate;
  return ComputerAction{std::move(click)};
}

Result<ComputerAction, std::string> parse_scroll(const nlohmann::json& args) {
  action::Scroll scroll;
  // A direction that is missing or not a string keeps the default, down; a string that isn't one
  // of the four names fails.
  if (const nlohmann::json* d = member(args, "direction"); d != nullptr && d->is_string()) {
    const auto& dir = d->get_ref<const std::string&>();
    if (dir == "up") {
      scroll.direction = ScrollDirection::up;
    } else if (dir == "down") {
      scroll.direction = ScrollDirection::down;
    } else if (dir == "left") {
      scroll.direction = ScrollDirection::left;
    } else if (dir == "right") {
      scroll.direction = ScrollDirection::right;
    } else {
      return fail(fmt::format("unknown scroll direction `{}`", dir));
    }
  }
  if (const nlohmann::json* a = member(args, "amount"); !absent(a)) {
    const auto n = non_negative_integer(*a);
    // The range is checked on the 64-bit value, before the narrowing cast, so a huge number can't
    // wrap into range. 1 and 20 pass; 0, 21 and the float 3.0 fail.
    if (!n || *n < 1 || *n > kScrollMaxAmount) {
      return fail(fmt::format("`amount` must be 1..={}", kScrollMaxAmount));
    }
    scroll.amount = static_cast<std::uint32_t>(*n);
  }
  auto coordinate = read_point(args, "coordinate");
  if (!coordinate) return fail(std::move(coordinate).error());
  scroll.coordinate = *coordinate;
  return ComputerAction{scroll};
}

Result<ComputerAction, std::string> parse_type(const nlohmann::json& args) {
  const nlohmann::json* t = member(args, "text");
  if (t == nullptr || !t->is_string()) return fail("`type` needs `text`");
  const auto& s = t->get_ref<const std::string&>();
  if (s.empty()) return fail("`text` must not be empty");
  // The limit applies to code points, so 4000 two-byte letters pass although they take 8000 bytes.
  if (text::count_code_points(s) > kMaxTypeChars) {
    return fail(fmt::format("`text` is limited to {} characters per call", kMaxTypeChars));
  }
  // A control character would press a key (BackSpace, Escape, Delete...) that the approval
  // never showed: only tab, line feed and carriage return are typed.
  std::size_t i = 0;
  // Counts characters from 1 for the message, while `i` is the byte offset that decode_at moves
  // forward. For "ab" followed by Escape the message names U+001B at character 3.
  std::size_t n = 0;
  while (i < s.size()) {
    const char32_t c = text::decode_at(s, i);
    ++n;
    if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || c == 0x7f) {
      return fail(fmt::format(
          "`text` holds the control character U+{:04X} at character {}: `type` sends only "
          "printable text, tabs and line breaks; press other keys with `key`",
          static_cast<std::uint32_t>(c), n));
    }
  }
  return ComputerAction{action::Type{s}};
}

// Expects a name already found in kActionNames, as parse_action ensures. The last branch doesn't
// test the name, so a name added to that list without a branch here would be parsed as hold_key.
Result<ComputerAction, std::string> parse_named(const nlohmann::json& args, std::string_view name) {
  if (name == "screenshot") return parse_screenshot(args);
  if (name == "screen_info") return ComputerAction{action::ScreenInfo{}};
  if (name == "cursor_position") return ComputerAction{action::CursorPosition{}};
  if (name == "left_mouse_down") return ComputerAction{action::LeftMouseDown{}};
  if (name == "left_mouse_up") return ComputerAction{action::LeftMouseUp{}};
  if (name == "wait") {
    auto ms = read_ms(args, kWaitDefaultMs, kWaitMaxMs);
    if (!ms) return fail(std::move(ms).error());
    return ComputerAction{action::Wait{*ms}};
  }
  if (name == "mouse_move") {
    auto p = require_point(args, name, "coordinate");
    if (!p) return fail(std::move(p).error());
    return ComputerAction{action::MouseMove{*p}};
  }
  if (name == "left_click" || name == "right_click" || name == "middle_click" ||
      name == "double_click" || name == "triple_click") {
    return parse_click(args, name);
  }
  // Only the end point is required; an empty start means the drag begins at the cursor. The start
  // is read first, so its error is the one reported when both are malformed.
  if (name == "left_click_drag") {
    auto start = read_point(args, "start_coordinate");
    if (!start) return fail(std::move(start).error());
    auto end = require_point(args, name, "coordinate");
    if (!end) return fail(std::move(end).error());
    return ComputerAction{action::LeftClickDrag{*start, *end}};
  }
  if (name == "scroll") return parse_scroll(args);
  if (name == "type") return parse_type(args);
  if (name == "key") {
    const std::string* combo = combo_text(args);
    if (combo == nullptr) return fail("`key` needs `combo` (e.g. ctrl+shift+t)");
    // `key` accepts a sequence of combos pressed one after another, whereas hold_key below takes a
    // single combo.
    auto combos = parse_key_sequence(*combo);
    if (!combos) return fail(std::move(combos).error());
    return ComputerAction{action::KeySequence{std::move(combos).value()}};
  }
  // hold_key: the only name left.
  const std::string* combo_arg = combo_text(args);
  if (combo_arg == nullptr) return fail("`hold_key` needs `combo`");
  auto combo = parse_key_combo(*combo_arg);
  if (!combo) return fail(std::move(combo).error());
  auto ms = read_ms(args, kHoldDefaultMs, kHoldMaxMs);
  if (!ms) return fail(std::move(ms).error());
  return ComputerAction{action::HoldKey{std::move(combo).value(), *ms}};
}

// Rounds for display only; the parsed point keeps its fraction. (12.5, 34.2) is shown as (13, 34).
std::string point_text(const ScreenshotPoint& p) {
  return fmt::format("({}, {})", rounded_number_text(p.x), rounded_number_text(p.y));
}

// Shortest decimal form of a double, without a ".0" for whole values: 100 and 10.5.
std::string number_text(double v) { return fmt::format("{}", v); }

// Keeps the description on one line by showing each line feed as a visible symbol, and short by
// stopping after kDescribedTypeChars characters.
std::string describe_typed(const std::string& s) {
  std::string shown;
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < s.size() && chars < kDescribedTypeChars) {
    const char32_t c = text::decode_at(s, i);
    if (c == U'\n') {
      shown += "\u23CE";
    } else {
      text::append_utf8(shown, c);
    }
    ++chars;
  }
  // Bytes left after the loop mean that the limit cut the text. Exactly 80 characters therefore
  // get no ellipsis, and 81 do.
  const bool longer = i < s.size();
  return fmt::format("type \u00AB{}{}\u00BB", shown, longer ? "\u2026" : "");
}

}  // namespace

std::string_view scroll_direction_name(ScrollDirection d) {
  switch (d) {
    case ScrollDirection::up:
      return "up";
    case ScrollDirection::down:
      return "down";
    case ScrollDirection::left:
      return "left";
    case ScrollDirection::right:
      return "right";
  }
  // The switch covers each enumerator, so only a value outside the enum gets here; the result
  // matches the default direction.
  return "down";
}

// Checks the name against kActionNames before any other argument is read, so an unknown action is
// reported ahead of bad coordinates or durations. The error lists the valid names for the caller
// to choose from.
Result<ComputerAction, std::string> parse_action(const nlohmann::json& args) {
  const nlohmann::json* a = member(args, "action");
  if (a == nullptr || !a->is_string()) return fail("missing `action`");
  const auto& name = a->get_ref<const std::string&>();
  bool known = false;
  for (std::string_view n : kActionNames) known = known || n == name;
  if (!known) {
    return fail(fmt::format("unknown action `{}`; use one of {}", name, joined_action_names()));
  }
  return parse_named(args, name);
}

// Uses one overload per variant alternative, so adding an action type without a name here fails to
// compile. The strings are literals and outlive the action.
std::string_view action_name(const ComputerAction& a) {
  struct Visitor {
    std::string_view operator()(const action::Screenshot&) const { return "screenshot"; }
    std::string_view operator()(const action::ScreenInfo&) const { return "screen_info"; }
    std::string_view operator()(const action::CursorPosition&) const { return "cursor_position"; }
    std::string_view operator()(const action::Wait&) const { return "wait"; }
    std::string_view operator()(const action::MouseMove&) const { return "mouse_move"; }
    std::string_view operator()(const action::Click& c) const {
      // Five wire names share the Click type, so the name is rebuilt from button and count. The
      // button decides first; count matters only for the left one, where 2 gives double_click and
      // 3 gives triple_click.
      switch (c.button) {
        case MouseButton::right:
          return "right_click";
        case MouseButton::middle:
          return "middle_click";
        case MouseButton::left:
          break;
      }
      return c.count == 3 ? "triple_click" : c.count == 2 ? "double_click" : "left_click";
    }
    std::string_view operator()(const action::LeftClickDrag&) const { return "left_click_drag"; }
    std::string_view operator()(const action::LeftMouseDown&) const { return "left_mouse_down"; }
    std::string_view operator()(const action::LeftMouseUp&) const { return "left_mouse_up"; }
    std::string_view operator()(const action::Scroll&) const { return "scroll"; }
    std::string_view operator()(const action::Type&) const { return "type"; }
    std::string_view operator()(const action::KeySequence&) const { return "key"; }
    std::string_view operator()(const action::HoldKey&) const { return "hold_key"; }
  };
  return std::visit(Visitor{}, a.value);
}

// Lists the observing actions by type, so a new action counts as one that sends input until it is
// added here.
bool is_observe_action(const ComputerAction& a) {
  return a.as<action::Screenshot>() || a.as<action::ScreenInfo>() ||
         a.as<action::CursorPosition>() || a.as<action::Wait>();
}

// The order matters for a drag: start, when given, then end. With no start the list holds the end
// alone, so its first entry is not necessarily where the drag begins.
std::vector<ScreenshotPoint> action_points(const ComputerAction& a) {
  std::vector<ScreenshotPoint> points;
  if (const auto* c = a.as<action::Click>(); c && c->coordinate) points.push_back(*c->coordinate);
  if (const auto* d = a.as<action::LeftClickDrag>()) {
    if (d->start) points.push_back(*d->start);
    points.push_back(d->end);
  }
  if (const auto* m = a.as<action::MouseMove>()) points.push_back(m->coordinate);
  if (const auto* s = a.as<action::Scroll>(); s && s->coordinate) {
    points.push_back(*s->coordinate);
  }
  return points;
}

std::vector<std::string> action_key_texts(const ComputerAction& a) {
  std::vector<std::string> texts;
  if (const auto* c = a.as<action::Click>(); c && !c->modifiers.empty()) {
    texts.push_back(combo_label(c->modifiers));
  }
  if (const auto* k = a.as<action::KeySequence>()) {
    for (const KeyCombo& combo : k->combos) texts.push_back(combo_label(combo));
  }
  if (const auto* h = a.as<action::HoldKey>()) texts.push_back(combo_label(h->combo));
  return texts;
}

// Actions with their own wording return early; the lines at the end handle what remains. A new
// action without a case here is described by its name, plus its first point if action_points
// reports one.
std::string describe_action(const ComputerAction& a) {
  if (const auto* s = a.as<action::Screenshot>()) {
    if (s->region) {
      // Region values are not rounded, unlike points, so 10.5 stays 10.5.
      return fmt::format("screenshot of region [{}, {}, {}, {}]", number_text(s->region->x),
                         number_text(s->region->y), number_text(s->region->w),
                         number_text(s->region->h));
    }
    if (s->monitor) return fmt::format("screenshot of monitor {}", *s->monitor);
    return "screenshot";
  }
  if (const auto* w = a.as<action::Wait>()) return fmt::format("wait {} ms", w->ms);
  if (const auto* d = a.as<action::LeftClickDrag>()) {
    return fmt::format("drag from {} to {}", d->start ? point_text(*d->start) : "cursor",
                       point_text(d->end));
  }
  if (const auto* s = a.as<action::Scroll>()) {
    return text::ascii_lower(fmt::format("scroll {} \u00D7{}{}",
                                         scroll_direction_name(s->direction), s->amount,
                                         s->coordinate ? " at " + point_text(*s->coordinate) : ""));
  }
  if (const auto* t = a.as<action::Type>()) return describe_typed(t->text);
  if (a.as<action::KeySequence>() || a.as<action::HoldKey>()) {
    std::string line(action_name(a));
    for (const std::string& k : action_key_texts(a)) line += " " + k;
    return line;
  }
  // Drags and scrolls have returned by now, so only a click or a move can have a point here, and
  // at most one. A click without a coordinate falls through to its bare name.
  const auto points = action_points(a);
  if (!points.empty()) return fmt::format("{} at {}", action_name(a), point_text(points.front()));
  return std::string(action_name(a));
}

// Out-of-range values are refused and not clamped: with a maximum of 10000, 10000 passes and 10001
// fails. Zero is allowed, and a float such as 500.0 is refused because only JSON integers count.
Result<std::uint64_t, std::string> read_ms(const nlohmann::json& args, std::uint64_t fallback,
                                           std::uint64_t max) {
  const nlohmann::json* v = member(args, "ms");
  if (absent(v)) return fallback;
  const auto ms = non_negative_integer(*v);
  if (!ms || *ms > max) return fail(fmt::format("`ms` must be 0..={}", max));
  return *ms;
}

// Has three outcomes: an error for a malformed member, an empty optional for an absent one, and a
// point otherwise. Callers must check the Result before looking at the optional inside it.
Result<std::optional<ScreenshotPoint>, std::string> read_point(const nlohmann::json& args,
                                                               std::string_view name) {
  const nlohmann::json* v = member(args, name);
  if (absent(v)) return std::optional<ScreenshotPoint>();
  if (!v->is_array() || v->size() != 2) return fail(fmt::format("`{}` must be [x, y]", name));
  if (!(*v)[0].is_number() || !(*v)[1].is_number()) {
    return fail(fmt::format("`{}` must be numbers", name));
  }
  // Fractions are kept, so [10.5, 20] is a valid point; rounding happens only when it is
  // described.
  const ScreenshotPoint p{(*v)[0].get<double>(), (*v)[1].get<double>()};
  if (!usable_coordinate(p.x) || !usable_coordinate(p.y)) {
    return fail(fmt::format("`{}` must be non-negative screenshot pixels", name));
  }
  return std::optional<ScreenshotPoint>(p);
}

Result<ScreenshotPoint, std::string> require_point(const nlohmann::json& args,
                                                   std::string_view action, std::string_view name) {
  auto p = read_point(args, name);
  if (!p) return fail(std::move(p).error());
  if (!*p) return fail(fmt::format("`{}` needs `{}`", action, name));
  // The first star unwraps the Result and the second the optional; both were checked above.
  return **p;
}

std::string rounded_number_text(double v) { return number_text(std::round(v)); }

}  // namespace zz::computer_use
