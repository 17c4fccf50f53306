#include "platform/gtk/page_bridge.hpp"

#include <atomic>
#include <memory>

#include "diagnostics/crash.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/main_loop.hpp"

namespace tessavo::platform::gtk {

namespace {

constexpr const char* kHandlerName = "tessavo";

// Each reply is an envelope {ok, value} or {ok, error} so that the page's promise is
// rejected with exactly the shell's error text, whatever WebKit does with its own errors.
// It travels as JSON text: WebKit re-creates a reply object with its members sorted, and
// replies must keep their records' member order.
class ScriptReplyResponder final : public Responder {
 public:
  ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReplyResponder() override {
    // A call must never hang the page: a responder dropped unanswered rejects.
    send(false, "the command ended without a reply");
  }
  void resolve(Json value) override { send(true, std::move(value)); }
  void reject(std::string error) override { send(false, std::move(error)); }

 private:
  void send(bool ok, Json content) {
    if (answered_.exchange(true)) return;
    Json envelope = Json::object();
    envelope["ok"] = ok;
    envelope[ok ? "value" : "error"] = std::move(content);
    auto text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The reply and the context are released on the main loop, which answers WebKit: at
    // once when this already runs there, else as the loop's next task.
    auto answer = [reply = reply_, context = context_, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (g_main_context_is_owner(g_main_context_default()))
      answer();
    else
      post_to_main_loop(std::move(answer));
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

struct Channel {
  WebKitWebView* view;
  std::string window_label;
  CallSink sink;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  // The first message started WebKit's JavaScript runtime in this process, and with it
  // the runtime's own fault handlers: put the shell's back in front of them.
  static const bool fault_handlers_first = (diagnostics::keep_fault_handlers_first(), true);
  (void)fault_handlers_first;
  auto responder = std::make_shared<ScriptReplyResponder>(reply, jsc_value_get_context(message));
  run_guarded([&] {
    g_autofree char* text = jsc_value_to_json(message, 0);
    Json parsed = text ? Json::parse(text, nullptr, false) : Json();
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
      responder->reject("malformed command call");
      return;
    }
    const char* page = webkit_web_view_get_uri(channel->view);
    CommandCall call;
    call.name = parsed["cmd"].get<std::string>();
    call.args = parsed.contains("args") ? std::move(parsed["args"]) : Json::object();
    call.window_label = channel->window_label;
    call.from_app_assets = page && is_app_page(page);
    call.responder = responder;
    channel->sink(std::move(call));
  });
  return TRUE;  // answered later, possibly from another thread
}

}  // namespace

std::string_view bridge_page_script() {
  return R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.tessavo;
  if (!handler || window.__TESSAVO__) return;
  const listeners = new Map();
  const invoke = (command, args) => {
    let sent;
    try {
      sent = handler.postMessage({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return Promise.resolve(sent).then((text) => {
      let reply;
      try {
        reply = JSON.parse(text);
      } catch {
        throw "malformed reply from the shell";
      }
      if (reply && reply.ok === true) return reply.value;
      throw reply && typeof reply.error === "string" ? reply.error : "malformed reply from the shell";
    });
  };
  const listen = (event, callback) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => callback(payload);
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  };
  const dispatch = (event, payload) => {
    for (const entry of [...(listeners.get(event) || [])]) {
      try {
        entry(payload);
      } catch (error) {
        console.error("listener of " + event + " failed:", error);
      }
    }
  };
  Object.defineProperty(window, "__TESSAVO__", {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";
}

void connect_command_channel(WebKitUserContentManager* manager, WebKitWebView* view,
                             std::string window_label, CallSink sink) {
  // The channel lives as long as the content manager, that is for the life of the window.
  auto* channel = new Channel{view, std::move(window_label), std::move(sink)};
  g_object_set_data_full(G_OBJECT(manager), "tessavo-channel", channel,
                         [](gpointer data) { delete static_cast<Channel*>(data); });
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::tessavo", G_CALLBACK(on_message),
                   channel);
}

std::string event_dispatch_script(std::string_view event, const Json& payload) {
  const auto dump = [](const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return "window.__TESSAVO__ && window.__TESSAVO__.__dispatch(" + dump(Json(std::string(event))) +
         ", " + dump(payload) + ");";
}

}  // namespace tessavo::platform::gtk
