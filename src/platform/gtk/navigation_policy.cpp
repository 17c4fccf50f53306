#include "platform/gtk/navigation_policy.hpp"

#include <memory>
#include <string_view>

#include "common/text.hpp"
#include "diagnostics/shell_log.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/main_loop.hpp"

namespace tessavo::platform::gtk {
namespace {

constexpr std::string_view kOnlyAppPages = "only the application's own pages load in the window";

void log_refusal(std::string_view url, std::string_view reason) {
  diagnostics::log_rust("warn", "navigation_refused",
                        {{"url", excerpt(url)}, {"reason", excerpt(reason)}});
}

// Answers the opener's call for a link taken out of the window: a refusal (outside the
// URL scope, not one link) is logged, an opened link needs nothing more.
class RefusalLogger final : public Responder {
 public:
  explicit RefusalLogger(std::string url) : url_(std::move(url)) {}
  void resolve(Json) override {}
  void reject(std::string error) override { log_refusal(url_, error); }

 private:
  std::string url_;
};

struct Guard {
  std::string window_label;
  CallSink sink;
};

void open_outside(WebKitWebView* view, const Guard& guard, std::string url) {
  const char* page = webkit_web_view_get_uri(view);
  CommandCall call;
  call.name = "opener.open_url";
  call.args = Json{{"url", url}};
  call.window_label = guard.window_label;
  call.from_app_assets = page && is_app_page(page);
  call.responder = std::make_shared<RefusalLogger>(std::move(url));
  guard.sink(std::move(call));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: what the navigation already admitted
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(url)) return FALSE;

  webkit_policy_decision_ignore(decision);
  const bool link_or_window =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  run_guarded([&] {
    if (link_or_window)
      open_outside(view, *static_cast<const Guard*>(data), url);
    else
      log_refusal(url, kOnlyAppPages);
  });
  return TRUE;
}

// A page's window.open asks for a web view here (a link meant for a new window comes by
// decide-policy): the URL goes to the opener, and no view is made.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  run_guarded([&] { open_outside(view, *static_cast<const Guard*>(data), uri ? uri : ""); });
  return nullptr;
}

}  // namespace

void guard_navigation(WebKitWebView* view, std::string window_label, CallSink sink) {
  // The guard lives as long as the view.
  auto* guard = new Guard{std::move(window_label), std::move(sink)};
  g_object_set_data_full(G_OBJECT(view), "tessavo-navigation-guard", guard,
                         [](gpointer data) { delete static_cast<Guard*>(data); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), guard);
  g_signal_connect(view, "create", G_CALLBACK(on_create), guard);
}

}  // namespace tessavo::platform::gtk
