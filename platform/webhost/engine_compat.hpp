// Workarounds for the web engine's faults and gaps, in one place. Each says what it works around
// and when it can go; nothing else in the host works around the engine.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace zz::platform::webhost::compat {

// The media type of a request's body, as the engine reports it. Asking the engine for a body that
// holds a Blob (or form data with one) ends the program inside the engine (WebKitGTK 2.50), and
// the body's form is not visible through the API; its media type is. The page's script sends
// text, which the engine labels with exactly kCallContentType (a Blob's own type is always lower
// case, and form data is multipart), so only a body of that type is ever asked for. Can go when
// the engine hands any body over safely.
std::optional<std::string_view> body_media_type(WebKitURISchemeRequest* request);

// A new view, in the web process of `peer` when one is given, else in a process of its own from
// `context`. A view related to another takes its context and its automation flag from that one,
// and the engine refuses the view when they are set as well (WebKitGTK 2.4x); can go when the
// engine ignores them on a related view.
WebKitWebView* new_view(WebKitWebContext* context, WebKitWebView* peer,
                        WebKitUserContentManager* ucm, WebKitSettings* settings,
                        bool controlled_by_automation);

// Realizing a window that is not shown leaves it at the origin until it is first mapped, whatever
// position it was given (GTK 3); the realized window is moved there itself.
void place_unmapped(GtkWidget* window, std::optional<std::pair<int, int>> position);

// The engine starts no new web process after one ended: the view keeps its last frame and
// nothing in it answers (WebKitGTK 2.50). The host loads the page again itself: a page that ends
// again within kCrashAgainUs waits kReloadAfterCrashAgainMs first, so one that cannot live does
// not spin. Can go when the engine reloads a view whose process ended.
inline constexpr long long kCrashAgainUs = 2'000'000;
inline constexpr unsigned kReloadAfterCrashAgainMs = 1000;

}  // namespace zz::platform::webhost::compat
