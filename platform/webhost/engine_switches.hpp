// The switches the host sets on the web engine, in one place: the host applies them to every
// view it builds, and the start-up benchmark gives a bare window the same ones to compare like
// with like.
#pragma once

#include <string_view>

typedef struct _WebKitSettings WebKitSettings;  // as the engine's own header declares it

namespace zz::platform::webhost {

struct EngineVariable {
  std::string_view name;
  std::string_view value;
};

// Environment variables the engine reads when it starts. Software drawing (see
// apply_engine_settings) has no use for the DMA-BUF renderer, whose set-up delays the first
// paint. The optimizing JIT tier stays on: without it a streamed answer costs the page about
// 1.5 times the script time per delta, which outweighs the 3.5 MB its compilers take.
inline constexpr EngineVariable kEngineEnvironment[] = {
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};

// Sets each variable of kEngineEnvironment that is not set yet (a value the user set is kept).
// Those it sets are the program's own (platform/os/own_environment.hpp): they stay for the web
// processes the engine starts later and are left out of the environment of every command the
// program runs. Call before GTK starts its threads.
void set_engine_environment();

// Starts GTK on the display, as gtk_init_check does, with GL kept out of this process. This
// process only shows what the web process drew in software (see apply_engine_settings), yet
// GTK's GLX probe when it opens the display and the engine's EGL probe at the first page each
// load Mesa's software renderer with LLVM: about 10 MB of memory and 40 ms before the first
// paint. Both probes are turned off by variables that are gone again when this returns, so the
// web process, which draws through EGL, and the commands the program runs get the environment
// as it was; a GDK_GL or EGL vendor choice of the user's is kept as it stands. Call on the main
// thread before other threads read the environment.
bool start_gtk_without_gl();

// The per-view settings: the page is a plain document UI, so GPU compositing buys it nothing and
// costs about 90 MB of memory and half a second of start-up (GL set-up in the web process).
void apply_engine_settings(WebKitSettings* settings);

}  // namespace zz::platform::webhost
