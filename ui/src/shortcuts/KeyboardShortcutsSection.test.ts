import { fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError, type Route } from "../../tests/backend";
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

  it("takes one press of Reset to defaults at a time", async () => {
    const write = deferred<unknown>();
    const { backend } = await renderPage({ "PUT /config/hotkeys": () => write.promise });
    const reset = screen.getByRole("button", { name: "Reset to defaults" });
    await fireEvent.click(reset);
    await waitFor(() => expect(reset).toBeDisabled());
    await fireEvent.click(reset);
    write.release({ ok: true });
    await waitFor(() => expect(reset).toBeEnabled());
    expect(backend.bodies("PUT /config/hotkeys")).toHaveLength(1);
  });

  it("shows a failed reset to the defaults on the page", async () => {
    await renderPage({ "PUT /config/hotkeys": new HttpError(503, "backend down") });
    await fireEvent.click(screen.getByRole("button", { name: "Reset to defaults" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Could not save: 503 backend down");
  });
});

const M = "CommandOrControl+Alt+M";
const S = "CommandOrControl+Alt+S";

/** The backend's chords, read by GET and written by PUT, each answering as the test scripts. */
function chordsBackend(start: { mute: string; summary: string; question: string }) {
  const backend = {
    held: { ...start },
    /** Reads to refuse, in order (true refuses), then each read answers. */
    refusedReads: [] as boolean[],
    /** What the next writes do: "taken", "refused" or "applied, then failed"; then each is taken. */
    writes: [] as ("taken" | "refused" | "applied, then failed")[],
    /** Writes wait for this while set. */
    gate: undefined as Promise<unknown> | undefined,
    routes: {
      "GET /config/hotkeys": () =>
        backend.refusedReads.shift() ? new HttpError(500, "busy") : { hotkeys: { ...backend.held } },
      "PUT /config/hotkeys": async (body: unknown) => {
        const outcome = backend.writes.shift() ?? "taken";
        await backend.gate;
        if (outcome !== "refused") backend.held = (body as { hotkeys: typeof start }).hotkeys;
        return outcome === "taken" ? { ok: true } : new HttpError(500, "lost");
      },
    } satisfies Record<string, Route>,
  };
  return backend;
}

const chordOf = (action: string) => within(row(action)).getByTestId("shortcut-chord");

describe("KeyboardShortcutsSection: a failed save, the backend having taken it or not", { timeout: 30_000 }, () => {
  // The write may have been applied: what is current comes from the chords read again.
  it.each([
    { write: "refused" as const, reread: "answers", back: false, row: "⌘/Ctrl+Alt+M", saveEnabled: true },
    { write: "applied, then failed" as const, reread: "answers", back: false, row: "F2", saveEnabled: false },
    { write: "applied, then failed" as const, reread: "is refused", back: false, row: "⌘/Ctrl+Alt+M", saveEnabled: true },
    // Back to the chord shown, which the backend may no longer hold.
    { write: "applied, then failed" as const, reread: "is refused", back: true, row: "⌘/Ctrl+Alt+M", saveEnabled: true },
    { write: "refused" as const, reread: "answers", back: true, row: "⌘/Ctrl+Alt+M", saveEnabled: false },
  ])(
    "write $write, the read after it $reread, back to the chord shown: $back: the row shows $row, the error stays, Save enabled: $saveEnabled",
    async ({ write, reread, back, row: shown, saveEnabled }) => {
      const chords = chordsBackend({ mute: M, summary: S, question: "" });
      const { backend } = await renderPage(chords.routes);
      chords.writes.push(write);
      chords.refusedReads.push(reread === "is refused");
      await openEditor("mute");
      await key("F2");
      await fireEvent.click(saveButton());
      expect(await within(dialog()).findByRole("alert")).toHaveTextContent("Could not save: 500 lost");
      await waitFor(() => expect(backend.requests.filter((request) => request === "GET /config/hotkeys")).toHaveLength(2));
      await waitFor(() => expect(chordOf("mute")).toHaveTextContent(shown));
      expect(captured()).toHaveTextContent("F2");
      if (back) await key("KeyM", { ctrlKey: true, altKey: true });
      const wanted = back ? M : "F2";
      await waitFor(() => expect(saveButton().hasAttribute("disabled")).toBe(!saveEnabled));
      expect(within(dialog()).getByRole("alert")).toHaveTextContent("Could not save: 500 lost");
      if (!saveEnabled) return;
      // Sent again, on the chords the backend holds (read first when the read after the failure was refused).
      await fireEvent.click(saveButton());
      await waitFor(() => expect(screen.queryByTestId("shortcut-dialog")).toBeNull());
      expect(backend.bodies("PUT /config/hotkeys").at(-1)).toEqual({ hotkeys: { mute: wanted, summary: S, question: "" } });
      expect(chords.held.mute).toBe(wanted);
      expect(chordOf("mute")).toHaveTextContent(back ? "⌘/Ctrl+Alt+M" : "F2");
    },
  );
});

describe("KeyboardShortcutsSection: a second dialog opened while the first one's save is on its way", { timeout: 30_000 }, () => {
  it.each(["taken", "refused", "applied, then failed"] as const)(
    "first write %s: the second keeps its own chord, saving flag and error, and stays open",
    async (outcome) => {
      const chords = chordsBackend({ mute: M, summary: S, question: "" });
      const { backend, shortcuts } = await renderPage(chords.routes);
      const firstAnswers = deferred<void>();
      chords.gate = firstAnswers.promise;
      chords.writes.push(outcome);
      await openEditor("mute");
      await key("F2");
      await fireEvent.click(saveButton());
      await waitFor(() => expect(within(dialog()).getByRole("button", { name: "Saving…" })).toBeDisabled());
      await fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape", code: "Escape" });
      await waitFor(() => expect(screen.queryByTestId("shortcut-dialog")).toBeNull());

      await openEditor("summary");
      expect(captured()).toHaveTextContent("⌘/Ctrl+Alt+S");
      await key("F3");
      expect(saveButton()).toBeEnabled();
      const registered = shortcuts("global_shortcut.register").length;
      chords.gate = undefined;
      firstAnswers.release();
      const held = outcome === "refused" ? M : "F2";
      await waitFor(() => expect(chordOf("mute")).toHaveTextContent(outcome === "refused" ? "⌘/Ctrl+Alt+M" : "F2"));
      // The second dialog is as the user left it, and its keys are still captured, not grabbed.
      expect(captured()).toHaveTextContent("F3");
      expect(saveButton()).toBeEnabled();
      expect(within(dialog()).queryByRole("alert")).toBeNull();
      expect(shortcuts("global_shortcut.register")).toHaveLength(registered);

      await fireEvent.click(saveButton());
      await waitFor(() => expect(screen.queryByTestId("shortcut-dialog")).toBeNull());
      expect(backend.bodies("PUT /config/hotkeys").at(-1)).toEqual({ hotkeys: { mute: held, summary: "F3", question: "" } });
      await waitFor(() => expect(shortcuts("global_shortcut.register").slice(registered)).toEqual([held, "F3"]));
      // The first save's failure is the page's to tell, once no dialog is open.
      const pageAlert = screen.queryByText(/^Could not save/);
      expect(pageAlert?.textContent ?? "").toBe(outcome === "taken" ? "" : "Could not save: 500 lost");
    },
  );
});

// A dialog opened while a save is on its way starts from the chords that save sends: the chord
// being saved for its own action, and a conflict with one being saved for another.
describe("KeyboardShortcutsSection: a dialog opened while a save is on its way", { timeout: 30_000 }, () => {
  it.each(["taken", "refused"] as const)("first write %s: the dialogs start from the chord it sends", async (outcome) => {
    const chords = chordsBackend({ mute: M, summary: S, question: "" });
    const { backend } = await renderPage(chords.routes);
    const answers = deferred<void>();
    chords.gate = answers.promise;
    chords.writes.push(outcome);
    await openEditor("mute");
    await key("F2");
    await fireEvent.click(saveButton());
    await waitFor(() => expect(within(dialog()).getByRole("button", { name: "Saving…" })).toBeDisabled());
    await fireEvent.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByTestId("shortcut-dialog")).toBeNull());
    await openEditor("mute");
    expect(captured()).toHaveTextContent("F2");
    await fireEvent.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByTestId("shortcut-dialog")).toBeNull());
    await openEditor("summary");
    await key("F2");
    expect(screen.getByTestId("shortcut-conflict")).toHaveTextContent('Already used by "Mute / unmute microphone" — pick another.');
    chords.gate = undefined;
    answers.release();
    // Once it has answered, the dialog goes by what the backend holds.
    await waitFor(() => expect(chordOf("mute")).toHaveTextContent(outcome === "taken" ? "F2" : "⌘/Ctrl+Alt+M"));
    await waitFor(() => expect(screen.queryByTestId("shortcut-conflict") !== null).toBe(outcome === "taken"));
    expect(backend.bodies("PUT /config/hotkeys")).toHaveLength(1);
  });
});

describe("KeyboardShortcutsSection after the start-up read of the chords failed", { timeout: 30_000 }, () => {
  const stored = { mute: "CommandOrControl+Alt+1", summary: "CommandOrControl+Alt+2", question: "CommandOrControl+Alt+3" };
  it.each([
    { reread: "answers", shown: "⌘/Ctrl+Alt+1", note: false },
    { reread: "is refused", shown: "⌘/Ctrl+Alt+M", note: true },
  ])(
    "reads them again when it opens; that read $reread, and a save writes the other chords as stored",
    async ({ reread, shown, note }) => {
      const chords = chordsBackend(stored);
      chords.refusedReads.push(true, reread === "is refused");
      const { backend } = await renderPage(chords.routes);
      await waitFor(() => expect(backend.requests.filter((request) => request === "GET /config/hotkeys")).toHaveLength(2));
      await waitFor(() => expect(chordOf("mute")).toHaveTextContent(shown));
      const unread = () => screen.queryByTestId("shortcuts-unread");
      const unreadNote = "Couldn't read your shortcuts from the backend (500 busy), so those shown may not be the ones stored.";
      if (note) expect(unread()).toHaveTextContent(unreadNote);
      else expect(unread()).toBeNull();
      await openEditor("question");
      await key("F9");
      await fireEvent.click(saveButton());
      await waitFor(() => expect(screen.queryByTestId("shortcut-dialog")).toBeNull());
      expect(backend.bodies("PUT /config/hotkeys")).toEqual([{ hotkeys: { ...stored, question: "F9" } }]);
      expect([chordOf("mute").textContent, unread()]).toEqual(["⌘/Ctrl+Alt+1", null]);
    },
  );

  it("a save whose own read is refused too writes nothing and says why", async () => {
    const chords = chordsBackend(stored);
    chords.refusedReads.push(true, true, true);
    const { backend } = await renderPage(chords.routes);
    await waitFor(() => expect(backend.requests.filter((request) => request === "GET /config/hotkeys")).toHaveLength(2));
    await openEditor("question");
    await key("F9");
    await fireEvent.click(saveButton());
    expect(await within(dialog()).findByRole("alert")).toHaveTextContent(
      "Could not save: couldn't read your shortcuts from the backend, so nothing was written (500 busy)",
    );
    expect(backend.bodies("PUT /config/hotkeys")).toEqual([]);
    expect(chords.held).toEqual(stored);
  });
});
