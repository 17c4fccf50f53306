#pragma once
// The page's side of the command channel: `window.__TESSAVO__` with invoke and listen,
// backed by a WebKit script message handler that replies asynchronously.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"

namespace tessavo::platform::gtk {

// Injected at document start into every page, before any other script.
std::string_view bridge_page_script();

// Receives each call of the page; its responder may answer from any thread.
using CallSink = std::function<void(CommandCall call)>;

// Routes the page calls of `view` (whose user content manager is `manager`) to `sink`,
// labelled `window_label`. `app_origin` ("tessavo://localhost") decides from_app_assets.
void connect_command_channel(WebKitUserContentManager* manager, WebKitWebView* view,
                             std::string window_label, std::string app_origin, CallSink sink);

// Script that hands `payload` to the page's listeners of `event`.
std::string event_dispatch_script(std::string_view event, const Json& payload);

}  // namespace tessavo::platform::gtk
