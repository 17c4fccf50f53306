// The one confirmation dialog that every destructive action goes through.

type Action = () => unknown;

export interface AskOptions {
  /** The action can be taken back (a move to the Trash, say): its button is drawn in
   * a softer red. The strong red is kept for what cannot be undone, the default. */
  undoable?: boolean;
}

class ConfirmDialogStoreImpl {
  open = $state(false);
  title = $state("Are you sure?");
  body = $state("");
  confirmLabel = $state("Remove");
  undoable = $state(false);
  #pending: Action | undefined;

  /** Ask before `onConfirm`; a second ask while one is open replaces it. */
  ask(title: string, body: string, onConfirm: Action, confirmLabel = "Remove", options: AskOptions = {}): void {
    this.title = title;
    this.body = body;
    this.confirmLabel = confirmLabel;
    this.undoable = options.undoable ?? false;
    this.#pending = onConfirm;
    this.open = true;
  }

  confirm(): void {
    const action = this.#pending;
    this.cancel();
    if (action) action();
  }

  cancel(): void {
    this.open = false;
    this.#pending = undefined;
  }
}

export const ConfirmDialogStore = new ConfirmDialogStoreImpl();
