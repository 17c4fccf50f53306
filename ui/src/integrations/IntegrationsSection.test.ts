import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError, settle } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const EMPTY = "No integrations connected yet.";

describe("IntegrationsSection", () => {
  // The page says the list is empty only when the backend said so.
  it.each([
    { name: "an empty list read", list: { integrations: [] }, banner: null, empty: true },
    { name: "a failed list read", list: new HttpError(502, "backend busy"), banner: "502 backend busy", empty: false },
  ])("$name", async ({ list, banner, empty }) => {
    fakeBackend({ "GET /integrations": list, "GET /integrations/providers": { providers: [] }, "GET /config/provider-auth": { provider_auth: {} } });
    vi.resetModules();
    const { default: IntegrationsSection } = await import("./IntegrationsSection.svelte");
    const testing = await import("@testing-library/svelte");
    cleanup = testing.cleanup;
    const view = testing.render(IntegrationsSection);
    await vi.waitFor(() => expect(view.queryByText("Loading…")).toBeNull());
    expect(view.queryByTestId("integrations-error")?.textContent ?? null).toBe(banner);
    expect(view.queryByText(EMPTY) !== null).toBe(empty);
  });
});

// A card's settings form belongs to its connector, not to the record the list last gave: a read
// of the card (after a failed save, or a poll) leaves the form open with what the user typed.
describe("a card's settings form through a read of its card", () => {
  const CARD = {
    instance_id: "i-1",
    provider: "msgraph",
    display_name: "Work mail",
    capabilities: ["email"],
    sync_interval_min: 15,
    paused: false,
    config: {},
    health: { status: "ok", detail: "" },
  };
  it.each([
    { name: "a refused save", save: true },
    { name: "a poll of the card", save: false },
  ])("$name", async ({ save }) => {
    const backend = fakeBackend({
      "GET /integrations": { integrations: [CARD] },
      "GET /integrations/providers": { providers: [] },
      "GET /config/provider-auth": { provider_auth: {} },
      "GET /integrations/i-1": () => ({ ...CARD }),
      "PATCH /integrations/i-1": new HttpError(500, '{"detail":"read-only"}'),
    });
    vi.resetModules();
    const { IntegrationsStore } = await import("./integrations.svelte");
    const { default: IntegrationsSection } = await import("./IntegrationsSection.svelte");
    const testing = await import("@testing-library/svelte");
    cleanup = testing.cleanup;
    const view = testing.render(IntegrationsSection);
    await testing.fireEvent.click(await view.findByRole("button", { name: "Edit settings of Work mail" }));
    const name = () => view.queryByLabelText("Name") as HTMLInputElement | null;
    await testing.fireEvent.input(name()!, { target: { value: "Home mail" } });
    if (save) await testing.fireEvent.submit(view.getByRole("button", { name: "Save" }).closest("form")!);
    else await IntegrationsStore.load();
    await vi.waitFor(() => expect(backend.requests).toContain(save ? "GET /integrations/i-1" : "GET /integrations"));
    await settle(10);
    expect(name()?.value ?? null).toBe("Home mail");
  });
});
