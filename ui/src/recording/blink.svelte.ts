import { prefersReducedMotion } from "svelte/motion";
import { createSubscriber } from "svelte/reactivity";
import { PageVisibility } from "../lib/page-visibility.svelte";

// The recording indicators (the record button's dot and the badge's dot) blink by
// changing state once a second, together, rather than by an animation that redraws them
// on every frame: a recording runs for an hour beside a live transcript that must stay
// smooth. Nothing ticks while no indicator is shown, while the page is hidden, or when
// the user asks for reduced motion (the dots then stay lit).

export const BLINK_STEP_MS = 1000;

class RecordingBlinkStore {
  #dim = $state(false);
  #subscribe = createSubscriber(() => {
    this.#dim = false;
    const timer = setInterval(() => (this.#dim = !this.#dim), BLINK_STEP_MS);
    return () => clearInterval(timer);
  });

  /** Whether the indicators are in their dim half; read only while one is shown. */
  get dim(): boolean {
    if (!PageVisibility.visible || prefersReducedMotion.current) return false;
    this.#subscribe();
    return this.#dim;
  }
}

export const RecordingBlink = new RecordingBlinkStore();
