import { vi } from "vitest";
import { fakeBackend, type Route } from "../../tests/backend";
import type { IntegrationRecord } from "./integrations.svelte";

// Connectors and a freshly loaded page store for the Integrations tests.

export async function freshIntegrations() {
  vi.resetModules();
  const store = await import("./integrations.svelte");
  const forms = await import("./forms.svelte");
  const confirm = await import("../stores/confirm.svelte");
  return { ...store, ...forms, ...confirm };
}

export type Modules = Awaited<ReturnType<typeof freshIntegrations>>;
export type Store = Modules["IntegrationsStore"];

export function connector(id: string, overrides: Partial<IntegrationRecord> = {}): IntegrationRecord {
  return {
    instance_id: id,
    provider: "slack",
    display_name: `Chat ${id}`,
    capabilities: ["messages"],
    sync_interval_min: 10,
    paused: false,
    config: {},
    health: { status: "ok", detail: "", capabilities: { messages: { status: "ok", last_error: "", last_sync_at: 100 } } },
    ...overrides,
  };
}

export const synced = (id: string, stamp: number) =>
  connector(id, { health: { status: "ok", capabilities: { messages: { status: "ok", last_sync_at: stamp } } } });
export const needsAuth = (id: string) => connector(id, { health: { status: "needs_auth", detail: "Grant access", capabilities: {} } });
export const PROVIDERS = {
  providers: [
    { provider: "slack", label: "Slack", capabilities: ["messages"] },
    { provider: "local_outlook", label: "Mail", capabilities: ["email", "calendar"] },
  ],
};

/** The store with `listed` read; the requests made so far forgotten. */
export async function loadedStore(routes: Record<string, Route>, listed: IntegrationRecord[] = [connector("a"), connector("b")], commands = {}) {
  const backend = fakeBackend({ "GET /integrations": { integrations: listed }, "GET /integrations/providers": PROVIDERS, ...routes }, commands);
  const modules = await freshIntegrations();
  await modules.IntegrationsStore.load();
  backend.requests.length = 0;
  return { backend, ...modules };
}
