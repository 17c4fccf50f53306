#include "platform/gtk/services.hpp"

namespace tessavo::platform::gtk {

// The web's Notification interface, backed by the notification plugin: the permission is
// "default" until the page asks for it; a notification made without it shows nothing.
std::string_view notification_page_script() {
  return R"js((() => {
  const bridge = () => window.__TESSAVO__;
  let permission = "default";
  class Notification extends EventTarget {
    constructor(title, options = {}) {
      super();
      this.title = String(title);
      this.body = options && options.body !== undefined ? String(options.body) : "";
      const shell = bridge();
      if (permission !== "granted" || !shell) return;
      shell.invoke("notification.notify", { title: this.title, body: this.body }).then(
        () => this.dispatchEvent(new Event("show")),
        () => this.dispatchEvent(new Event("error")),
      );
    }
    static get permission() {
      return permission;
    }
    static async requestPermission(callback) {
      const shell = bridge();
      const answer = shell ? await shell.invoke("notification.request_permission").catch(() => "denied") : "denied";
      permission = answer === "granted" ? "granted" : "denied";
      if (typeof callback === "function") callback(permission);
      return permission;
    }
    close() {}
  }
  Object.defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true });
})();
)js";
}

}  // namespace tessavo::platform::gtk
