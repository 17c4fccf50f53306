import { apiRequest } from "../lib/api";
import { SettingsStore } from "../settings/settings.svelte";

// The notice that meetings are not being kept, shown once per installation
// right after the first-run wizard closed in this page.

export const SAVE_NOTICE_KEY = "mm_save_notice_seen";

/** True when the notice should open: first time here, and neither transcripts nor audio are kept. */
export async function saveNoticeDue(): Promise<boolean> {
  if (localStorage.getItem(SAVE_NOTICE_KEY) !== null) return false;
  localStorage.setItem(SAVE_NOTICE_KEY, "1");
  await SettingsStore.load();
  try {
    const storage = await apiRequest<{ save_transcripts?: boolean; save_recordings?: boolean } | null>("/config/storage", {
      silent: true,
    });
    return storage !== null && !storage.save_transcripts && !storage.save_recordings;
  } catch {
    return false; // unknown: say nothing rather than something wrong
  }
}

/** Follows the wizard's `needed` flag and tells when the wizard has just been closed. */
export class WizardCloseWatch {
  #previousNeeded = false;

  /** True exactly when `needed` went from true to false with the flags loaded. */
  closed(needed: boolean, loaded: boolean): boolean {
    const was = this.#previousNeeded;
    this.#previousNeeded = needed;
    return was && !needed && loaded;
  }
}
