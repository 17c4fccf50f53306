#include "platform/gtk/page_bridge.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "diagnostics/crash.hpp"
#include "platform/command_request.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/call_body.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/object_ptr.hpp"
#include "platform/reply_parts.hpp"

namespace tessavo::platform::gtk {

namespace {

struct Channel {
  std::string window_label;
  CallSink sink;
  // Shared with the replies on their way, which let go of it on the main loop.
  std::shared_ptr<ReplyParts> parts;
};

constexpr const char* kChannelKey = "tessavo-command-channel";

// Hands `text` to WebKit as the whole body of `request`'s response.
void finish_with_text(WebKitURISchemeRequest* request, std::string text, int status = 200) {
  const gsize size = text.size();
  auto* owned = new std::string(std::move(text));  // the bytes below free it
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  finish_scheme_request(request, status, "application/json; charset=utf-8", bytes, "Cache-Control",
                        "no-store");
}

std::string envelope_text(const Json& envelope) {
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each reply is an envelope {ok, value} or {ok, error} so that the page's promise is
// rejected with exactly the shell's error text. It travels as JSON text, which keeps the
// records' member order. A long one is handed over in parts.
class SchemeReplyResponder final : public Responder {
 public:
  SchemeReplyResponder(WebKitURISchemeRequest* request, std::weak_ptr<ReplyParts> parts)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), parts_(std::move(parts)) {}
  ~SchemeReplyResponder() override {
    // A call must never hang the page: a responder dropped unanswered rejects.
    send(false, "the command ended without a reply");
  }
  void resolve(Json value) override { send(true, std::move(value)); }
  void reject(std::string error) override { send(false, std::move(error)); }

 private:
  void send(bool ok, Json content) {
    if (answered_.exchange(true)) return;
    std::string text;
    {
      Json envelope = Json::object();
      envelope["ok"] = ok;
      envelope[ok ? "value" : "error"] = std::move(content);
      text = envelope_text(envelope);
    }  // a long reply is held as few times over as it can be
    // Cut here, on whichever thread answers, so the main loop only hands the parts over.
    std::vector<std::string> pieces;
    if (!parts_.expired() && text.size() > ReplyParts::kPartBytes) {
      pieces = utf8_pieces(text, ReplyParts::kPartBytes);
      text = std::string();
    }
    // WebKit is answered on the main loop: at once when this already runs there, else as
    // the loop's next task.
    auto answer = [request = request_, parts = parts_, text = std::move(text),
                   pieces = std::move(pieces)]() mutable {
      if (!pieces.empty()) {
        // A page whose channel has gone meanwhile is answered into nothing.
        auto holder = parts.lock();
        auto held = holder ? holder->hold(std::move(pieces)) : fail("the page has gone");
        text = held ? std::move(*held)
                    : envelope_text(Json{{"ok", false}, {"error", std::move(held.error())}});
      }
      finish_with_text(request, std::move(text));
      g_object_unref(request);
    };
    if (g_main_context_is_owner(g_main_context_default()))
      answer();
    else
      post_to_main_loop(std::move(answer));
  }

  WebKitURISchemeRequest* request_;
  std::weak_ptr<ReplyParts> parts_;  // none when the page has no channel
  std::atomic<bool> answered_{false};
};

// {part: id}, the page asking for the next part of a long reply: the id.
std::optional<std::string> part_request(const Json& call) {
  if (!call.is_object() || call.size() != 1 || !call.contains("part") || !call["part"].is_string())
    return std::nullopt;
  return call["part"].get<std::string>();
}

// Whether the request was sent by the bridge of the application's page shown in `view`.
bool sent_by_own_document(WebKitURISchemeRequest* request, WebKitWebView* view) {
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!page || !is_app_page(page) || !headers) return false;
  const auto header = [&](const char* name) -> std::optional<std::string_view> {
    const char* value = soup_message_headers_get_one(headers, name);
    if (!value) return std::nullopt;
    return value;
  };
  return is_own_document_call(
      {header("Origin"), header("Referer"), header("Content-Type"), header(kCallKeyHeader)},
      kAppOrigin);
}

// Answers one request of the application's own document on the command path once its
// body has been read.
void answer(WebKitURISchemeRequest* request, CallBody body) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* channel =
      view ? static_cast<Channel*>(g_object_get_data(G_OBJECT(view), kChannelKey)) : nullptr;
  if (auto id = part_request(body.parsed)) {
    auto part = channel ? channel->parts->next(*id) : std::nullopt;
    if (part)
      finish_with_text(request, std::move(*part));
    else
      finish_with_text(request, "", 404);
    return;
  }
  auto responder = std::make_shared<SchemeReplyResponder>(
      request, channel ? channel->parts : std::weak_ptr<ReplyParts>());
  if (!channel) return responder->reject("no command channel for this page");
  if (body.too_long) return responder->reject(too_long_call_refusal());
  Json& parsed = body.parsed;
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string())
    return responder->reject("malformed command call");
  CommandCall call;
  call.name = parsed["cmd"].get<std::string>();
  call.args = parsed.contains("args") ? std::move(parsed["args"]) : Json::object();
  call.window_label = channel->window_label;
  call.from_app_assets = true;
  call.responder = responder;
  channel->sink(std::move(call));
}

}  // namespace

bool take_command_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!method || !path || std::string_view(method) != "POST" || path != kCommandPath) return false;
  // By the first call the engine has set itself up in this process, with whatever fault
  // handlers it installs: put the shell's back in front of them.
  static const bool fault_handlers_first = (diagnostics::keep_fault_handlers_first(), true);
  (void)fault_handlers_first;
  run_guarded([&] {
    // A caller is judged by its headers alone: the body of one that is refused is never
    // touched, so nothing it sends (however long, or however the engine must produce it)
    // costs the shell anything or reaches the engine's body reader.
    if (!sent_by_own_document(request, webkit_uri_scheme_request_get_web_view(request)))
      return finish_with_text(
          request, envelope_text(Json{{"ok", false}, {"error", foreign_caller_refusal()}}), 403);
    std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                 ObjectUnref{});
    read_call_body(request, [held](CallBody body) { answer(held.get(), std::move(body)); });
  });
  return true;
}

std::string_view bridge_page_script() {
  static const std::string script = std::string(R"js((() => {
  if (window.__TESSAVO__) return;
  // Taken now, before any page script runs, so that nothing the page does to fetch
  // reaches the shell's calls.
  const send = window.fetch.bind(window);
  const COMMAND_URL = new URL(")js") +
                                    std::string(kCommandPath) +
                                    R"js(", window.location.origin).href;
  // This run's key: the shell answers only calls that carry it, and nothing outside this
  // closure can read it, so no frame or other page can call in this page's name. The
  // objects that carry it have no prototype: fetch looks up members its options and
  // headers lack, and a getter a page script put on Object.prototype would see them.
  const HEADERS = { __proto__: null, "Content-Type": "application/json", ")js" +
                                    std::string(kCallKeyHeader) + R"js(": ")js" +
                                    command_call_key() + R"js(" };
  const MAX_BODY_BYTES = )js" + std::to_string(kMaxCallBodyBytes) +
                                    R"js(;
  const TOO_LONG = )js" + Json(too_long_call_refusal()).dump() +
                                    R"js(;
  const listeners = new Map();
  const invoke = (command, args) => {
    let body;
    try {
      body = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    // Refused here as the shell would refuse it, without handing the engine megabytes to
    // copy first (a text longer than the bound in UTF-16 units is longer in bytes too).
    if (body.length > MAX_BODY_BYTES) return Promise.reject(TOO_LONG);
    return post(body).then(async (text) => {
      let reply = parse(text);
      // A long reply comes in parts, fetched one after the other.
      if (reply && reply.parts) {
        const parts = [];
        for (let i = 0; i < reply.parts.count; i++)
          parts.push(await post(JSON.stringify({ part: reply.parts.id }), "the shell dropped a long reply"));
        reply = parse(parts.join(""));
      }
      if (reply && reply.ok === true) return reply.value;
      throw reply && typeof reply.error === "string" ? reply.error : "malformed reply from the shell";
    });
  };
  // The body of the shell's answer to `body`; a refusal rejects with `refused`.
  const post = (body, refused) =>
    send(COMMAND_URL, { __proto__: null, method: "POST", headers: HEADERS, body, cache: "no-store", referrerPolicy: "same-origin" }).then(
      (response) => (response.ok ? response.text() : Promise.reject(refused || "malformed reply from the shell")),
      (error) => Promise.reject(String(error)),
    );
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      throw "malformed reply from the shell";
    }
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
  return script;
}

void connect_command_channel(WebKitWebView* view, std::string window_label, CallSink sink,
                             IoLoop& loop) {
  // The channel lives as long as the view.
  auto* channel =
      new Channel{std::move(window_label), std::move(sink), std::make_shared<ReplyParts>(loop)};
  g_object_set_data_full(G_OBJECT(view), kChannelKey, channel,
                         [](gpointer data) { delete static_cast<Channel*>(data); });
}

std::string event_dispatch_script(std::string_view event, const Json& payload) {
  const auto dump = [](const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return "window.__TESSAVO__ && window.__TESSAVO__.__dispatch(" + dump(Json(std::string(event))) +
         ", " + dump(payload) + ");";
}

}  // namespace tessavo::platform::gtk
