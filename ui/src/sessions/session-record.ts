import { formatClock } from "../lib/format";

// A saved meeting as GET /sessions lists it, and the texts the screens derive from it.
// Every field but `id` may be missing.

export interface SessionSummary {
  text: string;
  created_at?: string;
  model?: string;
  auto?: boolean;
}

export interface AskEntry {
  question: string;
  answer: string;
  scope?: "session" | "all";
  sessions_searched?: number;
  sessions_read?: string[];
}

export interface SpeakerSuggestion {
  name: string;
  confidence: number;
}

export interface SessionTurns {
  total?: number;
  by_speaker?: { You?: number; Others?: number; unlabeled?: number };
}

export interface SessionMeta {
  turns?: SessionTurns;
  duration_seconds?: number;
  words_total?: number;
  summary?: SessionSummary | null;
  speaker_names?: Record<string, string>;
  speaker_suggestions?: Record<string, SpeakerSuggestion>;
  ask?: AskEntry[];
  combined_from?: string[];
}

export interface AudioTrackRef {
  track: string;
}

export interface SessionRecord {
  id: string;
  started_at?: string;
  label?: string | null;
  meeting?: string;
  transcript?: boolean;
  audio?: AudioTrackRef[];
  meta?: SessionMeta;
}

export interface StorageTotals {
  total_bytes?: number;
  audio_bytes?: number;
}

export interface SessionsReply {
  sessions?: SessionRecord[];
  storage?: StorageTotals | null;
}

const ID_STAMP = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})/;
/** A track kept as numbered blocks ("you-2"). */
export const BLOCK_TRACK = /-\d+$/;

function validDate(text: string | undefined): Date | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** The id's YYYYMMDD-HHMMSS prefix as local time, or null. */
function stampDate(id: string): Date | null {
  const match = ID_STAMP.exec(id);
  if (!match) return null;
  const [year, month, day, hour, minute, second] = match.slice(1).map(Number) as [number, number, number, number, number, number];
  const date = new Date(year, month - 1, day, hour, minute, second);
  // Reject stamps the calendar rolls over (20260231 is no date).
  if (date.getMonth() !== month - 1 || date.getDate() !== day || hour > 23 || minute > 59 || second > 59) return null;
  return date;
}

/** When the session started: `started_at`, else the id's stamp, else null. */
export function sessionDate(record: SessionRecord): Date | null {
  return validDate(record.started_at) ?? stampDate(record.id);
}

/** `started_at` in the user's local form, or the id when it is missing or invalid. */
export function dateTimeText(record: SessionRecord): string {
  const date = validDate(record.started_at);
  return date ? date.toLocaleString() : record.id;
}

/** The row's name: the label, else the meeting name, else the date-time text. */
export function displayName(record: SessionRecord): string {
  return record.label || record.meeting || dateTimeText(record);
}

export function audioTracks(record: SessionRecord | undefined): AudioTrackRef[] {
  return Array.isArray(record?.audio) ? record.audio : [];
}

/** The parts under a row's name ("12 turns · transcript · 2 recordings"), or "empty". */
export function sublineText(record: SessionRecord): string {
  const parts: string[] = [];
  const meta = record.meta;
  const total = meta?.turns?.total;
  if (typeof total === "number") parts.push(`${total} turns`);
  if (record.transcript === true) parts.push("transcript");
  if (meta?.summary) parts.push("summary");
  const tracks = audioTracks(record).length;
  if (tracks > 0) parts.push(`${tracks} recording${tracks === 1 ? "" : "s"}`);
  if ((meta?.combined_from?.length ?? 0) > 0) parts.push("combined");
  return parts.length ? parts.join(" · ") : "empty";
}

/** The detail's statistics line; "" when there is nothing to show. */
export function statisticsLine(meta: SessionMeta | undefined): string {
  if (!meta) return "";
  const parts: string[] = [];
  const total = meta.turns?.total;
  if (typeof total === "number") parts.push(`${total} turns`);
  const bySpeaker = meta.turns?.by_speaker;
  if (bySpeaker) {
    const counts = (["You", "Others", "unlabeled"] as const)
      .filter((key) => typeof bySpeaker[key] === "number" && bySpeaker[key] !== 0)
      .map((key) => `${key} ${bySpeaker[key]}`);
    if (counts.length) parts.push(counts.join(" · "));
  }
  if (typeof meta.duration_seconds === "number") parts.push(formatClock(meta.duration_seconds));
  if (meta.words_total) parts.push(`${meta.words_total} words`);
  return parts.join("   •   ");
}

/** Whether the session keeps a track as numbered blocks that can be merged. */
export function hasBlockTracks(record: SessionRecord | undefined): boolean {
  return audioTracks(record).some((entry) => BLOCK_TRACK.test(entry.track));
}
