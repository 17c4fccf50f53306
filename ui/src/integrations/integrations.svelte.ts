import { SvelteMap } from "svelte/reactivity";
import { apiPath, apiRequest, httpStatusOf, openExternal, toError } from "../lib/api";
import { ConfirmedFields, fieldsOf } from "../lib/confirmed";
import { FreshReads } from "../lib/fresh-reads";
import { ItemActions } from "../lib/item-actions.svelte";
import { OnTheirWay, type SaveOnItsWay } from "../lib/on-their-way.svelte";
import { pollUntil } from "../lib/poll";
import { SerialWrites } from "../lib/serial-writes";
import { ConfirmDialogStore } from "../stores/confirm.svelte";

// Connected mail, calendar and message accounts (connectors): their records,
// the kinds that can be added, and every action on them.

export type HealthStatus = "ok" | "error" | "needs_auth" | string;

export interface CapabilityHealth {
  status?: HealthStatus;
  last_error?: string;
  last_sync_at?: number;
}

export interface IntegrationRecord {
  instance_id: string;
  provider: string;
  display_name: string;
  capabilities: string[];
  sync_interval_min: number;
  paused: boolean;
  config: Record<string, unknown>;
  health: {
    status: HealthStatus;
    detail?: string;
    capabilities?: Record<string, CapabilityHealth | undefined>;
  };
}

export interface ProviderInfo {
  provider: string;
  label: string;
  capabilities: string[];
}

export interface CalendarSource {
  name: string;
  account: string;
}

export interface Sources {
  accounts: string[];
  calendars: CalendarSource[];
}

export interface NewIntegration {
  provider: string;
  display_name: string;
  capabilities: string[];
}

export interface IntegrationUpdate {
  display_name: string;
  sync_interval_min: number;
  capabilities: string[];
  config: Record<string, unknown>;
}

/** A save of a connector's settings on its way. */
export type PendingUpdate = SaveOnItsWay<IntegrationUpdate>;

interface AccessReply {
  authorize_url?: string;
  needs_user_action?: boolean;
}

interface ProviderAuthReply {
  provider_auth?: { msgraph?: { client_id?: string; tenant?: string } };
}

export const SYNC_WAIT_MS = 45_000;
export const BROWSER_SIGN_IN_WAIT_MS = 300_000;
export const ACCESS_WAIT_MS = 30_000;
export const DEFAULT_TENANT = "common";

const CAPABILITY_LABELS: Record<string, string> = { email: "Email", calendar: "Calendar", messages: "Messages", issues: "Issues" };

export function capabilityLabel(capability: string): string {
  return CAPABILITY_LABELS[capability] ?? capability;
}

/** Newest `last_sync_at` over the connector's capabilities; 0 when there is none. */
export function newestSync(record: IntegrationRecord | undefined): number {
  let newest = 0;
  for (const capability of Object.values(record?.health?.capabilities ?? {})) {
    const stamp = capability?.last_sync_at;
    if (typeof stamp === "number" && stamp > newest) newest = stamp;
  }
  return newest;
}

/** What the page's error says failed: a read, or a write (a card's action, an add, a save of the Microsoft setup). */
type FailedCall = "list read" | "setup read" | "card action" | "add" | "setup save";

const WRITES: readonly FailedCall[] = ["card action", "add", "setup save"];

/** The actions of a card, each taking one press at a time. */
type CardAction = "sync" | "access" | "pause" | "resume" | "update" | "remove";

const runningKey = (id: string, kind: CardAction): string => JSON.stringify([id, kind]);

/** The one record of the Microsoft setup, among values on their way. */
const SETUP = "setup";

/** The Microsoft app registration's fields, as the setup form edits them. */
const PROVIDER_AUTH_FIELDS = ["msgraphClientId", "msgraphTenant"] as const;
type ProviderAuthFields = Pick<IntegrationsStoreImpl, (typeof PROVIDER_AUTH_FIELDS)[number]>;

class IntegrationsStoreImpl {
  integrations = $state<IntegrationRecord[]>([]);
  providers = $state<ProviderInfo[]>([]);
  loading = $state(false);
  /** The newest list read failed: the cards shown (those last read, if any) may not be all the backend holds. */
  listFailed = $state(false);
  error = $state<string | null>(null);
  /**
   * What the error says failed: a write's error stays through reads until the user acts again;
   * a read's goes when that read is made again, and succeeds.
   */
  #errorOf: FailedCall | null = null;
  msgraphClientId = $state("");
  msgraphTenant = $state(DEFAULT_TENANT);
  /** The body of the newest save of the Microsoft setup once the backend stored it; null before, or while one runs. */
  #storedAuth = $state<string | null>(null);
  /**
   * Connectors with an action running, each with the number of its running
   * actions. Kept per connector, so one card's action ending never enables
   * the buttons of another card whose action still runs.
   */
  #busy = new SvelteMap<string, number>();
  /** Reads of the list; actions change its records in place, and a read that may have missed one is read again. */
  readonly #reads = new FreshReads();
  /**
   * Counts the list reads and polls as they leave (and an action's reply as it arrives), so
   * that which of two left later is known: a card shows a reply only when it left after the
   * one it shows.
   */
  #departures = 0;
  /** Per connector, the departure of the reply its card shows. */
  readonly #shownAt = new Map<string, number>();
  /**
   * Per connector, the departure of the reply that last put its card in the list: a call that
   * left before it is about a connector since removed, and its reply changes nothing.
   */
  readonly #addedAt = new Map<string, number>();
  /** The actions running, by connector and kind: the same action of a card takes one press at a time. */
  readonly #running = new ItemActions();
  /** Per connector, the newest save of its settings still on its way. */
  readonly #updates = new OnTheirWay<PendingUpdate>();
  /** Reads of the Microsoft setup; one that may have missed its save is read again. */
  readonly #providerAuthReads = new FreshReads();
  /** What the backend holds of the Microsoft setup: text typed there that it does not hold yet stays through a read. */
  readonly #providerAuth: ConfirmedFields<ProviderAuthFields>;

  /**
   * The Microsoft registration's saves leave one at a time, so the backend keeps the last one
   * made; after a failed one (which the backend may have stored) it is read again.
   */
  readonly #authSaves = new SerialWrites(() => void this.#readProviderAuth().catch(() => {}));
  /** Saves asked for so far: only the newest one's success shows "Saved". */
  #authSaveCount = 0;
  /** The saves asked for when one last failed: its error stays until a save asked after it is stored. */
  #authFailedAfter = 0;
  /** The boxes as the newest save of the setup not answered yet sends them. */
  readonly #authOnItsWay = new OnTheirWay<string>();
  /**
   * The boxes hold what the newest read of the setup answered, or a save stored since: false
   * while a read is on its way, and after one failed. A save is built on such a read.
   */
  #authRead = false;
  /** The read a save waits for when the boxes hold no such read, shared by the saves asked for meanwhile. */
  #readBeforeSave: Promise<unknown> | null = null;
  /**
   * Each connector's writes leave one at a time; after a failed one (which the backend may
   * have applied) the connector is read again, so that its card shows what the backend holds.
   */
  readonly #cardWrites = new SerialWrites<string>((id) => void this.#refresh(id!));

  constructor() {
    this.#providerAuth = new ConfirmedFields(this.#providerAuthFields());
  }

  isBusy(id: string): boolean {
    return (this.#busy.get(id) ?? 0) > 0;
  }

  #begin(id: string): void {
    this.#busy.set(id, (this.#busy.get(id) ?? 0) + 1);
  }

  #end(id: string): void {
    const left = (this.#busy.get(id) ?? 1) - 1;
    if (left > 0) this.#busy.set(id, left);
    else this.#busy.delete(id);
  }

  find(id: string): IntegrationRecord | undefined {
    return this.integrations.find((record) => record.instance_id === id);
  }

  providerLabel(provider: string): string {
    return this.providers.find((entry) => entry.provider === provider)?.label ?? provider;
  }

  /** The capabilities the connector's provider can sync (its own list for an unknown provider). */
  providerCapabilities(record: IntegrationRecord): string[] {
    return this.providers.find((entry) => entry.provider === record.provider)?.capabilities ?? record.capabilities;
  }

  /**
   * Put a fresh record in place of the listed one. Only adding may append: a
   * late reply about a connector that has since been removed (or that a newer
   * load no longer lists) must not bring it back. A record that an action wrote
   * is a change for the list reads: a read that left before it is read again. It
   * counts as leaving when it arrives, since the backend applied the action before it
   * answered: a poll still on its way may have been answered before that, and is older.
   * `sentAt`: when the action's call left; one that left before the card was last added is
   * about the connector removed before, and changes nothing.
   */
  #merge(record: IntegrationRecord | null, how: { append?: boolean; sentAt?: number } = {}): void {
    if (record?.instance_id && how.sentAt !== undefined && this.#addedSince(record.instance_id, how.sentAt)) return;
    if (!this.#put(record, ++this.#departures, how.append === true)) return;
    this.#reads.changed();
  }

  /** The connector's card was put in the list after a call that left at `leftAt`. */
  #addedSince(id: string, leftAt: number): boolean {
    return (this.#addedAt.get(id) ?? 0) > leftAt;
  }

  /**
   * Replace the listed record (or append it when asked) with a reply that left at `leftAt`;
   * true when it is shown. A reply that left before the one the card shows is older and is
   * not shown: a slow poll answering after a list read that left later, say.
   */
  #put(record: IntegrationRecord | null, leftAt: number, append: boolean): record is IntegrationRecord {
    if (!record?.instance_id) return false;
    const id = record.instance_id;
    if ((this.#shownAt.get(id) ?? 0) > leftAt) return false;
    const index = this.integrations.findIndex((entry) => entry.instance_id === id);
    if (index >= 0) this.integrations[index] = record;
    else if (append) {
      this.integrations.push(record);
      this.#addedAt.set(id, leftAt);
    } else return false;
    this.#shownAt.set(id, leftAt);
    return true;
  }

  /**
   * The listed records of a read that left at `leftAt`, each card whose reply left later
   * (a poll every 1.5 s while it syncs) keeping it: a poll is no change for the list reads,
   * so a card polled more often than a slow list answers never holds the list back.
   */
  #newerOfEach(listed: IntegrationRecord[], leftAt: number): IntegrationRecord[] {
    return listed.map((record) => {
      const id = record?.instance_id;
      const shown = (this.#shownAt.get(id) ?? 0) > leftAt ? this.find(id) : undefined;
      if (shown) return shown;
      if (!this.find(id)) this.#addedAt.set(id, leftAt);
      this.#shownAt.set(id, leftAt);
      return record;
    });
  }

  /** Read the connectors and the kinds, as each time the page is shown. */
  load(): Promise<void> {
    this.loading = true;
    return this.#readList({ showFailure: true });
  }

  #showError(message: string, of: FailedCall): void {
    this.error = message;
    this.#errorOf = of;
  }

  /** The error goes when it says that one of `of` failed. */
  #clearError(...of: readonly FailedCall[]): void {
    if (this.#errorOf === null || !of.includes(this.#errorOf)) return;
    this.error = null;
    this.#errorOf = null;
  }

  /**
   * Read the list; a failure keeps the cards last read and marks the list unread. `showFailure`:
   * its message becomes the page's error (not after a failed add, whose error it would hide).
   */
  async #readList({ showFailure }: { showFailure: boolean }): Promise<void> {
    await this.#reads.read(
      async () => {
        const leftAt = ++this.#departures;
        const replies = await Promise.allSettled([
          apiRequest<{ integrations?: IntegrationRecord[] } | null>("/integrations"),
          apiRequest<{ providers?: ProviderInfo[] } | null>("/integrations/providers"),
        ]);
        return { leftAt, replies };
      },
      ({ leftAt, replies: [listed, kinds] }) => {
        if (listed.status === "fulfilled") {
          const records = listed.value?.integrations;
          this.integrations = Array.isArray(records) ? this.#newerOfEach(records, leftAt) : [];
        }
        this.listFailed = listed.status === "rejected";
        if (kinds.status === "fulfilled") this.providers = kinds.value?.providers ?? [];
        const failed = [listed, kinds].find((result) => result.status === "rejected");
        if (!failed) this.#clearError("list read");
        else if (showFailure) this.#showError(toError(failed.reason).message, "list read");
        this.loading = false;
      },
    );
  }

  async loadSources(id: string): Promise<Sources> {
    try {
      const reply = await apiRequest<Partial<Sources> | null>(apiPath`/integrations/${id}/sources`);
      return { accounts: reply?.accounts ?? [], calendars: reply?.calendars ?? [] };
    } catch {
      return { accounts: [], calendars: [] };
    }
  }

  /**
   * The added connector, or null when it was not added (the error is then shown). A failed
   * call may have been taken all the same, so the list is then read again: a connector of the
   * kind and name sent that the list did not hold before is this add's, and its error goes.
   */
  async add(body: NewIntegration): Promise<IntegrationRecord | null> {
    this.#clearError(...WRITES);
    const before = this.listFailed ? null : new Set(this.integrations.map((record) => record.instance_id));
    try {
      const record = await apiRequest<IntegrationRecord>("/integrations", { method: "POST", body });
      this.#merge(record, { append: true });
      return record;
    } catch (error) {
      this.#showError(toError(error).message, "add");
      await this.#readList({ showFailure: false });
      const made =
        before && !this.listFailed
          ? this.integrations.find((record) => !before.has(record.instance_id) && record.provider === body.provider && record.display_name === body.display_name)
          : undefined;
      if (!made) return null;
      this.#clearError("add");
      return made;
    }
  }

  /**
   * Run one action of a connector; true when it succeeded. A 404 means the connector is gone,
   * and its card goes. While it runs, the same action of the connector sends nothing (false).
   */
  async #action(id: string, kind: CardAction, action: () => Promise<void>): Promise<boolean> {
    const done = await this.#running.run([runningKey(id, kind)], async () => {
      this.#begin(id);
      this.#clearError(...WRITES);
      try {
        await action();
        return true;
      } catch (error) {
        // A 404 is the connector gone, and its card has left already.
        if (httpStatusOf(error) !== 404) this.#showError(toError(error).message, "card action");
        return false;
      } finally {
        this.#end(id);
      }
    });
    return done ?? false;
  }

  /**
   * A write of the connector; it leaves once the connector's writes before it have answered.
   * Its reply, and when it left.
   */
  #write<T>(id: string, method: "POST" | "PATCH" | "DELETE", path: string, body?: unknown): Promise<{ reply: T; sentAt: number }> {
    return this.#cardWrites.run(async () => {
      const sentAt = ++this.#departures;
      return { reply: await this.#leavesWhenGone(id, sentAt, apiRequest<T>(path, { method, body })), sentAt };
    }, id);
  }

  /**
   * The reply of a call about the connector that left at `leftAt`; a 404 (the backend no
   * longer has it) takes its card off first.
   */
  async #leavesWhenGone<T>(id: string, leftAt: number, call: Promise<T>): Promise<T> {
    try {
      return await call;
    } catch (error) {
      if (httpStatusOf(error) === 404) this.#gone(id, leftAt);
      throw error;
    }
  }

  #recordAction(id: string, kind: CardAction, method: "POST" | "PATCH", path: string, body?: unknown): Promise<boolean> {
    return this.#action(id, kind, async () => {
      const { reply, sentAt } = await this.#write<IntegrationRecord>(id, method, path, body);
      this.#merge(reply, { sentAt });
    });
  }

  /**
   * The connector is no longer at the backend, as a call that left at `leftAt` found: its card
   * leaves, and a list read on its way is read again. A card added since is another connector.
   */
  #gone(id: string, leftAt: number): void {
    if (!this.find(id) || this.#addedSince(id, leftAt)) return;
    this.integrations = this.integrations.filter((record) => record.instance_id !== id);
    this.#reads.changed();
  }

  /** Read a listed connector again after a failed write; the write's error stays whatever this read meets. */
  async #refresh(id: string): Promise<void> {
    if (!this.find(id)) return;
    await this.#reread(id).catch(() => {});
  }

  pause(id: string): Promise<boolean> {
    return this.#recordAction(id, "pause", "POST", apiPath`/integrations/${id}/pause`);
  }

  resume(id: string): Promise<boolean> {
    return this.#recordAction(id, "resume", "POST", apiPath`/integrations/${id}/resume`);
  }

  /**
   * Save a card's settings; false when it was not stored, so the form can stay open. Until it
   * answers, a settings form opened on the connector starts from what it sends (`pendingUpdate`).
   */
  update(id: string, body: IntegrationUpdate): Promise<boolean> {
    if (this.#running.running(runningKey(id, "update"))) return Promise.resolve(false);
    const stored = this.#recordAction(id, "update", "PATCH", apiPath`/integrations/${id}`, body);
    return this.#updates.run(id, { body, stored }, () => stored);
  }

  /** The newest save of the connector's settings still on its way, if any. */
  pendingUpdate(id: string): PendingUpdate | undefined {
    return this.#updates.get(id);
  }

  /** Read the connector again (silently: this is a poll) and show the reply. */
  async #reread(id: string): Promise<IntegrationRecord> {
    const leftAt = ++this.#departures;
    const record = await this.#leavesWhenGone(id, leftAt, apiRequest<IntegrationRecord>(apiPath`/integrations/${id}`, { silent: true }));
    this.#put(record, leftAt, false);
    return record;
  }

  /** Sync one connector and wait (up to 45 s) until it reports a newer sync. */
  syncNow(id: string): Promise<boolean> {
    return this.#action(id, "sync", async () => {
      const before = newestSync(this.find(id));
      await this.#write(id, "POST", apiPath`/sync/${id}`);
      await pollUntil(async () => newestSync(await this.#reread(id)) > before, SYNC_WAIT_MS);
    });
  }

  /** Grant the connector access, opening the provider's sign-in page when it has one. */
  authenticate(id: string): Promise<boolean> {
    return this.#action(id, "access", async () => {
      const { reply } = await this.#write<AccessReply | null>(id, "POST", apiPath`/integrations/${id}/auth`);
      const url = reply?.authorize_url;
      if (url) await openExternal(url);
      if (reply?.needs_user_action !== true) {
        await this.#reread(id);
        return;
      }
      const granted = await pollUntil(
        async () => (await this.#reread(id)).health?.status !== "needs_auth",
        url ? BROWSER_SIGN_IN_WAIT_MS : ACCESS_WAIT_MS,
      );
      if (!granted && url) throw new Error("timed out waiting for the browser sign-in");
    });
  }

  /** Ask first, then remove the connector. */
  confirmRemove(record: IntegrationRecord): void {
    ConfirmDialogStore.ask(
      `Remove ${record.display_name}?`,
      "Tessavo stops syncing this account and forgets its settings. You can connect it again later.",
      () => void this.remove(record.instance_id),
      "Remove",
    );
  }

  remove(id: string): Promise<boolean> {
    return this.#action(id, "remove", async () => {
      const { sentAt } = await this.#write(id, "DELETE", apiPath`/integrations/${id}`);
      this.#gone(id, sentAt);
    });
  }

  async loadProviderAuth(): Promise<void> {
    try {
      await this.#readProviderAuth();
    } catch (error) {
      this.#showError(toError(error).message, "setup read");
    }
  }

  /** Read the Microsoft setup; what the user typed there and no save has stored stays. */
  #readProviderAuth(): Promise<boolean> {
    this.#authRead = false;
    return this.#providerAuthReads.read(
      () => apiRequest<ProviderAuthReply | null>("/config/provider-auth"),
      (reply) => {
        const msgraph = reply?.provider_auth?.msgraph;
        const read: ProviderAuthFields = { msgraphClientId: msgraph?.client_id ?? "", msgraphTenant: msgraph?.tenant || DEFAULT_TENANT };
        Object.assign(this, this.#providerAuth.read(this.#providerAuthFields(), read));
        this.#authRead = true;
        this.#clearError("setup read");
      },
    );
  }

  /** "Saved": the newest save was stored, and the boxes still hold what it sent. */
  get providerAuthSaved(): boolean {
    return this.#storedAuth !== null && this.#storedAuth === JSON.stringify(this.#providerAuthBody());
  }

  /**
   * Save the registration as typed now; it leaves once an earlier save has answered, and
   * pressed again while the save of the same boxes is on its way it sends nothing. The save
   * sends both fields, so it is built on a read of them: while the newest read is on its way or
   * has failed, the setup is read first (keeping what was typed), and when it cannot be read
   * nothing is written.
   */
  async saveProviderAuth(): Promise<void> {
    // Pressed again while the save of what the boxes hold is on its way: that save sends it.
    const typed = JSON.stringify(this.#providerAuthFields());
    if (this.#authOnItsWay.get(SETUP) === typed) return;
    this.#storedAuth = null;
    const save = ++this.#authSaveCount;
    await this.#authOnItsWay.run(SETUP, typed, () => this.#saveProviderAuth(save));
  }

  async #saveProviderAuth(save: number): Promise<void> {
    if (!this.#authRead) {
      const unread = await this.#readBeforeSaving();
      if (unread !== null) return this.#authSaveFailed(unread);
    }
    const body = this.#providerAuthBody();
    const saved = this.#providerAuth.sending(this.#providerAuthFields());
    try {
      await this.#providerAuthReads.change(() => this.#authSaves.run(() => apiRequest("/config/provider-auth", { method: "PUT", body })));
      saved();
      this.#authRead = true;
      if (save > this.#authFailedAfter) this.#clearError("setup save");
      if (save === this.#authSaveCount) this.#storedAuth = JSON.stringify(body);
    } catch (error) {
      this.#authSaveFailed(toError(error).message);
    }
  }

  #authSaveFailed(message: string): void {
    this.#showError(message, "setup save");
    this.#authFailedAfter = this.#authSaveCount;
  }

  /** Read the setup before a save: null once it has been read, else the error saying the save is off. */
  async #readBeforeSaving(): Promise<string | null> {
    this.#readBeforeSave ??= this.#readProviderAuth().finally(() => (this.#readBeforeSave = null));
    let why = "";
    try {
      await this.#readBeforeSave;
    } catch (error) {
      why = ` (${toError(error).message})`;
    }
    // A newer read (the page shown again) may have taken this one's place, and failed.
    return this.#authRead ? null : `Microsoft account setup not saved: couldn't read it from the backend${why}`;
  }

  #providerAuthBody(): { provider: string; client_id: string; tenant: string } {
    return { provider: "msgraph", client_id: this.msgraphClientId.trim(), tenant: this.msgraphTenant.trim() || DEFAULT_TENANT };
  }

  #providerAuthFields(): ProviderAuthFields {
    return fieldsOf(this, PROVIDER_AUTH_FIELDS);
  }
}

export const IntegrationsStore = new IntegrationsStoreImpl();

/** "paused" while paused, else the health status. */
export function connectorStatus(record: IntegrationRecord): HealthStatus {
  return record.paused ? "paused" : record.health?.status;
}

const STATUS_LABELS: Record<string, string> = { ok: "Connected", error: "Error", needs_auth: "Needs access", paused: "Paused" };

export function statusLabel(status: HealthStatus): string {
  return STATUS_LABELS[status] ?? status;
}

export type StatusTone = "success" | "destructive" | "outline" | "secondary";

export function statusTone(status: HealthStatus): StatusTone {
  if (status === "ok") return "success";
  if (status === "error") return "destructive";
  if (status === "needs_auth") return "outline";
  return "secondary";
}

/**
 * "never", "just now", "5m ago", "3h ago", "2d ago". A stamp of 0 is a
 * connector that has not synced yet, not one that synced in 1970.
 */
export function lastSyncText(record: IntegrationRecord, nowMs: number = Date.now()): string {
  const newest = newestSync(record);
  if (newest <= 0) return "never";
  const age = nowMs / 1000 - newest;
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  if (age < 86_400) return `${Math.floor(age / 3600)}h ago`;
  return `${Math.floor(age / 86_400)}d ago`;
}
