import { afterEach, beforeAll, expect, it, vi } from "vitest";
import { deferred, fakeBackend, holdableRoute } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// The Summarize button is busy while the summary job runs, and no longer: the list read that
// follows the job only brings the list up to date, however long it takes.

let cleanup: () => void = () => {};

// The component's modules (the dialog library among them) take long to load the first time on
// a busy machine; loaded once beforehand, the test loads them afresh in moments.
beforeAll(() => import("./SummarySection.svelte"), 120_000);

// What the page does between two looks takes a while on a busy machine.
const WAIT = { timeout: 10_000 };

afterEach(() => {
  cleanup();
  removeFakeShell();
});

it("reads Re-summarize as soon as the summary shows, while the list read after the job is still on its way", async () => {
  const record = { id: "s-1", started_at: "2026-03-01T14:15:00Z", transcript: true, meta: {} };
  const list = holdableRoute(() => ({ sessions: [record], storage: null }));
  const job = deferred();
  const backend = fakeBackend({
    "GET /sessions": list.route,
    "GET /sessions/s-1/transcript": { text: "[00:00:01] You: hello\n" },
    "POST /sessions/s-1/summarize": () => job.promise,
  });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { default: SummarySection } = await import("./SummarySection.svelte");
  const { SessionsScreen } = await import("./sessions.svelte");
  const screen = new SessionsScreen();
  await screen.reloadList();
  await screen.select(record.id);
  const page = testing.render(SummarySection, { screen });
  const button = () => page.getByTitle("Summarize this session's transcript with the configured LLM (saved with the session)");

  button().click();
  await vi.waitFor(() => expect([button().textContent?.trim(), (button() as HTMLButtonElement).disabled]).toEqual(["Summarizing…", true]), WAIT);
  const held = list.holdNext();
  job.release({ status: "done", summary: { text: "## Pricing review", model: "llama3.1:8b" } });
  await vi.waitFor(() => {
    expect(backend.requests.filter((request) => request === "GET /sessions")).toHaveLength(2);
    expect(page.container.textContent).toContain("Pricing review");
  }, WAIT);

  expect([button().textContent?.trim(), (button() as HTMLButtonElement).disabled]).toEqual(["Re-summarize", false]);
  held.release();
});

