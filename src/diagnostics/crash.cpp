/*
 * Keeps crash bookkeeping in the crash directory: a session.lock written at each start and removed
 * by the quit step, plus crash-*.json reports. check_previous_session reads the old lock and the
 * pending reports before it writes this start's lock. A lock left from before therefore means the
 * last run ended without the quit step. acknowledge_crash_reports renames pending reports to
 * ".ack" so later starts stop counting them, and keeps only the newest acknowledged ones. Reports
 * are named through the same helper as the fatal-signal path.
 */
#include "diagnostics/crash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/app_identity.hpp"
#include "common/file_io.hpp"
#include "common/json_nesting.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "diagnostics/crash_files.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/shell_log.hpp"
#include "platform/process.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How many ".json.ack" files survive each acknowledgement, always the newest by name.
constexpr std::size_t kKeptAcknowledged = 10;

// The report's top-level "kind" when the file is UTF-8 JSON and "kind" is text.
std::optional<std::string> report_kind(const fs::path& path) {
  auto text = read_file_bytes(path, kMaxRecordFileBytes);
  // Files that cannot be read within kMaxRecordFileBytes, or that are not UTF-8, give no kind.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const json report = parse_bounded_json(*text);
  if (!report.is_object()) return std::nullopt;
  auto kind = report.find("kind");
  if (kind == report.end() || !kind->is_string()) return std::nullopt;
  return kind->get<std::string>();
}

void write_session_lock() {
  const fs::path dir = crash_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // O_TRUNC below replaces whatever a previous lock held with this process's pid and start time.
  const json lock = {{"pid", static_cast<std::uint32_t>(::getpid())},
                     {"started_at", rfc3339_millis()}};
  const platform::Fd file =
      platform::open_regular_file(dir / "session.lock", O_WRONLY | O_CREAT | O_TRUNC);
  if (file) write_all(file.get(), compact_json(lock));
}

}  // namespace

std::atomic<bool> APP_QUITTING{false};

nlohmann::ordered_json to_json(const CrashState& state) {
  nlohmann::ordered_json out;
  out["crashed"] = state.crashed;
  out["reports"] = state.reports;
  out["last_kind"] =
      state.last_kind ? nlohmann::ordered_json(*state.last_kind) : nlohmann::ordered_json(nullptr);
  return out;
}

void write_crash_report(std::string_view kind, const json& details) {
  // nlohmann::json sorts keys, giving app_version, arch, detail, kind, os, ts. This is the same
  // order as the report the signal path writes by hand.
  const json report = {{"app_version", kAppVersion},
                       {"arch", kArch},
                       {"detail", details},
                       {"kind", kind},
                       {"os", kOs},
                       {"ts", rfc3339_millis()}};
  // Millisecond stamp. create_crash_file adds "_001" and up when that name already exists.
  const std::string stamp = file_stamp_millis();
  const fs::path dir = crash_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  char name[128];
  const platform::Fd file(detail::create_crash_file(dir.c_str(), stamp.c_str(), name, sizeof name));
  if (file) write_all(file.get(), compact_json(report));
}

std::vector<fs::path> list_crash_reports() {
  std::vector<fs::path> reports;
  const auto entries = list_folder(crash_dir());
  if (!entries) return reports;
  for (const fs::path& path : *entries) {
    const std::string name = path.filename().native();
    // Acknowledged reports end in ".json.ack", so this filter skips them along with non-UTF-8
    // names.
    if (!is_valid_utf8(name) || !name.starts_with("crash-") || !name.ends_with(".json")) continue;
    reports.push_back(path);
  }
  // The stamps sort in time order, so back() is the newest report.
  std::sort(reports.begin(), reports.end());
  return reports;
}

CrashState check_previous_session() {
  std::error_code ec;
  const bool stale_lock = fs::exists(fs::symlink_status(crash_dir() / "session.lock", ec));
  const auto reports = list_crash_reports();
  CrashState state;
  // Pending reports take precedence over a lock left behind. last_kind then comes from the newest
  // report, and stays empty when that report has no readable text "kind".
  if (!reports.empty()) {
    state.crashed = true;
    state.reports = reports.size();
    state.last_kind = report_kind(reports.back());
  } else if (stale_lock) {
    state.crashed = true;
    state.last_kind = "unclean_shutdown";
  }
  if (state.crashed)
    log_rust("warn", "previous_crash_detected",
             {{"reports", state.reports}, {"stale_lock", stale_lock}});
  // Written only after the checks above, so this start's own lock is never read as a leftover.
  write_session_lock();
  return state;
}

CrashState crash_state(const CrashStateHolder& holder) { return holder.state; }

void mark_app_quit() {
  // One quit passes here from several paths (the quit sequence, the loop's Exit event,
  // the window's destruction); only the first marks it.
  if (APP_QUITTING.exchange(true)) return;
  log_rust("info", "app_quit");
  std::error_code ec;
  fs::remove(crash_dir() / "session.lock", ec);
}

void acknowledge_crash_reports() {
  for (const auto& report : list_crash_reports()) {
    fs::path acknowledged = report;
    // crash-X.json becomes crash-X.json.ack.
    acknowledged += ".ack";
    std::error_code ec;
    fs::rename(report, acknowledged, ec);
  }
  std::vector<fs::path> acknowledged;
  const auto entries = list_folder(crash_dir());
  if (!entries) return;
  for (const fs::path& path : *entries)
    if (path_text(path).ends_with(".json.ack")) acknowledged.push_back(path);
  std::sort(acknowledged.begin(), acknowledged.end());
  // With 13 acknowledged files the excess is 3. The three smallest names, which are the oldest,
  // are removed.
  const std::size_t excess =
      acknowledged.size() > kKeptAcknowledged ? acknowledged.size() - kKeptAcknowledged : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code remove_ec;
    fs::remove(acknowledged[i], remove_ec);
  }
}

}  // namespace tessavo::diagnostics
