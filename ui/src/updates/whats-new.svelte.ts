import { releaseFor } from "./release-notes";

// The "What's new" dialog: shown once for each installed version whose major.minor has
// release notes, after the first-run set-up.

export const SEEN_VERSION_KEY = "whatsNewSeenVersion";

function seenVersion(): string | null {
  try {
    return localStorage.getItem(SEEN_VERSION_KEY);
  } catch {
    return null;
  }
}

export interface ArmingConditions {
  connected: boolean;
  version: string;
  onboardingLoaded: boolean;
  onboardingNeeded: boolean;
}

class WhatsNewStoreImpl {
  open = $state(false);
  version = $state("");
  release = $derived(releaseFor(this.version));
  #armed = false;

  arm(version: string): void {
    this.version = version;
    this.open = releaseFor(version) !== null && seenVersion() !== version;
  }

  dismiss(): void {
    this.open = false;
    if (!this.version) return;
    try {
      localStorage.setItem(SEEN_VERSION_KEY, this.version);
    } catch {
      // the dialog may show again on a later run
    }
  }

  /**
   * The frame's arming: once per page, as soon as the backend is connected, the version
   * is known and the first-run state has loaded with no wizard to show.
   */
  armWhenReady(conditions: ArmingConditions): void {
    if (this.#armed) return;
    const { connected, version, onboardingLoaded, onboardingNeeded } = conditions;
    if (!connected || !version || !onboardingLoaded || onboardingNeeded) return;
    this.#armed = true;
    this.arm(version);
  }
}

export const WhatsNewStore = new WhatsNewStoreImpl();
