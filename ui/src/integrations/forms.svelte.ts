import { ConfirmedFields, fieldsOf } from "../lib/confirmed";
import { IntegrationsStore, type CalendarSource, type IntegrationRecord, type IntegrationUpdate, type ProviderInfo, type Sources } from "./integrations.svelte";

// The two forms of the Integrations page: adding a connector, and one
// connector's settings (with the local mail and calendar choices).

export const LOCAL_MAIL_PROVIDER = "local_outlook";
export const MAIL_APPS = ["Mail", "Microsoft Outlook"] as const;
export const DEFAULT_INTERVAL_MIN = 10;
export const DEFAULT_MAIL_LIMIT = 100;
export const DEFAULT_DAYS_BACK = 7;
export const DEFAULT_DAYS_FORWARD = 30;

/** The list without `value` when it holds it, else with `value` appended. */
export function toggled<T>(list: readonly T[], value: T): T[] {
  return list.includes(value) ? list.filter((entry) => entry !== value) : [...list, value];
}

/** A number box's text as a number; undefined when it is empty or not a number. */
function typedNumber(text: string | number | null | undefined): number | undefined {
  if (text === null || text === undefined || String(text).trim() === "") return undefined;
  const value = Number(text);
  return Number.isFinite(value) ? value : undefined;
}

/** The typed number, or `fallback` when it is empty, not a number, or zero. */
function positiveOr(text: string, fallback: number): number {
  return typedNumber(text) || fallback;
}

/** The typed number (0 allowed), or `fallback` when it is empty or not a number. */
function numberOr(text: string, fallback: number): number {
  return typedNumber(text) ?? fallback;
}

export class AddIntegrationForm {
  open = $state(false);
  provider = $state("");
  name = $state("");
  capabilities = $state<string[]>([]);
  /** An add is on its way to the backend. */
  adding = $state(false);
  /** Counts the openings, so that an add's answer closes only the opening that sent it. */
  #opening = 0;

  get providerInfo(): ProviderInfo | undefined {
    return IntegrationsStore.providers.find((entry) => entry.provider === this.provider);
  }

  /** Open with the first provider and all of its capabilities chosen. */
  show(): void {
    this.#opening += 1;
    this.name = "";
    this.choose(IntegrationsStore.providers[0]?.provider ?? "");
    this.open = true;
  }

  choose(provider: string): void {
    this.provider = provider;
    this.capabilities = [...(IntegrationsStore.providers.find((entry) => entry.provider === provider)?.capabilities ?? [])];
  }

  toggle(capability: string): void {
    this.capabilities = toggled(this.capabilities, capability);
  }

  /** Add the connector; the form closes only when the backend took it, unless it was opened again meanwhile. */
  async connect(): Promise<void> {
    // One add at a time: a second press while the first is on its way would add the account twice.
    if (!this.provider || this.adding) return;
    this.adding = true;
    const opening = this.#opening;
    try {
      const added = await IntegrationsStore.add({
        provider: this.provider,
        display_name: this.name.trim() || this.provider,
        capabilities: [...this.capabilities],
      });
      if (added && opening === this.#opening) this.open = false;
    } finally {
      this.adding = false;
    }
  }
}

export class IntegrationSettingsForm {
  open = $state(false);
  name = $state("");
  interval = $state("");
  capabilities = $state<string[]>([]);
  excludeSenders = $state("");
  mailApp = $state<string>(MAIL_APPS[0]);
  mailLimit = $state("");
  daysBack = $state("");
  daysForward = $state("");
  accounts = $state<string[]>([]);
  calendars = $state<string[]>([]);
  sourcesLoading = $state(false);
  sources = $state.raw<Sources>({ accounts: [], calendars: [] });
  #sourcesRequest = 0;
  /** Counts the openings, so that a save's answer closes only the opening that sent it. */
  #opening = 0;
  /** What the user changed in this opening: those fields stay, the others follow the card's record. */
  #edits: ConfirmedFields<SettingsValues> | undefined;

  constructor(readonly id: string) {}

  get record(): IntegrationRecord | undefined {
    return IntegrationsStore.find(this.id);
  }

  /** Open the form filled from the connector, or close it when it is open. */
  toggleOpen(): void {
    if (this.open) this.close();
    else this.show();
  }

  /**
   * Open the form filled from the connector. While a save of its settings is on its way, the
   * form starts from what that save sends: its changes are the user's until it is stored.
   */
  show(): void {
    const record = this.record;
    if (!record) return;
    this.#opening += 1;
    const values = settingsOf(record);
    const edits = new ConfirmedFields(values);
    Object.assign(this, values);
    const pending = IntegrationsStore.pendingUpdate(this.id);
    if (pending) {
      const sent = settingsOf({ ...record, ...pending.body });
      Object.assign(this, sent);
      edits.startsFromSave(sent, pending.stored);
    }
    this.#edits = edits;
    this.open = true;
    void this.#loadSources();
  }

  /** Show the card's record as it stands now in the fields the user has not changed. */
  follow(): void {
    const record = this.record;
    if (!this.open || !record || !this.#edits) return;
    Object.assign(this, this.#edits.read(fieldsOf(this, SETTINGS_FIELDS), settingsOf(record)));
  }

  close(): void {
    this.open = false;
    this.#sourcesRequest += 1;
  }

  async #loadSources(): Promise<void> {
    const request = ++this.#sourcesRequest;
    this.sources = { accounts: [], calendars: [] };
    this.sourcesLoading = true;
    const sources = await IntegrationsStore.loadSources(this.id);
    if (request !== this.#sourcesRequest) return;
    this.sources = sources;
    this.sourcesLoading = false;
  }

  toggleCapability(capability: string): void {
    this.capabilities = toggled(this.capabilities, capability);
  }

  toggleAccount(account: string): void {
    this.accounts = toggled(this.accounts, account);
  }

  toggleCalendar(calendar: string): void {
    this.calendars = toggled(this.calendars, calendar);
  }

  /**
   * Save the user's changes on top of the card's record as it stands now; the form closes when
   * the backend stored them, unless it was opened again meanwhile. After a failed save, which
   * the backend may have taken, the changes stay the user's and the next save sends them.
   */
  async save(): Promise<void> {
    const edits = this.#edits;
    if (!this.open || !edits) return;
    this.follow();
    const record = this.record;
    if (!record) return;
    const values = fieldsOf(this, SETTINGS_FIELDS);
    const stored = edits.sending(values);
    const opening = this.#opening;
    if (!(await IntegrationsStore.update(this.id, buildUpdate(record, values)))) return;
    stored();
    if (opening === this.#opening) this.close();
  }
}

/** What the settings form holds, as `buildUpdate` reads it. */
export interface SettingsValues {
  name: string;
  interval: string;
  capabilities: string[];
  excludeSenders: string;
  mailApp: string;
  mailLimit: string;
  daysBack: string;
  daysForward: string;
  accounts: string[];
  calendars: string[];
}

const SETTINGS_FIELDS = [
  "name",
  "interval",
  "capabilities",
  "excludeSenders",
  "mailApp",
  "mailLimit",
  "daysBack",
  "daysForward",
  "accounts",
  "calendars",
] as const satisfies readonly (keyof SettingsValues)[];

/** The settings form's fields as they show the connector's record. */
function settingsOf(record: IntegrationRecord): SettingsValues {
  const config = record.config ?? {};
  return {
    name: record.display_name,
    interval: String(record.sync_interval_min ?? ""),
    capabilities: [...(record.capabilities ?? [])],
    excludeSenders: Array.isArray(config.exclude_senders) ? config.exclude_senders.join("\n") : "",
    mailApp: typeof config.mail_app === "string" && config.mail_app ? config.mail_app : MAIL_APPS[0],
    mailLimit: String(typeof config.mail_limit === "number" && config.mail_limit ? config.mail_limit : DEFAULT_MAIL_LIMIT),
    daysBack: String(typeof config.calendar_back_days === "number" ? config.calendar_back_days : DEFAULT_DAYS_BACK),
    daysForward: String(typeof config.calendar_forward_days === "number" ? config.calendar_forward_days : DEFAULT_DAYS_FORWARD),
    accounts: Array.isArray(config.accounts) ? config.accounts.map(String) : [],
    calendars: Array.isArray(config.calendars) ? config.calendars.map(String) : [],
  };
}

/** The PATCH body of a card's settings form; config keys the form does not edit are carried along. */
export function buildUpdate(record: IntegrationRecord, form: SettingsValues): IntegrationUpdate {
  const config: Record<string, unknown> = { ...(record.config ?? {}) };
  const senders = form.excludeSenders
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter(Boolean);
  if (senders.length > 0) config.exclude_senders = senders;
  else delete config.exclude_senders;
  if (record.provider === LOCAL_MAIL_PROVIDER) {
    config.mail_app = form.mailApp;
    config.mail_limit = positiveOr(form.mailLimit, DEFAULT_MAIL_LIMIT);
    config.calendar_back_days = numberOr(form.daysBack, DEFAULT_DAYS_BACK);
    config.calendar_forward_days = numberOr(form.daysForward, DEFAULT_DAYS_FORWARD);
    if (form.accounts.length > 0) config.accounts = [...form.accounts];
    else delete config.accounts;
    if (form.calendars.length > 0) config.calendars = [...form.calendars];
    else delete config.calendars;
  }
  return {
    display_name: form.name.trim() || record.provider,
    sync_interval_min: positiveOr(form.interval, DEFAULT_INTERVAL_MIN),
    capabilities: [...form.capabilities],
    config,
  };
}

/** Calendars grouped by account in order of first appearance; an empty account reads "Other". */
export function calendarGroups(calendars: readonly CalendarSource[]): { account: string; names: string[] }[] {
  const groups = new Map<string, string[]>();
  for (const calendar of calendars) {
    const account = calendar.account || "Other";
    groups.set(account, [...(groups.get(account) ?? []), calendar.name]);
  }
  return [...groups].map(([account, names]) => ({ account, names }));
}
