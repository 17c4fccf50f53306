"""The opener's page script: a primary-button click on a link meant for a new window
(target "_blank", or Ctrl or Shift held) with an http, https, mailto or tel URL is taken
from the page and opened with the system's handler (a recorder here); other clicks are
left to the page."""

# Adds a link (with a span inside, which is what gets clicked), clicks it with the given
# event settings and reports whether the click had been taken from the page by the time it
# bubbled up to the window. The page's own last listener then cancels any navigation.
CLICK_LINK = """
const [href, target, init, pageHandles] = arguments;
const link = document.createElement("a");
link.setAttribute("href", href);
if (target) link.setAttribute("target", target);
const label = document.createElement("span");
label.textContent = "a link";
link.appendChild(label);
document.body.appendChild(link);
if (pageHandles) link.addEventListener("click", (event) => event.preventDefault());
let taken = null;
const last = (event) => { taken = event.defaultPrevented; event.preventDefault(); };
window.addEventListener("click", last);
label.dispatchEvent(new MouseEvent("click", Object.assign(
  { bubbles: true, cancelable: true, composed: true, button: 0 }, init)));
window.removeEventListener("click", last);
link.remove();
return taken;
"""

# (name, href, target, event settings, page handles it itself, opened)
LINK_CASES = [
    ("blank_https", "https://example.com/blank", "_blank", {}, False, True),
    ("blank_http", "http://example.com/blank", "_blank", {}, False, True),
    ("blank_mailto", "mailto:someone@example.com", "_blank", {}, False, True),
    ("blank_tel", "tel:+4930999", "_blank", {}, False, True),
    ("ctrl_https", "https://example.com/ctrl", "", {"ctrlKey": True}, False, True),
    ("shift_https", "https://example.com/shift", "", {"shiftKey": True}, False, True),
    ("relative_blank", "/docs/page", "_blank", {}, False, False),
    ("plain_click", "https://example.com/plain", "", {}, False, False),
    ("self_target", "https://example.com/self", "_self", {}, False, False),
    ("meta_held", "https://example.com/meta", "_blank", {"metaKey": True}, False, False),
    ("alt_held", "https://example.com/alt", "_blank", {"altKey": True}, False, False),
    ("middle_button", "https://example.com/middle", "_blank", {"button": 1}, False, False),
    ("handled_by_page", "https://example.com/handled", "_blank", {}, True, False),
    ("file_scheme", "file:///etc/hosts", "_blank", {}, False, False),
    ("javascript_scheme", "javascript:void(0)", "_blank", {"ctrlKey": True}, False, False),
    ("ftp_scheme", "ftp://example.com/x", "_blank", {}, False, False),
]


def test_link_clicks_for_a_new_window_go_to_the_system_handler(launch_shell, recorder):
    shell = launch_shell()
    for name, href, target, init, page_handles, opened in LINK_CASES:
        taken = shell.driver.execute_script(CLICK_LINK, href, target, init, page_handles)
        if not page_handles:
            assert taken is opened, name

    wanted = [href for _n, href, _t, _i, _p, opened in LINK_CASES if opened]
    seen = recorder.wait_for(lambda urls: all(href in urls for href in wanted))
    left_alone = [href for _n, href, _t, _i, _p, opened in LINK_CASES if not opened]
    assert not [url for url in seen if url in left_alone or url.startswith("file:")], seen


def test_a_real_click_on_a_blank_target_link(launch_shell, recorder):
    shell = launch_shell()
    shell.driver.execute_script("""
        const link = document.createElement("a");
        link.id = "external-help";
        link.href = "https://tessavo.app/real-click";
        link.target = "_blank";
        link.textContent = "Help";
        link.style = "position:fixed;left:10px;top:10px;z-index:99999;padding:8px;background:#fff";
        document.body.appendChild(link);
    """)
    shell.driver.click(shell.driver.find("#external-help"))
    recorder.wait_for(lambda urls: "https://tessavo.app/real-click" in urls)
    assert shell.driver.execute_script("return location.protocol") != "https:"
