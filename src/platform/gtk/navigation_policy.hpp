#pragma once
// Where a window's web view may go: only the application's own documents load in it. A
// link the user activates, or a page's request for a new window, with any other URL is
// handed to the opener exactly as the page's openExternal would hand it, so the opener's
// URL scope decides whether the system's handler gets it; everything else is refused. No
// other web view is ever created. Each refusal is one "navigation_refused" log line.
#include <webkit2/webkit2.h>

#include <string>

#include "platform/gtk/page_bridge.hpp"

namespace tessavo::platform::gtk {

// `sink` receives the "opener.open_url" calls, labelled `window_label`, as if the page had
// made them.
void guard_navigation(WebKitWebView* view, std::string window_label, CallSink sink);

}  // namespace tessavo::platform::gtk
