// Tool-server records: the wire form the backend stores and the editable text
// form of a settings row.

import { uniqueKeys } from "../lib/keys";

export type Transport = "stdio" | "http";

export interface ToolInfo {
  name: string;
  description?: string;
}

/** One tool server as it crosses the wire. */
export interface McpServerConfig {
  id: string;
  name: string;
  transport: Transport;
  command: string | null;
  args: string[];
  env: Record<string, string>;
  url: string | null;
  headers: Record<string, string>;
  enabled: boolean;
}

export type DiscoverStatus = "idle" | "loading" | "ok" | "error";
export type AuthStatus = "none" | "needs_auth" | "authenticating" | "authenticated";

/**
 * The values a row was read with and the text they were shown as. While the
 * text is unchanged the values go back as they came, so arguments holding
 * blanks or commas and values holding commas survive a save.
 */
export interface ReadValues {
  args: string[];
  argsText: string;
  env: Record<string, string>;
  envText: string;
  headers: Record<string, string>;
  headersText: string;
}

/** One row of the tool-server settings: the server in editable text form. */
export interface McpServerEntry {
  id: string;
  name: string;
  transport: Transport;
  command: string;
  args: string;
  env: string;
  url: string;
  headers: string;
  enabled: boolean;
  discoverStatus: DiscoverStatus;
  discoverError: string;
  tools: ToolInfo[];
  authStatus: AuthStatus;
  authError: string;
  /** Why the last sign-out failed; shown until the user signs in or out again. */
  signOutError: string;
  read?: ReadValues;
}

/** The id of a server that has none yet, from its name. */
export function serverSlug(name: string): string {
  const slug = (name || "server").toLowerCase().trim().replaceAll(" ", "-");
  return slug === "" ? "server" : slug;
}

/** KEY=value pairs cut at commas; pieces without a key are skipped, later keys win. */
export function parsePairs(text: string): Record<string, string> {
  const pairs: Record<string, string> = {};
  for (const piece of text.split(",")) {
    const at = piece.indexOf("=");
    if (at <= 0) continue;
    const key = piece.slice(0, at).trim();
    if (key === "") continue;
    pairs[key] = piece.slice(at + 1).trim();
  }
  return pairs;
}

export function pairsText(pairs: Record<string, string>): string {
  return Object.entries(pairs)
    .map(([key, value]) => `${key}=${value}`)
    .join(", ");
}

export function splitArgs(text: string): string[] {
  return text.split(/[\s,]+/).filter((piece) => piece !== "");
}

function textRecord(value: unknown): Record<string, string> {
  const record: Record<string, string> = {};
  if (typeof value !== "object" || value === null || Array.isArray(value)) return record;
  for (const [key, item] of Object.entries(value)) record[key] = String(item ?? "");
  return record;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** A row read from a stored server or a registry config (which has no id yet). */
export function entryFromServer(server: Partial<McpServerConfig> | Record<string, unknown>, tools: ToolInfo[] = [], authenticated = false): McpServerEntry {
  const args = Array.isArray(server.args) ? server.args.map((arg) => String(arg)) : [];
  const env = textRecord(server.env);
  const headers = textRecord(server.headers);
  const read: ReadValues = { args, argsText: args.join(" "), env, envText: pairsText(env), headers, headersText: pairsText(headers) };
  return {
    id: text(server.id),
    name: text(server.name),
    transport: server.transport === "http" ? "http" : "stdio",
    command: text(server.command),
    args: read.argsText,
    env: read.envText,
    url: text(server.url),
    headers: read.headersText,
    enabled: server.enabled !== false,
    discoverStatus: tools.length > 0 ? "ok" : "idle",
    discoverError: "",
    tools,
    authStatus: authenticated ? "authenticated" : "none",
    authError: "",
    signOutError: "",
    read,
  };
}

/** What a save sends of a row, as the user edits it. */
export type RowFields = Pick<McpServerEntry, "name" | "transport" | "command" | "args" | "env" | "url" | "headers" | "enabled">;

function rowFields(entry: McpServerEntry): RowFields {
  const { name, transport, command, args, env, url, headers, enabled } = entry;
  return { name, transport, command, args, env, url, headers, enabled };
}

/** The saved rows (those with an id), by the key that matches a row with the server read again. */
export type RowsByKey = Record<string, RowFields | undefined>;

/**
 * Each field of the saved rows on its own, named by its row's key and its own name: a field the
 * user changes is an edit of that field alone, and the row's other fields follow the backend.
 */
export type RowFieldsByKey = Record<string, unknown>;

/** Field names hold no blank, so the last one in a name ends the row's key. */
const fieldName = (key: string, field: string) => `${key} ${field}`;

/** The fields of each of `rows` that has an id, by its key among them. */
export function fieldsByKey(rows: readonly McpServerEntry[]): RowFieldsByKey {
  const keys = uniqueKeys(rows, (entry) => entry.id);
  const fields: RowFieldsByKey = {};
  rows.forEach((entry, index) => {
    if (!entry.id) return;
    for (const [field, value] of Object.entries(rowFields(entry))) fields[fieldName(keys[index]!, field)] = value;
  });
  return fields;
}

/** The rows of `fields`; a row none of whose fields is there was removed. */
export function rowsByKey(fields: RowFieldsByKey): RowsByKey {
  const rows: RowsByKey = {};
  for (const [name, value] of Object.entries(fields)) {
    const at = name.lastIndexOf(" ");
    const key = name.slice(0, at);
    if (value === undefined) {
      rows[key] ??= undefined;
      continue;
    }
    rows[key] = { ...rows[key], [name.slice(at + 1)]: value } as RowFields;
  }
  return rows;
}

/**
 * The rows a fresh read of the servers gives, keeping each shown row whose server it reads again
 * (by id, each row at most once): the row keeps its place, its focus and its state on the page,
 * and what only the page knows of it (`pageFindings`). `fields` are what to show of each server
 * read, by its key: the read's own, or an edit the backend does not hold yet; none for a row the
 * user removed and no save has dropped yet. The shown rows that `unsaved` says the backend does
 * not hold (a row being added) stay too, each after the row it followed. `held` learns each row
 * shown that the read gave.
 */
export function keepShownEntries(
  shown: readonly McpServerEntry[],
  read: McpServerEntry[],
  fields: RowsByKey,
  unsaved: (entry: McpServerEntry) => boolean,
  held: (entry: McpServerEntry) => void = () => {},
): McpServerEntry[] {
  const shownKeys = uniqueKeys(shown, (entry) => entry.id);
  const byKey = new Map(shown.map((entry, index) => [shownKeys[index]!, entry]));
  const readKeys = uniqueKeys(read, (entry) => entry.id);
  const rows = read.flatMap((fresh, index) => {
    const key = readKeys[index]!;
    const edited = fields[key];
    if (fresh.id && !edited) return [];
    // A row without an id is new and not saved yet: nothing read is that row.
    const kept = fresh.id ? byKey.get(key) : undefined;
    if (!kept) return [Object.assign(fresh, edited)];
    const findings = pageFindings(kept, fresh);
    Object.assign(kept, fresh, edited, findings);
    held(kept);
    return [kept];
  });
  shown.forEach((entry, index) => {
    if (!unsaved(entry) || rows.includes(entry)) return;
    const before = shown.slice(0, index).reverse().find((row) => rows.includes(row));
    rows.splice(before ? rows.indexOf(before) + 1 : 0, 0, entry);
  });
  return rows;
}

/**
 * What a read must leave on a row: a discovery or sign-in still running (it lands on the row
 * that shows it), and the outcome of the last one that failed, which stays until the user acts
 * on the row again or the backend says the server is signed in; a failed sign-out's error stays
 * whatever the read says.
 */
function pageFindings(kept: McpServerEntry, fresh: McpServerEntry): Partial<McpServerEntry> {
  const findings: Partial<McpServerEntry> = { signOutError: kept.signOutError };
  if (kept.discoverStatus === "loading" || kept.discoverStatus === "error") {
    Object.assign(findings, { discoverStatus: kept.discoverStatus, discoverError: kept.discoverError });
  }
  if (kept.authStatus === "authenticating" || (kept.authStatus === "needs_auth" && fresh.authStatus !== "authenticated")) {
    Object.assign(findings, { authStatus: kept.authStatus, authError: kept.authError });
  }
  return findings;
}

/** The row as a fresh start shows it: without the outcome of a failed discovery, sign-in or sign-out. */
export function forgetFindings(entry: McpServerEntry): void {
  entry.signOutError = "";
  if (entry.discoverStatus === "error") Object.assign(entry, { discoverStatus: "idle", discoverError: "" });
  if (entry.authStatus === "needs_auth") Object.assign(entry, { authStatus: "none", authError: "" });
}

/** A new, empty row. */
export function emptyEntry(): McpServerEntry {
  return {
    id: "",
    name: "",
    transport: "stdio",
    command: "",
    args: "",
    env: "",
    url: "",
    headers: "",
    enabled: true,
    discoverStatus: "idle",
    discoverError: "",
    tools: [],
    authStatus: "none",
    authError: "",
    signOutError: "",
  };
}

function argsOf(entry: McpServerEntry): string[] {
  return entry.read && entry.args === entry.read.argsText ? [...entry.read.args] : splitArgs(entry.args);
}

function envOf(entry: McpServerEntry): Record<string, string> {
  return entry.read && entry.env === entry.read.envText ? { ...entry.read.env } : parsePairs(entry.env);
}

function headersOf(entry: McpServerEntry): Record<string, string> {
  return entry.read && entry.headers === entry.read.headersText ? { ...entry.read.headers } : parsePairs(entry.headers);
}

/** The row as the backend takes it (saving, discovery, sign-in and sign-out). */
export function serverToWire(entry: McpServerEntry): McpServerConfig {
  const stdio = entry.transport === "stdio";
  return {
    id: entry.id || serverSlug(entry.name),
    name: entry.name.trim(),
    transport: entry.transport,
    command: stdio ? entry.command.trim() || null : null,
    args: stdio ? argsOf(entry) : [],
    env: stdio ? envOf(entry) : {},
    url: stdio ? null : entry.url.trim() || null,
    headers: stdio ? {} : headersOf(entry),
    enabled: entry.enabled,
  };
}

/** Whether a save sends the row: it has a name, a command or a URL. */
export function hasContent(entry: McpServerEntry): boolean {
  return [entry.name, entry.command, entry.url].some((value) => value.trim() !== "");
}

/** The rows to save in wire form; each saved row keeps the id it was saved under. */
export function serversForSave(entries: McpServerEntry[]): McpServerConfig[] {
  return entries.filter(hasContent).map((entry) => {
    const wire = serverToWire(entry);
    entry.id = wire.id;
    return wire;
  });
}
