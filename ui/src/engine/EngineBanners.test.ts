import { fireEvent, screen } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function renderBanners(flags: { died: boolean; modelUnavailable: boolean; message?: string }) {
  const backend = fakeBackend({ "GET /engine/status": { running: true, installed: true, models: [], active_model: "" } }, {
    restart_engine: () => ({ host: "127.0.0.1", port: 4000 }),
  });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { default: EngineBanners } = await import("./EngineBanners.svelte");
  const { EngineStore } = await import("./engine.svelte");
  const { PanelStore } = await import("../stores/panel.svelte");
  const { SettingsStore } = await import("../settings/settings.svelte");
  EngineStore.died = flags.died;
  EngineStore.modelUnavailable = flags.modelUnavailable;
  EngineStore.modelUnavailableMsg = flags.message ?? "";
  testing.render(EngineBanners);
  return { EngineStore, PanelStore, SettingsStore, shell: backend.shell };
}

describe("engine banners", { timeout: 30_000 }, () => {
  it.each([
    { died: true, modelUnavailable: true, shown: "Local AI stopped." },
    { died: true, modelUnavailable: false, shown: "Local AI stopped." },
    { died: false, modelUnavailable: true, shown: "This model can't run on the local AI." },
    { died: false, modelUnavailable: false, shown: null },
  ])("died $died, model unavailable $modelUnavailable: shows $shown", async ({ died, modelUnavailable, shown }) => {
    await renderBanners({ died, modelUnavailable });
    const alerts = screen.queryAllByRole("alert");
    expect(alerts.map((alert) => alert.querySelector("strong")?.textContent ?? "")).toEqual(shown ? [shown] : []);
  });

  it.each([
    { button: "Restart", died: false, panel: "none", restarts: 1 },
    { button: "Switch to cloud", died: false, panel: "settings", restarts: 0 },
    { button: "Dismiss", died: false, panel: "none", restarts: 0 },
  ])("engine stopped: $button", async ({ button, died, panel, restarts }) => {
    const { EngineStore, PanelStore, shell } = await renderBanners({ died: true, modelUnavailable: false });
    await fireEvent.click(screen.getByRole("button", { name: button }));
    await vi.waitFor(() => expect(EngineStore.died).toBe(died));
    expect([PanelStore.current, shell.calls("restart_engine").length]).toEqual([panel, restarts]);
  });

  it.each([
    { button: "Change model", panel: "settings" },
    { button: "Dismiss", panel: "none" },
  ])("model unavailable: $button", async ({ button, panel }) => {
    const { EngineStore, PanelStore } = await renderBanners({ died: false, modelUnavailable: true, message: "needs 12 GB" });
    expect(screen.getByText("needs 12 GB")).toBeInTheDocument();
    await fireEvent.click(screen.getByRole("button", { name: button }));
    expect([EngineStore.modelUnavailable, PanelStore.current]).toEqual([false, panel]);
  });

  it.each([
    { button: "Switch to cloud", flags: { died: true, modelUnavailable: false } },
    { button: "Change model", flags: { died: false, modelUnavailable: true } },
  ])("$button with settings already open keeps them open, on the AI Provider page", async ({ button, flags }) => {
    const { PanelStore, SettingsStore } = await renderBanners(flags);
    PanelStore.current = "settings";
    SettingsStore.category = "mcp";
    await fireEvent.click(screen.getByRole("button", { name: button }));
    expect([PanelStore.current, SettingsStore.category]).toEqual(["settings", "provider"]);
  });
});
