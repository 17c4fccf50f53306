import { fireEvent, screen, waitFor } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// The wizard inside the frame: shown at start-up when the set-up is not done.

let cleanup: () => void = () => {};

// The frame's first load compiles every screen; do it once, outside the tests' limits,
// with the wizard and the settings screen, which the frame loads on demand.
beforeAll(async () => {
  await import("../AppShell.svelte");
  await import("./OnboardingWizard.svelte");
  await import("../settings/SettingsView.svelte");
}, 120_000);

// The wizard comes in a script of its own: its first heading takes a load longer.
const firstHeading = { timeout: 10_000 };

afterEach(() => {
  cleanup();
  removeFakeShell();
  localStorage.clear();
});

async function renderFrame(routes: Record<string, Route>) {
  const backend = fakeBackend(
    {
      "GET /health": { ok: true },
      "GET /tasks": { tasks: [] },
      "GET /config/llm": { provider: "anthropic", model: "claude-sonnet-4-6", managed_local: false },
      "POST /config/llm/models": { ok: false },
      "GET /engine/status": { running: false, installed: false, models: [], active_model: "" },
      "GET /engine/recommend": { recommended: "llama3.2:1b", ram_bytes: 8 * 1024 ** 3 },
      "POST /config/onboarding/complete": { ok: true },
      "GET /config/storage": { save_transcripts: false, save_recordings: false },
      ...routes,
    },
    { get_backend_info: () => ({ host: "127.0.0.1", port: 4100, token: "t" }) },
  );
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { default: AppShell } = await import("../AppShell.svelte");
  const { PanelStore } = await import("../stores/panel.svelte");
  const { SettingsStore } = await import("../settings/settings.svelte");
  testing.render(AppShell);
  return { backend, PanelStore, SettingsStore };
}

describe("first-run wizard in the frame", { timeout: 30_000 }, () => {
  it.each([
    { name: "a completed set-up", reply: { completed: true } },
    { name: "a backend that cannot tell", reply: new HttpError(404, '{"detail":"Not Found"}') },
  ])("is not shown for $name", async ({ reply }) => {
    const { backend } = await renderFrame({ "GET /config/onboarding": reply });
    await waitFor(() => expect(backend.requests).toContain("GET /config/onboarding"));
    await waitFor(() => expect(backend.requests).toContain("GET /engine/status"));
    expect(screen.queryByTestId("onboarding-wizard")).toBeNull();
  });

  it("shows at start-up; a cloud key closes it on the AI Provider settings, then the save notice opens once", async () => {
    const { backend, PanelStore, SettingsStore } = await renderFrame({ "GET /config/onboarding": { completed: false } });
    expect(await screen.findByRole("heading", { name: "Set up your local AI" }, firstHeading)).toBeInTheDocument();
    await fireEvent.click(screen.getByRole("button", { name: "I'll use my own API key instead" }));
    await waitFor(() => expect(screen.queryByTestId("onboarding-wizard")).toBeNull());
    expect(backend.requests).toContain("POST /config/onboarding/complete");
    expect([PanelStore.current, SettingsStore.category]).toEqual(["settings", "provider"]);
    // The settings screen comes in a script of its own; the page is shown once it is in.
    expect(await screen.findByRole("heading", { name: "AI Provider" }, firstHeading)).toBeInTheDocument();
    expect(await screen.findByRole("heading", { name: "Your meetings aren't being saved yet" })).toBeInTheDocument();
    expect(localStorage.getItem("mm_save_notice_seen")).toBe("1");
  });

  it("Escape skips the set-up", async () => {
    const { backend } = await renderFrame({ "GET /config/onboarding": { completed: false } });
    const heading = await screen.findByRole("heading", { name: "Set up your local AI" }, firstHeading);
    await fireEvent.keyDown(heading, { key: "Escape" });
    await waitFor(() => expect(screen.queryByTestId("onboarding-wizard")).toBeNull());
    expect(backend.requests).toContain("POST /config/onboarding/complete");
  });

  it("while the speech model loads, neither Skip for now nor Load now can be pressed", async () => {
    const { deferred } = await import("../../tests/backend");
    const download = deferred();
    await renderFrame({
      "GET /config/onboarding": { completed: false },
      "GET /engine/status": { running: true, installed: true, models: ["llama3.2:1b"], active_model: "llama3.2:1b" },
      "POST /engine/select-model": { ok: true },
      "POST /config/llm/test": { ok: true, model: "llama3.2:1b", ms: 300, sample: "Hi" },
      "POST /engine/warm": { ok: true },
      "POST /models/download": () => download.promise,
    });
    await fireEvent.click(await screen.findByRole("button", { name: "Set up local AI" }, firstHeading));
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Model tag" })).toHaveValue("llama3.2:1b"));
    await fireEvent.click(screen.getByRole("button", { name: "Download & set up" }));
    expect(await screen.findByRole("heading", { name: "You're all set" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Skip for now" })).toBeEnabled();
    await fireEvent.click(screen.getByRole("button", { name: "Load now" }));
    expect(await screen.findByRole("button", { name: "Loading…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Skip for now" })).toBeDisabled();
    download.release(new HttpError(500, "disk full"));
    expect(await screen.findByText("500 disk full")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Skip for now" })).toBeEnabled();
  });

  it("Begin shows the model step with the recommendation", async () => {
    await renderFrame({ "GET /config/onboarding": { completed: false } });
    await fireEvent.click(await screen.findByRole("button", { name: "Set up local AI" }, firstHeading));
    expect(await screen.findByRole("heading", { name: "Choose a model" })).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Model tag" })).toHaveValue("llama3.2:1b"));
    expect(screen.getByText("Detected 8 GB RAM — Llama 3.2 · 1B — tiny, fast is recommended.")).toBeInTheDocument();
    await fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(await screen.findByRole("heading", { name: "Set up your local AI" })).toBeInTheDocument();
  });
});
