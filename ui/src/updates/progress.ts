import type { DownloadEvent } from "../lib/plugins/updater";

/**
 * A download's progress in whole percent from its events: the announced length, then
 * the pieces as they arrive. null while the length is unknown; "Finished" is 100.
 */
export class DownloadTally {
  progress: number | null = 0;
  #total = 0;
  #received = 0;

  apply(event: DownloadEvent): number | null {
    switch (event.event) {
      case "Started":
        this.#total = event.data?.contentLength ?? 0;
        break;
      case "Progress":
        this.#received += event.data.chunkLength;
        this.progress = this.#total !== 0 ? Math.min(100, Math.round((this.#received / this.#total) * 100)) : null;
        break;
      case "Finished":
        this.progress = 100;
        break;
    }
    return this.progress;
  }
}
