// The user's actions on one tool-server row (discovery, sign-in, sign-out) may overlap: a
// sign-out can be clicked while a discovery runs. Which of them the backend did last is then
// unknown, so the outcome of one that a later action on the row has outrun is not shown as
// the row's state; the row is read again instead. Its failure still shows, unless the user
// has started the same kind of action again since.

/** Discovery; or sign-in and sign-out, which share the row's sign-in state. */
export type ActionKind = "discover" | "auth";

/**
 * "latest": no action on the row started since, its outcome is the row's. "outrun": another
 * kind of action started since. "replaced": the same kind started again and owns the outcome.
 */
export type Standing = "latest" | "outrun" | "replaced";

export interface Ticket {
  readonly kind: ActionKind;
  readonly all: number;
  readonly own: number;
}

interface Started {
  all: number;
  discover: number;
  auth: number;
}

export class RowActions {
  #started = new WeakMap<object, Started>();

  start(row: object, kind: ActionKind): Ticket {
    const started = this.#started.get(row) ?? { all: 0, discover: 0, auth: 0 };
    started.all += 1;
    started[kind] += 1;
    this.#started.set(row, started);
    return { kind, all: started.all, own: started[kind] };
  }

  standing(row: object, ticket: Ticket): Standing {
    const started = this.#started.get(row);
    if (started?.[ticket.kind] !== ticket.own) return "replaced";
    return started.all === ticket.all ? "latest" : "outrun";
  }
}
