/*
 * Gives a model one tool for seeing the desktop and sending input to it, with checks on where that
 * input lands. Each call is parsed twice: preflight turns it into a summary, a risk and guards for
 * the approval, then execute runs it under the shared action lock and compares the live desktop
 * with that approval. Both map coordinates through the latest screenshot, which every successful
 * capture replaces, so a coordinate refers to whatever was captured last. The run's own state
 * (that screenshot, scaling per monitor, the pointer mark) sits behind one mutex that is not held
 * while a capture runs.
 */
#include "computer-use/computer_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "computer-use/control_input.hpp"
#include "platform/text/utf8.hpp"

namespace zz::computer_use {

namespace {

namespace rt = platform::runtime;
namespace text = platform::text;
using approvals::ActionClass;
using tools::ToolResult;

constexpr std::string_view kNoInputNote = "This session cannot send input; the action will fail.";
constexpr std::string_view kRegionNote = "Coordinates refer to a zoomed region screenshot.";
constexpr std::string_view kHudGuard = "the target is inside the Zov Zuvid HUD";
constexpr std::string_view kConfirmReason = "Confirm each action is on";
// Scaling within this of 1 is rounding noise and not worth a note.
constexpr double kScalingNoteAbove = 0.01;
constexpr std::size_t kPartialInputNotes = 2;

// `none` leaves the switch by `break`, so a value outside the enumerators also ends as "None" and
// every path returns. There is no `default`, which lets a compiler warn when a new level is added
// and not handled here.
std::string_view level_word(SupportLevel level) {
  switch (level) {
    case SupportLevel::full:
      return "Full";
    case SupportLevel::partial:
      return "Partial";
    case SupportLevel::none:
      break;
  }
  return "None";
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again: "a" to "aa" turns "aba" into "aabaa" and stops.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool same_rect(const MonitorRect& a, const MonitorRect& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// A step on the blocking pool that the caller waits out to its end.
template <class F>
auto desktop_job(ComputerState& state, F f) {
  // The job captures its own shared_ptr, so the backend outlives the work whatever happens to
  // `state`. The token passed along is a fresh one and not the run's `stop`: stopping a run does
  // not cut a backend step off halfway.
  std::shared_ptr<DesktopBackend> backend = state.backend;
  return run_backend_job(
      state, [backend, f = std::move(f)]() mutable { return f(*backend); }, rt::CancelToken());
}

WindowState window_state(ComputerState& state) {
  auto job = desktop_job(state, [](DesktopBackend& b) -> Result<WindowState, std::string> {
    return window_state_job(b);
  });
  // A failed job is taken as no windows at all.
  return job ? std::move(job).value() : WindowState{};
}

// Equal minimum and maximum lengths make this exactly a pair. The items are plain numbers, so
// fractional pixels fit the schema; preflight rounds them just for display.
nlohmann::json point_schema(std::string_view description) {
  return {{"type", "array"},
          {"items", {{"type", "number"}}},
          {"minItems", 2},
          {"maxItems", 2},
          {"description", description}};
}

// What the backend says of its input, beside an action that sends some: none at all, or the
// first of its limits.
void note_input_support(const ComputerInfo& info, std::vector<std::string>& notes) {
  if (info.input == SupportLevel::none) {
    notes.emplace_back(kNoInputNote);
  } else if (info.input == SupportLevel::partial) {
    // The smaller of the two counts keeps the end iterator inside `info.notes`: one note yields
    // one, five yield the first two, and an empty list adds nothing.
    const std::size_t n = std::min(info.notes.size(), kPartialInputNotes);
    notes.insert(notes.end(), info.notes.begin(), info.notes.begin() + n);
  }
}

}  // namespace

// ---- Definition and time limit ----

tools::ToolDefinition computer_tool_definition(const ComputerConfig& config,
                                               const ComputerInfo& info) {
  // This text is left without a closing full stop on purpose: the step-mode clause continues the
  // sentence with a comma, and the part after it opens with the full stop. Text added in between
  // has to keep that joint intact.
  std::string description =
      "Control the user's desktop. Take a screenshot first; screenshots are downscaled and every "
      "coordinate you give is in pixels of the LATEST screenshot (a `region` screenshot zooms in "
      "and becomes the reference). Control actions need the user's approval unless allowed";
  if (config.step_mode) {
    description += ", and each one returns a fresh screenshot after a short settle delay";
  }
  description +=
      ". Key combos use xdotool names (ctrl+shift+t, Return, alt+F4, super). `type` sends text as "
      "typed; a trailing \\n presses Enter. Never click the \"Zov Zuvid HUD\" window: it is the "
      "user's control panel.";
  if (info.screenshot != SupportLevel::full || info.input != SupportLevel::full) {
    std::string notes;
    // The separator is added from the second note on, so the joined text has no leading space.
    for (const std::string& n : info.notes) notes += (notes.empty() ? "" : " ") + n;
    description += " Limits on this computer: " + notes;
  }

  // The enum is built from kActionNames, so the names offered to the model follow that list and
  // need no second copy here.
  nlohmann::json names = nlohmann::json::array();
  for (std::string_view n : kActionNames) names.push_back(n);
  nlohmann::json properties = {
      {"action", {{"type", "string"}, {"enum", names}}},
      {"coordinate", point_schema("[x, y] in pixels of the latest screenshot")},
      {"start_coordinate", point_schema("Drag start [x, y] (default: the cursor)")},
      {"text",
       {{"type", "string"},
        {"description",
         "Text for `type`; for `key`/`hold_key` the combo; for clicks optional modifiers "
         "(shift, ctrl\u2026)"}}},
      {"combo",
       {{"type", "string"},
        {"description",
         "Key combo(s) for `key`/`hold_key`, space-separated sequence allowed: \"ctrl+a "
         "Delete\""}}},
      {"direction", {{"type", "string"}, {"enum", {"up", "down", "left", "right"}}}},
      {"amount",
       {{"type", "integer"},
        {"minimum", 1},
        {"maximum", kScrollMaxAmount},
        {"description", "Scroll clicks (default 3)"}}},
      {"ms",
       {{"type", "integer"},
        {"minimum", 0},
        {"maximum", kWaitMaxMs},
        {"description", "Duration for `wait` (default 1000) and `hold_key` (\u2264 5000)"}}},
      {"monitor",
       {{"type", "integer"},
        {"minimum", 0},
        {"description", "Monitor index for `screenshot` (0 = primary)"}}},
      {"region",
       {{"type", "array"},
        {"items", {{"type", "number"}}},
        {"minItems", 4},
        {"maxItems", 4},
        {"description", "[x, y, w, h] of the latest screenshot to zoom into"}}},
  };
  // Just `action` is required, because which of the other members matter depends on the action
  // chosen. Unknown members are ruled out by the schema.
  return tools::ToolDefinition{std::string(kComputerToolName), std::move(description),
                               nlohmann::json{{"type", "object"},
                                              {"properties", std::move(properties)},
                                              {"required", {"action"}},
                                              {"additionalProperties", false}}};
}

// Counts code points and not bytes, so accented or non-Latin text gets no extra time for its
// longer encoding. The division drops the remainder: 19 characters add nothing, 50 add 2 s for a
// limit of 62 s. Arguments that are no object, or a `text` that is no string, leave the base
// limit.
std::chrono::milliseconds computer_timeout(const nlohmann::json& args) {
  std::chrono::milliseconds limit = kBaseTimeout;
  if (args.is_object()) {
    auto it = args.find("text");
    if (it != args.end() && it->is_string()) {
      const std::size_t chars = text::count_code_points(it->get_ref<const std::string&>());
      limit += std::chrono::seconds(chars / kTimeoutCharsPerSecond);
    }
  }
  return limit;
}

std::string monitor_suffix(const LatestScreenshot* shot) {
  if (shot == nullptr) return "";
  return fmt::format(" on monitor {} \"{}\"", shot->monitor_index, shot->monitor_name);
}

std::optional<approvals::SensitiveWindow> sensitive_window_match(
    const WindowInfo& window, const std::vector<std::string>& entries) {
  // Title and application name are searched as one string, so an entry may match either. With
  // title "My Bank" and application "Firefox" this is "my bank firefox", and the entry " Bank "
  // matches as "bank".
  const std::string described = text::lowercase(window.title + " " + window.app_name);
  for (const std::string& entry : entries) {
    std::string needle = text::lowercase(text::trim_white_space(entry));
    // An empty needle is found at position 0 of any string, so without this skip one blank entry
    // would mark every window as sensitive.
    if (needle.empty()) continue;
    if (described.find(needle) != std::string::npos) {
      // The first match in list order wins. The result is later compared with the one stored in
      // the approval, so the order of the entries has to give the same answer both times.
      return approvals::SensitiveWindow{window.title, std::move(needle)};
    }
  }
  return std::nullopt;
}

std::string sensitive_window_text(const approvals::SensitiveWindow& window) {
  return fmt::format("sensitive window \"{}\" (matches \"{}\")", window.title, window.entry);
}

bool window_contains(const WindowInfo& w, PhysicalPoint p) {
  // The edges are summed in 64 bits, so a window near the top of the 32-bit range does not
  // overflow. Right and bottom are exclusive: x 100 with width 50 holds 100 to 149, and a window
  // of zero width or height holds no point.
  const std::int64_t right = static_cast<std::int64_t>(w.x) + w.width;
  const std::int64_t bottom = static_cast<std::int64_t>(w.y) + w.height;
  return w.x <= p.x && p.x < right && w.y <= p.y && p.y < bottom;
}

bool hud_contains(const WindowInfo& w, PhysicalPoint p) {
  return w.title == kHudWindowTitle && window_contains(w, p);
}

bool on_hud(const std::vector<WindowInfo>& windows, PhysicalPoint p) {
  return std::any_of(windows.begin(), windows.end(),
                     [p](const WindowInfo& w) { return hud_contains(w, p); });
}

// Relies on the list being ordered from the top-most window down; in another order a covered
// window would be reported. The pointer refers into `windows`, so it is valid only as long as that
// vector is alive and unchanged.
const WindowInfo* window_at(const std::vector<WindowInfo>& windows, PhysicalPoint p) {
  for (const WindowInfo& w : windows) {
    if (window_contains(w, p)) return &w;
  }
  return nullptr;
}

// " on monitor 1 \"LEFT\"" for the monitor that holds the point, " on no monitor" when it lies
// in a gap between monitors.
std::string cursor_monitor_suffix(const std::vector<MonitorInfo>& monitors, PhysicalPoint p) {
  for (const MonitorInfo& m : monitors) {
    const MonitorRect& r = m.rect;
    // Right and bottom edges are exclusive, so side-by-side monitors do not both claim a border
    // pixel: with one at x 0, width 1920, and the next at x 1920, the point 1920 belongs to the
    // second.
    if (p.x >= r.x && p.y >= r.y && std::int64_t{p.x} < std::int64_t{r.x} + r.w &&
        std::int64_t{p.y} < std::int64_t{r.y} + r.h) {
      return fmt::format(" on monitor {} \"{}\"", m.index, m.name);
    }
  }
  return " on no monitor";
}

// A drag without a start has two landing places, the pointer and its end point, so callers check
// the cursor in addition to the action's own points. Actions not listed here give false; for those
// without points, such as typing, the focus check is what applies.
bool acts_at_cursor(const ComputerAction& a) {
  if (const auto* c = a.as<action::Click>()) return !c->coordinate;
  if (const auto* d = a.as<action::LeftClickDrag>()) return !d->start;
  if (const auto* s = a.as<action::Scroll>()) return !s->coordinate;
  return a.as<action::LeftMouseDown>() != nullptr;
}

// ---- The tool and its state ----

ComputerTool::ComputerTool(std::shared_ptr<ComputerState> state, ComputerConfig config)
    : config_(std::move(config)), state_(std::move(state)) {}

// The flag is set through note_left_button_held, so a run that holds no button neither waits for
// the lock nor sends input here. The wait is bounded by kMaxSettleDelay, 2 s, and its outcome is
// deliberately not tested.
ComputerTool::~ComputerTool() {
  release_screenshot_buffers();  // several megabytes, kept only while a run uses the computer
  if (!left_button_held_.load()) return;
  // Waits briefly for another run's action to finish, so its input is not cut into; the
  // button goes up in any case.
  auto guard = state_->action_lock.acquire(rt::deadline_after(kMaxSettleDelay), rt::CancelToken());
  (void)state_->backend->button(MouseButton::left, false);
}

tools::ToolDefinition ComputerTool::definition() const {
  return computer_tool_definition(config_, state_->backend->info());
}

std::optional<std::chrono::milliseconds> ComputerTool::timeout(const nlohmann::json& args) const {
  return computer_timeout(args);
}

// Returns a copy made under the lock, since a later capture replaces latest_. A caller that maps
// several points should take one copy and use it throughout, or the points could refer to
// different screenshots.
std::optional<LatestScreenshot> ComputerTool::latest_screenshot() const {
  std::lock_guard lock(shared_mu_);
  return latest_;
}

std::optional<PhysicalPoint> ComputerTool::cursor_mark() const {
  std::lock_guard lock(shared_mu_);
  return cursor_mark_;
}

// An empty mark switches the takeover check off until the next move sets one again, as there is
// then nothing to measure the pointer's distance from.
void ComputerTool::set_cursor_mark(std::optional<PhysicalPoint> mark) const {
  std::lock_guard lock(shared_mu_);
  cursor_mark_ = mark;
}

// The capture itself runs without shared_mu_, so readers of the state do not wait for it.
// Screenshot and scaling are then stored under one lock. A failed capture returns before that and
// leaves the previous screenshot as the reference for coordinates.
Result<LatestScreenshot, std::string> ComputerTool::capture_latest(
    std::uint64_t monitor, const std::optional<CaptureRect>& region) const {
  auto captured = desktop_job(*state_, [config = config_, monitor, region](DesktopBackend& b) {
    return capture_screenshot(b, config, monitor, region);
  });
  if (!captured) return zz::err(std::move(captured).error());
  std::lock_guard lock(shared_mu_);
  latest_ = captured->shot;
  scaling_[monitor] = captured->display_scale;
  return captured->shot;
}

ToolResult ComputerTool::screenshot_result(std::string_view prefix,
                                           const LatestScreenshot& shot) const {
  std::string line = prefix.empty() ? std::string() : std::string(prefix) + "\n";
  line += describe_screenshot(shot);
  // A monitor with no recorded scaling counts as 1, which yields no note. A factor of 1.25 adds
  // "×1.25 corrected", while 1.005 stays within the tolerance and is not mentioned.
  double factor = 1.0;
  {
    std::lock_guard lock(shared_mu_);
    if (auto it = scaling_.find(shot.monitor_index); it != scaling_.end()) factor = it->second;
  }
  if (std::abs(factor - 1.0) > kScalingNoteAbove) {
    line += fmt::format(" (display scaling \u00D7{:.2f} corrected)", factor);
  }
  ToolResult result;
  result.parts.push_back(providers::Part::text(std::move(line)));
  result.parts.push_back(providers::Part::image(shot.mime, shot.data_b64, shot.width, shot.height));
  return result;
}

// ---- Preflight ----

Result<tools::ToolPreflight, std::string> ComputerTool::preflight(const nlohmann::json& args,
                                                                  const tools::ToolContext&) const {
  auto parsed = parse_action(args);
  if (!parsed) return zz::err(std::move(parsed).error());
  const ComputerAction& a = *parsed;

  tools::ToolPreflight pf;
  pf.tool = std::string(kComputerToolName);
  pf.summary = describe_action(a);
  approvals::ComputerDetail detail;
  detail.action = std::string(action_name(a));
  detail.params = args;

  // Observing actions return here, before any capture or window query, and carry no guards. They
  // are also the ones that get a `key`; control actions leave it unset.
  if (is_observe_action(a)) {
    pf.key = detail.action;
    pf.qualifier = "observe";
    pf.risk = ActionClass::read_only;
    pf.detail = std::move(detail);
    return pf;
  }
  pf.qualifier = "control";
  pf.risk = ActionClass::control;

  const ComputerInfo info = state_->backend->info();
  note_input_support(info, detail.notes);
  if (config_.confirm_each_action) pf.ask_reason = std::string(kConfirmReason);

  // A control action before any screenshot of the run: take one, so the user sees what the
  // coordinates refer to. A failure only leaves the detail without an image.
  if (!latest_screenshot() && info.screenshot != SupportLevel::none) {
    (void)capture_latest(config_.monitor, std::nullopt);
  }

  const WindowState windows = window_state(*state_);
  // Sets the match and the guard text together. It is called just while no guard is set, so an
  // empty result here cannot wipe out an earlier match.
  const auto guard_window = [&](const WindowInfo& w) {
    pf.sensitive_window = sensitive_window_match(w, config_.sensitive_windows);
    if (pf.sensitive_window) pf.hard_guard = sensitive_window_text(*pf.sensitive_window);
  };
  // The focused window is examined before the targets, so when both are sensitive the approval
  // names the focused one.
  if (windows.foreground) guard_window(*windows.foreground);
  // A target on a sensitive window guards the action as the focus on one does; a target on
  // the HUD outranks every other guard.
  const auto guard_target = [&](PhysicalPoint p) {
    if (!pf.hard_guard) {
      if (const WindowInfo* under = window_at(windows.windows, p)) guard_window(*under);
    }
    // Runs even when a guard is already set, which is how the HUD replaces a sensitive-window
    // guard. The match is cleared with it, so the approval does not record a sensitive window the
    // guard text no longer names. Later targets cannot undo this, because hard_guard is now
    // filled.
    if (on_hud(windows.windows, p)) {
      pf.hard_guard = std::string(kHudGuard);
      pf.sensitive_window.reset();
    }
  };

  if (const std::optional<LatestScreenshot> latest = latest_screenshot()) {
    for (const ScreenshotPoint& p : action_points(a)) {
      const std::optional<PhysicalPoint> phys = map_to_physical(*latest, p);
      if (!phys) {
        detail.notes.push_back(
            fmt::format("({}, {}) is outside the screenshot; the action will fail.",
                        rounded_number_text(p.x), rounded_number_text(p.y)));
        // One target outside the screenshot does not end the loop: the remaining points are still
        // shown and guarded.
        continue;
      }
      // Pairs the rounded screenshot pixel with the physical one. The physical point was mapped
      // from the unrounded coordinate, so rounding for display does not shift the target.
      detail.points.push_back(
          approvals::ScreenPoint{round_to_i32(p.x), round_to_i32(p.y), phys->x, phys->y});
      guard_target(*phys);
    }
    // An area that differs from the whole monitor means the latest screenshot is a zoom, so the
    // same numbers point to other places than in a full one.
    if (!same_rect(latest->area, latest->monitor_rect)) detail.notes.emplace_back(kRegionNote);
    detail.image =
        approvals::ScreenshotImage{latest->mime, latest->data_b64, latest->width, latest->height};
    detail.monitor = fmt::format("{} \"{}\"", latest->monitor_index, latest->monitor_name);
  }
  if (acts_at_cursor(a)) {
    // The pointer's place is the target; one that cannot be read is checked again before
    // the input goes out.
    auto cursor = desktop_job(*state_, [](DesktopBackend& b) { return b.cursor_position(); });
    if (cursor) guard_target(*cursor);
  }
  if (const auto* t = a.as<action::Type>()) detail.text = t->text;
  detail.keys = action_key_texts(a);
  pf.detail = std::move(detail);
  return pf;
}

// ---- Execution ----

ToolResult ComputerTool::execute(nlohmann::json args, const tools::ToolContext& ctx,
                                 const rt::CancelToken& stop,
                                 const tools::ToolPreflight& approved) const {
  auto parsed = parse_action(args);
  if (!parsed) return ToolResult::error(std::move(parsed).error());
  const ComputerAction& a = *parsed;

  // Desktop actions of every run go one at a time, in arrival order; the guard is held until
  // the result is ready.
  auto guard = state_->action_lock.acquire(rt::kNoDeadline, stop);
  if (!guard) return ToolResult::cancelled();

  if (const auto* s = a.as<action::Screenshot>()) return screenshot(*s);
  if (a.as<action::ScreenInfo>()) return screen_info();
  if (a.as<action::CursorPosition>()) return cursor_position();
  // The lock is held during the sleep as well, so desktop actions of other runs queue behind a
  // `wait`. A stop during the sleep ends the call as cancelled, with no screenshot.
  if (const auto* w = a.as<action::Wait>()) {
    if (sleep_or_stop(std::chrono::milliseconds(w->ms), stop)) {
      return ToolResult::cancelled();
    }
    return finish_with_screenshot(fmt::format("waited {} ms", w->ms), stop);
  }
  return control(a, ctx, stop, approved);
}

ToolResult ComputerTool::screenshot(const action::Screenshot& s) const {
  std::uint64_t monitor = s.monitor.value_or(config_.monitor);
  std::optional<CaptureRect> rect;
  if (s.region) {
    const std::optional<LatestScreenshot> latest = latest_screenshot();
    if (!latest) {
      return ToolResult::error(
          "`region` refers to the latest screenshot; take a full screenshot first");
    }
    // Naming the monitor the latest screenshot already shows is accepted; a different one is
    // refused, because the region's pixels have no meaning there.
    if (s.monitor && *s.monitor != latest->monitor_index) {
      return ToolResult::error(
          "`region` refers to the latest screenshot's monitor; omit `monitor` or take a full "
          "screenshot of the other monitor first");
    }
    rect = map_region(*latest, *s.region);
    if (!rect) return ToolResult::error("`region` lies outside the latest screenshot");
    // Overrides the default chosen above. With monitor 0 configured and the latest screenshot from
    // monitor 1, a region without `monitor` has to be captured from 1, since `rect` was mapped
    // from that screenshot.
    monitor = latest->monitor_index;
  }
  auto shot = capture_latest(monitor, rect);
  if (!shot) return ToolResult::error(std::move(shot).error());
  return screenshot_result("", *shot);
}

ToolResult ComputerTool::screen_info() const {
  const ComputerInfo info = state_->backend->info();
  auto probed = desktop_job(*state_, [](DesktopBackend& b) -> Result<ScreenInfo, std::string> {
    return screen_info_job(b);
  });
  if (!probed) return ToolResult::error(std::move(probed).error());
  const ScreenInfo& screen = *probed;
  const std::optional<LatestScreenshot> latest = latest_screenshot();

  std::string backend_line = fmt::format("Backend: {} (screenshots: {}, input: {})", info.backend,
                                         level_word(info.screenshot), level_word(info.input));
  replace_all(backend_line, "Full", "full");
  std::string out = backend_line + "\n";
  // A failed monitor listing becomes a line of the report and not an error, so the backend, cursor
  // and notes still reach the model. An unreadable cursor simply drops its line.
  if (!screen.monitors) {
    out += fmt::format("Monitors: unavailable ({})\n", screen.monitors.error());
  } else {
    out += "Monitors (physical pixels):\n";
    for (const MonitorInfo& m : *screen.monitors) {
      out += fmt::format("  {} \"{}\" {}\u00D7{} at ({}, {}), scale factor {}{}\n", m.index, m.name,
                         m.rect.w, m.rect.h, m.rect.x, m.rect.y, m.scale_factor,
                         m.primary ? ", primary" : "");
    }
  }
  if (screen.cursor) {
    const PhysicalPoint c = *screen.cursor;
    std::string in_shot;
    if (latest) {
      if (auto px = physical_to_screenshot(*latest, c)) {
        in_shot = fmt::format(" = ({}, {}) in the latest screenshot", px->x, px->y);
      }
    }
    out += fmt::format("Cursor: physical ({}, {}){}\n", c.x, c.y, in_shot);
  }
  if (latest) out += fmt::format("Latest: {}\n", describe_screenshot(*latest));
  for (const std::string& note : info.notes) out += fmt::format("Note: {}\n", note);
  return ToolResult::text(std::string(text::trim_end_white_space(out)));
}

ToolResult ComputerTool::cursor_position() const {
  auto cursor = desktop_job(*state_, [](DesktopBackend& b) { return b.cursor_position(); });
  if (!cursor) return ToolResult::error(std::move(cursor).error().message);
  const PhysicalPoint c = *cursor;
  // Screenshot pixels are preferred because they are the units the model must use in its next
  // action. The physical position is the fallback when the pointer has no place in that
  // screenshot.
  if (const std::optional<LatestScreenshot> latest = latest_screenshot()) {
    if (auto px = physical_to_screenshot(*latest, c)) {
      return ToolResult::text(
          fmt::format("Cursor at ({}, {}) in the latest screenshot (physical ({}, {})).", px->x,
                      px->y, c.x, c.y));
    }
  }
  return ToolResult::text(
      fmt::format("Cursor at physical ({}, {}), outside the latest screenshot.", c.x, c.y));
}

ToolResult ComputerTool::control(const ComputerAction& a, const tools::ToolContext& ctx,
                                 const rt::CancelToken& stop,
                                 const tools::ToolPreflight& approved) const {
  const ComputerInfo info = state_->backend->info();
  if (info.input == SupportLevel::none) {
    return ToolResult::error(fmt::format(
        "Computer control is unavailable: {}",
        info.notes.empty() ? std::string("this session cannot send input") : info.notes.front()));
  }
  const WindowState windows = window_state(*state_);

  // Checked before any point is mapped or input sent, so a run whose user has taken the mouse
  // stops without acting.
  if (takeover_tripped(info, ctx)) return ToolResult::error(std::string(kTakeoverResult));

  const std::optional<LatestScreenshot> latest = latest_screenshot();
  const std::vector<ScreenshotPoint> targets = action_points(a);
  // Points are mapped again here and not taken from the approval. Without a screenshot map_points
  // gets null and decides whether the action can go on; a failure ends the call before any input.
  auto mapped = map_points(targets, latest ? &*latest : nullptr);
  if (!mapped) return ToolResult::error(std::move(mapped).error());
  const std::vector<PhysicalPoint>& points = *mapped;

  // Where the input lands: the target points, and the pointer for input sent at the cursor.
  std::vector<PhysicalPoint> landing = points;
  std::string suffix = monitor_suffix(latest ? &*latest : nullptr);
  if (acts_at_cursor(a)) {
    auto cursor = desktop_job(*state_, [](DesktopBackend& b) { return b.cursor_position(); });
    if (!cursor) return ToolResult::error(std::move(cursor).error().message);
    landing.push_back(*cursor);
    // Input at the cursor lands on the monitor that holds it, whichever was shot last.
    if (points.empty()) {
      auto listed = desktop_job(*state_, [](DesktopBackend& b) { return b.monitors(); });
      suffix = listed ? cursor_monitor_suffix(*listed, *cursor) : std::string();
    }
  }
  if (auto refused = landing_refusal(landing, windows, approved)) {
    return ToolResult::error(std::move(*refused));
  }

  // A key sequence may move the focus itself (alt+Tab): each later combo is checked again.
  const auto focus_still_approved = [&]() -> Result<void, std::string> {
    // Asks the backend anew, because `windows` was read before the sequence began and cannot show
    // a focus change caused by an earlier combo.
    auto foreground = desktop_job(
        *state_, [](DesktopBackend& b) -> Result<std::optional<WindowInfo>, std::string> {
          return b.foreground_window();
        });
    // A failed job is taken as no window, as window_state takes it.
    if (auto refused = focus_refusal(foreground ? *foreground : std::nullopt, approved)) {
      return zz::err(std::move(*refused));
    }
    return {};
  };
  auto performed = perform_action(a, *this, points, suffix, stop, focus_still_approved);
  if (!performed) {
    // Whatever the sequence left pressed goes up before the model hears of the failure.
    (void)desktop_job(*state_, [](DesktopBackend& b) { return b.release_all(); });
    note_left_button_held(false);
    return ToolResult::error(std::move(performed).error());
  }
  return finish_with_screenshot(std::move(performed).value(), stop);
}

bool ComputerTool::takeover_tripped(const ComputerInfo& info, const tools::ToolContext& ctx) const {
  if (!config_.takeover_guard || info.session != SessionKind::x11) return false;
  const std::optional<PhysicalPoint> mark = cursor_mark();
  auto pointer = desktop_job(*state_, [](DesktopBackend& b) { return b.cursor_position(); });
  // Without a mark the tool has not placed the pointer since the last reset, so there is no
  // movement to judge.
  if (!pointer || !mark) return false;
  const double dx = static_cast<double>(pointer->x) - static_cast<double>(mark->x);
  const double dy = static_cast<double>(pointer->y) - static_cast<double>(mark->y);
  // Straight-line distance, with the threshold itself still allowed: from a mark at (100, 100) to
  // a pointer at (130, 140) is 50, which passes at takeover_px 50 and trips at 49.
  if (std::hypot(dx, dy) <= static_cast<double>(config_.takeover_px)) return false;
  // Dropping the mark lets the run continue after a resume. With the old one kept, the pointer
  // would still be far from it and the next action would trip again.
  set_cursor_mark(std::nullopt);
  tools::PauseSignal pause = ctx.pause;  // a handle on the run's own signal
  (void)pause.request_pause(std::string(kTakeoverPauseReason));
  return true;
}

std::optional<std::string> ComputerTool::landing_refusal(
    const std::vector<PhysicalPoint>& landing, const WindowState& windows,
    const tools::ToolPreflight& approved) const {
  // The HUD has its own pass over all points ahead of the other checks, so it is the reason given
  // even if an earlier point lies on a sensitive window. It does not consult the approval: no
  // approval permits input there.
  for (const PhysicalPoint& p : landing) {
    if (on_hud(windows.windows, p)) {
      return fmt::format(
          "refused: physical ({}, {}) is inside the Zov Zuvid HUD, the user's control panel", p.x,
          p.y);
    }
  }
  // The focus or the window under a target may have become a sensitive window since the user
  // approved: input for it needs an approval that showed it.
  if (auto refused = focus_refusal(windows.foreground, approved)) return refused;
  for (const PhysicalPoint& p : landing) {
    const WindowInfo* under = window_at(windows.windows, p);
    if (under == nullptr) continue;
    // Both sides are optionals, so an approval that recorded no sensitive window differs from any
    // match and the input is refused. An approval for one match does not cover a different one.
    if (auto sensitive = sensitive_window_match(*under, config_.sensitive_windows);
        sensitive && approved.sensitive_window != sensitive) {
      return fmt::format(
          "refused: physical ({}, {}) is on the {}, which this action was not approved for", p.x,
          p.y, sensitive_window_text(*sensitive));
    }
  }
  return std::nullopt;
}

std::optional<std::string> ComputerTool::focus_refusal(const std::optional<WindowInfo>& foreground,
                                                       const tools::ToolPreflight& approved) const {
  if (!foreground) return std::nullopt;
  auto sensitive = sensitive_window_match(*foreground, config_.sensitive_windows);
  // Passes when the focus is not sensitive or is the very match the approval recorded.
  if (!sensitive || approved.sensitive_window == sensitive) return std::nullopt;
  return fmt::format("refused: the focus is on the {}, which this action was not approved for",
                     sensitive_window_text(*sensitive));
}

ToolResult ComputerTool::finish_with_screenshot(std::string line,
                                                const rt::CancelToken& stop) const {
  if (!config_.step_mode) return ToolResult::text(std::move(line));
  // The configured value is capped while still unsigned, before it becomes a duration, so a huge
  // setting cannot turn negative: 300 stays 300 ms, 5000 becomes 2000 ms.
  const auto settle =
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(std::min<std::uint64_t>(
                                              config_.settle_ms, kMaxSettleDelay.count())),
                                          kMaxSettleDelay);
  if (sleep_or_stop(settle, stop)) {
    // The action has already happened by now, so a stop is added to its result line and not
    // reported as a cancellation. A failed capture below is handled the same way.
    return ToolResult::text(line + "\n(stopped before the screenshot)");
  }
  const std::optional<LatestScreenshot> latest = latest_screenshot();
  const std::uint64_t monitor = latest ? latest->monitor_index : config_.monitor;
  // Captures the whole monitor even if the latest screenshot was a zoomed region, so the next
  // coordinates refer to the full view. The monitor of that screenshot is kept, and the configured
  // one serves when there is none.
  auto shot = capture_latest(monitor, std::nullopt);
  if (!shot)
    return ToolResult::text(fmt::format("{}\n(screenshot failed: {})", line, shot.error()));
  return screenshot_result(line, *shot);
}

}  // namespace zz::computer_use
