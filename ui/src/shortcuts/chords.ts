// Chord texts of the global shortcuts: "CommandOrControl+Alt+M", the modifiers held in
// the order CommandOrControl, Alt, Shift, Super, then one key name. The empty text
// means the action has no shortcut. "CommandOrControl" is the Control key here.

export type HotkeyAction = "mute" | "summary" | "question";

export type Chords = Record<HotkeyAction, string>;

export interface HotkeyActionInfo {
  action: HotkeyAction;
  label: string;
  hint: string;
}

/** The actions, in the order they are registered and listed. */
export const HOTKEY_ACTIONS: readonly HotkeyActionInfo[] = [
  { action: "mute", label: "Mute / unmute microphone", hint: "Toggles the mic on the live recording" },
  { action: "summary", label: "Summarize last 5 minutes", hint: "Saves a catch-up note" },
  { action: "question", label: "What was I just asked?", hint: "Finds the question aimed at you" },
];

export const DEFAULT_HOTKEYS: Readonly<Chords> = Object.freeze({
  mute: "CommandOrControl+Alt+M",
  summary: "CommandOrControl+Alt+S",
  question: "CommandOrControl+Alt+Q",
});

const NAMED_CODES: Record<string, string> = {
  Space: "Space",
  Minus: "-",
  Equal: "=",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  BracketRight: "]",
  Semicolon: ";",
  Quote: "'",
  Backslash: "\\",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Enter: "Enter",
  Tab: "Tab",
};

/** The key name of a physical key code ("KeyM" → "M", "Numpad1" → "1"), or "" for none. */
export function keyName(code: string): string {
  const letter = /^Key([A-Z])$/.exec(code)?.[1];
  if (letter) return letter;
  const digit = /^(?:Digit|Numpad)([0-9])$/.exec(code)?.[1];
  if (digit) return digit;
  if (/^F[1-9][0-9]?$/.test(code)) return code;
  return NAMED_CODES[code] ?? "";
}

function isFunctionKey(name: string): boolean {
  return /^F[1-9][0-9]?$/.test(name);
}

/** What one key press in the capture dialog does. */
export type Capture = { kind: "ignore" } | { kind: "clear" } | { kind: "chord"; chord: string };

type KeyPress = Pick<KeyboardEvent, "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey"> & { key?: string };

/**
 * The chord a key press in the capture dialog gives. Backspace or Delete without Ctrl,
 * Super or Alt clears the chord. A chord must hold Ctrl, Alt or Super, except on a
 * function key: a bare or Shift-only chord would take ordinary typing away from every
 * application while it is registered.
 */
export function captureChord(event: KeyPress): Capture {
  if ((event.code === "Backspace" || event.code === "Delete") && !event.ctrlKey && !event.metaKey && !event.altKey) {
    return { kind: "clear" };
  }
  const name = keyName(event.code);
  if (!name) return { kind: "ignore" };
  const modifiers: string[] = [];
  if (event.ctrlKey) modifiers.push("CommandOrControl");
  if (event.altKey) modifiers.push("Alt");
  if (event.shiftKey) modifiers.push("Shift");
  if (event.metaKey) modifiers.push("Super");
  const guarded = event.ctrlKey || event.altKey || event.metaKey;
  if (!guarded && !isFunctionKey(name)) return { kind: "ignore" };
  return { kind: "chord", chord: [...modifiers, name].join("+") };
}

/** A chord as the page shows it: "⌘/Ctrl" for CommandOrControl. */
export function displayChord(chord: string): string {
  return chord
    .split("+")
    .map((part) => (part === "CommandOrControl" ? "⌘/Ctrl" : part))
    .join("+");
}

/** The other action whose chord is exactly `chord`, if any. */
export function conflictOf(chords: Chords, action: HotkeyAction, chord: string): HotkeyActionInfo | undefined {
  if (!chord) return undefined;
  return HOTKEY_ACTIONS.find((entry) => entry.action !== action && chords[entry.action] === chord);
}
