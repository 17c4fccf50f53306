import { apiRequest } from "../lib/api";

// Whether the first-run set-up still has to be shown; the backend remembers it.

class OnboardingStoreImpl {
  /** The first-run wizard must be shown. */
  needed = $state(false);
  /** `load` has run (whatever its outcome). */
  loaded = $state(false);

  async load(): Promise<void> {
    try {
      const reply = await apiRequest<{ completed?: boolean } | null>("/config/onboarding");
      this.needed = reply !== null && !reply.completed;
    } catch {
      // a backend that cannot tell never shows the wizard
      this.needed = false;
    }
    this.loaded = true;
  }

  async complete(): Promise<void> {
    try {
      await apiRequest("/config/onboarding/complete", { method: "POST" });
    } catch {
      // the wizard closes anyway; it may show again at the next start
    }
    this.needed = false;
  }

  skip(): Promise<void> {
    return this.complete();
  }
}

export const OnboardingStore = new OnboardingStoreImpl();
