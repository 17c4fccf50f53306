import { apiRequest } from "./api";
import { insideShell, invoke } from "./bridge";

// The page's own log. Entries go to the backend in batches; when it cannot
// take them, each entry becomes one line of the shell's fallback file.

export type LogLevel = "info" | "warn" | "error";
export type LogFields = Record<string, unknown>;

export interface LogEntry {
  event: string;
  level: LogLevel;
  fields: LogFields;
}

export const FLUSH_DELAY_MS = 3000;
export const BATCH_LIMIT = 50;
export const FIELD_TEXT_LIMIT = 2000;
/** The shell keeps at most this many characters of a fallback line. */
export const FALLBACK_LINE_LIMIT = 10_000;

let queue: LogEntry[] = [];
let flushTimer: ReturnType<typeof setTimeout> | undefined;

/** `text` cut to `limit` code points followed by "…", or unchanged when it fits. */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const points = Array.from(text);
  return points.length <= limit ? text : points.slice(0, limit).join("") + "…";
}

function cutTopLevelStrings(fields: LogFields): LogFields {
  const cut: LogFields = {};
  for (const [key, value] of Object.entries(fields)) {
    cut[key] = typeof value === "string" ? cutText(value, FIELD_TEXT_LIMIT) : value;
  }
  return cut;
}

/** Queue one entry. Never throws, never waits. */
export function log(event: string, fields: LogFields = {}, level: LogLevel = "info"): void {
  try {
    queue.push({ event, level, fields: cutTopLevelStrings(fields) });
    if (queue.length >= BATCH_LIMIT) {
      void flushFrontendLog();
    } else if (flushTimer === undefined) {
      flushTimer = setTimeout(() => void flushFrontendLog(), FLUSH_DELAY_MS);
    }
  } catch {
    // logging never throws into its caller
  }
}

export function logError(event: string, fields: LogFields = {}): void {
  log(event, fields, "error");
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** Deep copy of `value` with every string longer than `limit` code points cut. */
function cutNestedStrings(value: unknown, limit: number): unknown {
  if (typeof value === "string") return cutText(value, limit);
  if (Array.isArray(value)) return value.map((item) => cutNestedStrings(item, limit));
  if (value !== null && typeof value === "object") {
    const copy: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) copy[key] = cutNestedStrings(item, limit);
    return copy;
  }
  return value;
}

/**
 * One compact JSON line for the shell's fallback file, members in the order
 * ts, level, source, event, fields. The shell cuts lines at FALLBACK_LINE_LIMIT
 * characters, which would leave broken JSON, so a line that would be longer is
 * made to fit: long strings inside `fields` are cut first (to the largest length
 * that fits), and only when that cannot help are the fields replaced by a note.
 * Lengths are counted in UTF-8 bytes, which is never less than characters.
 */
export function fallbackLine(entry: LogEntry, now: Date = new Date()): string {
  const line = (fields: unknown, event = entry.event) =>
    JSON.stringify({ ts: now.toISOString(), level: entry.level, source: "frontend", event, fields });
  const whole = line(entry.fields);
  if (utf8Length(whole) <= FALLBACK_LINE_LIMIT) return whole;

  let low = 0;
  let high = FALLBACK_LINE_LIMIT;
  let best: string | undefined;
  while (low <= high) {
    const limit = Math.floor((low + high) / 2);
    const candidate = line(cutNestedStrings(entry.fields, limit));
    if (utf8Length(candidate) <= FALLBACK_LINE_LIMIT) {
      best = candidate;
      low = limit + 1;
    } else {
      high = limit - 1;
    }
  }
  if (best !== undefined) return best;
  const note = line({ truncated: true, original_chars: whole.length });
  return utf8Length(note) <= FALLBACK_LINE_LIMIT ? note : line({ truncated: true }, cutText(entry.event, 200));
}

/** Send the queued entries now. Never throws. */
export async function flushFrontendLog(): Promise<void> {
  if (flushTimer !== undefined) clearTimeout(flushTimer);
  flushTimer = undefined;
  if (queue.length === 0) return;
  const batch = queue;
  queue = [];
  try {
    await apiRequest("/diagnostics/log", { method: "POST", body: { entries: batch } });
    return;
  } catch {
    // falls back below
  }
  if (!insideShell) return;
  for (const entry of batch) {
    try {
      await invoke("append_frontend_log", { line: fallbackLine(entry) });
    } catch {
      return; // the rest of the batch is dropped
    }
  }
}

function errorFields(error: unknown): { error: string; stack?: string } {
  if (error instanceof Error) return { error: error.message, stack: error.stack };
  return { error: String(error) };
}

let handlersInstalled = false;

/** Log errors nothing else handles, and send the queue when the page hides. */
export function installGlobalErrorHandlers(): void {
  if (handlersInstalled) return;
  handlersInstalled = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    const fields: LogFields = { error: event.message ? String(event.message) : "unknown" };
    if (event.filename) fields.file = `${event.filename}:${event.lineno}:${event.colno}`;
    if (event.error instanceof Error && event.error.stack) fields.stack = event.error.stack;
    logError("window_error", fields);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const { error, stack } = errorFields(event.reason);
    logError("unhandled_rejection", stack === undefined ? { error } : { error, stack });
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushFrontendLog();
  });
}
