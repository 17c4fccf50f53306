#pragma once
// The application origin: the embedded web interface served on a custom URI scheme of
// the web context, with the content-security policy on every HTML response.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "app/app_context.hpp"

namespace tessavo::platform::gtk {

inline constexpr const char* kAppScheme = "tessavo";
inline constexpr const char* kAppOrigin = "tessavo://localhost";

// Answers `request` with `body` (taken over), `status` and `content_type`, plus the
// `header` named `header_name` when both are given.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const char* content_type,
                           GBytes* body, const char* header_name = nullptr,
                           const char* header = nullptr);

// `context` must outlive `web_context`.
void register_asset_scheme(WebKitWebContext* web_context, const app::AppContext& context);

// The URL of an application asset named relative to the origin ("index.html").
std::string app_url(const std::string& asset);

// Whether `uri` names a document of the application's own assets: the only pages the
// window shows and the only ones the command channel answers.
bool is_app_page(std::string_view uri);

}  // namespace tessavo::platform::gtk
