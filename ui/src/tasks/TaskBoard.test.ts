import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { TaskRecord } from "./records";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function renderBoard(setup: (store: (typeof import("./tasks.svelte"))["TaskStore"]) => void) {
  fakeBackend({});
  vi.resetModules();
  const { default: TaskBoard } = await import("./TaskBoard.svelte");
  const { TaskStore } = await import("./tasks.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  setup(TaskStore);
  testing.render(TaskBoard);
  return { TaskStore, ...testing };
}

const pending = (count: number): TaskRecord[] =>
  Array.from({ length: count }, (_, index) => ({ id: `t${index}`, task: `To-do ${index}`, status: "pending", created_at: `2026-03-01T00:00:${String(index).padStart(2, "0")}Z` }));

describe("TaskBoard", () => {
  it.each([
    { name: "loading", state: "loading", tasks: [], text: "Loading to-dos…" },
    { name: "never loaded", state: "failed", tasks: [], text: "Couldn't load the to-dos yet; trying again every few seconds." },
    { name: "empty", state: "ready", tasks: [], text: "No tasks yet. Run the meeting pipeline, then import its tasks-*.json, or it will appear here automatically." },
  ] as const)("$name: says so above three columns", async ({ state, tasks, text }) => {
    const board = await renderBoard((store) => {
      store.loadState = state;
      store.tasks = [...tasks];
    });
    expect(board.screen.getByTestId("task-board")).toHaveTextContent(text);
    expect(board.screen.getAllByRole("heading", { level: 3 }).map((heading) => heading.textContent)).toEqual(["Pending", "Approved", "Done"]);
  });

  it("shows the error alert until dismissed", async () => {
    const board = await renderBoard((store) => {
      store.loadState = "ready";
      store.error = "Could not delete: 500 locked";
    });
    expect(board.screen.getByRole("alert")).toHaveTextContent("Could not delete: 500 locked");
    await board.fireEvent.click(board.screen.getByRole("button", { name: "Dismiss error" }));
    expect(board.screen.queryByRole("alert")).toBeNull();
    expect(board.TaskStore.error).toBe("");
  });

  it("a long column shows its first cards at once and every card soon after, newest first", async () => {
    const board = await renderBoard((store) => {
      store.loadState = "ready";
      store.tasks = pending(70);
    });
    const cards = () => [...document.querySelectorAll("[data-column=pending] [data-task-id]")].map((card) => card.getAttribute("data-task-id"));
    expect(cards()).toHaveLength(20);
    expect(cards()[0]).toBe("t69");
    await vi.waitFor(() => expect(cards()).toHaveLength(70));
    expect(cards().at(-1)).toBe("t0");
    expect(board.screen.getByLabelText("70 to-dos")).toBeInTheDocument();
  });
});
