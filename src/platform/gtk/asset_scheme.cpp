/*
 * Serves the embedded assets on the application's custom URI scheme and shapes each answer. The
 * serve handler first offers every request to the command channel. It then unescapes the path,
 * asks app::serve_asset for the file, and replies through finish_scheme_request with the content
 * type and any CSP header, or fails with a not-found error. Registration also marks the scheme
 * secure and CORS-enabled. app_url and is_app_page build and recognise URLs of that origin.
 */
#include "platform/gtk/asset_scheme.hpp"

#include <libsoup/soup.h>

#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/page_bridge.hpp"

namespace tessavo::platform::gtk {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// `data` is the AppContext registered with the scheme; take_command_request returns true when it
// has taken the request, so command calls and asset loads share one scheme.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  if (take_command_request(request)) return;
  const auto& context = *static_cast<const app::AppContext*>(data);
  run_guarded([&] {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // A missing path falls back to "/", and so does an unescaped result of null, which GLib
    // returns for a malformed escape.
    g_autofree char* path = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
    auto served = app::serve_asset(context.assets, context.config.csp, path ? path : "/");
    if (!served) return finish_with_error(request, served.error());

    // The asset bytes are copied into a new GBytes that finish_scheme_request takes over; an empty
    // policy adds no header.
    finish_scheme_request(request, 200, served->content_type.c_str(),
                          g_bytes_new(served->bytes.data(), served->bytes.size()),
                          "Content-Security-Policy",
                          served->csp.empty() ? nullptr : served->csp.c_str());
  });
}

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const char* content_type,
                           GBytes* body, const char* header_name, const char* header) {
  // The size is read before the local reference is dropped; from here the stream keeps the bytes
  // alive.
  const gsize size = g_bytes_get_size(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Custom headers replace WebKit's own, so the content type is listed there as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  if (header_name && header) soup_message_headers_append(headers, header_name, header);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void register_asset_scheme(WebKitWebContext* web_context, const app::AppContext& context) {
  webkit_web_context_register_uri_scheme(web_context, kAppScheme, serve,
                                         const_cast<app::AppContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // A secure, CORS-enabled origin: module scripts (loaded with crossorigin) and the
  // page's storage behave as on an https origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

std::string app_url(const std::string& asset) { return std::string(kAppOrigin) + "/" + asset; }

bool is_app_page(std::string_view uri) {
  const std::string_view origin = kAppOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

}  // namespace tessavo::platform::gtk
