import { insideShell } from "../bridge";

// Plugin page interfaces are loaded on first use, and only inside the shell:
// outside it the plugins do not exist and their callers take their own path.

function insideOnly<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | undefined;
  return () => {
    if (!insideShell) return Promise.reject(new Error("plugins are only available inside the Tessavo shell"));
    // A failed load (say, a missing chunk) is not remembered, so the next use tries again.
    pending ??= load().catch((error: unknown) => {
      pending = undefined;
      throw error;
    });
    return pending;
  };
}

export const loadOpener = insideOnly(() => import("./opener"));
export const loadNotification = insideOnly(() => import("./notification"));
export const loadUpdater = insideOnly(() => import("./updater"));
export const loadProcess = insideOnly(() => import("./process"));
