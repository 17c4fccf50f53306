#pragma once
// UTC time stamps in the shapes the shell writes into logs, reports and file names, and
// lengths of time as error texts name them.
#include <chrono>
#include <string>

namespace tessavo {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 with exactly three fraction digits and "Z": 2026-12-11T12:42:41.123Z
std::string rfc3339_millis(SystemTime t = std::chrono::system_clock::now());

// "%Y%m%d-%H%M%S", as in backup and bundle names.
std::string file_stamp(SystemTime t = std::chrono::system_clock::now());

// "%Y%m%d-%H%M%S" followed by three millisecond digits, as in crash report names.
std::string file_stamp_millis(SystemTime t = std::chrono::system_clock::now());

// "1 second", "90 seconds", "1 minute", "30 minutes": whole minutes in minutes.
std::string duration_text(std::chrono::seconds duration);

}  // namespace tessavo
