"""Revealing an item in the file manager, through the shell's `reveal_path` command and the
opener's `opener.reveal_item` operation: the desktop's file manager (a stand-in on the
test's bus) is asked to show the item selected in its folder; without one, the folder is
opened with the system's handler (a recorder); a missing item is an error."""

import os
from pathlib import Path
from urllib.parse import unquote, urlparse

import pytest

from support.file_manager import FakeFileManager

REVEALERS = ["reveal_path", "opener.reveal_item"]
ITEM_NAMES = ["session-export.txt", "notes 2024 ü.txt", "a folder"]


def make_items(root: Path) -> list[Path]:
    root.mkdir(parents=True, exist_ok=True)
    items = []
    for name in ITEM_NAMES:
        item = root / name
        if name.endswith(".txt"):
            item.write_text("x")
        else:
            item.mkdir()
        items.append(item)
    return items


def local_path(opened: str) -> str:
    """The recorder gets a folder as a path or as a file: URI; either names the folder."""
    if opened.startswith("file:"):
        return unquote(urlparse(opened).path)
    return opened


@pytest.mark.parametrize("command", REVEALERS)
def test_the_file_manager_shows_each_item_selected(launch_shell, dbus_session, scratch,
                                                    command):
    items = make_items(scratch.home / "exports")
    with FakeFileManager(dbus_session.address) as file_manager:
        shell = launch_shell()
        for item in items:
            assert shell.invoke(command, {"path": str(item)}) == {"ok": True, "value": None}
        calls = file_manager.wait_for_calls(len(items))
    assert [method for method, _uris in calls] == ["ShowItems"] * len(items)
    assert [uris for _method, uris in calls] == [[item.as_uri()] for item in items]


@pytest.mark.parametrize("command", REVEALERS)
def test_a_relative_path_is_taken_from_the_current_folder(launch_shell, dbus_session, command):
    with FakeFileManager(dbus_session.address) as file_manager:
        shell = launch_shell()
        cwd = Path(os.readlink(f"/proc/{shell.pid}/cwd"))
        item = cwd / "tessavo-reveal-relative.txt"
        created = not item.exists()
        if created:
            item.write_text("x")
        try:
            reply = shell.invoke(command, {"path": item.name})
            assert reply == {"ok": True, "value": None}, reply
            assert file_manager.wait_for_calls(1) == [("ShowItems", [item.as_uri()])]
        finally:
            if created:
                item.unlink()


@pytest.mark.parametrize("command", REVEALERS)
def test_without_a_file_manager_the_folder_is_opened(launch_shell, scratch, recorder, command):
    item = make_items(scratch.home / "exports")[0]
    shell = launch_shell()
    assert shell.invoke(command, {"path": str(item)}) == {"ok": True, "value": None}
    seen = recorder.wait_for(lambda opened: len(opened) >= 1)
    assert [local_path(opened) for opened in seen] == [str(item.parent)]


@pytest.mark.parametrize("command", REVEALERS)
def test_a_missing_item_is_an_error(launch_shell, dbus_session, scratch, recorder, command):
    missing = scratch.home / "no-such-file.txt"
    with FakeFileManager(dbus_session.address) as file_manager:
        shell = launch_shell()
        reply = shell.invoke(command, {"path": str(missing)})
        assert reply == {"ok": False,
                         "error": f"cannot reveal {missing}: No such file or directory"}
        assert file_manager.calls() == []
    assert recorder.opened() == []


def test_reveal_item_without_a_path_is_an_argument_error(shell):
    reply = shell.invoke("opener.reveal_item", {})
    assert reply == {"ok": False, "error": "invalid args `path` for command `opener.reveal_item`: "
                                           "command opener.reveal_item missing required key path"}
