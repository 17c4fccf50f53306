import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, heldWrites, holdableRoute, HttpError, type Route, type WriteOutcome } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { ShortcutHandler, ShortcutState } from "../lib/plugins/global-shortcut";
import { DEFAULT_HOTKEYS } from "./chords";

afterEach(() => {
  removeFakeShell();
  vi.doUnmock("../lib/log");
  vi.restoreAllMocks();
});

/** The plugin as the store sees it: a log of its calls, and the registered handlers. */
function fakePlugin(refused: Record<string, string> = {}) {
  const calls: string[] = [];
  const handlers = new Map<string, ShortcutHandler>();
  let gate: Promise<void> | undefined;
  return {
    calls,
    handlers,
    /** Registrations wait until the returned function is called. */
    hold(): () => void {
      const wait = deferred<void>();
      gate = wait.promise;
      return () => {
        gate = undefined;
        wait.release();
      };
    },
    press(shortcut: string, state: ShortcutState = "Pressed") {
      handlers.get(shortcut)?.({ shortcut, state });
    },
    plugin: {
      async register(shortcut: string, handler: ShortcutHandler) {
        calls.push(`register ${shortcut}`);
        await gate;
        if (refused[shortcut]) throw refused[shortcut];
        // as the shell: a chord is held by one registration at a time
        if (handlers.has(shortcut)) throw `${shortcut} is already registered`;
        handlers.set(shortcut, handler);
      },
      async unregister(shortcut: string) {
        calls.push(`unregister ${shortcut}`);
        handlers.delete(shortcut);
      },
    },
  };
}

async function setup(
  options: { routes?: Record<string, Route>; refused?: Record<string, string>; insideShell?: boolean } = {},
) {
  const backend = fakeBackend({ "GET /config/hotkeys": { hotkeys: { ...DEFAULT_HOTKEYS } }, ...options.routes });
  vi.resetModules();
  const logged: unknown[][] = [];
  vi.doMock("../lib/log", () => ({
    log: (...entry: unknown[]) => logged.push(entry),
    logError: (...entry: unknown[]) => logged.push(entry),
  }));
  const { HotkeysStoreImpl } = await import("./hotkeys.svelte");
  const { RecordingStore } = await import("../recording/recording.svelte");
  const fake = fakePlugin(options.refused);
  const loadPlugin = vi.fn(async () => fake.plugin);
  const store = new HotkeysStoreImpl({ insideShell: options.insideShell ?? true, loadPlugin });
  return { store, fake, backend, logged, loadPlugin, RecordingStore };
}

const M = DEFAULT_HOTKEYS.mute;
const S = DEFAULT_HOTKEYS.summary;
const Q = DEFAULT_HOTKEYS.question;

describe("HotkeysStore init", () => {
  it("overlays the backend's chords on the defaults; an empty one turns its action off", async () => {
    const { store, fake } = await setup({ routes: { "GET /config/hotkeys": { hotkeys: { mute: "" } } } });
    await store.init();
    expect(store.chords).toEqual({ mute: "", summary: S, question: Q });
    expect(store.status).toEqual({ mute: "off", summary: "ok", question: "ok" });
    expect(fake.calls).toEqual([`register ${S}`, `register ${Q}`]);
  });

  it("keeps the defaults when the backend does not answer", async () => {
    const { store, fake } = await setup({ routes: { "GET /config/hotkeys": new HttpError(500, "down") } });
    await store.init();
    expect(store.chords).toEqual(DEFAULT_HOTKEYS);
    expect(fake.calls).toEqual([`register ${M}`, `register ${S}`, `register ${Q}`]);
  });

  it("outside the shell registers nothing and marks every action desktop-only", async () => {
    const { store, loadPlugin } = await setup({ insideShell: false });
    await store.init();
    expect(store.status).toEqual({ mute: "unsupported", summary: "unsupported", question: "unsupported" });
    expect(loadPlugin).not.toHaveBeenCalled();
  });
});

describe("HotkeysStore apply", () => {
  it("leaves a refused chord in error with the plugin's text, logs it once and registers the others", async () => {
    const { store, logged } = await setup({ refused: { [S]: `${S} is already taken by another application` } });
    await store.apply({ ...DEFAULT_HOTKEYS });
    expect(store.status).toEqual({ mute: "ok", summary: "error", question: "ok" });
    expect(store.errors).toEqual({ summary: `${S} is already taken by another application` });
    expect(logged).toEqual([
      ["hotkey_register_failed", { hotkey: "summary", error: `${S} is already taken by another application` }, "warn"],
    ]);
  });

  it("re-registers nothing for actions already registered, and only the changed one", async () => {
    const { store, fake } = await setup();
    await store.apply({ ...DEFAULT_HOTKEYS });
    await store.apply({ ...DEFAULT_HOTKEYS });
    expect(fake.calls).toHaveLength(3);
    await store.apply({ ...DEFAULT_HOTKEYS, question: " F9 " });
    expect(fake.calls.slice(3)).toEqual([`unregister ${Q}`, "register F9"]);
    expect(store.status.question).toBe("ok");
  });

  it("tries a failed chord again on the next apply", async () => {
    const refused = { [M]: "taken" };
    const { store, fake } = await setup({ refused });
    await store.apply({ ...DEFAULT_HOTKEYS });
    delete refused[M];
    await store.apply({ ...DEFAULT_HOTKEYS });
    expect(fake.calls.filter((call) => call === `register ${M}`)).toHaveLength(2);
    expect(store.status.mute).toBe("ok");
    expect(store.errors).toEqual({});
  });
});

describe("HotkeysStore suspend and resume", () => {
  it("a suspend asked for during an apply runs after it, so no chord stays registered", async () => {
    const { store, fake } = await setup();
    const release = fake.hold();
    const applying = store.apply({ ...DEFAULT_HOTKEYS });
    const suspending = store.suspend();
    const resuming = store.resume();
    await vi.waitFor(() => expect(fake.calls).toEqual([`register ${M}`]));
    release();
    await Promise.all([applying, suspending]);
    expect(fake.calls).toEqual([
      `register ${M}`,
      `register ${S}`,
      `register ${Q}`,
      `unregister ${M}`,
      `unregister ${S}`,
      `unregister ${Q}`,
    ]);
    await resuming;
    expect(fake.calls.slice(6)).toEqual([`register ${M}`, `register ${S}`, `register ${Q}`]);
    expect([...fake.handlers.keys()]).toEqual([M, S, Q]);
  });

  it("suspend keeps the statuses, so the page still shows what resume brings back", async () => {
    const { store, fake } = await setup();
    await store.apply({ ...DEFAULT_HOTKEYS });
    await store.suspend();
    expect(fake.handlers.size).toBe(0);
    expect(store.status).toEqual({ mute: "ok", summary: "ok", question: "ok" });
  });
});

describe("HotkeysStore save", () => {
  it("writes the chords, then registers them", async () => {
    const { store, fake, backend } = await setup({ routes: { "PUT /config/hotkeys": (body) => body } });
    await store.apply({ ...DEFAULT_HOTKEYS });
    await store.save({ ...DEFAULT_HOTKEYS, mute: "" });
    expect(backend.bodies("PUT /config/hotkeys")).toEqual([{ hotkeys: { mute: "", summary: S, question: Q } }]);
    expect(fake.calls.slice(3)).toEqual([`unregister ${M}`]);
    expect(store.status.mute).toBe("off");
  });

  it("a refused write rejects, and the chords read again leave chords and registrations as they were", async () => {
    const { store, fake, backend } = await setup({ routes: { "PUT /config/hotkeys": new HttpError(400, "bad") } });
    await store.init();
    await expect(store.save({ mute: "F2" })).rejects.toThrow("400 bad");
    await vi.waitFor(() => expect(backend.requests).toEqual(["GET /config/hotkeys", "PUT /config/hotkeys", "GET /config/hotkeys"]));
    await vi.waitFor(() => expect(store.stored).toEqual(DEFAULT_HOTKEYS));
    expect(store.chords).toEqual(DEFAULT_HOTKEYS);
    expect(fake.calls).toHaveLength(3);
  });
});

// A failed call does not tell whether the backend took the write: it may have stored it and
// lost the reply. Once the saves have ended, the page shows what the backend holds.
describe("HotkeysStore: saves whose write fails, whether the backend took it or not", () => {
  const outcomes: WriteOutcome[] = [false, "applied, then failed"];
  const cases = outcomes.flatMap((first) => [
    { first, then: "no other save", saves: ["F9"], outcomes: [first], holds: first === false ? M : "F9" },
    { first, then: "a save back to the chord shown before", saves: ["F9", M], outcomes: [first, true], holds: M },
    { first, then: "a newer save", saves: ["F9", "F10"], outcomes: [first, true], holds: "F10" },
    {
      first,
      then: "a newer save, also applied and failing",
      saves: ["F9", "F10"],
      outcomes: [first, "applied, then failed" as const],
      holds: "F10",
    },
  ]);

  it.each(cases)(
    "the first $first, $then made meanwhile: each save is sent, the refusals shown, the page ends on the backend's chord",
    async ({ saves, outcomes, holds }) => {
      const held = { hotkeys: { ...DEFAULT_HOTKEYS } };
      const writes = heldWrites(outcomes, (body) => Object.assign(held, body));
      const { store, fake, backend } = await setup({
        routes: { "GET /config/hotkeys": () => ({ hotkeys: { ...held.hotkeys } }), "PUT /config/hotkeys": writes.route },
      });
      await store.init();
      const results = saves.map((mute) =>
        store.save({ mute }).then(
          () => "saved",
          (failure: Error) => failure.message,
        ),
      );
      await writes.handleUntil(Promise.all(results), "in send order");
      expect(await Promise.all(results)).toEqual(
        outcomes.map((outcome, index) => (outcome === true ? "saved" : `500 write ${index + 1} refused`)),
      );
      // Every save left, the one back to the chord shown before too.
      expect(backend.bodies("PUT /config/hotkeys").map((body) => (body as typeof held).hotkeys.mute)).toEqual(saves);
      expect(held.hotkeys.mute).toBe(holds);
      await vi.waitFor(() => expect(store.stored).not.toBeNull());
      expect([store.chords, store.stored, [...fake.handlers.keys()].sort()]).toEqual([
        held.hotkeys,
        held.hotkeys,
        [holds, S, Q].sort(),
      ]);
    },
  );
});

describe("HotkeysStore: a save of one chord writes the others as the backend holds them", () => {
  const stored = { mute: "CommandOrControl+Alt+1", summary: "CommandOrControl+Alt+2", question: "CommandOrControl+Alt+3" };
  const notRead = "couldn't read your shortcuts from the backend, so nothing was written (500 busy)";
  const question = { saved: "the question's chord", save: { question: "F9" }, wrote: { ...stored, question: "F9" } };
  const defaults = { saved: "the defaults", save: { ...DEFAULT_HOTKEYS }, wrote: { ...DEFAULT_HOTKEYS } };
  it.each([
    ...(["refused", "slow"] as const).flatMap((startUp) => [
      { startUp, ...question, ownRead: "answers", written: true, error: "" },
      { startUp, ...question, ownRead: "is refused", written: false, error: notRead },
      // Every chord is the user's choice: nothing needs reading.
      { startUp, ...defaults, ownRead: "is not made", written: true, error: "" },
    ]),
  ])(
    "start-up read $startUp, $saved saved, its own read $ownRead: nothing unread is written over",
    async ({ startUp, save, ownRead, wrote, written, error }) => {
      let held: typeof stored = { ...stored };
      // The first read is the start-up one; the save's own read comes next.
      const refusals = [startUp === "refused", ownRead === "is refused"];
      let reads = 0;
      const read = holdableRoute(() => (refusals[reads++] ? new HttpError(500, "busy") : { hotkeys: { ...held } }));
      const { store, backend } = await setup({
        routes: {
          "GET /config/hotkeys": read.route,
          "PUT /config/hotkeys": (body) => {
            held = (body as { hotkeys: typeof held }).hotkeys;
            return { ok: true };
          },
        },
      });
      const slow = startUp === "slow" ? read.holdNext() : undefined;
      const starting = store.init();
      if (!slow) await starting;
      expect(store.readError).toBe(startUp === "refused" ? "500 busy" : "");
      const saving = store.save(save).then(
        () => "",
        (failure: Error) => failure.message,
      );
      expect(await saving).toBe(error);
      slow?.release();
      await starting;
      expect(backend.bodies("PUT /config/hotkeys")).toEqual(written ? [{ hotkeys: wrote }] : []);
      // The page ends on what the backend holds.
      await vi.waitFor(() => expect([store.chords, store.stored, store.readError]).toEqual([held, held, ""]));
    },
  );
});

// A failed save (refused, or taken before its call failed) leaves the chords it did not change to
// what the backend holds: one changed elsewhere shows once read, and the next save of another
// chord writes it as the backend holds it.
describe("HotkeysStore: a failed save, then another chord changed elsewhere", () => {
  it.each([
    { failure: "refused", outcome: false as const, when: "while its write is on its way" },
    { failure: "refused", outcome: false as const, when: "after its failure" },
    { failure: "applied, then failed", outcome: "applied, then failed" as const, when: "while its write is on its way" },
    { failure: "applied, then failed", outcome: "applied, then failed" as const, when: "after its failure" },
  ])("the save $failure, the summary chord changed $when", async ({ outcome, when }) => {
    const held = { hotkeys: { ...DEFAULT_HOTKEYS } };
    const elsewhere = () => (held.hotkeys.summary = "F5");
    const meanwhile = when !== "after its failure";
    // Changed elsewhere after the failed save was taken, or while a refused one waits.
    const writes = heldWrites([outcome, true], (body) => {
      Object.assign(held, structuredClone(body));
      if (meanwhile && writes.sent() === 1) elsewhere();
    });
    const { store, backend } = await setup({
      routes: { "GET /config/hotkeys": () => ({ hotkeys: { ...held.hotkeys } }), "PUT /config/hotkeys": writes.route },
    });
    await store.init();
    const failed = store.save({ mute: "F9" }).catch(() => "failed");
    if (meanwhile && outcome === false) {
      await vi.waitFor(() => expect(writes.sent()).toBe(1));
      elsewhere();
    }
    await writes.handleUntil(failed, "in send order");
    // Read again after the failure.
    await vi.waitFor(() => expect(store.stored).not.toBeNull());
    if (when === "after its failure") elsewhere();
    await store.init();
    expect(store.chords.summary).toBe("F5");
    await writes.handleUntil(store.save({ mute: "F10" }), "in send order");
    expect([backend.bodies("PUT /config/hotkeys").at(-1), store.chords]).toEqual([{ hotkeys: { mute: "F10", summary: "F5", question: Q } }, { mute: "F10", summary: "F5", question: Q }]);
  });
});

describe("HotkeysStore: a save made while the start-up read of the chords is on its way", () => {
  const K = "CommandOrControl+Alt+K";
  it.each([
    { saved: true, answers: "the read first", readFirst: true, mute: K },
    { saved: true, answers: "the write first", readFirst: false, mute: K },
    { saved: false, answers: "the read first", readFirst: true, mute: M },
    { saved: false, answers: "the write first", readFirst: false, mute: M },
  ])("saved: $saved, answering $answers: the page ends on the backend's chords, registered", async ({ saved, readFirst, mute }) => {
    let held = { ...DEFAULT_HOTKEYS };
    const read = holdableRoute(() => ({ hotkeys: { ...held } }));
    const write = deferred<unknown>();
    const { store, fake, backend } = await setup({
      routes: {
        "GET /config/hotkeys": read.route,
        "PUT /config/hotkeys": (body) =>
          write.promise.then((reply) => {
            if (saved) held = (body as { hotkeys: typeof held }).hotkeys;
            return reply;
          }),
      },
    });
    const reading = read.holdNext();
    const starting = store.init();
    const saving = store.save({ ...DEFAULT_HOTKEYS, mute: K }).catch(() => "refused");
    await vi.waitFor(() => expect(backend.requests).toEqual(["GET /config/hotkeys", "PUT /config/hotkeys"]));
    // Each answer is taken in before the other one arrives.
    const answers = [() => reading.release(), () => write.release(saved ? { ok: true } : new HttpError(503, "busy"))];
    for (const answer of readFirst ? answers : answers.reverse()) {
      answer();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await Promise.all([starting, saving]);
    expect([store.chords.mute, store.status.mute, [...fake.handlers.keys()].sort()]).toEqual([mute, "ok", [mute, Q, S].sort()]);
  });
});

describe("a press of a registered chord", () => {
  it.each([
    ["mute", M, "requestMicMute", [true]],
    ["summary", S, "quickNote", ["summary"]],
    ["question", Q, "quickNote", ["question"]],
  ] as const)("%s runs its action during a recording, and only then", async (_, chord, method, args) => {
    const { store, fake, RecordingStore } = await setup();
    await store.apply({ ...DEFAULT_HOTKEYS });
    const action = vi.spyOn(RecordingStore, method).mockResolvedValue(undefined);
    const active = vi.spyOn(RecordingStore, "active", "get").mockReturnValue(false);
    fake.press(chord);
    expect(action).not.toHaveBeenCalled();
    active.mockReturnValue(true);
    fake.press(chord, "Released");
    expect(action).not.toHaveBeenCalled();
    fake.press(chord);
    expect(action.mock.calls).toEqual([args]);
  });
});

describe("Reset to defaults", () => {
  const permutations = (items: string[]): string[][] =>
    items.length <= 1 ? [items] : items.flatMap((item, i) => permutations(items.filter((_, j) => j !== i)).map((rest) => [item, ...rest]));

  it.each(permutations([M, S, Q]).map(([mute, summary, question]) => ({ mute, summary, question })))(
    "from mute $mute, summary $summary, question $question registers every default",
    async (chords) => {
      const { store, fake, RecordingStore } = await setup({
        routes: { "GET /config/hotkeys": { hotkeys: chords }, "PUT /config/hotkeys": { ok: true } },
      });
      await store.init();
      expect(store.status).toEqual({ mute: "ok", summary: "ok", question: "ok" });
      await store.save({ ...DEFAULT_HOTKEYS });
      expect([store.status, store.errors]).toEqual([{ mute: "ok", summary: "ok", question: "ok" }, {}]);
      // each chord now runs its default action
      vi.spyOn(RecordingStore, "active", "get").mockReturnValue(true);
      const note = vi.spyOn(RecordingStore, "quickNote").mockResolvedValue(undefined);
      const mute = vi.spyOn(RecordingStore, "requestMicMute").mockResolvedValue(undefined);
      fake.press(M);
      fake.press(S);
      fake.press(Q);
      expect([mute.mock.calls.length, note.mock.calls]).toEqual([1, [["summary"], ["question"]]]);
    },
  );
});
