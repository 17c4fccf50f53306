import type { SortDirection } from "./column-sort.svelte";
import type { TaskRecord } from "./records";

// The board's three columns and the order of their cards.

export interface BoardColumn {
  /** The status the column is named and sorted by. */
  status: "pending" | "approved" | "executed";
  title: string;
  /** Every status whose to-dos the column holds. */
  holds: readonly string[];
}

export const BOARD_COLUMNS: readonly BoardColumn[] = [
  { status: "pending", title: "Pending", holds: ["pending"] },
  { status: "approved", title: "Approved", holds: ["approved", "failed"] },
  { status: "executed", title: "Done", holds: ["executed"] },
];

const collator = new Intl.Collator();

function oldestFirst(a: TaskRecord, b: TaskRecord): number {
  return collator.compare(a.created_at ?? "", b.created_at ?? "") || collator.compare(a.id, b.id);
}

/** The column's cards in the chosen order; "newest" is the exact reverse of "oldest". */
export function columnTasks(tasks: readonly TaskRecord[], column: BoardColumn, direction: SortDirection): TaskRecord[] {
  const chosen = tasks.filter((task) => column.holds.includes(task.status)).sort(oldestFirst);
  return direction === "oldest" ? chosen : chosen.reverse();
}
