import { describe, expect, it } from "vitest";
import { captureChord, conflictOf, DEFAULT_HOTKEYS, displayChord, keyName } from "./chords";

const press = (code: string, held: { ctrl?: boolean; alt?: boolean; shift?: boolean; meta?: boolean } = {}) => ({
  code,
  ctrlKey: held.ctrl ?? false,
  altKey: held.alt ?? false,
  shiftKey: held.shift ?? false,
  metaKey: held.meta ?? false,
});

describe("captureChord", () => {
  it.each([
    ["Ctrl+Alt+M", press("KeyM", { ctrl: true, alt: true }), "CommandOrControl+Alt+M"],
    ["Ctrl+Shift with keypad 1", press("Numpad1", { ctrl: true, shift: true }), "CommandOrControl+Shift+1"],
    ["Ctrl+Shift with top-row 1", press("Digit1", { ctrl: true, shift: true }), "CommandOrControl+Shift+1"],
    ["modifier order is fixed", press("KeyQ", { shift: true, alt: true, ctrl: true }), "CommandOrControl+Alt+Shift+Q"],
    ["Super counts as a modifier", press("KeyK", { meta: true }), "Super+K"],
    ["F9 alone", press("F9"), "F9"],
    ["Shift+F12", press("F12", { shift: true }), "Shift+F12"],
    ["Alt+Page Down", press("PageDown", { alt: true }), "Alt+PageDown"],
    ["Ctrl+back quote", press("Backquote", { ctrl: true }), "CommandOrControl+`"],
    ["Ctrl+backslash", press("Backslash", { ctrl: true }), "CommandOrControl+\\"],
    ["Alt+Enter", press("Enter", { alt: true }), "Alt+Enter"],
    ["Ctrl+Backspace is no clearing", press("Backspace", { ctrl: true }), null],
  ])("%s", (_, event, chord) => {
    const capture = captureChord(event);
    if (chord === null) expect(capture).toEqual({ kind: "ignore" });
    else expect(capture).toEqual({ kind: "chord", chord });
  });

  it.each([
    ["a plain letter", press("KeyA")],
    ["Shift and a letter", press("KeyA", { shift: true })],
    ["Shift+Enter", press("Enter", { shift: true })],
    ["a key without a name", press("CapsLock", { ctrl: true })],
    ["a modifier alone", press("ControlLeft", { ctrl: true })],
  ])("ignores %s", (_, event) => {
    expect(captureChord(event)).toEqual({ kind: "ignore" });
  });

  it.each([
    ["Backspace", press("Backspace")],
    ["Delete", press("Delete")],
    ["Shift+Delete", press("Delete", { shift: true })],
  ])("%s clears the chord", (_, event) => {
    expect(captureChord(event)).toEqual({ kind: "clear" });
  });
});

describe("keyName", () => {
  it.each([
    ["KeyZ", "Z"],
    ["Digit0", "0"],
    ["Numpad7", "7"],
    ["F24", "F24"],
    ["Space", "Space"],
    ["Quote", "'"],
    ["ArrowLeft", "Left"],
    ["NumpadEnter", ""],
    ["F", ""],
  ])("%s gives %j", (code, name) => {
    expect(keyName(code)).toBe(name);
  });
});

describe("displayChord", () => {
  it.each([
    ["CommandOrControl+Alt+M", "⌘/Ctrl+Alt+M"],
    ["CommandOrControl+-", "⌘/Ctrl+-"],
    ["Super+Shift+F2", "Super+Shift+F2"],
    ["F9", "F9"],
  ])("%s shows as %s", (chord, shown) => {
    expect(displayChord(chord)).toBe(shown);
  });
});

describe("conflictOf", () => {
  it.each([
    ["the summary's chord", "CommandOrControl+Alt+S", "Summarize last 5 minutes"],
    ["the action's own chord", "CommandOrControl+Alt+M", undefined],
    ["an empty chord", "", undefined],
    ["a chord that differs in case", "commandorcontrol+alt+s", undefined],
  ])("capturing %s for mute", (_, chord, label) => {
    expect(conflictOf({ ...DEFAULT_HOTKEYS }, "mute", chord)?.label).toBe(label);
  });
});
