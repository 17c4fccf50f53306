import { DiagnosticsStore } from "../diagnostics/diagnostics.svelte";
import { getBackendInfo, waitForHealth } from "../lib/api";
import { logError } from "../lib/log";
import { EngineStore } from "../engine/engine.svelte";
import { OnboardingStore } from "../onboarding/onboarding.svelte";
import { SettingsStore } from "../settings/settings.svelte";
import { RecordingStore } from "../recording/recording.svelte";
import { TaskStore } from "../tasks/tasks.svelte";
import { UpdaterStore } from "../updates/updater.svelte";

// The frame's connection to the backend and the start-up sequence that
// establishes it. Once connected, the state never changes again: a later
// backend death is reported by the crash dialog, not here.

export type ConnectionState = "connecting" | "connected" | "no-backend" | "offline";

export const SLOW_START_MS = 4000;

class ConnectionStoreImpl {
  state = $state<ConnectionState>("connecting");
  /** True once the state has been "connecting" for SLOW_START_MS. */
  slowStart = $state(false);
  #slowTimer: ReturnType<typeof setTimeout> | undefined;
  #running: Promise<void> | undefined;

  #enter(state: ConnectionState): void {
    this.state = state;
    if (this.#slowTimer !== undefined) clearTimeout(this.#slowTimer);
    this.#slowTimer = undefined;
    this.slowStart = false;
    if (state === "connecting") {
      this.#slowTimer = setTimeout(() => {
        this.#slowTimer = undefined;
        this.slowStart = true;
      }, SLOW_START_MS);
    }
  }

  /** Run the start-up sequence (at mount, and again from Retry). */
  start(): Promise<void> {
    if (this.state === "connected") return Promise.resolve();
    this.#running ??= this.#sequence().finally(() => {
      this.#running = undefined;
    });
    return this.#running;
  }

  /** The recovery screen's retry action; completes when the sequence has ended. */
  retry(): Promise<void> {
    return this.start();
  }

  async #sequence(): Promise<void> {
    this.#enter("connecting");
    try {
      await getBackendInfo();
    } catch {
      this.#enter("no-backend");
      logError("backend_unreachable", { stage: "info" });
      void DiagnosticsStore.initCrashWatch();
      return;
    }
    if (!(await waitForHealth())) {
      this.#enter("offline");
      logError("backend_unreachable", { stage: "health" });
      void DiagnosticsStore.initCrashWatch();
      return;
    }
    this.#enter("connected");
    void RecordingStore.init();
    void DiagnosticsStore.initCrashWatch();
    void SettingsStore.load();
    void EngineStore.initCrashWatch();
    void EngineStore.autoStartIfConfigured();
    void OnboardingStore.load();
    void UpdaterStore.init();
    await TaskStore.refresh();
  }
}

export const ConnectionStore = new ConnectionStoreImpl();
