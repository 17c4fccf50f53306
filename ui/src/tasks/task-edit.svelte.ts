import { ConfirmedFields, fieldsOf } from "../lib/confirmed";
import type { SaveOnItsWay } from "../lib/on-their-way.svelte";
import type { TaskRecord } from "./records";

// One opening of the edit dialog on a to-do: its boxes, error and saving state. A save sends
// the text, owner and tool together, so the boxes the user has not changed show the to-do as
// the board last read it, and are sent as it holds them.

/** The dialog's boxes. */
export interface EditValues {
  text: string;
  owner: string;
  tool: string;
}

const EDIT_FIELDS = ["text", "owner", "tool"] as const satisfies readonly (keyof EditValues)[];

/** What a save of the dialog sends. */
export interface EditBody {
  task: string;
  owner: string;
  suggested_tool: string;
}

/** A save of a to-do's edit that has not been shown on the board yet. */
export type PendingEdit = SaveOnItsWay<EditBody>;

function valuesOf(task: TaskRecord): EditValues {
  return { text: task.task ?? "", owner: task.owner ?? "", tool: task.suggested_tool ?? "" };
}

export function editBody(values: EditValues): EditBody {
  return { task: values.text.trim(), owner: values.owner.trim(), suggested_tool: values.tool.trim() || "none" };
}

export class TaskEditForm {
  text = $state("");
  owner = $state("");
  tool = $state("");
  error = $state("");
  saving = $state(false);
  readonly #edits: ConfirmedFields<EditValues>;

  /**
   * `task`: the to-do as the card shows it. `pending`: a save of it not shown yet, from another
   * opening; the dialog starts from what it sends, whose changes are the user's until it is stored.
   */
  constructor(
    readonly task: TaskRecord,
    pending: PendingEdit | undefined,
  ) {
    const values = valuesOf(task);
    this.#edits = new ConfirmedFields(values);
    Object.assign(this, values);
    if (pending) {
      const sent = valuesOf({ ...task, ...pending.body });
      Object.assign(this, sent);
      this.#edits.startsFromSave(sent, pending.stored);
    }
  }

  get values(): EditValues {
    return fieldsOf(this, EDIT_FIELDS);
  }

  /** The to-do as the board read it now shows in the boxes the user has not changed. */
  follow(task: TaskRecord): void {
    Object.assign(this, this.#edits.read(this.values, valuesOf(task)));
  }

  /** A save of the boxes leaves now; call what this returns once it is stored. */
  sending(): () => void {
    return this.#edits.sending(this.values);
  }
}
