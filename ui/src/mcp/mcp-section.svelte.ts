import { apiRequest, queryString, toError } from "../lib/api";
import { ConfirmedFields } from "../lib/confirmed";
import { FreshReads, type ReadOptions } from "../lib/fresh-reads";
import { ItemActions } from "../lib/item-actions.svelte";
import type { SettingsHooks, SettingsSection } from "../settings/section";
import { ConfirmDialogStore } from "../stores/confirm.svelte";
import { commandLine, type RegistryEntry } from "./registry";
import {
  emptyEntry,
  entryFromServer,
  fieldsByKey,
  forgetFindings,
  hasContent,
  keepShownEntries,
  rowsByKey,
  serversForSave,
  serverToWire,
  type DiscoverStatus,
  type McpServerConfig,
  type McpServerEntry,
  type RowFieldsByKey,
  type ToolInfo,
} from "./servers";
import { RowActions, type Ticket } from "./row-actions";
import { browserSignIn } from "./sign-in";

// The MCP Tools page's part of the settings: the tool servers, their discovery
// and sign-in, and the public registry's directory.

export type RegistryStatus = "idle" | "loading" | "ok" | "error";

interface McpReply {
  servers?: McpServerConfig[];
  tools?: Record<string, ToolInfo[]>;
  authenticated?: Record<string, boolean>;
  token_backend?: string;
}

interface DiscoverReply {
  ok?: boolean;
  tools?: ToolInfo[];
  needs_auth?: boolean;
  error?: string;
}

interface RegistryReply {
  ok?: boolean;
  servers?: RegistryEntry[];
  error?: string;
}

const key = (name: string) => name.trim().toLowerCase();

export class McpSection implements SettingsSection {
  mcpServers = $state<McpServerEntry[]>([]);
  lastAddedMcpIndex = $state(-1);
  tokenBackend = $state<"keyring" | "file">("keyring");
  registryOpen = $state(false);
  registryQuery = $state("");
  registryResults = $state.raw<RegistryEntry[]>([]);
  registryStatus = $state<RegistryStatus>("idle");
  registryError = $state("");
  #hooks: SettingsHooks;
  #registrySearch = 0;
  /**
   * Reads of the servers. A discovery, sign-in or sign-out shows on its row as soon as the
   * backend has made it, and a row's edit before its save ends: a read that may have missed
   * either is read again.
   */
  readonly #reads: FreshReads;
  /**
   * What the user changed of the saved rows, field by field: an edited field, or the removal of
   * a row, that the backend does not hold yet stays on the page through a read, and the next
   * save sends it; the other fields show what the backend holds. Rows added and not saved have
   * no id yet: `#unsaved` keeps them.
   */
  readonly #stored: ConfirmedFields<RowFieldsByKey>;
  /** Rows shown that the backend does not hold: added and not saved yet, or left out of the last save. */
  #unsaved = new WeakSet<McpServerEntry>();
  /** The settings screen closed since the last read: the next one shows the rows anew. */
  #screenClosed = false;
  /** Discoveries, sign-ins and sign-outs started on each row, so that one outrun by another is known. */
  readonly #actions = new RowActions();
  /** Each server's sign-out, one press at a time. */
  readonly #signOuts = new ItemActions();

  constructor(hooks: SettingsHooks) {
    this.#hooks = hooks;
    this.#reads = new FreshReads(hooks.saves);
    this.#stored = new ConfirmedFields(fieldsByKey(this.mcpServers));
  }

  async load(options?: ReadOptions): Promise<void> {
    await this.#reads.read(
      () => apiRequest<McpReply | null>("/config/mcp"),
      (reply) => {
        const read = (reply?.servers ?? []).map((server) =>
          entryFromServer(server, reply?.tools?.[server.id] ?? [], reply?.authenticated?.[server.id] === true),
        );
        if (this.#screenClosed) this.#forgetVisit();
        const fields = rowsByKey(this.#stored.read(fieldsByKey(this.mcpServers), fieldsByKey(read)));
        // A row shown that the read gave (one a failed save took) follows the backend from now on.
        this.mcpServers = keepShownEntries(
          this.mcpServers,
          read,
          fields,
          (entry) => this.#unsaved.has(entry),
          (entry) => this.#unsaved.delete(entry),
        );
        this.tokenBackend = reply?.token_backend === "file" ? "file" : "keyring";
        this.lastAddedMcpIndex = -1;
      },
      options,
    );
  }

  async save(): Promise<void> {
    const rows = [...this.mcpServers];
    const servers = serversForSave(rows);
    const sent = new Set(rows.filter(hasContent));
    // Keyed once the rows sent have their ids, as a read of what the backend then holds keys them.
    const saved = this.#stored.sending(fieldsByKey([...sent]));
    await apiRequest("/config/mcp", { method: "PUT", body: { servers } });
    saved();
    // The backend now holds the rows sent and no other row shown.
    for (const row of rows) {
      if (sent.has(row)) this.#unsaved.delete(row);
      else this.#unsaved.add(row);
    }
  }

  /** Before the first read of the servers, a row added with content is the user's change to save. */
  edited(): boolean {
    const rowEdited = this.#stored.edited(fieldsByKey(this.mcpServers));
    if (this.#stored.confirmedOnce) return false;
    return rowEdited || this.#addedRows();
  }

  /** Whether the user's edits, or rows added with content, wait for a save that stores them. */
  holdsEdits(): boolean {
    return this.#stored.holdsEdits(fieldsByKey(this.mcpServers)) || this.#addedRows();
  }

  /** Rows added with content that the backend does not hold yet. */
  #addedRows(): boolean {
    return this.mcpServers.some((row) => this.#unsaved.has(row) && hasContent(row));
  }

  /** The screen closed: when it opens again its rows are read anew (after a save still due). */
  dispose(): void {
    this.#screenClosed = true;
  }

  /**
   * Forget what this visit of the screen found that the backend does not hold. A new row with
   * content stays: closing the screen saved it, so its save failed and the next one sends it.
   */
  #forgetVisit(): void {
    this.#screenClosed = false;
    this.#unsaved = new WeakSet(this.mcpServers.filter((row) => this.#unsaved.has(row) && hasContent(row)));
    for (const row of this.mcpServers) forgetFindings(row);
  }

  /** A new empty row, focused; saved once it has content. */
  addMcpServer(): void {
    this.#addRow(emptyEntry());
  }

  #addRow(entry: McpServerEntry): void {
    this.mcpServers.push(entry);
    this.lastAddedMcpIndex = this.mcpServers.length - 1;
    this.#unsaved.add(this.mcpServers[this.lastAddedMcpIndex]!);
  }

  /** Remove the row `entry`, wherever reads have moved it since; one already gone stays gone. */
  removeMcpServer(entry: McpServerEntry): void {
    const index = this.mcpServers.indexOf(entry);
    if (index < 0) return;
    this.mcpServers.splice(index, 1);
    if (this.lastAddedMcpIndex >= this.mcpServers.length) this.lastAddedMcpIndex = -1;
    this.#hooks.scheduleSave();
  }

  /** Ask before removing a row. */
  confirmRemove(entry: McpServerEntry): void {
    const name = entry.name.trim() || "this server";
    ConfirmDialogStore.ask(`Remove “${name}”?`, "This can't be undone.", () => this.removeMcpServer(entry));
  }

  /** Connect to the server and list its tools. */
  async discoverMcp(entry: McpServerEntry): Promise<void> {
    const ticket = this.#actions.start(entry, "discover");
    entry.discoverStatus = "loading";
    entry.discoverError = "";
    let found: Partial<McpServerEntry>;
    let callFailed = false;
    try {
      const reply = await apiRequest<DiscoverReply | null>("/config/mcp/discover", { method: "POST", body: serverToWire(entry) });
      if (reply?.ok === true) found = { tools: Array.isArray(reply.tools) ? reply.tools : [], discoverStatus: "ok" };
      else if (reply?.needs_auth === true) found = { tools: [], discoverStatus: "idle", authStatus: "needs_auth" };
      else found = { tools: [], discoverStatus: "error", discoverError: reply?.error || "discovery failed" };
    } catch (failure) {
      found = { tools: [], discoverStatus: "error", discoverError: toError(failure).message };
      callFailed = true;
    }
    this.#settle(entry, ticket, {
      found,
      outrun:
        found.discoverStatus === "error"
          ? { discoverStatus: "error", discoverError: found.discoverError }
          : { discoverStatus: entry.tools.length > 0 ? "ok" : "idle" },
      changed: found.discoverStatus === "ok",
      callFailed,
    });
  }

  /** Browser sign-in to the row's server. */
  async signInMcp(entry: McpServerEntry): Promise<void> {
    const ticket = this.#actions.start(entry, "auth");
    entry.authStatus = "authenticating";
    entry.authError = "";
    entry.signOutError = "";
    const wire = serverToWire(entry);
    let failure: string;
    let callFailed = false;
    try {
      const outcome = await browserSignIn(wire, entry.id || wire.id);
      switch (outcome.kind) {
        case "ok":
          this.#settle(entry, ticket, {
            found: { authStatus: "authenticated", tools: outcome.tools, discoverStatus: this.#discoveryAfter(entry, "ok") },
            outrun: { authStatus: "authenticated" },
            changed: true,
          });
          return;
        case "refused":
          failure = outcome.error || "could not start authorization";
          break;
        case "error":
          failure = outcome.error || "authorization failed";
          break;
        case "timeout":
          failure = "timed out waiting for the browser sign-in";
          break;
      }
    } catch (thrown) {
      failure = toError(thrown).message;
      callFailed = true;
    }
    const shown: Partial<McpServerEntry> = { authStatus: "needs_auth", authError: failure };
    this.#settle(entry, ticket, { found: shown, outrun: shown, changed: false, callFailed });
  }

  /**
   * Forget the server's sign-in tokens. A failure moves nothing and shows why, until the user
   * signs in or out again, whatever reads of the servers answer meanwhile.
   */
  signOutMcp(entry: McpServerEntry): Promise<void> {
    return this.#signOuts.run([serverToWire(entry).id], async () => {
      const ticket = this.#actions.start(entry, "auth");
      entry.authError = "";
      entry.signOutError = "";
      try {
        await apiRequest("/config/mcp/auth/logout", { method: "POST", body: serverToWire(entry) });
        this.#settle(entry, ticket, {
          found: { authStatus: "none", tools: [], discoverStatus: this.#discoveryAfter(entry, "idle") },
          outrun: {},
          changed: true,
        });
      } catch (failure) {
        const shown = { signOutError: toError(failure).message };
        this.#settle(entry, ticket, { found: shown, outrun: shown, changed: false, callFailed: true });
      }
    });
  }

  /** The row's sign-out is on its way. */
  signingOut(entry: McpServerEntry): boolean {
    return this.#signOuts.running(serverToWire(entry).id);
  }

  /** A row's discovery status once a sign-in or sign-out ended: one still running keeps its own. */
  #discoveryAfter(entry: McpServerEntry, status: DiscoverStatus): DiscoverStatus {
    return entry.discoverStatus === "loading" ? "loading" : status;
  }

  /**
   * Show the end of an action on `entry`: `found` when no other action on the row started
   * meanwhile (`changed`: the backend now holds something a read under way may have missed);
   * else only `outrun` (its failure, or the end of its own running state), and the servers are
   * read again, as the backend may have done the actions in either order. A call that failed
   * (`callFailed`) may have been done all the same: the servers are read again then too.
   */
  #settle(
    entry: McpServerEntry,
    ticket: Ticket,
    end: { found: Partial<McpServerEntry>; outrun: Partial<McpServerEntry>; changed: boolean; callFailed?: boolean },
  ): void {
    const standing = this.#actions.standing(entry, ticket);
    if (standing === "latest") {
      Object.assign(entry, end.found);
      if (end.changed) this.#reads.changed();
      if (!end.callFailed) return;
    }
    if (standing === "outrun") Object.assign(entry, end.outrun);
    // A read of the closed screen would change nothing: opening it again reads anew.
    if (!this.#screenClosed) this.load().catch(() => {});
  }

  /** Search the public registry; only the newest search's reply (or failure) is shown. */
  async searchRegistry(): Promise<void> {
    const search = ++this.#registrySearch;
    this.registryStatus = "loading";
    this.registryError = "";
    try {
      const reply = await apiRequest<RegistryReply | null>(`/mcp/registry${queryString({ search: this.registryQuery.trim(), limit: 20 })}`);
      if (search !== this.#registrySearch) return;
      if (reply?.ok === true) {
        this.registryResults = Array.isArray(reply.servers) ? reply.servers : [];
        this.registryStatus = "ok";
      } else {
        this.registryResults = [];
        this.registryStatus = "error";
        this.registryError = reply?.error || "registry search failed";
      }
    } catch (failure) {
      if (search !== this.#registrySearch) return;
      this.registryResults = [];
      this.registryStatus = "error";
      this.registryError = toError(failure).message;
    }
  }

  isRegistryEntryAdded(entry: RegistryEntry): boolean {
    const name = entry.config?.name;
    if (!entry.config) return false;
    return this.mcpServers.some((row) => key(row.name) === key(name ?? ""));
  }

  /**
   * Add a registry entry as a new, enabled row, after showing what it will run
   * or contact and asking.
   */
  addMcpServerFromRegistry(entry: RegistryEntry): void {
    const config = entry.config;
    if (!config || this.isRegistryEntryAdded(entry)) return;
    const runs =
      config.transport === "http"
        ? `It connects to ${commandLine(config)}`
        : `It runs this command on your computer: ${commandLine(config)}`;
    ConfirmDialogStore.ask(
      `Add “${entry.title || entry.name}”?`,
      `${runs}. Add it only if you trust its publisher and source.`,
      () => {
        if (this.isRegistryEntryAdded(entry)) return;
        this.#addRow(entryFromServer({ ...config, id: "" }));
        this.#hooks.scheduleSave();
      },
      "Add",
    );
  }
}
