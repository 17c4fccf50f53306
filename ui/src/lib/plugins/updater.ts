import { invoke, listen } from "../bridge";

// Page interface of the shell's updater plugin. Loaded on first use only.

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

interface OfferReply {
  rid: number;
  version: string;
  currentVersion: string;
  date: string;
  notes: string;
}

type ProgressPayload = DownloadEvent & { rid: number };

/** A newer version that the last check found; the shell keeps its handle. */
export class Update {
  readonly version: string;
  readonly currentVersion: string;
  readonly date: string;
  /** The release notes (Markdown), empty when there are none. */
  readonly body: string;
  readonly #rid: number;

  constructor(reply: OfferReply) {
    this.#rid = reply.rid;
    this.version = reply.version;
    this.currentVersion = reply.currentVersion;
    this.date = reply.date ?? "";
    this.body = reply.notes ?? "";
  }

  /** Download, verify and install it; `onEvent` hears the download's progress. */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const rid = this.#rid;
    const unlisten = await listen<ProgressPayload>("updater-progress", (payload) => {
      if (payload.rid === rid) onEvent?.(payload);
    });
    try {
      await invoke("updater.download_and_install", { rid });
    } finally {
      unlisten();
    }
  }
}

/** The newer published version, or null when this one is the latest. */
export async function check(): Promise<Update | null> {
  const reply = await invoke<OfferReply | null>("updater.check");
  return reply ? new Update(reply) : null;
}
