import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, holdableRoute, HttpError, settle, type Route } from "../../tests/backend";
import { sectionHooks } from "../../tests/section-hooks";
import { removeFakeShell } from "../../tests/shell";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

const hooks = sectionHooks();

async function freshSections(routes: Record<string, Route>) {
  const backend = fakeBackend(routes);
  vi.resetModules();
  const { TagsSection, parseTags } = await import("./tags-section.svelte");
  const { ExecutionSection } = await import("./execution-section.svelte");
  const { TaskStore } = await import("./tasks.svelte");
  return { backend, tags: new TagsSection(hooks), execution: new ExecutionSection(hooks), parseTags, TaskStore };
}

describe("tags and capture mode", () => {
  it.each([
    { text: "follow-up,, decision ,bug,", tags: ["follow-up", "decision", "bug"] },
    { text: " a , a ,b", tags: ["a", "a", "b"] },
    { text: " , ", tags: [] },
  ])("parseTags($text)", async ({ text, tags }) => {
    const { parseTags } = await freshSections({});
    expect(parseTags(text)).toEqual(tags);
  });

  it.each([
    { reply: { tags: ["a", "b"], capture_mode: "eager" }, input: "a, b", mode: "eager" },
    { reply: { tags: ["a"], capture_mode: "sometimes" }, input: "a", mode: "strict" },
    { reply: {}, input: "", mode: "strict" },
  ])("reads $reply", async ({ reply, input, mode }) => {
    const { tags, TaskStore } = await freshSections({ "GET /config/tags": reply });
    await tags.load();
    expect([tags.tagsInput, tags.captureMode, TaskStore.taskTags]).toEqual([input, mode, reply.tags ?? []]);
  });

  it("saves the parsed tags and hands them to the board only once saved", async () => {
    const write = deferred();
    const { backend, tags, TaskStore } = await freshSections({ "PUT /config/tags": () => write.promise });
    tags.tagsInput = "x, ,y,";
    tags.captureMode = "eager";
    const saving = tags.save();
    expect(TaskStore.taskTags).toEqual([]);
    write.release({ ok: true });
    await saving;
    expect(backend.bodies("PUT /config/tags")).toEqual([{ tags: ["x", "y"], capture_mode: "eager" }]);
    expect(TaskStore.taskTags).toEqual(["x", "y"]);
  });
});

describe("live execution", () => {
  it.each([
    { reply: { dry_run: true }, live: false },
    { reply: { dry_run: false }, live: true },
    { reply: {}, live: true },
  ])("reads $reply as live $live", async ({ reply, live }) => {
    const { execution } = await freshSections({ "GET /config/execution": reply });
    await execution.load();
    expect([execution.liveExecution, execution.executionKnown]).toEqual([live, true]);
  });

  it("moves at once, moves back with the error when refused, and clears the error on the next change", async () => {
    let refuse = true;
    const { backend, execution } = await freshSections({ "PUT /config/execution": () => (refuse ? new HttpError(503, "backend busy") : { ok: true }) });
    const turning = execution.setLiveExecution(true);
    expect(execution.liveExecution).toBe(true);
    await turning;
    expect([execution.liveExecution, execution.executionError, execution.executionKnown]).toEqual([false, "503 backend busy", false]);
    refuse = false;
    const again = execution.setLiveExecution(true);
    expect(execution.executionError).toBe("");
    await again;
    expect([execution.liveExecution, execution.executionKnown]).toEqual([true, true]);
    expect(backend.bodies("PUT /config/execution")).toEqual([{ dry_run: false }, { dry_run: false }]);
  });

  it.each([
    { name: "after the write has ended", whileWriting: false },
    { name: "while the write still runs", whileWriting: true },
  ])("a read that left before the switch moved and answers $name is read again", async ({ whileWriting }) => {
    let dryRun = true;
    const write = deferred();
    const mode = holdableRoute(() => ({ dry_run: dryRun }));
    const { backend, execution } = await freshSections({
      "GET /config/execution": mode.route,
      "PUT /config/execution": (body) => write.promise.then(() => ((dryRun = (body as { dry_run: boolean }).dry_run), { ok: true })),
    });
    await execution.load();
    const held = mode.holdNext();
    const loading = execution.load();
    const turning = execution.setLiveExecution(true);
    const reads = () => backend.requests.filter((request) => request === "GET /config/execution").length;
    if (whileWriting) {
      held.release();
      await new Promise((resolve) => setTimeout(resolve, 0));
      // Held back, and not read again while the write runs: that read could miss it too.
      expect([execution.liveExecution, reads()]).toEqual([true, 2]);
    }
    write.release(null);
    await turning;
    if (!whileWriting) held.release();
    await loading;
    expect([execution.liveExecution, execution.executionKnown, reads()]).toEqual([true, true, 3]);
  });

  it("a late refusal of an older change shows its error; the newer change leaves after it and stands", async () => {
    const first = deferred();
    const { backend, execution } = await freshSections({ "PUT /config/execution": (body) => ((body as { dry_run: boolean }).dry_run ? { ok: true } : first.promise) });
    const on = execution.setLiveExecution(true);
    const off = execution.setLiveExecution(false);
    await settle();
    expect([execution.liveExecution, backend.bodies("PUT /config/execution")]).toEqual([false, [{ dry_run: false }]]);
    first.release(new HttpError(500, "late"));
    await Promise.all([on, off]);
    expect(backend.bodies("PUT /config/execution")).toEqual([{ dry_run: false }, { dry_run: true }]);
    expect([execution.liveExecution, execution.executionError, execution.executionKnown]).toEqual([false, "500 late", true]);
  });

  // The shell gives up on a call after 60 s, and the backend may still take the write after
  // that. The page cannot tell: the user's newest choice leaves all the same, and once the
  // writes have ended the setting is read again, so the switch shows what the backend holds.
  it.each([
    { name: "and switched back meanwhile", clicks: [true, false], puts: [{ dry_run: false }, { dry_run: true }], live: false },
    { name: "and left on", clicks: [true], puts: [{ dry_run: false }], live: true },
  ])("preview only, switched live, that write taken after the shell gave up on it, $name", async ({ clicks, puts, live }) => {
    let dryRun = true;
    const late = deferred();
    const { backend, execution } = await freshSections({
      "GET /config/execution": () => ({ dry_run: dryRun }),
      "PUT /config/execution": (body) => {
        const taken = () => (dryRun = (body as { dry_run: boolean }).dry_run);
        if (backend.bodies("PUT /config/execution").length > 1) return (taken(), { ok: true });
        return late.promise.then(() => {
          taken();
          throw "backend read failed: read timed out after 60000 ms";
        });
      },
    });
    await execution.load();
    const changes = clicks.map((on) => execution.setLiveExecution(on));
    late.release(null);
    await Promise.all(changes);
    await vi.waitFor(() => expect(backend.requests.at(-1)).toBe("GET /config/execution"));
    await settle();
    expect(backend.bodies("PUT /config/execution")).toEqual(puts);
    expect([dryRun, execution.liveExecution, execution.executionError]).toEqual([!live, live, "backend read failed: read timed out after 60000 ms"]);
  });
});

describe("Tasks settings page", () => {

  async function renderPage(routes: Record<string, Route>) {
    // The clock moves only when told, so the save's 500 ms wait is exact however busy the machine is.
    vi.useFakeTimers();
    const backend = fakeBackend(routes);
    vi.resetModules();
    const { SettingsStore } = await import("../settings/settings.svelte");
    const { default: TasksSection } = await import("./TasksSection.svelte");
    // The testing library shares the freshly loaded Svelte runtime.
    const testing = await import("@testing-library/svelte");
    cleanup = testing.cleanup;
    await SettingsStore.load();
    testing.render(TasksSection);
    return { backend, SettingsStore, ...testing };
  }

  it("shows the mode as unknown when the setting could not be read", async () => {
    const { screen } = await renderPage({ "GET /config/tags": { tags: [] }, "GET /config/execution": new HttpError(500, "down") });
    expect(screen.getByTestId("execution-mode")).toHaveTextContent("unknown");
    expect(screen.getByRole("switch", { name: "Live execution (let tools really act)" })).toHaveAttribute("aria-checked", "false");
  });

  it("typing in the tags box saves nothing until the edit is committed, then once", async () => {
    const { backend, screen, fireEvent } = await renderPage({
      "GET /config/tags": { tags: ["a"], capture_mode: "strict" },
      "GET /config/execution": { dry_run: true },
      "PUT /config/tags": { ok: true },
    });
    expect(screen.getByTestId("execution-mode")).toHaveTextContent("preview only");
    const box = screen.getByRole("textbox", { name: "Task tags" });
    await fireEvent.input(box, { target: { value: "a, b" } });
    await vi.advanceTimersByTimeAsync(2000);
    expect(backend.bodies("PUT /config/tags")).toEqual([]);
    await fireEvent.change(box);
    await vi.advanceTimersByTimeAsync(499);
    expect(backend.bodies("PUT /config/tags")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/tags")).toEqual([{ tags: ["a", "b"], capture_mode: "strict" }]));
  });
});
