// Value formatters shared by the screens.

/** m:ss with minutes not carried into hours (3725 gives "62:05"). */
export function formatClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

/** "59s", "2m", "1h 0m". */
export function formatDuration(seconds: number): string {
  if (seconds < 60) return `${Math.round(seconds)}s`;
  const minutes = Math.round(seconds / 60);
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? `${hours}h ${minutes % 60}m` : `${minutes}m`;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** "1.5 KB", "1 MB", "10 KB", "1023 B"; "—" when absent. At most one decimal, below 10 only. */
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return "—";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = value < 10 && unit > 0 ? String(Number(value.toFixed(1))) : String(Math.round(value));
  return `${text} ${BYTE_UNITS[unit]}`;
}

/** The platform's local date-and-time text, or `fallback` when the value is no date. */
export function formatDateTime(value: string | number | Date | null | undefined, fallback = ""): string {
  if (value === null || value === undefined || value === "") return fallback;
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? fallback : date.toLocaleString();
}

const graphemes = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

/** The first `count` characters of `text` as a reader counts them: an emoji or a letter with its accents is never cut in two. */
export function firstCharacters(text: string, count: number): string {
  if (text.length <= count) return text;
  const characters = graphemes ? Array.from(graphemes.segment(text), (part) => part.segment) : Array.from(text);
  return characters.slice(0, count).join("");
}
