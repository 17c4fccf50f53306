#include "platform/gtk/services.hpp"

namespace tessavo::platform::gtk {

// Listens on window in the bubble phase so that the page's own handlers run first and a
// click they already handled (defaultPrevented) is left alone.
std::string_view opener_page_script() {
  return R"js((() => {
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  const linkOf = (event) => {
    for (const node of event.composedPath()) {
      if (node instanceof Element && node.localName === "a" && node.hasAttribute("href")) return node;
    }
    return null;
  };
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = linkOf(event);
    if (!link) return;
    const target = link.getAttribute("target") || "";
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.getAttribute("href"), document.baseURI);
    } catch {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    const bridge = window.__TESSAVO__;
    if (!bridge || typeof bridge.invoke !== "function") return;
    event.preventDefault();
    bridge.invoke("opener.open_url", { url: url.href }).catch((error) => {
      console.error("opener: could not open " + url.href + ": " + error);
    });
  });
})();
)js";
}

}  // namespace tessavo::platform::gtk
