import { vi } from "vitest";
import { Changes } from "../src/lib/fresh-reads";
import type { SaveOutcome } from "../src/settings/section";

/** A save that left no section unsaved. */
export const savedAll = (): SaveOutcome => ({ unsaved: new Map() });

/**
 * What the settings store offers a section tested without a store: each call is recorded, no
 * save runs, and every save (or wait for one) ends as if it stored everything.
 */
export function sectionHooks() {
  return {
    scheduleSave: vi.fn(),
    saveAll: vi.fn(async () => savedAll()),
    flush: vi.fn(async () => savedAll()),
    load: vi.fn(async () => {}),
    saves: new Changes(),
  };
}
