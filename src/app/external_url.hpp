#pragma once
// What the opener hands to the system's handler, beyond the URL scope of the permission
// set: one link, read by every handler the same way. A URL holding a control character or
// a blank could be split into several by the handler, and one holding a bidirectional text
// control (raw or percent-encoded) can be drawn as another link; a mail link may only
// pre-fill the message (recipients, subject and body), never attach a file.
#include <string_view>

#include "common/result.hpp"

namespace tessavo::app {

// The refusal, naming `operation`, of a URL that the system's handler must not get.
Status check_external_url(std::string_view operation, std::string_view url);

}  // namespace tessavo::app
