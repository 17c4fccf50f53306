import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RELEASE_NOTES, releaseFor } from "./release-notes";

// Which version's notes are shown, and when the "What's new" dialog opens.

describe("releaseFor", () => {
  it.each([
    { version: "3.0.3", found: "3.0" },
    { version: "3.0.7", found: "3.0" },
    { version: "3.0.4-rc.1", found: "3.0" },
    { version: "3.1.0", found: null },
    { version: "30.0.3", found: null },
    { version: "", found: null },
  ])("$version finds $found", ({ version, found }) => {
    expect(releaseFor(version)?.version ?? null).toBe(found);
  });

  it("holds the 3.0 notes: six items, features and fixes", () => {
    expect(RELEASE_NOTES).toHaveLength(1);
    expect(RELEASE_NOTES[0]!.items.map((item) => `${item.kind}:${item.demo}`)).toEqual([
      "feature:recognize",
      "feature:suggest",
      "feature:people",
      "fix:transcript",
      "feature:split",
      "fix:reliable",
    ]);
  });
});

async function freshStore() {
  vi.resetModules();
  return (await import("./whats-new.svelte")).WhatsNewStore;
}

const READY = { connected: true, version: "3.0.3", onboardingLoaded: true, onboardingNeeded: false };

describe("WhatsNewStore", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it.each([
    { name: "nothing seen yet", seen: null, version: "3.0.3", open: true },
    { name: "this version already seen", seen: "3.0.3", version: "3.0.3", open: false },
    { name: "an update after the last one seen", seen: "3.0.3", version: "3.0.4", open: true },
    { name: "a version without notes", seen: null, version: "3.1.0", open: false },
  ])("arm: $name", async ({ seen, version, open }) => {
    if (seen) localStorage.setItem("whatsNewSeenVersion", seen);
    const store = await freshStore();
    store.arm(version);
    expect(store.open).toBe(open);
  });

  it("dismiss remembers the version, so the next run stays quiet", async () => {
    const store = await freshStore();
    store.arm("3.0.3");
    store.dismiss();
    expect(store.open).toBe(false);
    expect(localStorage.getItem("whatsNewSeenVersion")).toBe("3.0.3");
    const next = await freshStore();
    next.arm("3.0.3");
    expect(next.open).toBe(false);
  });

  it("storage that cannot be read or written is ignored", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const store = await freshStore();
    store.arm("3.0.3");
    expect(store.open).toBe(true);
    expect(() => store.dismiss()).not.toThrow();
    expect(store.open).toBe(false);
  });

  it.each([
    { name: "not connected", conditions: { ...READY, connected: false } },
    { name: "version unknown", conditions: { ...READY, version: "" } },
    { name: "first-run state not loaded", conditions: { ...READY, onboardingLoaded: false } },
    { name: "first-run wizard needed", conditions: { ...READY, onboardingNeeded: true } },
  ])("is not armed while $name, and is once that clears", async ({ conditions }) => {
    const store = await freshStore();
    store.armWhenReady(conditions);
    expect(store.open).toBe(false);
    expect(store.version).toBe("");
    store.armWhenReady(READY);
    expect(store.open).toBe(true);
  });

  it("arms at most once per run", async () => {
    const store = await freshStore();
    store.armWhenReady(READY);
    store.dismiss();
    store.armWhenReady({ ...READY, version: "3.0.4" });
    expect(store.open).toBe(false);
    expect(store.version).toBe("3.0.3");
  });
});
