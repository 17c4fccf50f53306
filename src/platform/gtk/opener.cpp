/*
 * Opens URLs with the desktop's default handler and reveals files in a file manager through GIO.
 * `open_url` hands the URL straight to the default launcher. `reveal_path` makes the path
 * absolute, checks that it exists, turns it into a file URI and asks
 * `org.freedesktop.FileManager1` over the session bus to show it. When that call fails, it opens
 * the containing folder's URI with the default handler instead. Each failure comes back as a
 * Status holding GLib's message or a fixed text.
 */
#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "platform/gtk/glib_error.hpp"
#include "platform/gtk/services.hpp"

namespace tessavo::platform::gtk {
namespace {

struct GFree {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

// A file manager started on demand by D-Bus activation may take a moment to answer.
constexpr int kShowItemsTimeoutMs = 5000;

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* raw_error = nullptr;
  // Callers pass absolute paths, because g_filename_to_uri rejects relative ones.
  GText uri(g_filename_to_uri(path.c_str(), nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!uri) return fail(error ? error->message : "not a valid file name");
  return std::string(uri.get());
}

Status launch_default_for_uri(const std::string& uri) {
  GError* raw_error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (launched) return {};
  return fail(error ? excerpt(error->message) : "no application is registered for " + excerpt(uri));
}

// Asks the desktop's file manager to show the item selected in its folder.
Status show_in_file_manager(const std::string& item_uri) {
  GError* raw_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (!bus) return fail(error ? error->message : "no session bus");
  const char* uris[] = {item_uri.c_str(), nullptr};
  // `^as` turns the null-terminated `uris` array into the string-array argument, followed by an
  // empty string; the call blocks until a reply arrives or 5000 ms pass.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw_error);
  // Drops only this function's reference to the shared session connection.
  g_object_unref(bus);
  // `error` held null here, since the bus was obtained, and now takes ownership of the call's
  // error, if any.
  error.reset(raw_error);
  if (!reply) return fail(error ? error->message : "the file manager did not answer");
  g_variant_unref(reply);
  return {};
}

}  // namespace

Status open_url(std::string_view url) { return launch_default_for_uri(std::string(url)); }

Status reveal_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail("cannot reveal " + excerpt(path_text(path)) + ": " + ec.message());
  // "folder/" names the folder itself, whose parent is the folder to open.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  // An existence check that fails with an error reports that error; a plain missing path gets the
  // fixed text.
  if (!std::filesystem::exists(absolute, ec))
    return fail("cannot reveal " + excerpt(path_text(absolute)) + ": " +
                (ec ? ec.message() : std::string("No such file or directory")));

  auto item_uri = file_uri(absolute);
  if (!item_uri)
    return fail("cannot reveal " + excerpt(path_text(absolute)) + ": " + excerpt(item_uri.error()));
  auto shown = show_in_file_manager(*item_uri);
  if (shown) return {};

  // No file manager speaks the D-Bus interface: open the containing folder instead.
  auto folder_uri = file_uri(absolute.parent_path());
  if (!folder_uri)
    return fail("cannot reveal " + excerpt(path_text(absolute)) + ": " +
                excerpt(folder_uri.error()));
  auto opened = launch_default_for_uri(*folder_uri);
  if (opened) return {};
  return fail("cannot reveal " + excerpt(path_text(absolute)) + ": " + excerpt(opened.error()));
}

}  // namespace tessavo::platform::gtk
