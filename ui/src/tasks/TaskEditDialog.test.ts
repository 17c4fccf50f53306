import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeBackend, heldWrites, type WriteOutcome } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { TaskRecord } from "./records";

// The edit dialog saves a to-do's text, owner and tool as a whole: the boxes the user left
// alone show the to-do as the backend holds it, and a dialog opened again while a save of
// the to-do is on its way starts from what that save sends.

let cleanup: () => void = () => {};

// The first load compiles the dialog and its dependencies; compiled modules are kept across reloads.
beforeAll(async () => {
  await import("./TaskEditDialog.svelte");
  await import("@testing-library/svelte");
}, 180_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const TEXT = "textarea";
const OWNER = "input[placeholder='(optional)']";
const TOOL = "input[placeholder=none]";

async function openBoard(outcomes: WriteOutcome[]) {
  const stored: TaskRecord = { id: "t1", task: "Old text", owner: "Ana", suggested_tool: "none", status: "pending" };
  const writes = heldWrites(outcomes, (body) => void Object.assign(stored, body));
  const backend = fakeBackend({ "GET /tasks": () => ({ tasks: [{ ...stored }] }), "GET /config/mcp": { servers: [] }, "PATCH /tasks/t1": writes.route });
  vi.resetModules();
  const { default: TaskEditDialog } = await import("./TaskEditDialog.svelte");
  const { TaskStore } = await import("./tasks.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(TaskEditDialog);
  await TaskStore.refresh();
  const box = (css: string) => document.querySelector<HTMLInputElement>(`[role=dialog] ${css}`);
  const dialog = {
    /** Opens the dialog as the card's Edit does, on the card's record. */
    async open() {
      TaskStore.edit(TaskStore.tasks.find((task) => task.id === "t1")!);
      await vi.waitFor(() => expect(box(TEXT)).not.toBeNull());
    },
    async type(css: string, value: string) {
      await testing.fireEvent.input(box(css)!, { target: { value } });
    },
    async press(label: "Save" | "Cancel") {
      await testing.fireEvent.click(testing.screen.getByRole("button", { name: label }));
    },
    shown: () => (box(TEXT) ? [box(TEXT)!.value, box(OWNER)!.value, box(TOOL)!.value] : "closed"),
    error: () => document.querySelector("[role=dialog] [role=alert]")?.textContent ?? null,
  };
  return { backend, stored, writes, TaskStore, dialog };
}

/** Resolves once `count` writes have been answered. */
const answered = (writes: ReturnType<typeof heldWrites>, count: number) => vi.waitFor(() => expect(writes.answered()).toHaveLength(count));

describe("the edit dialog opened again while its save is on its way", () => {
  // The text is edited and saved; the save takes a while. The user presses Cancel, then Edit
  // again: the dialog starts from the text that save sends. The owner is changed; save 1
  // answers, and the dialog (not the opening that sent it) stays open with both. Its save
  // sends both, so the first edit is never lost.
  it.each<{ outcome: WriteOutcome; boardError: string }>([
    { outcome: true, boardError: "" },
    { outcome: false, boardError: "Could not save: 500 write 1 refused" },
    { outcome: "applied, then failed", boardError: "Could not save: 500 write 1 refused" },
  ])("save 1 $outcome", async ({ outcome, boardError }) => {
    const { backend, stored, writes, TaskStore, dialog } = await openBoard([outcome, true]);
    await dialog.open();
    await dialog.type(TEXT, "New text");
    await dialog.press("Save");
    await dialog.press("Cancel");
    await vi.waitFor(() => expect(dialog.shown()).toBe("closed"));
    await dialog.open();
    expect(dialog.shown()).toEqual(["New text", "Ana", "none"]);
    await dialog.type(OWNER, "Bo");
    await writes.handleUntil(answered(writes, 1), "in send order");
    await vi.waitFor(() => expect(backend.requests.filter((request) => request === "GET /tasks").length).toBeGreaterThan(1));
    await vi.waitFor(() => expect([dialog.shown(), dialog.error(), TaskStore.error]).toEqual([["New text", "Bo", "none"], null, boardError]));
    await dialog.press("Save");
    await writes.handleUntil(answered(writes, 2), "in send order");
    await vi.waitFor(() => expect(dialog.shown()).toBe("closed"));
    expect(backend.bodies("PATCH /tasks/t1")).toEqual([
      { task: "New text", owner: "Ana", suggested_tool: "none" },
      { task: "New text", owner: "Bo", suggested_tool: "none" },
    ]);
    expect([stored.task, stored.owner]).toEqual(["New text", "Bo"]);
  });
});

describe("the edit dialog's boxes the user left alone follow the to-do", () => {
  // The owner is changed elsewhere while the dialog is open (after a failed save of the text,
  // or with no save yet); the board reads the to-dos again. The owner box shows the backend's
  // owner, the text typed stays, and the save sends both.
  it.each<{ name: string; outcomes: WriteOutcome[] }>([
    { name: "no save before", outcomes: [true] },
    { name: "a save refused before", outcomes: [false, true] },
    { name: "a save applied, then failed before", outcomes: ["applied, then failed", true] },
  ])("$name", async ({ outcomes }) => {
    const { backend, stored, writes, TaskStore, dialog } = await openBoard(outcomes);
    await dialog.open();
    await dialog.type(TEXT, "New text");
    if (outcomes.length > 1) {
      await dialog.press("Save");
      await writes.handleUntil(answered(writes, 1), "in send order");
      await vi.waitFor(() => expect(dialog.error()).toBe("Could not save: 500 write 1 refused"));
    }
    stored.owner = "Chiara";
    await TaskStore.refresh();
    expect(dialog.shown()).toEqual(["New text", "Chiara", "none"]);
    await dialog.press("Save");
    await writes.handleUntil(answered(writes, outcomes.length), "in send order");
    await vi.waitFor(() => expect(dialog.shown()).toBe("closed"));
    expect(backend.bodies("PATCH /tasks/t1").at(-1)).toEqual({ task: "New text", owner: "Chiara", suggested_tool: "none" });
  });

  it("Save pressed twice while its save is on its way sends one save", async () => {
    const { backend, writes, TaskStore, dialog } = await openBoard([true]);
    await dialog.open();
    await dialog.type(TEXT, "New text");
    await dialog.press("Save");
    void TaskStore.saveEdit();
    await dialog.press("Save");
    await writes.handleUntil(answered(writes, 1), "in send order");
    await vi.waitFor(() => expect(dialog.shown()).toBe("closed"));
    expect(backend.requests.filter((request) => request === "PATCH /tasks/t1")).toHaveLength(1);
  });
});
