import { apiPath, apiRequest, toError } from "../lib/api";
import { audioTracks, type SessionRecord } from "./session-record";

// The audio of one saved session, held in memory as object URLs for the player bar at
// the bottom of the window, so playback goes on while the user moves between screens.
// At most one session's audio is held: every URL is released on the next load and on
// clear.

export interface PlayerTrack {
  track: string;
  url?: string;
  error?: string;
}

interface AudioReply {
  b64?: string;
  mime?: string;
}

const DEFAULT_MIME = "audio/flac";

function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

class AudioPlayerStoreImpl {
  tracks = $state<PlayerTrack[]>([]);
  sessionId = $state<string | null>(null);
  title = $state("");
  active = $derived(this.tracks.length > 0);
  #urls: string[] = [];
  #load = 0;

  #release(): void {
    for (const url of this.#urls) URL.revokeObjectURL(url);
    this.#urls = [];
  }

  /** Fetch the session's tracks one after another; a newer load or clear abandons this one. */
  async load(record: SessionRecord, title: string): Promise<void> {
    this.#release();
    const load = ++this.#load;
    this.tracks = [];
    this.sessionId = record.id;
    this.title = title;
    for (const { track } of audioTracks(record)) {
      let reply: AudioReply | null;
      try {
        reply = await apiRequest<AudioReply | null>(apiPath`/sessions/${record.id}/audio/${track}`);
        if (load !== this.#load) return;
        const bytes = decodeBase64(reply?.b64 ?? "");
        const url = URL.createObjectURL(new Blob([bytes], { type: reply?.mime || DEFAULT_MIME }));
        this.#urls.push(url);
        this.tracks.push({ track, url });
      } catch (failure) {
        if (load !== this.#load) return;
        this.tracks.push({ track, error: `Couldn't load audio: ${toError(failure).message}` });
      }
    }
  }

  /** Stop and close. */
  clear(): void {
    this.#load += 1;
    this.#release();
    this.tracks = [];
    this.sessionId = null;
    this.title = "";
  }
}

export const AudioPlayerStore = new AudioPlayerStoreImpl();

/** The label of a track in the player bar. */
export function trackLabel(track: string): string {
  if (track === "audio") return "Recording";
  if (track === "you") return "You";
  if (track === "others") return "Others";
  return track;
}
