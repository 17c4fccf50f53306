import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError } from "../../tests/backend";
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
