import { cutText } from "../lib/log";

// How one entry of the log feed is shown: its time, level and fields columns.

export interface LogFeedEntry {
  ts?: string | null;
  level?: string | null;
  source?: string | null;
  event?: string | null;
  fields?: unknown;
}

export const FIELDS_TEXT_LIMIT = 160;

const two = (value: number) => String(value).padStart(2, "0");

/** hh:mm:ss.mmm of the entry's time, in UTC or in local time; "??" without a time. */
export function feedTime(ts: unknown, local: boolean): string {
  if (typeof ts !== "string" || ts === "") return "??";
  const utc = ts.slice(11, 23);
  if (!local) return utc;
  const date = new Date(ts);
  if (Number.isNaN(date.getTime())) return utc;
  const millis = String(date.getMilliseconds()).padStart(3, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.${millis}`;
}

function hasFields(fields: unknown): boolean {
  if (fields === null || fields === undefined) return false;
  return !(typeof fields === "object" && !Array.isArray(fields) && Object.keys(fields).length === 0);
}

/** The fields as compact JSON, cut after FIELDS_TEXT_LIMIT characters; empty for none. */
export function feedFields(fields: unknown): string {
  if (!hasFields(fields)) return "";
  const text = JSON.stringify(fields) ?? String(fields);
  return cutText(text, FIELDS_TEXT_LIMIT);
}

/** The zone the feed's times are shown in: "UTC", or the local zone's short name. */
export function zoneLabel(local: boolean, now: Date = new Date()): string {
  if (!local) return "UTC";
  try {
    const part = new Intl.DateTimeFormat(undefined, { timeZoneName: "short" })
      .formatToParts(now)
      .find((piece) => piece.type === "timeZoneName");
    return part?.value || "local";
  } catch {
    return "local";
  }
}

/** Tailwind classes of the level column: each still readable on white (4.5:1). */
export function levelClass(level: string | null | undefined): string {
  switch (level) {
    case "error":
      return "text-red-600";
    case "warn":
      return "text-amber-700";
    case "debug":
      return "text-slate-500";
    default:
      return "text-slate-700";
  }
}
