import { waitFor } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// The settings screen is built anew on every opening; whatever one opening leaves
// behind (a listener on the page, a refresh still scheduled) piles up over a long day.

const VISITS = 4;

afterEach(() => {
  removeFakeShell();
});

/** Listeners on window and document, and timers still to run, while `run` goes. */
function watchPage() {
  const listeners = new Map<string, number>();
  const targetName = (target: EventTarget) => (target === window ? "window" : target === document ? "document" : "");
  const count = (target: EventTarget, type: string, step: number) => {
    const name = targetName(target);
    if (name) listeners.set(`${name}:${type}`, (listeners.get(`${name}:${type}`) ?? 0) + step);
  };
  const add = EventTarget.prototype.addEventListener;
  const remove = EventTarget.prototype.removeEventListener;
  vi.spyOn(EventTarget.prototype, "addEventListener").mockImplementation(function (this: EventTarget, type, ...rest) {
    count(this, type, 1);
    return add.call(this, type, ...rest);
  });
  vi.spyOn(EventTarget.prototype, "removeEventListener").mockImplementation(function (this: EventTarget, type, ...rest) {
    count(this, type, -1);
    return remove.call(this, type, ...rest);
  });
  const timers = new Set<unknown>();
  const setTimer = globalThis.setTimeout;
  const clearTimer = globalThis.clearTimeout;
  vi.spyOn(globalThis, "setTimeout").mockImplementation(((handler: () => void, ms?: number) => {
    const id = setTimer(() => {
      timers.delete(id);
      handler();
    }, ms);
    timers.add(id);
    return id;
  }) as typeof setTimeout);
  vi.spyOn(globalThis, "clearTimeout").mockImplementation((id) => {
    timers.delete(id);
    clearTimer(id);
  });
  return {
    listeners: () => Object.fromEntries([...listeners].filter(([, n]) => n !== 0)),
    timers: () => timers.size,
  };
}

async function openSettings(category: string) {
  fakeBackend({
    "GET /config/llm": { provider: "anthropic", model: "claude-sonnet-4-6" },
    "GET /config/mcp": { servers: [] },
    "GET /config/tags": { tags: [], capture_mode: "strict" },
    "GET /config/execution": { live_execution: false },
    "GET /config/storage": {},
    "GET /config/prompts": { prompts: [] },
    "GET /config/triggers": { rules: [] },
    "POST /config/llm/models": { ok: true, models: ["claude-sonnet-4-6"] },
    "GET /engine/status": { running: false, installed: true, models: [], active_model: null },
    "GET /config/diagnostics": { verbose: false, retention_days: 14 },
    "GET /diagnostics/logs": { entries: [{ ts: "2026-01-01T00:00:00.000Z", level: "info", event: "started" }] },
  });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  const { default: SettingsView } = await import("./SettingsView.svelte");
  const { SettingsStore } = await import("./settings.svelte");
  const { PanelStore } = await import("../stores/panel.svelte");
  SettingsStore.category = category as typeof SettingsStore.category;
  PanelStore.current = "settings";
  return async () => {
    const view = testing.render(SettingsView);
    await waitFor(() => expect(view.container.querySelector(`[data-category="${category}"]`)?.childElementCount).toBeGreaterThan(0));
    await new Promise((resolve) => setTimeout(resolve, 50));
    view.unmount();
    testing.cleanup();
  };
}

describe("opening and closing the settings screen", { timeout: 120_000 }, () => {
  it.each([
    { page: "diagnostics", shows: "the log feed, refreshed on a timer, with its select-all key" },
    { page: "provider", shows: "the provider's fields" },
  ])("leaves nothing behind on the $page page ($shows)", async ({ page }) => {
    const visit = await openSettings(page);
    const watch = watchPage();
    await visit();
    const afterOne = { listeners: watch.listeners(), timers: watch.timers() };
    for (let i = 1; i < VISITS; i++) await visit();
    expect({ listeners: watch.listeners(), timers: watch.timers() }).toEqual(afterOne);
    expect(afterOne.timers).toBe(0);
  });
});
