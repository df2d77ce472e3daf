#include "platform/desktop/x11_screen.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/desktop/pixel_buffers.hpp"
#include "platform/desktop/wide_clones.hpp"
#include "platform/desktop/x11_util.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::desktop {

namespace {

// The desktop's scale as X11 desktops publish it: the Xft.dpi resource over 96. `reply` is the
// root window's RESOURCE_MANAGER property, null when it could not be read.
std::optional<float> xft_scale(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr) return std::nullopt;
  const std::string_view db(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::size_t pos = 0;
  while (pos < db.size()) {
    std::size_t end = db.find('\n', pos);
    if (end == std::string_view::npos) end = db.size();
    std::string_view line = db.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kKey = "Xft.dpi:";
    if (line.substr(0, kKey.size()) != kKey) continue;
    const std::string value(platform::text::trim_white_space(line.substr(kKey.size())));
    char* stop = nullptr;
    const double dpi = std::strtod(value.c_str(), &stop);
    if (stop == value.c_str() || !(dpi > 0)) return std::nullopt;
    return static_cast<float>(dpi / 96.0);
  }
  return std::nullopt;
}

// Whole pixels at a time, which the compiler turns into vector code (also built for AVX2, taken
// where the processor has it): blue and red trade places and alpha becomes opaque.
ZZ_WIDE_CLONES
void swap_to_rgba(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    const std::uint32_t q =
        0xff000000u | (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
    std::memcpy(dst + i * 4, &q, 4);
  }
}

// Whether the root visual's pixels are 32-bit Z-pixmap words with red, green and blue in the
// masks the conversion reads.
bool rgb_words(const xcb_setup_t* setup, const xcb_screen_t* screen, std::uint8_t depth) {
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) visual = v.data;
    }
  }
  return visual != nullptr && (depth == 24 || depth == 32) &&
         setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual->red_mask == 0xff0000 &&
         visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
}

std::string unsupported_format(std::uint8_t depth) {
  return fmt::format("unsupported pixel format (depth {})", depth);
}

// `count` pixels of such words as RGBA.
void words_to_rgba(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
  if constexpr (std::endian::native == std::endian::little) {
    swap_to_rgba(src, count, dst);
  } else {
    for (std::size_t i = 0; i < count * 4; i += 4) {
      dst[i] = src[i + 2];
      dst[i + 1] = src[i + 1];
      dst[i + 2] = src[i];
      dst[i + 3] = 255;
    }
  }
}

// A shared-memory segment attached to the server, so the pixels do not travel through the
// socket; kept between captures and replaced only by a bigger one.
struct ShmSegment {
  xcb_shm_seg_t seg = 0;
  void* mem = nullptr;
  std::size_t size = 0;

  // `c` is null when the connection is gone: the server has let go of it already.
  void drop(xcb_connection_t* c) {
    if (mem == nullptr) return;
    if (c != nullptr) xcb_shm_detach(c, seg);
    shmdt(mem);
    mem = nullptr;
    size = 0;
  }
};

Result<void, std::string> make_segment(xcb_connection_t* c, std::size_t size, ShmSegment& out) {
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return zz::err(std::string("shmget failed"));
  void* mem = shmat(id, nullptr, SHM_RDONLY);
  if (mem == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return zz::err(std::string("shmat failed"));
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  auto attached = x11::check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
  // Marked for removal at once: it goes away with the last detach, even after a crash.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(mem);
    return zz::err(std::move(attached).error());
  }
  out.seg = seg;
  out.mem = mem;
  out.size = size;
  return {};
}

// A capture is read in bands of rows, every band requested at once: the server sends each
// band's reply as it finishes copying it into shared memory, so band k is turned into RGBA while
// the server copies band k + 1, and the conversion hides behind the copy instead of following it.
constexpr std::uint32_t kMaxBands = 16;
constexpr std::uint32_t kMinBandRows = 32;

// `rows`, when given, hears of each band once it is RGBA.
Result<RgbaImage, std::string> capture_shm(const x11::Connection& conn, ShmSegment& shm,
                                           const MonitorRect& r, CaptureRows* rows) {
  xcb_connection_t* c = conn.get();
  const std::size_t row_bytes = std::size_t{r.w} * 4;
  const std::size_t size = row_bytes * r.h;
  if (shm.size < size) {
    shm.drop(c);
    if (auto made = make_segment(c, size, shm); !made) return zz::err(std::move(made).error());
  }
  const std::uint32_t bands = std::clamp<std::uint32_t>(r.h / kMinBandRows, 1, kMaxBands);
  const auto band_top = [&](std::uint32_t band) {
    return static_cast<std::uint32_t>(std::uint64_t{r.h} * band / bands);
  };
  std::array<xcb_shm_get_image_cookie_t, kMaxBands> cookies{};
  for (std::uint32_t band = 0; band < bands; ++band) {
    const std::uint32_t top = band_top(band);
    cookies[band] = xcb_shm_get_image(
        c, conn.root(), static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y + top),
        static_cast<std::uint16_t>(r.w), static_cast<std::uint16_t>(band_top(band + 1) - top), ~0u,
        XCB_IMAGE_FORMAT_Z_PIXMAP, shm.seg, static_cast<std::uint32_t>(top * row_bytes));
  }
  xcb_flush(c);
  const auto* mem = static_cast<const std::uint8_t*>(shm.mem);
  // A listener that reads the segment itself spares the conversion of the whole frame.
  const bool in_place = rows != nullptr && rows->begin_words(r.w, r.h, mem);
  RgbaImage image{r.w, r.h, in_place ? std::vector<std::uint8_t>() : take_pixel_buffer(size),
                  {},  0,   0};
  if (rows != nullptr && !in_place) rows->begin(image);
  for (std::uint32_t band = 0; band < bands; ++band) {
    xcb_generic_error_t* error = nullptr;
    auto reply = x11::take(xcb_shm_get_image_reply(c, cookies[band], &error));
    std::optional<std::string> failure;
    if (!reply) {
      failure = x11::describe(c, error);
    } else if (!rgb_words(xcb_get_setup(c), conn.screen(), reply->depth)) {
      failure = unsupported_format(reply->depth);
    }
    if (failure) {
      for (std::uint32_t rest = band + 1; rest < bands; ++rest) {
        xcb_discard_reply(c, cookies[rest].sequence);
      }
      // Whoever reads the bands converted so far lets go before the buffer can be reused.
      if (rows != nullptr) rows->abandon();
      give_back_pixel_buffer(std::move(image.pixels));
      return zz::err(std::move(*failure));
    }
    const std::size_t from = band_top(band) * row_bytes;
    if (!in_place) {
      words_to_rgba(mem + from, (band_top(band + 1) - band_top(band)) * std::size_t{r.w},
                    image.pixels.data() + from);
    }
    if (rows != nullptr) rows->ready(band_top(band + 1));
  }
  if (in_place) rows->end_words();
  return image;
}

Result<RgbaImage, std::string> capture_get_image(const x11::Connection& conn,
                                                 const MonitorRect& r) {
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* error = nullptr;
  auto reply = x11::take(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root(), static_cast<std::int16_t>(r.x),
                    static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.w),
                    static_cast<std::uint16_t>(r.h), ~0u),
      &error));
  if (!reply) return zz::err(x11::describe(c, error));
  const std::size_t need = std::size_t{r.w} * r.h * 4;
  if (!rgb_words(xcb_get_setup(c), conn.screen(), reply->depth) ||
      static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < need) {
    return zz::err(unsupported_format(reply->depth));
  }
  RgbaImage image{r.w, r.h, take_pixel_buffer(need), {}, 0, 0};
  words_to_rgba(xcb_get_image_data(reply.get()), need / 4, image.pixels.data());
  return image;
}

}  // namespace

Result<std::vector<MonitorEntry>, std::string> list_monitors() {
  auto raw = read_x11_monitors();
  if (!raw) return zz::err("cannot list monitors: " + std::move(raw).error());
  return order_monitors(std::move(raw).value());
}

namespace {

// What a kept connection remembers between listings: the names of monitor atoms (an atom names
// the same string for the server's life) and the root window's size at the last listing.
struct ListingMemory {
  std::map<xcb_atom_t, std::string> names;
  std::uint32_t root_width = 0;
  std::uint32_t root_height = 0;
};

// The monitors of a RandR 1.5 list, named from the memory; only names not seen before cost a
// round trip, all of them one together.
std::vector<RawMonitor> randr_monitors(xcb_connection_t* c,
                                       const xcb_randr_get_monitors_reply_t* reply,
                                       std::optional<float> scale, ListingMemory& memory) {
  std::vector<std::optional<xcb_get_atom_name_cookie_t>> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const bool known = memory.names.count(it.data->name) != 0;
    names.push_back(known || it.data->name == XCB_ATOM_NONE
                        ? std::nullopt
                        : std::optional(xcb_get_atom_name(c, it.data->name)));
  }
  std::vector<RawMonitor> out;
  std::size_t i = 0;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem;
       xcb_randr_monitor_info_next(&it), ++i) {
    const xcb_randr_monitor_info_t* m = it.data;
    RawMonitor raw;
    raw.capture_handle = m->name;
    if (names[i]) {
      // A lookup that fails is not remembered: the next listing asks again.
      auto name = x11::take(xcb_get_atom_name_reply(c, *names[i], nullptr));
      if (name) {
        memory.names[m->name] =
            std::string(xcb_get_atom_name_name(name.get()),
                        static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
      }
    }
    if (auto known = memory.names.find(m->name); known != memory.names.end()) {
      raw.name = known->second;
    } else if (m->name != XCB_ATOM_NONE) {
      raw.name = std::string();
    }
    raw.primary = m->primary != 0;
    raw.scale = scale;
    raw.x = m->x;
    raw.y = m->y;
    raw.w = m->width;
    raw.h = m->height;
    raw.physical = true;
    out.push_back(std::move(raw));
  }
  return out;
}

// Without RandR monitors, the whole screen is the one monitor.
RawMonitor whole_screen(const ListingMemory& memory, std::optional<float> scale) {
  RawMonitor whole;
  whole.name = std::string();
  whole.primary = true;
  whole.scale = scale;
  whole.x = 0;
  whole.y = 0;
  whole.w = memory.root_width;
  whole.h = memory.root_height;
  whole.physical = true;
  return whole;
}

Result<std::vector<RawMonitor>, std::string> read_monitors(const x11::Connection& conn,
                                                           ListingMemory& memory) {
  xcb_connection_t* c = conn.get();
  const xcb_screen_t* screen = conn.screen();
  // Every request goes out before the first reply is awaited: one round trip, not one each.
  const xcb_get_property_cookie_t resources =
      xcb_get_property(c, 0, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16);
  // The root's size now: the connection's setup data goes stale when RandR resizes the screen.
  const xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(c, screen->root);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  const bool has_randr = randr != nullptr && randr->present;
  xcb_randr_query_version_cookie_t version_cookie{};
  xcb_randr_get_monitors_cookie_t monitors_cookie{};
  if (has_randr) {
    version_cookie = xcb_randr_query_version(c, 1, 5);
    monitors_cookie = xcb_randr_get_monitors(c, screen->root, 1);
  }
  const std::optional<float> scale =
      xft_scale(x11::take(xcb_get_property_reply(c, resources, nullptr)).get());
  if (auto geometry = x11::take(xcb_get_geometry_reply(c, geometry_cookie, nullptr))) {
    memory.root_width = geometry->width;
    memory.root_height = geometry->height;
  } else {
    memory.root_width = screen->width_in_pixels;
    memory.root_height = screen->height_in_pixels;
  }

  if (has_randr) {
    auto version = x11::take(xcb_randr_query_version_reply(c, version_cookie, nullptr));
    xcb_generic_error_t* error = nullptr;
    auto reply = x11::take(xcb_randr_get_monitors_reply(c, monitors_cookie, &error));
    if (version && (version->major_version > 1 ||
                    (version->major_version == 1 && version->minor_version >= 5))) {
      if (!reply) return zz::err(x11::describe(c, error));
      std::vector<RawMonitor> out = randr_monitors(c, reply.get(), scale, memory);
      if (!out.empty()) return out;
    } else {
      std::free(error);  // a server before RandR 1.5 refuses the monitor request
    }
  }
  return std::vector<RawMonitor>{whole_screen(memory, scale)};
}

// One connection with its shared-memory segment, opened on first use and again after it broke.
class Screen {
 public:
  Screen() = default;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen() { shm_.drop(conn_.get()); }

  Result<std::vector<RawMonitor>, std::string> monitors() {
    auto conn = connection();
    if (!conn) return zz::err(std::move(conn).error());
    return read_monitors(**conn, memory_);
  }

  // A monitor may be set larger than the screen (or partly off it): only the part on the root
  // window can be read, and the rest of the image stays black.
  Result<RgbaImage, std::string> capture(const MonitorRect& r, CaptureRows* rows) {
    auto conn = connection();
    if (!conn) return zz::err(std::move(conn).error());
    // The root's size as the listing before the capture read it (a connection that listed
    // nothing yet reads it now).
    if (memory_.root_width == 0) {
      xcb_connection_t* xc = (*conn)->get();
      xcb_generic_error_t* error = nullptr;
      auto geometry =
          x11::take(xcb_get_geometry_reply(xc, xcb_get_geometry(xc, (*conn)->root()), &error));
      if (!geometry) return zz::err(x11::describe(xc, error));
      memory_.root_width = geometry->width;
      memory_.root_height = geometry->height;
    }
    const std::int64_t sw = memory_.root_width;
    const std::int64_t sh = memory_.root_height;
    const std::int64_t left = std::max<std::int64_t>(r.x, 0);
    const std::int64_t top = std::max<std::int64_t>(r.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.x} + r.w, sw);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{r.y} + r.h, sh);
    if (right <= left || bottom <= top) {
      return zz::err(fmt::format("the monitor at ({}, {}) lies outside the screen ({}\u00d7{})",
                                 r.x, r.y, sw, sh));
    }
    const MonitorRect inside{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                             static_cast<std::uint32_t>(right - left),
                             static_cast<std::uint32_t>(bottom - top)};
    if (inside.x == r.x && inside.y == r.y && inside.w == r.w && inside.h == r.h) {
      return read(**conn, r, rows);
    }
    // The image is put together after the read: no rows are told of before it is whole.
    auto part = read(**conn, inside, nullptr);
    if (!part) return part;
    RgbaImage image{r.w, r.h, {}, {}, 0, 0};
    image.pixels.assign(std::size_t{r.w} * r.h * 4, 0);
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    const std::size_t dx = static_cast<std::size_t>(inside.x - r.x);
    const std::size_t dy = static_cast<std::size_t>(inside.y - r.y);
    for (std::uint32_t row = 0; row < inside.h; ++row) {
      std::memcpy(image.pixels.data() + ((dy + row) * r.w + dx) * 4,
                  part->pixels.data() + std::size_t{row} * inside.w * 4, std::size_t{inside.w} * 4);
    }
    give_back_pixel_buffer(std::move(part->pixels));
    image.on_screen = MonitorRect{static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy),
                                  inside.w, inside.h};
    image.screen_width = static_cast<std::uint32_t>(sw);
    image.screen_height = static_cast<std::uint32_t>(sh);
    return image;
  }

 private:
  Result<RgbaImage, std::string> read(const x11::Connection& c, const MonitorRect& r,
                                      CaptureRows* rows) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_shm_id);
    if (ext != nullptr && ext->present && !shm_refused_) {
      if (auto image = capture_shm(c, shm_, r, rows)) return image;
      // Shared memory that cannot be attached stays so for this connection; a failed capture
      // into an attached segment is tried again through GetImage, which reports the reason.
      if (shm_.mem == nullptr) shm_refused_ = true;
    }
    return capture_get_image(c, r);
  }

  Result<const x11::Connection*, std::string> connection() {
    if (conn_.get() != nullptr && xcb_connection_has_error(conn_.get()) != 0) {
      shm_.drop(nullptr);
      shm_refused_ = false;
      conn_ = x11::Connection();
      memory_ = ListingMemory();
    }
    if (conn_.get() == nullptr) {
      auto opened = x11::connect();
      if (!opened) return zz::err(std::move(opened).error());
      conn_ = std::move(opened).value();
    }
    return &conn_;
  }

  x11::Connection conn_;
  ShmSegment shm_;
  ListingMemory memory_;
  bool shm_refused_ = false;  // the server would not attach our memory (a remote display)
};

}  // namespace

Result<std::vector<RawMonitor>, std::string> read_x11_monitors() {
  auto conn = x11::connect();
  if (!conn) return zz::err(std::move(conn).error());
  ListingMemory memory;
  return read_monitors(*conn, memory);
}

struct X11Screen::State {
  std::mutex mutex;  // guards the kept connection; a caller that finds it taken uses its own
  Screen kept;
};

X11Screen::X11Screen() : state_(std::make_unique<State>()) {}

X11Screen::~X11Screen() = default;

Result<std::vector<RawMonitor>, std::string> X11Screen::monitors() {
  std::unique_lock lock(state_->mutex, std::try_to_lock);
  if (!lock) return Screen().monitors();
  return state_->kept.monitors();
}

Result<RgbaImage, std::string> X11Screen::capture(const MonitorEntry& monitor, CaptureRows* rows) {
  const MonitorRect& r = monitor.info.rect;
  if (r.w == 0 || r.h == 0 || r.w > 32767 || r.h > 32767) {
    return zz::err(fmt::format("the monitor's size {}\u00d7{} cannot be captured", r.w, r.h));
  }
  std::unique_lock lock(state_->mutex, std::try_to_lock);
  if (!lock) return Screen().capture(r, rows);
  return state_->kept.capture(r, rows);
}

namespace {

// Bounds the walks up and down the window tree; real trees are a few levels deep.
constexpr int kMaxTreeDepth = 32;

std::vector<xcb_window_t> children_of(xcb_connection_t* c, xcb_window_t w) {
  auto tree = x11::take(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
  if (!tree) return {};
  const xcb_window_t* ids = xcb_query_tree_children(tree.get());
  return std::vector<xcb_window_t>(ids, ids + xcb_query_tree_children_length(tree.get()));
}

// The top-level windows as the X server stacks them, for a desktop whose window manager
// publishes no list (or that has none): the root's viewable children, top-most first, each
// replaced by the client window inside it when it is a manager's frame (the child that
// carries WM_STATE, as ICCCM says).
std::vector<xcb_window_t> stacked_top_levels(xcb_connection_t* c, xcb_window_t root) {
  std::vector<xcb_window_t> children = children_of(c, root);  // bottom to top
  std::reverse(children.begin(), children.end());
  const xcb_atom_t wm_state = x11::intern(c, "WM_STATE", true);
  // Without the atom no manager ever ran: every child is a client of its own.
  const bool managed = wm_state != XCB_ATOM_NONE;
  const auto state_of = [&](xcb_window_t w) {
    return xcb_get_property(c, 0, w, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  };
  const auto has_wm_state = [&](xcb_get_property_cookie_t cookie) {
    auto r = x11::take(xcb_get_property_reply(c, cookie, nullptr));
    return r && r->type != XCB_ATOM_NONE;
  };
  struct Pending {
    xcb_window_t id;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t state;
    xcb_query_tree_cookie_t tree;
  };
  std::vector<Pending> pending;
  for (xcb_window_t w : children) {
    Pending p{w, xcb_get_window_attributes(c, w), {}, {}};
    if (managed) {
      p.state = state_of(w);
      p.tree = xcb_query_tree(c, w);
    }
    pending.push_back(p);
  }
  std::vector<xcb_window_t> out;
  for (const Pending& p : pending) {
    auto attributes = x11::take(xcb_get_window_attributes_reply(c, p.attributes, nullptr));
    const bool own_state = managed && has_wm_state(p.state);
    auto tree = managed ? x11::take(xcb_query_tree_reply(c, p.tree, nullptr))
                        : x11::take<xcb_query_tree_reply_t>(nullptr);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    xcb_window_t client = p.id;
    if (managed && !own_state && tree) {
      const xcb_window_t* inner = xcb_query_tree_children(tree.get());
      std::vector<xcb_get_property_cookie_t> states;
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        states.push_back(state_of(inner[i]));
      }
      bool found = false;
      for (std::size_t i = 0; i < states.size(); ++i) {
        if (has_wm_state(states[i]) && !found) {
          client = inner[i];
          found = true;
        }
      }
    }
    out.push_back(client);
  }
  return out;
}

// The windows that hold the keyboard focus as the X server has it: the focus window and its
// ancestors (with focus PointerRoot, the window under the pointer). Used where the window
// manager names no active window.
std::vector<xcb_window_t> input_focus_chain(xcb_connection_t* c, xcb_window_t root) {
  auto focus = x11::take(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus) return {};
  xcb_window_t w = focus->focus;
  if (w == XCB_INPUT_FOCUS_POINTER_ROOT) {
    // The deepest window under the pointer, so that the chain holds a framed client and not only
    // the window manager's frame.
    w = XCB_NONE;
    xcb_window_t at = root;
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
      auto pointer = x11::take(xcb_query_pointer_reply(c, xcb_query_pointer(c, at), nullptr));
      if (!pointer || pointer->child == XCB_NONE) break;
      w = at = pointer->child;
    }
  }
  std::vector<xcb_window_t> chain;
  for (int depth = 0; w != XCB_NONE && w != root && depth < kMaxTreeDepth; ++depth) {
    chain.push_back(w);
    auto tree = x11::take(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree) break;
    w = tree->parent;
  }
  return chain;
}

// The atoms a listing reads, interned once per listing.
struct ListingAtoms {
  xcb_atom_t stacking, active, state, hidden, net_name, utf8;
};

ListingAtoms intern_listing_atoms(xcb_connection_t* c) {
  ListingAtoms a{};
  a.stacking = x11::intern(c, "_NET_CLIENT_LIST_STACKING");
  a.active = x11::intern(c, "_NET_ACTIVE_WINDOW");
  a.state = x11::intern(c, "_NET_WM_STATE");
  a.hidden = x11::intern(c, "_NET_WM_STATE_HIDDEN");
  a.net_name = x11::intern(c, "_NET_WM_NAME");
  a.utf8 = x11::intern(c, "UTF8_STRING");
  return a;
}

// The top-level windows, top-most first: the manager's stacking list, else the server's own.
std::vector<xcb_window_t> stacking_order(xcb_connection_t* c, xcb_window_t root,
                                         const ListingAtoms& atoms) {
  std::vector<xcb_window_t> windows;
  auto list = x11::take(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atoms.stacking, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
  if (list && list->format == 32 && list->type == XCB_ATOM_WINDOW) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    windows.assign(ids, ids + xcb_get_property_value_length(list.get()) / 4);
    std::reverse(windows.begin(), windows.end());  // the property lists bottom to top
  } else {
    // Without the manager's list the guards still need every window and its place.
    windows = stacked_top_levels(c, root);
  }
  return windows;
}

// The windows that count as focused: the manager's active window, else the server's focus chain.
std::vector<xcb_window_t> focused_windows(xcb_connection_t* c, xcb_window_t root,
                                          const ListingAtoms& atoms) {
  std::vector<xcb_window_t> focus;
  if (auto a = x11::take(xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, atoms.active, XCB_ATOM_WINDOW, 0, 1), nullptr));
      a && a->format == 32 && xcb_get_property_value_length(a.get()) >= 4) {
    const xcb_window_t active = *static_cast<const xcb_window_t*>(xcb_get_property_value(a.get()));
    if (active != XCB_NONE) focus.push_back(active);
  }
  if (focus.empty()) focus = input_focus_chain(c, root);
  return focus;
}

// The requests for one window's facts, sent before any reply is read.
struct PendingWindow {
  xcb_window_t id;
  xcb_get_property_cookie_t state, net_name, name, wm_class;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
};

std::vector<PendingWindow> request_window_facts(xcb_connection_t* c, xcb_window_t root,
                                                const std::vector<xcb_window_t>& windows,
                                                const ListingAtoms& atoms) {
  std::vector<PendingWindow> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows) {
    pending.push_back(PendingWindow{
        w, xcb_get_property(c, 0, w, atoms.state, XCB_ATOM_ATOM, 0, 1024),
        xcb_get_property(c, 0, w, atoms.net_name, atoms.utf8, 0, 1 << 14),
        xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 14),
        xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1 << 12),
        xcb_get_geometry(c, w), xcb_translate_coordinates(c, w, root, 0, 0)});
  }
  return pending;
}

std::string_view property_text(const xcb_get_property_reply_t* r) {
  return std::string_view(static_cast<const char*>(xcb_get_property_value(r)),
                          static_cast<std::size_t>(xcb_get_property_value_length(r)));
}

bool hidden_by_state(const xcb_get_property_reply_t* state, xcb_atom_t hidden) {
  if (state == nullptr || state->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state));
  const int n = xcb_get_property_value_length(state) / 4;
  return hidden != XCB_ATOM_NONE && std::find(atoms, atoms + n, hidden) != atoms + n;
}

// _NET_WM_NAME when it is UTF-8 and not empty, else WM_NAME.
std::string window_title(const xcb_get_property_reply_t* title8,
                         const xcb_get_property_reply_t* title, xcb_atom_t utf8) {
  std::string out;
  if (title8 != nullptr && title8->format == 8 && title8->type == utf8) {
    out = platform::text::lossy_utf8(property_text(title8));
  }
  if (out.empty() && title != nullptr && title->format == 8) {
    const std::string_view raw = property_text(title);
    if (title->type == XCB_ATOM_STRING) {
      // STRING is Latin-1.
      for (unsigned char ch : raw) platform::text::append_utf8(out, ch);
    } else {
      out = platform::text::lossy_utf8(raw);
    }
  }
  return out;
}

// The class part of WM_CLASS ("instance\0class\0").
std::string window_class(const xcb_get_property_reply_t* wm_class) {
  if (wm_class == nullptr || wm_class->format != 8) return {};
  const std::string_view v = property_text(wm_class);
  const std::size_t nul = v.find('\0');
  if (nul == std::string_view::npos) return {};
  std::string_view cls = v.substr(nul + 1);
  cls = cls.substr(0, cls.find('\0'));
  return platform::text::lossy_utf8(cls);
}

}  // namespace

std::vector<WindowInfo> list_x11_windows() {
  auto conn = x11::connect();
  if (!conn) return {};
  xcb_connection_t* c = conn->get();
  const xcb_window_t root = conn->root();
  const ListingAtoms atoms = intern_listing_atoms(c);
  const std::vector<xcb_window_t> windows = stacking_order(c, root, atoms);
  const std::vector<xcb_window_t> focus = focused_windows(c, root, atoms);

  // Every request goes out before any reply is read: one round trip for the whole list. A
  // window that vanished meanwhile answers with errors, which leave its fields at their defaults.
  const std::vector<PendingWindow> pending = request_window_facts(c, root, windows, atoms);
  std::vector<WindowInfo> out;
  for (const PendingWindow& p : pending) {
    auto state = x11::take(xcb_get_property_reply(c, p.state, nullptr));
    auto title8 = x11::take(xcb_get_property_reply(c, p.net_name, nullptr));
    auto title = x11::take(xcb_get_property_reply(c, p.name, nullptr));
    auto wm_class = x11::take(xcb_get_property_reply(c, p.wm_class, nullptr));
    auto geometry = x11::take(xcb_get_geometry_reply(c, p.geometry, nullptr));
    auto origin = x11::take(xcb_translate_coordinates_reply(c, p.origin, nullptr));
    if (hidden_by_state(state.get(), atoms.hidden)) continue;
    WindowInfo info;
    info.title = window_title(title8.get(), title.get(), atoms.utf8);
    info.app_name = window_class(wm_class.get());
    if (geometry) {
      info.width = geometry->width;
      info.height = geometry->height;
    }
    if (origin) {
      info.x = origin->dst_x;
      info.y = origin->dst_y;
    }
    info.focused = std::find(focus.begin(), focus.end(), p.id) != focus.end();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace zz::platform::desktop
