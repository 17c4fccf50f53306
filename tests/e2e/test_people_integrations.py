"""The People and Integrations settings pages in the real window against the stand-in
backend: renaming a person, and a connector's whole life (add, browser sign-in, sync,
remove). One shell serves the module, with the system's URL handler replaced by a
recorder so that the sign-in page's opening can be seen."""

from __future__ import annotations

from urllib.parse import parse_qs, urlsplit

import pytest

from support.frame import wait_connection
from support.harness import DbusSession, ScratchHome, shell_environment, start_shell, wait_until
from support.page import (button_enabled, choose_option, click_button, click_nav, dialog, go_to_board,
                          script, text, texts, type_into)
from support.standin import StandinClient
from support.url_recorder import UrlRecorder

CARD = "[data-testid=integration-card]"


@pytest.fixture(scope="module")
def app(binary, xvfb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("people-integrations")
    bus = DbusSession()
    scratch = ScratchHome(folder / "user")
    recorder = UrlRecorder(folder / "url-recorder")
    recorder.install(data_home=scratch.root / "data", config_home=scratch.root / "config")
    session = None
    try:
        session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch), scratch, xvfb.display,
                              folder / "webdriver.log")
        session.wait_page_ready()
        session.standin = StandinClient(session.data_dir)
        session.recorder = recorder
        wait_connection(session, "connected", timeout=40)
        yield session
    finally:
        if session is not None:
            session.close()
        bus.stop()


@pytest.fixture(autouse=True)
def back_to_board(app):
    yield
    if dialog(app):
        app.driver.press("Escape")
        wait_until(lambda: dialog(app) is None, timeout=5, what="the dialog to close")
    go_to_board(app)


def open_settings_page(app, label: str) -> None:
    click_nav(app, "Settings")
    click_button(app, label, "[data-testid=settings] nav")


def card(app, name: str) -> str:
    """A CSS selector for the connector card headed `name`."""
    ids = script(app, "return [...document.querySelectorAll(arguments[0])]"
                      ".filter((c) => c.querySelector('h4')?.textContent.trim() === arguments[1])"
                      ".map((c) => c.dataset.integration)", CARD, name)
    assert len(ids) == 1, f"cards named {name!r}: {ids}"
    return f'{CARD}[data-integration="{ids[0]}"]'


def test_rename_a_person(app):
    open_settings_page(app, "People")
    wait_until(lambda: texts(app, "[data-testid=people-list] li .font-medium"), timeout=10, what="the people")
    app.axe_check(what="the People page")
    click_button(app, "Rename Priya", "[data-testid=people-list]")
    wait_until(lambda: script(app, "return document.activeElement?.getAttribute('aria-label')") == "Name of Priya",
               timeout=5, what="the name box focused")
    type_into(app, "[data-testid=people-list] input", "  Priya Raman ")
    app.driver.press("Enter")
    wait_until(lambda: "Priya Raman" in texts(app, "[data-testid=people-list] li .font-medium"), timeout=10,
               what="the new name")
    assert [p["name"] for p in app.standin.call("GET", "/people")["people"]][0] == "Priya Raman"

    click_button(app, "Forget Jonas", "[data-testid=people-list]")
    wait_until(lambda: dialog(app), timeout=5, what="the confirmation")
    assert dialog(app)["title"] == "Forget Jonas?"
    click_button(app, "Cancel", "[role=dialog]")
    wait_until(lambda: dialog(app) is None, timeout=5, what="the dialog to close")
    assert len(app.standin.call("GET", "/people")["people"]) == 3


def test_add_sign_in_sync_and_remove_an_integration(app):
    standin, recorder = app.standin, app.recorder
    open_settings_page(app, "Integrations")
    wait_until(lambda: len(texts(app, CARD)) == 2, timeout=10, what="the seeded connectors")
    app.axe_check(what="the Integrations page")

    click_button(app, "+ Add integration", "[data-testid=integrations-section]")
    choose_option(app, "[data-testid=add-integration] select", "msgraph")
    type_into(app, "[data-testid=add-integration] input", "Work account")
    click_button(app, "Connect", "[data-testid=add-integration]")
    wait_until(lambda: len(texts(app, CARD)) == 3, timeout=10, what="the new connector")
    work = card(app, "Work account")
    assert text(app, f"{work} [data-testid=integration-status]") == "Needs access"
    assert not texts(app, "[data-testid=add-integration]")

    # Grant access: the sign-in page opens in the browser and the card waits for it.
    click_button(app, "Grant access", work)
    opened = recorder.wait_for(lambda seen: any("login.microsoftonline.com" in url for url in seen))
    assert opened
    url = next(u for u in recorder.opened() if "login.microsoftonline.com" in u)
    assert not button_enabled(app, "Sync now", work)
    state = parse_qs(urlsplit(url).query)["state"][0]
    standin.call("GET", f"/oauth/callback?state={state}&code=granted")
    wait_until(lambda: text(app, f"{work} [data-testid=integration-status]") == "Connected", timeout=10,
               what="access granted")
    assert text(app, f"{work} [data-testid=last-sync]") == "Last sync: never"

    # Sync now waits until the connector reports a newer sync (the stand-in takes 2 s).
    click_button(app, "Sync now", work)
    wait_until(lambda: not button_enabled(app, "Sync now", work), timeout=5, what="the card busy")
    assert button_enabled(app, "Sync now", card(app, "Personal mail"))
    wait_until(lambda: text(app, f"{work} [data-testid=last-sync]") == "Last sync: just now", timeout=15,
               what="the sync")
    wait_until(lambda: button_enabled(app, "Sync now", work), timeout=5, what="the card free again")

    click_button(app, "Remove", work)
    wait_until(lambda: dialog(app), timeout=5, what="the confirmation")
    assert dialog(app)["title"] == "Remove Work account?"
    app.axe_check("[role=dialog]", what="the remove confirmation")
    click_button(app, "Remove", "[role=dialog]")
    wait_until(lambda: len(texts(app, CARD)) == 2, timeout=10, what="the connector gone")
    assert [r["display_name"] for r in standin.call("GET", "/integrations")["integrations"]] == [
        "Personal mail", "Team chat"]


def test_microsoft_setup_saved_after_its_read_failed_keeps_the_stored_tenant(app):
    standin = app.standin
    standin.call("PUT", "/config/provider-auth", {"provider": "msgraph", "client_id": "", "tenant": "contoso.onmicrosoft.com"})
    standin.add_rule({"method": "GET", "path": "/config/provider-auth", "status": 502, "body": "backend busy", "times": 1})
    try:
        open_settings_page(app, "Integrations")
        wait_until(lambda: "502" in text(app, "[data-testid=integrations-error]"), timeout=10, what="the read's error")
        click_button(app, "▸ Microsoft account setup (Outlook & Teams)", "[data-testid=integrations-section]")
        type_into(app, "#msgraph-setup input[placeholder^='0000']", "1111-2222")
        click_button(app, "Save", "#msgraph-setup")
        shown = "return [...document.querySelectorAll('#msgraph-setup input')].map((box) => box.value)" \
                ".concat(document.querySelector('#msgraph-setup [role=status]')?.textContent ?? '')"
        expected = ["1111-2222", "contoso.onmicrosoft.com", "Saved"]
        try:
            wait_until(lambda: script(app, shown) == expected, timeout=10, what="the save with the stored tenant")
        except TimeoutError:
            assert script(app, shown) == expected
        assert standin.call("GET", "/config/provider-auth")["provider_auth"]["msgraph"] == {
            "client_id": "1111-2222", "tenant": "contoso.onmicrosoft.com"}
    finally:
        standin.clear_rules()
        standin.call("PUT", "/config/provider-auth", {"provider": "msgraph", "client_id": "", "tenant": "common"})
