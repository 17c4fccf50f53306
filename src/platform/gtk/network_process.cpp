#include "platform/gtk/network_process.hpp"

#include <string.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "diagnostics/shell_log.hpp"

namespace tessavo::platform::gtk {

namespace {

// The kernel keeps the first 15 bytes of "WebKitNetworkProcess" as the process's name.
constexpr const char* kNetworkProcessName = "WebKitNetworkPr";
// While none is watched, each call of the page may look for one: at most four times a second.
constexpr std::chrono::milliseconds kLookInterval{250};

nlohmann::json end_fields(const ChildEndWatch::End& end) {
  nlohmann::json fields = {{"pid", end.pid}};
  if (!end.exit_code) return fields;
  if (*end.exit_code >= 0) {
    fields["exit_code"] = *end.exit_code;
    return fields;
  }
  const char* abbreviation = ::sigabbrev_np(-*end.exit_code);
  fields["signal"] =
      abbreviation ? std::string("SIG") + abbreviation : std::to_string(-*end.exit_code);
  return fields;
}

}  // namespace

ChildEndWatch watch_network_process(IoLoop& loop) {
  return ChildEndWatch(loop, kNetworkProcessName, kLookInterval, [](const ChildEndWatch::End& end) {
    diagnostics::log_rust("warn", "network_process_ended", end_fields(end));
  });
}

}  // namespace tessavo::platform::gtk
