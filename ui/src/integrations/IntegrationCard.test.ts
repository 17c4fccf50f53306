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
  const backend = fakeBackend({ "GET /integrations": { integrations: [record] }, "GET /integrations/providers": { providers: [] } });
  vi.resetModules();
  const { IntegrationsStore } = await import("./integrations.svelte");
  const { default: IntegrationCard } = await import("./IntegrationCard.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  await IntegrationsStore.load();
  const view = testing.render(IntegrationCard, { id: record.instance_id });
  const buttons = () => [...view.container.querySelectorAll("button")].map((b) => `${b.getAttribute("title") ?? b.textContent!.trim()}${b.disabled ? " (off)" : ""}`);
  return { view, buttons, backend, IntegrationsStore, testing };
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

  // The open settings form shows each newer record of the connector (a list read here) in the
  // boxes the user has not changed, and keeps what the user typed.
  it("an open settings form follows the connector's record where the user left it alone", async () => {
    const { view, backend, IntegrationsStore, testing } = await renderCard(base);
    await testing.fireEvent.click(view.getByRole("button", { name: "Edit settings of Work mail" }));
    const box = (label: string) => view.getByLabelText(label) as HTMLInputElement;
    await testing.fireEvent.input(box("Name"), { target: { value: "Home mail" } });
    backend.routes["GET /integrations"] = { integrations: [{ ...base, sync_interval_min: 30 }] };
    await IntegrationsStore.load();
    await vi.waitFor(() => expect([box("Name").value, box("Sync every (minutes)").value]).toEqual(["Home mail", "30"]));
  });

  it("titles a failing capability's chip with its last error and shows the interval", async () => {
    const { view } = await renderCard(base);
    expect(view.getByText("Email").getAttribute("title")).toBe("IMAP refused");
    expect(view.getByText("Calendar").getAttribute("title")).toBeNull();
    expect(view.getByText("· every 15 min")).toBeInTheDocument();
  });
});
