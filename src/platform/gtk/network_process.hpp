#pragma once
// The web engine's network process (WebKitNetworkProcess), which it starts when the first
// web view is made, and which may end on its own: WebKitGTK reports no such end. The page
// goes on without it (its calls are answered in this process over the app's own scheme,
// and its web process stays), and the engine starts a new one when something needs it
// (the page's storage, a load), so an end needs no reload here: it is logged.
#include "platform/child_end_watch.hpp"

namespace tessavo::platform::gtk {

// On the main thread, which starts the engine's processes: each end of the watched network
// process is one "network_process_ended" warning with its pid and, when known, the signal
// that ended it or its exit code. `look()` after the window is made and on the page's
// calls, which take up the engine's next network process after an end.
ChildEndWatch watch_network_process(IoLoop& loop);

}  // namespace tessavo::platform::gtk
