import { afterEach, describe, expect, it } from "vitest";
import { selectAllScope } from "./select-all";

afterEach(() => {
  document.body.innerHTML = "";
  document.getSelection()?.removeAllRanges();
});

function fixture() {
  document.body.innerHTML = `
    <p id="outside">Header text</p>
    <div id="box"><span id="first">Line one</span><input id="field" value="typed"/><span>Line two</span></div>
    <button id="elsewhere">Other</button>`;
  const box = document.getElementById("box")!;
  const scope = selectAllScope(box);
  return { box, scope };
}

function pressSelectAll(init: KeyboardEventInit = { key: "a", ctrlKey: true }): boolean {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event.defaultPrevented;
}

function selectInside(id: string) {
  const range = document.createRange();
  range.selectNodeContents(document.getElementById(id)!);
  document.getSelection()!.removeAllRanges();
  document.getSelection()!.addRange(range);
}

describe("selectAllScope", () => {
  it("makes the element focusable without an outline, keeping a tab index it has", () => {
    const { box } = fixture();
    expect([box.tabIndex, box.style.outline]).toEqual([-1, "none"]);
    document.body.innerHTML = '<div id="own" tabindex="0"></div>';
    selectAllScope(document.getElementById("own")!);
    expect(document.getElementById("own")!.tabIndex).toBe(0);
  });

  it.each([
    { name: "Ctrl+A with the box focused", focus: "box", key: { key: "a", ctrlKey: true }, scoped: true },
    { name: "Cmd+A with the box focused", focus: "box", key: { key: "A", metaKey: true }, scoped: true },
    { name: "Ctrl+Shift+A", focus: "box", key: { key: "A", ctrlKey: true, shiftKey: true }, scoped: false },
    { name: "Ctrl+Alt+A", focus: "box", key: { key: "a", ctrlKey: true, altKey: true }, scoped: false },
    { name: "plain a", focus: "box", key: { key: "a" }, scoped: false },
    { name: "a text field inside the box", focus: "field", key: { key: "a", ctrlKey: true }, scoped: false },
    { name: "focus elsewhere, no selection inside", focus: "elsewhere", key: { key: "a", ctrlKey: true }, scoped: false },
    { name: "focus elsewhere, selection starting inside", focus: "elsewhere", select: "first", key: { key: "a", ctrlKey: true }, scoped: true },
    { name: "focus elsewhere, selection outside", focus: "elsewhere", select: "outside", key: { key: "a", ctrlKey: true }, scoped: false },
  ])("$name: scoped $scoped", ({ focus, select, key, scoped }) => {
    const { box } = fixture();
    document.getElementById(focus)!.focus();
    if (select) selectInside(select);
    const prevented = pressSelectAll(key);
    expect(prevented).toBe(scoped);
    if (scoped) expect(document.getSelection()!.toString()).toBe(box.textContent);
  });

  it("stops acting once destroyed", () => {
    const { box, scope } = fixture();
    box.focus();
    scope.destroy();
    expect(pressSelectAll()).toBe(false);
  });
});
