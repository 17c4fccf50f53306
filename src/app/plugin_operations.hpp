#pragma once
// The updater and process plugins' operations and the application-version query, as the
// command router runs them once the permission set allowed the call.
#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/window_shell.hpp"
#include "updater/updater.hpp"

namespace tessavo::app {

// The event that carries a download's progress to the page:
// {"rid", "event": "Started" | "Progress" | "Finished", "data"}.
inline constexpr std::string_view kUpdaterProgressEvent = "updater-progress";

// "app.version": the running version.
Result<platform::Json> app_version(const platform::AppHandle& app,
                                   const platform::CommandCall& call);

// "updater.check" -> null, or {"rid", "version", "currentVersion", "date", "notes"}.
// Reads the manifest on the blocking pool and answers the call itself.
void updater_check(const platform::AppHandle& app, platform::CommandCall& call);

// "updater.download_and_install" {"rid"} -> null once installed; the download's events
// go out as kUpdaterProgressEvent. Runs on the blocking pool and answers the call itself.
void updater_download_and_install(const platform::AppHandle& app, platform::CommandCall& call);

// "process.restart": answers, then quits in order (quitting marked, the engine and the
// backend stopped) and starts the program's file again once this process has ended.
void process_restart(const platform::AppHandle& app, platform::CommandCall& call);

// The updater the operations use, made from updater_settings() on first use.
updater::Updater& app_updater();

// The two updater operations with a given updater, for tests.
void updater_check(const platform::AppHandle& app, platform::CommandCall& call,
                   updater::Updater& updater);
void updater_download_and_install(const platform::AppHandle& app, platform::CommandCall& call,
                                  updater::Updater& updater);

}  // namespace tessavo::app
