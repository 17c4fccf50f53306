import { apiRequest, queryString, runJob, toError, type JobRecord } from "../lib/api";
import { pollUntil } from "../lib/poll";

// The digest: what the connected accounts synced, briefings over a period
// and questions to the inbox. The store outlives its screen, so the filter,
// the last briefing and the last answer are shown again when it reopens.

export type Capability = "email" | "calendar" | "messages";
export type CapabilityFilter = "" | Capability;
export type BriefingPeriod = "today" | "yesterday" | "week";

export interface FeedTask {
  id: string;
  status: string;
  task: string;
}

export interface FeedItem {
  item_id: string;
  capability: string;
  subject?: string;
  author?: string;
  summary?: string;
  preview?: string;
  tasks?: FeedTask[];
  url?: string;
  ts?: number;
}

export interface BriefingRecord {
  id: string;
  created_at: number;
  body: string;
}

interface SyncCapability {
  last_sync_at?: number;
}

interface ConnectorHealth {
  health?: { capabilities?: Record<string, SyncCapability | undefined> };
}

export const FEED_LIMIT = 100;
/** How long a sync-and-reload waits for a connector to report a newer sync. */
export const SYNC_WAIT_MS = 45_000;

interface BriefingJob extends JobRecord {
  digest?: string;
  item_count?: number;
}

interface AskJob extends JobRecord {
  answer?: string;
}

/** Newest `last_sync_at` over every capability of every connector; 0 when there is none. */
export function newestSyncTime(integrations: readonly ConnectorHealth[] | undefined): number {
  let newest = 0;
  for (const connector of integrations ?? []) {
    for (const capability of Object.values(connector.health?.capabilities ?? {})) {
      const stamp = capability?.last_sync_at;
      if (typeof stamp === "number" && stamp > newest) newest = stamp;
    }
  }
  return newest;
}

class DigestStoreImpl {
  items = $state<FeedItem[]>([]);
  error = $state<string | null>(null);
  capability = $state<CapabilityFilter>("");
  briefings = $state<BriefingRecord[]>([]);
  briefing = $state("");
  briefingPeriod = $state<BriefingPeriod>("today");
  briefingCount = $state(0);
  briefingLoading = $state(false);
  briefingError = $state<string | null>(null);
  askInput = $state("");
  askAnswer = $state("");
  askLoading = $state(false);
  askError = $state<string | null>(null);

  /** Feed loads and sync-and-reloads running now. */
  #running = $state(0);
  // Only the newest feed fetch and the newest briefing may change what is shown:
  // a reply to an older one (another filter, another period) is dropped.
  #feedRequest = 0;
  #briefingRequest = 0;

  /** A feed load or a sync-and-reload runs. */
  get loading(): boolean {
    return this.#running > 0;
  }

  async #fetchFeed(): Promise<void> {
    const request = ++this.#feedRequest;
    const path = `/integrations/items${queryString({ limit: FEED_LIMIT, capability: this.capability || undefined })}`;
    try {
      const reply = await apiRequest<{ items?: FeedItem[] } | null>(path);
      if (request === this.#feedRequest) this.items = reply?.items ?? [];
    } catch (error) {
      if (request === this.#feedRequest) this.error = toError(error).message;
    }
  }

  async load(): Promise<void> {
    this.#running += 1;
    this.error = null;
    try {
      await this.#fetchFeed();
    } finally {
      this.#running -= 1;
    }
  }

  async loadBriefings(): Promise<void> {
    try {
      const reply = await apiRequest<{ briefings?: BriefingRecord[] } | null>("/integrations/briefings");
      this.briefings = reply?.briefings ?? [];
    } catch {
      // the history is a background load: it fails silently
    }
  }

  async #newestSync(): Promise<number> {
    try {
      const reply = await apiRequest<{ integrations?: ConnectorHealth[] } | null>("/integrations", { silent: true });
      return newestSyncTime(reply?.integrations);
    } catch {
      return 0;
    }
  }

  /** Sync every connector, wait until one reports a newer sync, then reload the feed. */
  async refresh(): Promise<void> {
    this.#running += 1;
    this.error = null;
    try {
      const before = await this.#newestSync();
      let started: { count?: number } | null;
      try {
        started = await apiRequest<{ count?: number } | null>("/sync", { method: "POST" });
      } catch (error) {
        this.error = toError(error).message;
        return;
      }
      if ((started?.count ?? 0) > 0) {
        await pollUntil(async () => (await this.#newestSync()) > before, SYNC_WAIT_MS);
      }
      await this.#fetchFeed();
    } finally {
      this.#running -= 1;
    }
  }

  async setFilter(capability: CapabilityFilter): Promise<void> {
    if (capability === this.capability) return;
    this.capability = capability;
    await this.load();
  }

  async generateBriefing(period?: BriefingPeriod): Promise<void> {
    if (period) this.briefingPeriod = period;
    const request = ++this.#briefingRequest;
    this.briefingLoading = true;
    this.briefingError = null;
    try {
      const result = await runJob<BriefingJob>("/integrations/digest", { period: this.briefingPeriod });
      if (request !== this.#briefingRequest) return;
      this.briefing = result.digest ?? "";
      this.briefingCount = result.item_count ?? 0;
    } catch (error) {
      if (request === this.#briefingRequest) this.briefingError = toError(error).message;
    } finally {
      if (request === this.#briefingRequest) this.briefingLoading = false;
    }
  }

  async ask(): Promise<void> {
    const question = this.askInput.trim();
    if (!question) return;
    this.askLoading = true;
    this.askError = null;
    this.askAnswer = "";
    try {
      const period = this.briefingPeriod === "today" ? "week" : this.briefingPeriod;
      const result = await runJob<AskJob>("/integrations/ask", { question, period });
      this.askAnswer = result.answer ?? "";
    } catch (error) {
      this.askError = toError(error).message;
    } finally {
      this.askLoading = false;
    }
  }
}

export const DigestStore = new DigestStoreImpl();

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86_400;
const WEEK = 7 * DAY;

/** "just now", "5m ago", "2h ago", "3d ago", or a local date (time) for older or future items. */
export function relativeTime(ts: number | undefined | null, nowMs: number = Date.now()): string {
  if (typeof ts !== "number" || !Number.isFinite(ts)) return "";
  const age = nowMs / 1000 - ts;
  const date = new Date(ts * 1000);
  if (age < 0) return date.toLocaleString();
  if (age < MINUTE) return "just now";
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m ago`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h ago`;
  if (age < WEEK) return `${Math.floor(age / DAY)}d ago`;
  return date.toLocaleDateString();
}

/** The title of an item, or its kind's stand-in when it has none. */
export function itemSubject(item: FeedItem): string {
  if (item.subject) return item.subject;
  return item.capability === "calendar" ? "(untitled event)" : "(no subject)";
}

const OPENABLE = /^(https?:\/\/|message:)/i;

/** Whether the item's link may be offered as "Open". */
export function canOpen(url: string | undefined): url is string {
  return typeof url === "string" && OPENABLE.test(url);
}
