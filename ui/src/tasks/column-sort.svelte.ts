// Per-column order of the board, kept in the page's local storage.

export type SortDirection = "newest" | "oldest";

export const COLUMN_SORT_KEY = "taskboard.columnSort.v1";

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined; // storage blocked
  }
}

function readStored(): Record<string, SortDirection> {
  const kept: Record<string, SortDirection> = {};
  try {
    const parsed: unknown = JSON.parse(storage()?.getItem(COLUMN_SORT_KEY) ?? "{}");
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return kept;
    for (const [status, direction] of Object.entries(parsed)) {
      if (direction === "newest" || direction === "oldest") kept[status] = direction;
    }
  } catch {
    // unreadable storage or text: every column starts "newest"
  }
  return kept;
}

class ColumnSortStoreImpl {
  #directions = $state<Record<string, SortDirection>>(readStored());

  direction(status: string): SortDirection {
    return this.#directions[status] ?? "newest";
  }

  toggle(status: string): void {
    this.#directions[status] = this.direction(status) === "newest" ? "oldest" : "newest";
    try {
      storage()?.setItem(COLUMN_SORT_KEY, JSON.stringify(this.#directions));
    } catch {
      // storage unavailable: the order still changes for this page
    }
  }
}

export const ColumnSortStore = new ColumnSortStoreImpl();
