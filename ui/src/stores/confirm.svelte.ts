// The one confirmation dialog that every destructive action goes through.

type Action = () => unknown;

class ConfirmDialogStoreImpl {
  open = $state(false);
  title = $state("Are you sure?");
  body = $state("");
  confirmLabel = $state("Remove");
  #pending: Action | undefined;

  /** Ask before `onConfirm`; a second ask while one is open replaces it. */
  ask(title: string, body: string, onConfirm: Action, confirmLabel = "Remove"): void {
    this.title = title;
    this.body = body;
    this.confirmLabel = confirmLabel;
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
