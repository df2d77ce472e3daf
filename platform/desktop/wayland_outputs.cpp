/*
 * Reads the mode and scale of the compositor's outputs over a short-lived Wayland connection, then
 * picks the scale behind an X monitor. The registry listener binds outputs into a Listing, whose
 * entries the output listener fills during the round trips; the caller gets plain copies once the
 * connection is closed. scale_for works on those copies alone, trying the number in the monitor's
 * name first and a match by size second.
 */
#include "platform/desktop/wayland_outputs.hpp"

#include <wayland-client.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace zz::platform::desktop {

namespace {

// wl_output's scale event came with version 2; nothing later is needed.
constexpr std::uint32_t kOutputVersion = 2;

// Each output sits behind a unique_ptr because its listener keeps a raw pointer to it: growing the
// vector moves the pointers, not the objects.
struct Listing {
  std::vector<std::unique_ptr<WaylandOutput>> outputs;
  std::vector<wl_output*> bound;
};

void on_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t) {}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h,
             std::int32_t) {
  // An output may announce several modes; without this check a later one could overwrite the
  // current size.
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* out = static_cast<WaylandOutput*>(data);
  out->mode_w = w;
  out->mode_h = h;
}
void on_done(void*, wl_output*) {}
void on_scale(void* data, wl_output*, std::int32_t factor) {
  static_cast<WaylandOutput*>(data)->scale = factor;
}
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done, on_scale};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  if (std::strcmp(interface, wl_output_interface.name) != 0 || version < kOutputVersion) return;
  auto* listing = static_cast<Listing*>(data);
  auto* output = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, kOutputVersion));
  if (output == nullptr) return;
  listing->outputs.push_back(std::make_unique<WaylandOutput>());
  listing->bound.push_back(output);
  wl_output_add_listener(output, &kOutputListener, listing->outputs.back().get());
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

Result<std::vector<WaylandOutput>, std::string> wayland_outputs() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return zz::err(std::string("cannot connect to the Wayland display"));
  Listing listing;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &listing);
  // The first round trip announces the globals, the second brings each output's description.
  const bool read = wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
  // The proxies go before the disconnect, on the failed path too, so `read` is looked at only
  // after the cleanup.
  for (wl_output* o : listing.bound) wl_output_destroy(o);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!read) return zz::err(std::string("the Wayland display broke off"));
  std::vector<WaylandOutput> out;
  for (const auto& o : listing.outputs) out.push_back(*o);
  return out;
}

std::optional<float> scale_for(const std::vector<WaylandOutput>& outputs, const std::string& name,
                               std::uint32_t w, std::uint32_t h) {
  // A 3840x2160 mode at scale 2 fits a 1920x1080 monitor. The scale is checked before it divides,
  // and an output whose current mode never arrived is passed over.
  const auto fits = [&](const WaylandOutput& o) {
    return o.scale >= 1 && o.mode_w > 0 && static_cast<std::uint32_t>(o.mode_w / o.scale) == w &&
           static_cast<std::uint32_t>(o.mode_h / o.scale) == h;
  };
  constexpr std::string_view kPrefix = "XWAYLAND";
  if (name.size() > kPrefix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0) {
    std::size_t n = 0;
    bool digits = true;
    for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
      // Testing n before taking another digit keeps a long number from overflowing: with 2
      // outputs, "XWAYLAND123" stops at the 3, where n is 12.
      if (name[i] < '0' || name[i] > '9' || n > outputs.size()) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::size_t>(name[i] - '0');
    }
    if (digits && n < outputs.size() && fits(outputs[n])) {
      return static_cast<float>(outputs[n].scale);
    }
  }
  const WaylandOutput* only = nullptr;
  for (const WaylandOutput& o : outputs) {
    if (!fits(o)) continue;
    // Several outputs of this size still give an answer while they share one scale; differing
    // scales give none.
    if (only != nullptr && only->scale != o.scale) return std::nullopt;
    only = &o;
  }
  if (only == nullptr) return std::nullopt;
  return static_cast<float>(only->scale);
}

}  // namespace zz::platform::desktop
