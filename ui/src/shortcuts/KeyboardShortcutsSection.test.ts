import { fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

let cleanup: () => void = () => {};

beforeAll(async () => {
  await import("./KeyboardShortcutsSection.svelte");
  await import("@testing-library/svelte");
}, 300_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
});

/** The page over a backend and a shell whose global-shortcut plugin refuses `refused`. */
async function renderPage(routes: Record<string, Route> = {}, refused: string[] = []) {
  const backend = fakeBackend(
    {
      "GET /config/hotkeys": { hotkeys: { mute: "CommandOrControl+Alt+M", summary: "CommandOrControl+Alt+S", question: "" } },
      "PUT /config/hotkeys": (body) => body,
      ...routes,
    },
    {
      "global_shortcut.register": (args) => {
        if (refused.includes(String(args.shortcut))) throw `${String(args.shortcut)} is already taken by another application`;
        return null;
      },
      "global_shortcut.unregister": () => null,
    },
  );
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { HotkeysStore } = await import("./hotkeys.svelte");
  const { default: Page } = await import("./KeyboardShortcutsSection.svelte");
  await HotkeysStore.init();
  testing.render(Page);
  return { backend, HotkeysStore, shortcuts: (command: string) => backend.shell.calls(command).map((args) => args.shortcut) };
}

const row = (action: string) => screen.getByTestId(`shortcut-${action}`);
const dialog = () => screen.getByTestId("shortcut-dialog");
const captured = () => screen.getByTestId("shortcut-captured");
const saveButton = () => within(dialog()).getByRole("button", { name: "Save" });
const key = (code: string, held: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) =>
  fireEvent.keyDown(window, { code, key: code, ...held });

async function openEditor(action: string) {
  await fireEvent.click(within(row(action)).getByRole("button", { name: "Edit" }));
  await screen.findByTestId("shortcut-dialog");
}

describe("KeyboardShortcutsSection", { timeout: 30_000 }, () => {
  it("shows each chord with its registration state and the plugin's refusal", async () => {
    await renderPage({}, ["CommandOrControl+Alt+S"]);
    await waitFor(() => expect(within(row("mute")).getByTestId("shortcut-status")).toHaveTextContent("active"));
    expect(within(row("mute")).getByTestId("shortcut-chord")).toHaveTextContent("⌘/Ctrl+Alt+M");
    expect(within(row("summary")).getByTestId("shortcut-status")).toHaveTextContent("not registered");
    expect(within(row("summary")).getByTestId("shortcut-error")).toHaveTextContent(
      "CommandOrControl+Alt+S is already taken by another application",
    );
    expect(within(row("question")).getByTestId("shortcut-chord")).toHaveTextContent("disabled");
    expect(within(row("question")).getByTestId("shortcut-status")).toHaveTextContent("disabled");
  });

  it("captures a chord, ignores plain typing, and releases the shortcuts while open", async () => {
    const { shortcuts } = await renderPage();
    await openEditor("mute");
    await waitFor(() => expect(shortcuts("global_shortcut.unregister")).toEqual(["CommandOrControl+Alt+M", "CommandOrControl+Alt+S"]));
    expect(saveButton()).toBeDisabled(); // the current chord
    await key("KeyA");
    expect(captured()).toHaveTextContent("⌘/Ctrl+Alt+M");
    await key("F9");
    expect(captured()).toHaveTextContent("F9");
    expect(saveButton()).toBeEnabled();
    await key("Backspace");
    expect(captured()).toHaveTextContent("disabled — press a combination");
    await key("KeyS", { ctrlKey: true, altKey: true });
    expect(screen.getByTestId("shortcut-conflict")).toHaveTextContent('Already used by "Summarize last 5 minutes" — pick another.');
    expect(saveButton()).toBeDisabled();
  });

  it("saves the captured chord, closes, and registers it", async () => {
    const { backend, shortcuts } = await renderPage();
    await openEditor("question");
    await key("Digit1", { ctrlKey: true, shiftKey: true });
    await fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByTestId("shortcut-dialog")).toBeNull());
    expect(backend.bodies("PUT /config/hotkeys")).toEqual([
      { hotkeys: { mute: "CommandOrControl+Alt+M", summary: "CommandOrControl+Alt+S", question: "CommandOrControl+Shift+1" } },
    ]);
    expect(shortcuts("global_shortcut.register").slice(-3)).toEqual([
      "CommandOrControl+Alt+M",
      "CommandOrControl+Alt+S",
      "CommandOrControl+Shift+1",
    ]);
    expect(within(row("question")).getByTestId("shortcut-status")).toHaveTextContent("active");
  });

  it("keeps the dialog open with the error when the save fails", async () => {
    await renderPage({ "PUT /config/hotkeys": new HttpError(500, "disk full") });
    await openEditor("mute");
    await key("F2");
    await fireEvent.click(saveButton());
    expect(await within(dialog()).findByRole("alert")).toHaveTextContent("Could not save: 500 disk full");
    expect(within(row("mute")).getByTestId("shortcut-chord")).toHaveTextContent("⌘/Ctrl+Alt+M");
  });

  it("cancels on Escape and registers the old chords again", async () => {
    const { backend, shortcuts } = await renderPage();
    await openEditor("mute");
    await key("F2");
    await fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape", code: "Escape" });
    await waitFor(() => expect(screen.queryByTestId("shortcut-dialog")).toBeNull());
    await waitFor(() => expect(shortcuts("global_shortcut.register").slice(-2)).toEqual(["CommandOrControl+Alt+M", "CommandOrControl+Alt+S"]));
    expect(backend.bodies("PUT /config/hotkeys")).toEqual([]);
  });

  it("shows a failed reset to the defaults on the page", async () => {
    await renderPage({ "PUT /config/hotkeys": new HttpError(503, "backend down") });
    await fireEvent.click(screen.getByRole("button", { name: "Reset to defaults" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Could not save: 503 backend down");
  });
});
