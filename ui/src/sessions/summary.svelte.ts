import { apiPath, runJob, toError } from "../lib/api";
import type { SessionSummary } from "./session-record";
import { SessionMessages } from "./session-messages.svelte";

// The Summary block of the Sessions screen. One summary request runs at a time on the
// screen, whichever session is selected; its outcome shows only under its own session.

interface Selection {
  readonly selectedId: string | null;
  reloadList(): Promise<void>;
  /** True when the error means the model is unusable; that is then reported elsewhere. */
  noteLlmError(error: Error): boolean;
}

export class SummaryState {
  shown = $state.raw<SessionSummary | null>(null);
  /** Each session's failed summary, until its next summary starts. */
  readonly errors = new SessionMessages();
  summarizing = $state(false);
  dialogOpen = $state(false);

  readonly screen: Selection;

  constructor(screen: Selection) {
    this.screen = screen;
  }

  /** The selected session's failed summary. */
  get error(): string {
    return this.errors.of(this.screen.selectedId);
  }

  /** The selected session changed, or was shown again: show its saved summary (its error stays with it). */
  reset(summary: SessionSummary | null): void {
    this.shown = summary;
  }

  async summarize(): Promise<void> {
    const id = this.screen.selectedId;
    if (id === null || this.summarizing) return;
    this.summarizing = true;
    this.errors.delete(id);
    try {
      const result = await runJob<{ status: string; summary?: SessionSummary }>(apiPath`/sessions/${id}/summarize`);
      if (this.screen.selectedId === id) this.shown = result.summary ?? null;
    } catch (failure) {
      const error = toError(failure);
      if (!this.screen.noteLlmError(error)) this.errors.set(id, error.message);
      return;
    } finally {
      // The request ends with the job: the list read that follows only brings the list up to date.
      this.summarizing = false;
    }
    await this.screen.reloadList();
  }
}

/** The footer under a summary: "Generated <time> · <model>", or "" when neither is known. */
export function summaryFooter(summary: SessionSummary, formatTime: (value: string) => string): string {
  if (!summary.created_at && !summary.model) return "";
  let text = summary.auto ? "Auto-generated" : "Generated";
  if (summary.created_at) text += " " + formatTime(summary.created_at);
  if (summary.model) text += " · " + summary.model;
  return text;
}
