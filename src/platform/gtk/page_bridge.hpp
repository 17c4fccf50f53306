#pragma once
// The page's side of the command channel: `window.__TESSAVO__` with invoke and listen,
// backed by a WebKit script message handler that replies asynchronously.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"

namespace tessavo::platform::gtk {

// Injected at document start, before any other script, into the application's own pages
// only: no other page is offered the bridge.
std::string_view bridge_page_script();

// Receives each call of the page; its responder may answer from any thread.
using CallSink = std::function<void(CommandCall call)>;

// Routes the page calls of `view` (whose user content manager is `manager`) to `sink`,
// labelled `window_label`; from_app_assets says whether the view shows an application page.
void connect_command_channel(WebKitUserContentManager* manager, WebKitWebView* view,
                             std::string window_label, CallSink sink);

// Script that hands `payload` to the page's listeners of `event`.
std::string event_dispatch_script(std::string_view event, const Json& payload);

}  // namespace tessavo::platform::gtk
