#pragma once
// The page's side of the command channel: `window.__TESSAVO__` with invoke and listen.
// A call is a POST of {cmd, args} to the application origin's command path, answered
// on the asset scheme, so that no JavaScript runtime ever starts in this process.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"

namespace tessavo::platform::gtk {

// Where the page posts its calls, on the application origin; no asset has this path.
inline constexpr std::string_view kCommandPath = "/__tessavo/command";

// Injected at document start, before any other script, into the application's own pages
// only: no other page is offered the bridge.
std::string_view bridge_page_script();

// Receives each call of the page; its responder may answer from any thread.
using CallSink = std::function<void(CommandCall call)>;

// Routes the page calls of `view` to `sink`, labelled `window_label`: only calls of the
// application's own document shown in the view reach it. The long replies' expiry runs on
// `loop`, which outlives the view.
void connect_command_channel(WebKitWebView* view, std::string window_label, CallSink sink,
                             IoLoop& loop);

// Takes a request of the asset scheme that is a page call (a POST to kCommandPath) and
// answers it, now or later; false, untouched, for any other request. Only a call of the
// application's own document is run (see platform/command_request.hpp): any other is
// refused by its headers alone, its body never read.
bool take_command_request(WebKitURISchemeRequest* request);

// Script that hands `payload` to the page's listeners of `event`.
std::string event_dispatch_script(std::string_view event, const Json& payload);

}  // namespace tessavo::platform::gtk
