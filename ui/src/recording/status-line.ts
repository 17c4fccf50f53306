import { formatClock } from "../lib/format";
import type { RecordingStatus } from "./recording.svelte";

// Texts the record bar computes from the recorder's state.

/** The recorder's one-line status under the record bar. */
export function statusLineText(status: RecordingStatus, note: string): string {
  if (status.state === "error") return `${status.error || "unknown error"} — details in out/recorder-errors.log`;
  if (status.state === "starting") {
    const onDisk = status.download_mb !== null && status.download_mb !== undefined;
    let text = `Preparing model "${status.model ?? ""}"`;
    text += onDisk ? ` — ${status.download_mb} MB on disk` : " — first run downloads it";
    if (status.loading_seconds) text += ` · ${formatClock(status.loading_seconds)}`;
    if (onDisk) text += " (one-time download)";
    return text;
  }
  return note || status.warning || "";
}

/** " (<chord>)" for an action whose global shortcut is registered, else "". */
export function shortcutHint(registration: { status?: string; chord?: string } | undefined): string {
  return registration?.status === "ok" && registration.chord ? ` (${registration.chord})` : "";
}

/** The badge's name for an audio source. */
export function levelSourceName(source: string): string {
  return source === "input" ? "mic" : source;
}
