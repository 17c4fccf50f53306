import { toError } from "./errors";
import { logError } from "./log";
import type { renderMarkdown } from "./markdown";

// The Markdown parser and the sanitiser are a large share of the page's script and are
// needed only once a summary, answer, briefing or set of release notes is shown: they
// come in a script of their own, fetched the first time one is.

class MarkdownRendererStore {
  render = $state<typeof renderMarkdown | null>(null);
  /** Why the renderer could not be loaded; empty while it loads or once it has. */
  failure = $state("");
  #loading: Promise<void> | null = null;

  /** Fetch the renderer unless that has begun; `render` is set when it arrives. */
  load(): void {
    this.#loading ??= import("./markdown").then(
      (module) => {
        this.render = module.renderMarkdown;
      },
      (error: unknown) => {
        this.failure = toError(error).message;
        logError("script_load_failed", { script: "the text formatter", error: this.failure });
      },
    );
  }
}

export const MarkdownRenderer = new MarkdownRendererStore();
