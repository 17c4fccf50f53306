// Count of open backend calls behind the thin activity bar under the header.
// The bar shows only once a call has been open for SHOW_DELAY_MS, so quick
// calls never flash it.

export const SHOW_DELAY_MS = 250;

class BusyIndicatorStore {
  visible = $state(false);
  #open = 0;
  #timer: ReturnType<typeof setTimeout> | undefined;

  start(): void {
    this.#open += 1;
    // The timer runs only while calls are open: `end` clears it when the count reaches zero.
    if (this.#open === 1) {
      this.#timer = setTimeout(() => {
        this.#timer = undefined;
        this.visible = true;
      }, SHOW_DELAY_MS);
    }
  }

  end(): void {
    this.#open = Math.max(0, this.#open - 1);
    if (this.#open === 0) {
      if (this.#timer !== undefined) clearTimeout(this.#timer);
      this.#timer = undefined;
      this.visible = false;
    }
  }

  /** Number of open non-silent calls. */
  get openCalls(): number {
    return this.#open;
  }
}

export const BusyIndicator = new BusyIndicatorStore();
