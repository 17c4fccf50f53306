import { vi } from "vitest";
import { Changes } from "../src/lib/fresh-reads";

/** What the settings store offers a section tested without a store: each call is recorded, no save runs. */
export function sectionHooks() {
  return {
    scheduleSave: vi.fn(),
    saveAll: vi.fn(async () => {}),
    flush: vi.fn(async () => {}),
    load: vi.fn(async () => {}),
    saves: new Changes(),
  };
}
