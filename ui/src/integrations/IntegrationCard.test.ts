import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { IntegrationRecord } from "./integrations.svelte";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const base: IntegrationRecord = {
  instance_id: "i-1",
  provider: "msgraph",
  display_name: "Work mail",
  capabilities: ["email", "calendar"],
  sync_interval_min: 15,
  paused: false,
  config: {},
  health: { status: "ok", detail: "", capabilities: { email: { status: "error", last_error: "IMAP refused", last_sync_at: 0 } } },
};

async function renderCard(record: IntegrationRecord) {
  fakeBackend({ "GET /integrations": { integrations: [record] }, "GET /integrations/providers": { providers: [] } });
  vi.resetModules();
  const { IntegrationsStore } = await import("./integrations.svelte");
  const { default: IntegrationCard } = await import("./IntegrationCard.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  await IntegrationsStore.load();
  const view = testing.render(IntegrationCard, { id: record.instance_id });
  const buttons = () => [...view.container.querySelectorAll("button")].map((b) => `${b.getAttribute("title") ?? b.textContent!.trim()}${b.disabled ? " (off)" : ""}`);
  return { view, buttons };
}

describe("IntegrationCard", () => {
  it.each([
    {
      name: "paused and needing access",
      record: { ...base, paused: true, health: { status: "needs_auth", detail: "Sign in again to keep syncing." } },
      badge: "Paused",
      detail: "Sign in again to keep syncing.",
      buttons: ["Sync now", "Grant access", "Resume", "Edit settings", "Remove"],
    },
    {
      name: "connected",
      record: base,
      badge: "Connected",
      detail: null,
      buttons: ["Sync now", "Granted (off)", "Pause", "Edit settings", "Remove"],
    },
    {
      name: "failing",
      record: { ...base, health: { ...base.health, status: "error", detail: "Token expired" } },
      badge: "Error",
      detail: "Token expired",
      buttons: ["Sync now", "Granted (off)", "Pause", "Edit settings", "Remove"],
    },
  ])("$name", async ({ record, badge, detail, buttons: expected }) => {
    const { view, buttons } = await renderCard(record);
    expect(view.getByTestId("integration-status").textContent).toBe(badge);
    expect(view.container.querySelector("article > p")?.textContent ?? null).toBe(detail);
    expect(buttons()).toEqual(expected);
    expect(view.getByTestId("last-sync").textContent).toBe("Last sync: never");
  });

  it("titles a failing capability's chip with its last error and shows the interval", async () => {
    const { view } = await renderCard(base);
    expect(view.getByText("Email").getAttribute("title")).toBe("IMAP refused");
    expect(view.getByText("Calendar").getAttribute("title")).toBeNull();
    expect(view.getByText("· every 15 min")).toBeInTheDocument();
  });
});
