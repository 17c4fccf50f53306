import { afterEach, describe, expect, it, vi } from "vitest";
import { BOARD_COLUMNS, columnTasks } from "./columns";
import { COLUMN_SORT_KEY } from "./column-sort.svelte";
import type { TaskRecord } from "./records";

const make = (id: string, status: string, created_at?: string): TaskRecord => ({ id, task: id, status, created_at });
const [pending, approved, done] = BOARD_COLUMNS as [(typeof BOARD_COLUMNS)[number], (typeof BOARD_COLUMNS)[number], (typeof BOARD_COLUMNS)[number]];

describe("columnTasks", () => {
  const tasks = [
    make("b", "pending", "2026-03-02T09:00:00Z"),
    make("a", "pending", "2026-03-02T09:00:00Z"),
    make("none", "pending"),
    make("late", "pending", "2026-03-03T10:00:00Z"),
    make("f", "failed", "2026-03-01T00:00:00Z"),
    make("ap", "approved", "2026-03-02T00:00:00Z"),
    make("x", "executed"),
    make("r", "rejected"),
  ];

  it.each([
    { column: pending, direction: "oldest", ids: ["none", "a", "b", "late"] },
    { column: pending, direction: "newest", ids: ["late", "b", "a", "none"] },
    { column: approved, direction: "oldest", ids: ["f", "ap"] },
    { column: done, direction: "newest", ids: ["x"] },
  ] as const)("$column.title $direction", ({ column, direction, ids }) => {
    expect(columnTasks(tasks, column, direction).map((task) => task.id)).toEqual(ids);
  });
});

describe("ColumnSortStore", () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  async function freshStore() {
    vi.resetModules();
    return (await import("./column-sort.svelte")).ColumnSortStore;
  }

  it.each([
    { stored: null, pending: "newest", approved: "newest" },
    { stored: '{"pending":"oldest"}', pending: "oldest", approved: "newest" },
    { stored: '{"pending":"sideways","approved":"oldest"}', pending: "newest", approved: "oldest" },
    { stored: '["oldest"]', pending: "newest", approved: "newest" },
    { stored: "null", pending: "newest", approved: "newest" },
    { stored: "not json", pending: "newest", approved: "newest" },
  ])("reads $stored", async ({ stored, pending: pendingDirection, approved: approvedDirection }) => {
    if (stored !== null) localStorage.setItem(COLUMN_SORT_KEY, stored);
    const store = await freshStore();
    expect([store.direction("pending"), store.direction("approved")]).toEqual([pendingDirection, approvedDirection]);
  });

  it("writes the whole map on toggle and a new page reads it back", async () => {
    localStorage.setItem(COLUMN_SORT_KEY, '{"approved":"oldest","bogus":"x"}');
    let store = await freshStore();
    store.toggle("pending");
    expect(JSON.parse(localStorage.getItem(COLUMN_SORT_KEY) ?? "")).toEqual({ approved: "oldest", pending: "oldest" });
    store = await freshStore();
    store.toggle("approved");
    expect([store.direction("pending"), store.direction("approved")]).toEqual(["oldest", "newest"]);
  });

  it("still changes the order when storage cannot be written or read", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage blocked");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    const store = await freshStore();
    expect(store.direction("executed")).toBe("newest");
    store.toggle("executed");
    expect(store.direction("executed")).toBe("oldest");
  });
});
