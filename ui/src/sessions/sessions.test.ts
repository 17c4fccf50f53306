import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, holdableRoute, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { SessionRecord } from "./session-record";

// jsdom has no object URLs.
beforeEach(() => {
  Object.assign(URL, { createObjectURL: () => "blob:tessavo/x", revokeObjectURL: () => {} });
});

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

async function freshScreen(options: { noteLlmError?: (error: Error) => boolean } = {}) {
  vi.resetModules();
  const sessions = await import("./sessions.svelte");
  const { ConfirmDialogStore } = await import("../stores/confirm.svelte");
  const { AudioPlayerStore } = await import("./audio-player.svelte");
  const { JobRunnerStore } = await import("./jobs.svelte");
  return { ...sessions, screen: new sessions.SessionsScreen(options), ConfirmDialogStore, AudioPlayerStore, JobRunnerStore };
}

const A: SessionRecord = {
  id: "20260302-093000",
  started_at: "2026-03-02T09:30:00Z",
  label: "Release sync",
  meeting: "Weekly release sync",
  transcript: true,
  audio: [{ track: "you" }, { track: "others" }],
  meta: { turns: { total: 3 }, speaker_names: { "Speaker 2": "Priya" }, summary: { text: "## Sync" }, ask: [] },
};
const B: SessionRecord = { id: "20260301-141500", started_at: "2026-03-01T14:15:00Z", meeting: "Pricing review", transcript: true, meta: {} };
const C: SessionRecord = { id: "20260227-160000", meeting: "Hiring", transcript: false, audio: [{ track: "audio" }] };
const TEXT = "[00:00:01] You: hello\n[00:00:09] Speaker 2: we ship\n[00:01:02] Speaker 4: on Friday\n";

function routes(extra: Record<string, Route> = {}): Record<string, Route> {
  return {
    "GET /sessions": { sessions: [A, B, C], storage: { total_bytes: 10, audio_bytes: 5 } },
    "GET /sessions/20260302-093000/transcript": { text: TEXT },
    "GET /sessions/20260301-141500/transcript": { text: "[00:00:01] Others: hi\n" },
    "GET /sessions/20260302-093000/audio/you": { b64: "", mime: "audio/wav" },
    "GET /sessions/20260302-093000/audio/others": { b64: "", mime: "audio/wav" },
    "GET /sessions/20260227-160000/audio/audio": { b64: "", mime: "audio/wav" },
    "GET /models/engines": { engines: [] },
    ...extra,
  };
}

describe("loading the list", () => {
  it("drops a reply that arrives after a newer one", async () => {
    const slow = deferred();
    let calls = 0;
    fakeBackend(routes({ "GET /sessions": () => (++calls === 1 ? slow.promise : { sessions: [B], storage: null }) }));
    const { screen } = await freshScreen();
    const first = screen.reloadList();
    await screen.reloadList();
    slow.release({ sessions: [A, B, C], storage: null });
    await first;
    expect(screen.sessions?.map((s) => s.id)).toEqual([B.id]);
  });

  it("keeps the cached list for the next screen and shows it at once", async () => {
    fakeBackend(routes());
    const { screen, SessionsScreen } = await freshScreen();
    await screen.reloadList();
    const reopened = new SessionsScreen();
    expect(reopened.sessions?.map((s) => s.id)).toEqual([A.id, B.id, C.id]);
    expect(reopened.heading).toBe("Select a session");
  });

  describe("a screen closed while its replies are on their way, and changes made since", () => {
    // The backend's sessions as they stand: a list read answers with them as they were when it
    // arrived, a rename or a move to Trash changes them when it is released. Every held reply
    // is released in the order the case names.
    function sessionsBackend(renameFails: boolean) {
      let listed = [A, B];
      const list = holdableRoute(() => ({ sessions: listed, storage: null }));
      let write: ReturnType<typeof deferred> | null = null;
      const whenReleased = <T,>(carryOut: () => T) => (write ? write.promise.then(carryOut) : carryOut());
      const relabel = (body: unknown) => {
        if (renameFails) return new HttpError(503, "disk full");
        const label = (body as { label: string }).label;
        listed = listed.map((record) => (record.id === A.id ? { ...record, label } : record));
        return { label };
      };
      const backend = fakeBackend(
        routes({
          "GET /sessions": list.route,
          // carried out when released, so that a read arriving meanwhile still finds the old list
          [`POST /sessions/${A.id}/label`]: (body) => whenReleased(() => relabel(body)),
          [`DELETE /sessions/${B.id}`]: () => whenReleased(() => ((listed = listed.filter((record) => record.id !== B.id)), { ok: true })),
        }),
      );
      return {
        backend,
        holdRead: list.holdNext,
        holdWrite() {
          const held = deferred();
          write = held;
          return { release: () => held.release(null) };
        },
      };
    }

    type Screen = InstanceType<Awaited<ReturnType<typeof freshScreen>>["SessionsScreen"]>;
    const rename = (screen: Screen, label: string) => {
      screen.startRename(screen.sessions!.find((record) => record.id === A.id)!);
      screen.renameText = label;
      return screen.commitRename();
    };
    const labelOf = (screen: Screen) => screen.sessions?.find((record) => record.id === A.id)?.label;
    const settle = async () => {
      for (let tick = 0; tick < 20; tick += 1) await new Promise((resolve) => setTimeout(resolve, 0));
    };

    const shown = (screen: Screen) => screen.sessions?.map((record) => `${record.id}:${record.label ?? ""}`);

    it.each([
      { name: "a rename", renameFails: false, act: (screen: Screen) => rename(screen, "Renamed"), list: [`${A.id}:Renamed`, `${B.id}:`], error: "" },
      {
        name: "a failed rename",
        renameFails: true,
        act: (screen: Screen) => rename(screen, "Renamed"),
        list: [`${A.id}:Release sync`, `${B.id}:`],
        error: "Couldn't rename session: 503 disk full",
      },
      { name: "a move to Trash", renameFails: false, act: (screen: Screen) => screen.trash(B.id), list: [`${A.id}:Release sync`], error: "" },
    ])("a closed screen's list read and $name made since in the next screen", async ({ renameFails, act, list, error }) => {
      for (const staleReadAnswers of ["first", "last"]) {
        const { holdRead, holdWrite } = sessionsBackend(renameFails);
        const { screen: closed, SessionsScreen } = await freshScreen();
        await closed.reloadList();
        const held = { read: holdRead(), change: holdWrite() };
        closed.open();
        closed.close();
        const next = new SessionsScreen();
        next.open();
        await settle();
        const acting = act(next);
        for (const reply of staleReadAnswers === "first" ? (["read", "change"] as const) : (["change", "read"] as const)) {
          held[reply].release();
          await settle();
        }
        await acting;
        await settle();
        const reopened = new SessionsScreen();
        expect([shown(next), next.listError, shown(reopened)], `stale read answering ${staleReadAnswers}`).toEqual([list, error, list]);
      }
    });

    it.each([
      { renameFails: false, label: "Renamed" },
      { renameFails: true, label: "Release sync" },
    ])("a rename that ends after its screen closed, with the next screen's read out, a rename that fails: $renameFails", async ({ renameFails, label }) => {
      for (const renameAnswers of ["first", "last"]) {
        const backend = sessionsBackend(renameFails);
        const { screen: closed, SessionsScreen } = await freshScreen();
        closed.open();
        await settle();
        const held = { rename: backend.holdWrite(), read: backend.holdRead() };
        const renaming = rename(closed, "Renamed");
        closed.close();
        const next = new SessionsScreen();
        next.open();
        await settle();
        for (const reply of renameAnswers === "first" ? (["rename", "read"] as const) : (["read", "rename"] as const)) {
          held[reply].release();
          await settle();
        }
        await renaming;
        const reopened = new SessionsScreen();
        expect([labelOf(next), labelOf(reopened)], `rename answering ${renameAnswers}`).toEqual([label, label]);
      }
    });
  });

  it("a failed first load offers to try again; a failed later load keeps the list", async () => {
    let fail = true;
    fakeBackend(routes({ "GET /sessions": () => (fail ? new HttpError(500, "down") : { sessions: [A] }) }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    expect([screen.sessions, screen.listFailed]).toEqual([null, true]);
    fail = false;
    await screen.reloadList();
    fail = true;
    await screen.reloadList();
    expect([screen.sessions?.length, screen.listFailed, screen.listError]).toEqual([1, false, ""]);
  });
});

describe("selecting a session", () => {
  it("shows only the newest selection's transcript", async () => {
    const slowA = deferred();
    fakeBackend(routes({ "GET /sessions/20260302-093000/transcript": () => slowA.promise }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    const selectingA = screen.select(A.id);
    await screen.select(B.id);
    slowA.release(new HttpError(500, "late failure"));
    await selectingA;
    expect(screen.lines).toEqual([{ at: "00:00:01", speaker: "Others", text: "hi" }]);
    expect([screen.transcriptStatus, screen.selectedId]).toEqual(["", B.id]);
  });

  it("fills the detail from the record and loads its audio into the player", async () => {
    const backend = fakeBackend(routes());
    const { screen, AudioPlayerStore } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    expect(screen.heading).toBe(new Date(A.started_at!).toLocaleString());
    expect(screen.statistics).toBe("3 turns");
    expect(screen.separatedLabels).toEqual(["Speaker 2", "Speaker 4"]);
    expect(screen.speakerNames).toEqual({ "Speaker 2": "Priya" });
    expect(screen.summary.shown).toEqual({ text: "## Sync" });
    await vi.waitFor(() => expect(AudioPlayerStore.tracks.map((t) => t.track)).toEqual(["you", "others"]));
    expect(backend.requests).toContain("GET /sessions/20260302-093000/audio/others");
  });

  it("asks for no transcript the session does not have", async () => {
    const backend = fakeBackend(routes());
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(C.id);
    expect(screen.transcriptStatus).toBe("No transcript was saved for this session.");
    expect(backend.requests.filter((r) => r.includes("/transcript"))).toEqual([]);
  });

  it.each([
    { text: "", status: "(empty transcript)" },
    { text: "  \n\n", status: "(empty transcript)" },
  ])("an empty transcript says so", async ({ text, status }) => {
    fakeBackend(routes({ "GET /sessions/20260301-141500/transcript": { text } }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(B.id);
    expect(screen.transcriptStatus).toBe(status);
  });

  it("shows a failed transcript load in the box", async () => {
    fakeBackend(routes({ "GET /sessions/20260301-141500/transcript": new HttpError(404, '{"detail":"gone"}') }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(B.id);
    expect(screen.transcriptStatus).toBe('Couldn\'t load transcript: 404 {"detail":"gone"}');
  });
});

describe("renaming", () => {
  it.each([
    { typed: "  Kick-off  ", sent: "Kick-off", reply: "Kick-off", shown: "Kick-off" },
    { typed: "   ", sent: "", reply: "", shown: "Weekly release sync" },
  ])("sends '$sent' for '$typed' and patches the row in place", async ({ typed, sent, reply, shown }) => {
    const backend = fakeBackend(routes({ "POST /sessions/20260302-093000/label": { label: reply } }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    const listLoads = backend.requests.filter((r) => r === "GET /sessions").length;
    screen.startRename(A);
    expect(screen.renameText).toBe("Release sync");
    screen.renameText = typed;
    await screen.commitRename();
    expect(backend.bodies("POST /sessions/20260302-093000/label")).toEqual([{ label: sent }]);
    expect(backend.requests.filter((r) => r === "GET /sessions").length).toBe(listLoads);
    expect([screen.renameId, screen.heading]).toEqual([null, shown]);
  });

  // The backend keeps the label it was last told; a list read answers with the label it
  // held when the read arrived.
  function labelBackend() {
    let label = A.label;
    const list = holdableRoute(() => ({ sessions: [{ ...A, label }, B, C], storage: null }));
    const backend = fakeBackend(
      routes({
        "GET /sessions": list.route,
        "POST /sessions/20260302-093000/label": (body) => ({ label: (label = (body as { label: string }).label) }),
      }),
    );
    return {
      backend,
      holdNextList: list.holdNext,
      setLabel(value: string) {
        label = value;
      },
    };
  }

  it.each([
    { name: "a reload that left before the rename is read again", before: true },
    { name: "a reload that left after the rename shows the backend's list", before: false },
  ])("$name", async ({ before }) => {
    const { backend, holdNextList, setLabel } = labelBackend();
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    const held = holdNextList();
    const early = before ? screen.reloadList() : undefined;
    screen.startRename(A);
    screen.renameText = "Kick-off";
    await screen.commitRename();
    expect(screen.sessions?.[0]?.label).toBe("Kick-off");
    // Renamed elsewhere since: a read that left after the rename says so.
    if (!before) setLabel("Renamed elsewhere");
    const late = before ? undefined : screen.reloadList();
    held.release();
    await (early ?? late);
    expect(screen.sessions?.[0]?.label).toBe(before ? "Kick-off" : "Renamed elsewhere");
    expect(screen.heading).toBe("Kick-off");
    expect(backend.requests.filter((r) => r === "GET /sessions")).toHaveLength(before ? 3 : 2);
  });

  it("shows a failed rename in the list error", async () => {
    fakeBackend(routes({ "POST /sessions/20260301-141500/label": new HttpError(500, "locked") }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    screen.startRename(B);
    await screen.commitRename();
    expect(screen.listError).toBe("Couldn't rename session: 500 locked");
    // Trying again clears it: a rename that then succeeds leaves no stale failure shown.
    fakeBackend(routes({ "POST /sessions/20260301-141500/label": { label: "Retro" } }));
    screen.startRename(B);
    screen.renameText = "Retro";
    await screen.commitRename();
    expect(screen.listError).toBe("");
    expect(screen.sessions?.find((record) => record.id === B.id)?.label).toBe("Retro");
  });
});

describe("moving to the Trash", () => {
  it("asks with the number of recordings and the date, then empties the detail and closes the player", async () => {
    const backend = fakeBackend(routes({ "DELETE /sessions/20260302-093000": null }));
    const { screen, ConfirmDialogStore, AudioPlayerStore } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    await vi.waitFor(() => expect(AudioPlayerStore.sessionId).toBe(A.id));
    screen.setCombine(A.id, true);
    screen.askTrash(A);
    expect(ConfirmDialogStore.body).toBe(
      `Moves the transcript and 2 recording file(s) from ${new Date(A.started_at!).toLocaleString()} to the Trash. You can restore it, or it's removed for good after the retention period. Extracted tasks and notes are kept.`,
    );
    expect([ConfirmDialogStore.title, ConfirmDialogStore.confirmLabel]).toEqual(["Move this session to Trash?", "Move to Trash"]);
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(screen.selectedId).toBeNull());
    expect([screen.heading, screen.lines, screen.summary.shown, screen.combineSelection]).toEqual(["Select a session", [], null, []]);
    expect(AudioPlayerStore.active).toBe(false);
    await vi.waitFor(() => expect(backend.requests.at(-1)).toBe("GET /sessions"));
  });

  it("leaves the player alone when the trashed session is not the selected one", async () => {
    fakeBackend(routes({ "DELETE /sessions/20260302-093000": null }));
    const { screen, AudioPlayerStore } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    await vi.waitFor(() => expect(AudioPlayerStore.tracks).toHaveLength(2));
    await screen.select(B.id);
    await screen.trash(A.id);
    expect(AudioPlayerStore.sessionId).toBe(A.id);
    expect(screen.selectedId).toBe(B.id);
  });

  it("shows a failure and still reloads the list", async () => {
    const backend = fakeBackend(routes({ "DELETE /sessions/20260301-141500": new HttpError(409, "busy") }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.trash(B.id);
    expect(screen.listError).toBe("Couldn't delete: 409 busy");
    expect(backend.requests.at(-1)).toBe("GET /sessions");
  });
});

describe("combining and splitting", () => {
  it("sends the ids oldest first whatever the order they were ticked in, then selects the result", async () => {
    const backend = fakeBackend(routes({ "POST /sessions/combine": { id: B.id } }));
    const { screen, ConfirmDialogStore } = await freshScreen();
    await screen.reloadList();
    screen.setCombine(A.id, true);
    screen.setCombine(B.id, true);
    screen.mergeAudioChoice = true;
    screen.askCombine();
    expect(ConfirmDialogStore.title).toBe("Combine 2 sessions?");
    expect(ConfirmDialogStore.body).toContain("each track's audio is concatenated into a single file per track. Use this");
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(screen.selectedId).toBe(B.id));
    expect(backend.bodies("POST /sessions/combine")).toEqual([{ session_ids: [B.id, A.id], merge_audio: true }]);
    expect([screen.combineSelection, screen.mergeAudioChoice, screen.combining]).toEqual([[], false, false]);
  });

  it("shows a failed combine and reloads the list", async () => {
    const backend = fakeBackend(routes({ "POST /sessions/combine": new HttpError(400, "no") }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.combine([B.id, A.id], false);
    expect(screen.combineError).toBe("Couldn't combine: 400 no");
    expect(backend.requests.at(-1)).toBe("GET /sessions");
  });

  it.each([
    { reply: { audio_split: true }, message: "Split into two sessions. The second half is now its own saved session." },
    {
      reply: { audio_split: false },
      message: "Split into two sessions (transcript only — audio left on the first). The second half is now its own saved session.",
    },
    { reply: new HttpError(400, "nothing to split"), message: "Couldn't split: 400 nothing to split" },
  ])("splits at the line's time in seconds: $message", async ({ reply, message }) => {
    const backend = fakeBackend(routes({ "POST /sessions/20260302-093000/split": reply }));
    const { screen, ConfirmDialogStore } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    screen.askSplit("01:02:03");
    expect(ConfirmDialogStore.body).toMatch(/^Everything from 01:02:03 onward becomes a NEW session/);
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(screen.splitMessage).toBe(message));
    expect(backend.bodies("POST /sessions/20260302-093000/split")).toEqual([{ at_seconds: 3723 }]);
  });
});

describe("speaker names", () => {
  it("sends the whole names map and shows a failed save, reading the list again as the backend may have taken it", async () => {
    let fail = false;
    let listed = A;
    const backend = fakeBackend(
      routes({
        "GET /sessions": () => ({ sessions: [listed, B, C], storage: null }),
        "POST /sessions/20260302-093000/speakers": (body) => {
          listed = { ...A, meta: { ...A.meta, speaker_names: (body as { names: Record<string, string> }).names } };
          return fail ? new HttpError(500, "reply lost") : { ok: true };
        },
      }),
    );
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    screen.speakerNames["Speaker 4"] = "Jonas";
    await screen.saveNames();
    expect(backend.bodies("POST /sessions/20260302-093000/speakers")).toEqual([{ names: { "Speaker 2": "Priya", "Speaker 4": "Jonas" } }]);
    expect(screen.saveNamesError).toBe("");
    fail = true;
    screen.speakerNames["Speaker 4"] = "Jonas B.";
    await screen.saveNames();
    expect([screen.saveNamesError, screen.savingNames]).toEqual(["Couldn't save names: 500 reply lost", false]);
    expect(screen.selected?.meta?.speaker_names).toEqual({ "Speaker 2": "Priya", "Speaker 4": "Jonas B." });
    // What was typed stays in the boxes.
    expect(screen.speakerNames["Speaker 4"]).toBe("Jonas B.");
  });
});

describe("summaries and questions", () => {
  it.each([
    { name: "a model that is unavailable raises the banner instead", error: '503 {"detail":"model not loaded"}', noted: true, shown: "" },
    { name: "another failure is shown in the block", error: "500 boom", noted: false, shown: "500 boom" },
  ])("$name", async ({ error, noted, shown }) => {
    const seen: string[] = [];
    fakeBackend(routes({ "POST /sessions/20260302-093000/summarize": new HttpError(Number(error.slice(0, 3)), error.slice(4)) }));
    const { screen } = await freshScreen({ noteLlmError: (e) => (seen.push(e.message), e.message.startsWith("503 ")) });
    await screen.reloadList();
    await screen.select(A.id);
    await screen.summary.summarize();
    expect([screen.summary.error, seen]).toEqual([shown, [error]]);
    expect(noted).toBe(seen[0]!.startsWith("503"));
  });

  it("shows a finished summary only while its session is still selected, and reloads the list", async () => {
    const job = deferred();
    const backend = fakeBackend(routes({ "POST /sessions/20260302-093000/summarize": () => job.promise }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    const running = screen.summary.summarize();
    expect(screen.summary.summarizing).toBe(true);
    await screen.select(B.id);
    job.release({ status: "done", summary: { text: "## New" } });
    await running;
    expect([screen.summary.shown, screen.summary.summarizing]).toEqual([null, false]);
    expect(backend.requests.at(-1)).toBe("GET /sessions");
  });

  it("drops the answer to a stopped question and puts the question back", async () => {
    const answer = deferred();
    const backend = fakeBackend(
      routes({ "POST /sessions/20260302-093000/ask": () => answer.promise, "POST /sessions/ask/cancel": { ok: true } }),
    );
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    screen.ask.input = "  Who ships it?  ";
    const asking = screen.ask.ask();
    const [sent] = backend.bodies("POST /sessions/20260302-093000/ask") as { question: string; scope: string; request_id: string }[];
    expect(sent).toMatchObject({ question: "Who ships it?", scope: "session" });
    expect(sent!.request_id).toMatch(/\S{8,}/);
    expect([screen.ask.input, screen.ask.pending?.question, screen.ask.asking]).toEqual(["", "Who ships it?", true]);
    screen.ask.stop();
    expect(backend.bodies("POST /sessions/ask/cancel")).toEqual([{ request_id: sent!.request_id }]);
    expect([screen.ask.input, screen.ask.pending, screen.ask.asking, screen.ask.currentRequest]).toEqual(["Who ships it?", null, false, null]);
    answer.release({ status: "done", entry: { question: "Who ships it?", answer: "Priya." } });
    await asking;
    expect(screen.ask.thread).toEqual([]);
  });

  it("appends an answer for a session selected again by then, and none for another", async () => {
    const answer = deferred();
    fakeBackend(routes({ "POST /sessions/20260302-093000/ask": () => answer.promise }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    screen.ask.allSessions = true;
    screen.ask.input = "Budget?";
    const asking = screen.ask.ask();
    await screen.select(B.id);
    screen.ask.input = "second";
    await screen.ask.ask(); // refused: a request is current
    expect(screen.ask.pending).toMatchObject({ question: "Budget?", scope: "all", sessionId: A.id });
    answer.release({ status: "done", entry: { question: "Budget?", answer: "Fine.", scope: "all" } });
    await asking;
    expect(screen.ask.thread).toEqual([]);
    expect(screen.ask.currentRequest).toBeNull();
  });
});

describe("a block's busy state ends with its result shown", () => {
  type Screen = Awaited<ReturnType<typeof freshScreen>>;
  interface Case {
    name: string;
    extra: Record<string, Route>;
    start(opened: Screen): Promise<void>;
    shown(opened: Screen): unknown[];
    expected: unknown[];
  }
  // What the page does between two looks takes a while on a busy machine.
  const wait = { timeout: 10_000 };
  // The list read that follows each result is held: the block is free again meanwhile.
  it.each<Case>([
    {
      name: "a summary",
      extra: { "POST /sessions/20260302-093000/summarize": { status: "done", summary: { text: "## New" } } },
      start: ({ screen }) => screen.summary.summarize(),
      shown: ({ screen }) => [screen.summary.shown?.text, screen.summary.summarizing],
      expected: ["## New", false],
    },
    {
      name: "an answer",
      extra: { "POST /sessions/20260302-093000/ask": { status: "done", entry: { question: "Who ships?", answer: "Priya." } } },
      start: ({ screen }) => ((screen.ask.input = "Who ships?"), screen.ask.ask()),
      shown: ({ screen }) => [screen.ask.thread.map((entry) => entry.answer), screen.ask.pending, screen.ask.currentRequest],
      expected: [["Priya."], null, null],
    },
    {
      name: "saved speaker names",
      extra: { "POST /sessions/20260302-093000/speakers": { ok: true } },
      start: ({ screen }) => screen.saveNames(),
      shown: ({ screen }) => [screen.savingNames, screen.saveNamesError],
      expected: [false, ""],
    },
    {
      name: "a finished speaker separation",
      extra: { "POST /sessions/20260302-093000/diarize": { status: "done", speakers: 2, suggestions: {}, method: "relabel" } },
      start: async ({ screen, JobRunnerStore }) => {
        screen.speech.separate();
        await vi.waitFor(() => expect(JobRunnerStore.get(A.id)?.status).toBe("done"), wait);
        await screen.speech.handleFinished();
      },
      shown: ({ screen }) => [screen.speech.diarizeMessage, screen.speech.busy],
      expected: ["Found 2 speakers. re-summarize if you want an updated summary.", false],
    },
  ])("$name", async ({ extra, start, shown, expected }) => {
    const list = holdableRoute(() => ({ sessions: [A, B, C], storage: null }));
    const backend = fakeBackend(routes({ "GET /sessions": list.route, ...extra }));
    const opened = await freshScreen();
    await opened.screen.reloadList();
    await opened.screen.select(A.id);
    const reads = () => backend.requests.filter((request) => request === "GET /sessions").length;
    const readsBefore = reads();
    const held = list.holdNext();
    const running = start(opened);
    await vi.waitFor(() => expect(reads()).toBe(readsBefore + 1), wait);
    expect(shown(opened)).toEqual(expected);
    held.release();
    await running;
    expect(shown(opened)).toEqual(expected);
  });
});

describe("re-transcription asks before it replaces a transcript", () => {
  const engines = { engines: [{ id: "parakeet", available: true, default_model: "p-1" }] };

  it.each([
    { name: "a labelled transcript", wait: true, confirm: "Re-transcribe anyway" },
    { name: "a transcript not loaded yet", wait: false, confirm: "Re-transcribe" },
  ])("asks for $name", async ({ wait, confirm }) => {
    const slow = deferred();
    const backend = fakeBackend(
      routes({
        "GET /models/engines": engines,
        "GET /sessions/20260302-093000/transcript": () => (wait ? { text: TEXT } : slow.promise),
        "POST /sessions/20260302-093000/retranscribe": { status: "done", turns: 3 },
      }),
    );
    const { screen, ConfirmDialogStore } = await freshScreen();
    await screen.reloadList();
    await screen.speech.loadEngines();
    const selecting = screen.select(A.id);
    if (wait) await selecting;
    screen.speech.requestRetranscribe();
    expect([ConfirmDialogStore.open, ConfirmDialogStore.confirmLabel]).toEqual([true, confirm]);
    expect(backend.requests).not.toContain("POST /sessions/20260302-093000/retranscribe");
    ConfirmDialogStore.confirm();
    await vi.waitFor(() => expect(backend.bodies("POST /sessions/20260302-093000/retranscribe")).toEqual([{ engine: "parakeet", model: "p-1" }]));
    slow.release({ text: TEXT });
  });

  it("starts at once for a session saved without a transcript", async () => {
    const backend = fakeBackend(
      routes({ "GET /models/engines": engines, "POST /sessions/20260227-160000/retranscribe": { status: "done", turns: 3 } }),
    );
    const { screen, ConfirmDialogStore } = await freshScreen();
    await screen.reloadList();
    await screen.speech.loadEngines();
    await screen.select(C.id);
    screen.speech.requestRetranscribe();
    expect(ConfirmDialogStore.open).toBe(false);
    await vi.waitFor(() => expect(backend.requests).toContain("POST /sessions/20260227-160000/retranscribe"));
  });
});

describe("a finished speech job", () => {
  it("is handled exactly once when its session is selected, even after the screen was reopened", async () => {
    const backend = fakeBackend(
      routes({
        "GET /models/engines": { engines: [{ id: "whisper", available: true, default_model: "small" }] },
        "POST /sessions/20260302-093000/diarize": { status: "done", speakers: 3, suggestions: { "Speaker 1": {}, "Speaker 2": {} }, method: "retranscribe" },
      }),
    );
    const { screen, SessionsScreen, JobRunnerStore } = await freshScreen();
    await screen.reloadList();
    await screen.speech.loadEngines();
    await screen.select(A.id);
    screen.speech.separate();
    await vi.waitFor(() => expect(JobRunnerStore.get(A.id)?.status).toBe("done"));
    // The screen closed before it saw the outcome; a new one opens and selects the session.
    const reopened = new SessionsScreen();
    await reopened.reloadList();
    await reopened.select(A.id);
    const loadsBefore = backend.requests.filter((r) => r === "GET /sessions").length;
    await Promise.all([reopened.speech.handleFinished(), reopened.speech.handleFinished()]);
    await reopened.speech.handleFinished();
    expect(reopened.speech.diarizeMessage).toBe(
      "Found 3 speakers, recognized 2 from past sessions. Transcript regenerated; re-summarize if you want an updated summary.",
    );
    expect(backend.requests.filter((r) => r === "GET /sessions").length).toBe(loadsBefore + 1);
    expect(JobRunnerStore.get(A.id)).toBeUndefined();
  });

  it("shows a failed re-transcription and reloads nothing", async () => {
    const backend = fakeBackend(
      routes({
        "GET /models/engines": { engines: [{ id: "whisper", available: true, default_model: "small" }] },
        "POST /sessions/20260227-160000/retranscribe": new HttpError(400, '{"detail":"no audio"}'),
      }),
    );
    const { screen, JobRunnerStore } = await freshScreen();
    await screen.reloadList();
    await screen.speech.loadEngines();
    await screen.select(C.id);
    screen.speech.requestRetranscribe();
    await vi.waitFor(() => expect(JobRunnerStore.get(C.id)?.status).toBe("error"));
    const loadsBefore = backend.requests.filter((r) => r === "GET /sessions").length;
    await screen.speech.handleFinished();
    expect(screen.speech.retranscribeMessage).toBe('Couldn\'t re-transcribe: 400 {"detail":"no audio"}');
    expect(backend.requests.filter((r) => r === "GET /sessions").length).toBe(loadsBefore);
  });
});

// A failure shows as soon as its call answers. A failed save of names frees its button at once
// (a second save is only sent again); a failed combine, split or merge of audio, which the backend
// may have done all the same, stays busy until the list read that follows has answered, so a
// second press never goes out meanwhile.
describe("a failure shows as soon as its call answers, not once the list read that follows it has", () => {
  type Screen = Awaited<ReturnType<typeof freshScreen>>["screen"];
  const failed = () => new HttpError(500, "reply lost");

  it.each<{ name: string; route: Record<string, Route>; act(screen: Screen): Promise<void>; shown(screen: Screen): unknown[]; expected: unknown[]; call: string; calls: number }>([
    {
      name: "a failed save of names: its error, and Save names enabled again",
      route: { "POST /sessions/20260302-093000/speakers": failed },
      act: (screen: Screen) => screen.saveNames(),
      shown: (screen: Screen) => [screen.saveNamesError, screen.savingNames],
      expected: ["Couldn't save names: 500 reply lost", false],
      call: "POST /sessions/20260302-093000/speakers",
      calls: 2,
    },
    {
      name: "a failed combine: its error, Combine busy until the list is read",
      route: { "POST /sessions/combine": failed },
      act: (screen: Screen) => screen.combine([B.id, A.id], false),
      shown: (screen: Screen) => [screen.combineError, screen.combining],
      expected: ["Couldn't combine: 500 reply lost", true],
      call: "POST /sessions/combine",
      calls: 1,
    },
    {
      name: "a failed merge of audio: its error, Merge audio busy until the list is read",
      route: { "POST /sessions/20260302-093000/merge-audio": failed },
      act: (screen: Screen) => screen.mergeAudio(),
      shown: (screen: Screen) => [screen.mergeAudioError, screen.mergingAudio],
      expected: ["Couldn't merge audio: 500 reply lost", true],
      call: "POST /sessions/20260302-093000/merge-audio",
      calls: 1,
    },
    {
      name: "a failed split: its message, Split busy until the list is read",
      route: { "POST /sessions/20260302-093000/split": failed },
      act: (screen: Screen) => screen.split(A.id, 9),
      shown: (screen: Screen) => [screen.splitMessage, screen.splitting],
      expected: ["Couldn't split: 500 reply lost", true],
      call: "POST /sessions/20260302-093000/split",
      calls: 1,
    },
  ])("$name", async ({ route, act, shown, expected, call, calls }) => {
    const list = holdableRoute(() => ({ sessions: [A, B, C], storage: null }));
    const backend = fakeBackend(routes({ "GET /sessions": list.route, ...route }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    const held = list.holdNext();
    const done = act(screen);
    await vi.waitFor(() => expect(shown(screen)).toEqual(expected));
    const again = act(screen);
    held.release();
    await Promise.all([done, again]);
    expect([backend.requests.filter((request) => request === call).length, shown(screen)[1]]).toEqual([calls, false]);
  });
});

// A call that failed may still have been done by the backend (its reply lost, or late past the
// shell's time-out): like a failed combine, move to Trash or save of names, it is followed by a
// read of the list (and of the detail it changes), and its error stays.
describe("a split, merge of audio or cleared thread that the backend did before its call failed", () => {
  type Screen = Awaited<ReturnType<typeof freshScreen>>["screen"];
  const SECOND_HALF: SessionRecord = { id: "20260302-100000", started_at: "2026-03-02T10:00:00Z", transcript: true, meta: {} };

  it.each([
    {
      name: "a split",
      done: { sessions: [A, SECOND_HALF, B, C], text: "[00:00:01] You: hello\n" },
      act: (screen: Screen) => screen.split(A.id, 9),
      shown: (screen: Screen) => [screen.sessions?.length, screen.lines.length, screen.splitMessage],
      expected: [4, 1, "Couldn't split: 500 reply lost"],
    },
    {
      name: "a merge of audio",
      done: { sessions: [{ ...A, audio: [{ track: "you" }] }, B, C], text: TEXT },
      act: (screen: Screen) => screen.mergeAudio(),
      shown: (screen: Screen) => [screen.selected?.audio?.length, screen.mergeAudioError],
      expected: [1, "Couldn't merge audio: 500 reply lost"],
    },
    {
      name: "a cleared thread",
      done: { sessions: [{ ...A, meta: { ...A.meta, ask: [] } }, B, C], text: TEXT },
      act: (screen: Screen) => screen.ask.clearThread(A.id),
      shown: (screen: Screen) => [screen.ask.thread.length, screen.ask.error],
      expected: [0, "500 reply lost"],
    },
  ])("$name shows what the backend then holds, with the error", async ({ done, act, shown, expected }) => {
    const asked = { ...A, meta: { ...A.meta, ask: [{ question: "Who ships it?", answer: "Priya." }] } };
    let held = { sessions: [asked, B, C], text: TEXT };
    const applied = () => ((held = done), new HttpError(500, "reply lost"));
    fakeBackend(
      routes({
        "GET /sessions": () => ({ sessions: held.sessions, storage: null }),
        "GET /sessions/20260302-093000/transcript": () => ({ text: held.text }),
        "POST /sessions/20260302-093000/split": applied,
        "POST /sessions/20260302-093000/merge-audio": applied,
        "DELETE /sessions/20260302-093000/ask": applied,
      }),
    );
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    expect(screen.ask.thread).toHaveLength(1);
    await act(screen);
    await vi.waitFor(() => expect(shown(screen)).toEqual(expected));
  });
});

// The selected session shown again (after a merge of its audio, or a split) keeps the names typed
// in its boxes and not saved yet, with a failed save's error; names the backend changed meanwhile
// (a speaker separation, say) are shown instead.
describe("names typed and not saved, through the session shown again", () => {
  it.each([
    { name: "the backend's names unchanged: the typed name and the error stay", backendNames: A.meta!.speaker_names!, shown: "Jonas", error: "Couldn't save names: 500 disk full" },
    { name: "the backend's names changed: they are shown", backendNames: { "Speaker 2": "Priya", "Speaker 4": "Jo" }, shown: "Jo", error: "" },
  ])("$name", async ({ backendNames, shown, error }) => {
    let listed = A;
    fakeBackend(
      routes({
        "GET /sessions": () => ({ sessions: [listed, B, C], storage: null }),
        "POST /sessions/20260302-093000/speakers": new HttpError(500, "disk full"),
        "POST /sessions/20260302-093000/merge-audio": () => {
          listed = { ...A, meta: { ...A.meta, speaker_names: backendNames } };
          return { ok: true };
        },
      }),
    );
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    screen.speakerNames["Speaker 4"] = "Jonas";
    await screen.saveNames();
    await screen.mergeAudio();
    expect([screen.speakerNames["Speaker 4"], screen.saveNamesError]).toEqual([shown, error]);
  });
});

// A failure said in the Summary or Ask block stays when the same session is shown again (a
// speaker separation that finished, a merge of its audio), until the user acts there again.
describe("a block's error through the session shown again", () => {
  type Screen = Awaited<ReturnType<typeof freshScreen>>["screen"];
  it.each([
    {
      name: "a failed summary",
      act: (screen: Screen) => screen.summary.summarize(),
      error: (screen: Screen) => screen.summary.error,
    },
    {
      name: "a failed question",
      act: (screen: Screen) => ((screen.ask.input = "Who ships it?"), screen.ask.ask()),
      error: (screen: Screen) => screen.ask.error,
    },
  ])("$name", async ({ act, error }) => {
    fakeBackend(
      routes({
        "POST /sessions/20260302-093000/summarize": new HttpError(500, "model busy"),
        "POST /sessions/20260302-093000/ask": new HttpError(500, "model busy"),
        "POST /sessions/20260302-093000/merge-audio": { ok: true },
      }),
    );
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    await act(screen);
    expect(error(screen)).toBe("500 model busy");
    await screen.mergeAudio();
    expect(error(screen)).toBe("500 model busy");
    await screen.select(B.id);
    expect(error(screen)).toBe("");
  });
});

// Each thing on the screen keeps to its own session. The backend below holds its sessions as
// the stand-in does (names trimmed, blank ones dropped; a split adds the second half; a merge
// of audio joins the blocks; a combine keeps the earliest session and drops the others).
describe("each thing keeps to its own session", () => {
  type Opened = Awaited<ReturnType<typeof freshScreen>>;
  type Screen = Opened["screen"];
  const BLOCKS: SessionRecord = {
    id: "20260303-100000",
    started_at: "2026-03-03T10:00:00Z",
    transcript: true,
    audio: [{ track: "you-1" }, { track: "you-2" }],
    meta: { speaker_names: {} },
  };
  const OTHER_BLOCKS: SessionRecord = { ...BLOCKS, id: "20260303-120000", started_at: "2026-03-03T12:00:00Z", meta: {} };
  const SPEAKERS = "[00:00:01] Speaker 1: hi\n[00:00:05] Speaker 3: hello\n[00:00:09] Speaker 1: bye\n";
  const refused = () => new HttpError(500, "reply lost");

  /** Each write route: "ok", "applied, then failed", "refused", or a held reply (a promise of one of them). */
  type Outcome = "ok" | "applied, then failed" | "refused";
  function sessionsBackend(start: SessionRecord[], outcomes: Partial<Record<"names" | "split" | "merge" | "combine" | "label", Outcome | Promise<Outcome>>> = {}) {
    let listed = start.map((record) => structuredClone(record));
    const find = (id: string) => listed.find((record) => record.id === id);
    const write = (kind: keyof typeof outcomes, apply: () => unknown) => async () => {
      const outcome = await (outcomes[kind] ?? "ok");
      if (outcome === "refused") return new HttpError(400, `${kind} refused`);
      const reply = apply();
      return outcome === "ok" ? reply : refused();
    };
    const routes: Record<string, Route> = {
      "GET /sessions": () => ({ sessions: listed, storage: null }),
      "POST /sessions/combine": (body) =>
        write("combine", () => {
          const ids = [...(body as { session_ids: string[] }).session_ids].sort();
          listed = listed.filter((record) => record.id === ids[0] || !ids.includes(record.id));
          return { id: ids[0] };
        })(),
    };
    for (const record of start) {
      routes[`GET /sessions/${record.id}/transcript`] = { text: SPEAKERS };
      for (const track of record.audio ?? []) routes[`GET /sessions/${record.id}/audio/${track.track}`] = { b64: "", mime: "audio/wav" };
      routes[`GET /sessions/${record.id}/audio/you`] = { b64: "", mime: "audio/wav" };
      routes[`POST /sessions/${record.id}/speakers`] = (body) =>
        write("names", () => {
          const names = Object.entries((body as { names: Record<string, string> }).names).flatMap(([label, name]) => (name.trim() ? [[label, name.trim()]] : []));
          find(record.id)!.meta = { ...find(record.id)!.meta, speaker_names: Object.fromEntries(names) };
          return { ok: true };
        })();
      routes[`POST /sessions/${record.id}/split`] = write("split", () => {
        listed = [...listed, { ...find(record.id)!, id: `${record.id}-2`, audio: [] }];
        return { ok: true, audio_split: false };
      });
      routes[`POST /sessions/${record.id}/merge-audio`] = write("merge", () => {
        find(record.id)!.audio = [{ track: "you" }];
        return { ok: true };
      });
      routes[`POST /sessions/${record.id}/label`] = (body) =>
        write("label", () => {
          find(record.id)!.label = (body as { label: string }).label;
          return { label: (body as { label: string }).label };
        })();
      routes[`POST /sessions/${record.id}/diarize`] = { status: "done", speakers: 2, suggestions: {}, method: "relabel" };
    }
    return { backend: fakeBackend(routes), listed: () => listed };
  }

  const SHOWN_AGAIN: Record<string, (opened: Opened) => Promise<void>> = {
    "a merge of audio": ({ screen }) => screen.mergeAudio(),
    "a split": ({ screen }) => screen.split(BLOCKS.id, 5),
    "the end of a speaker separation": async ({ screen, JobRunnerStore }) => {
      screen.speech.separate();
      await vi.waitFor(() => expect(JobRunnerStore.get(BLOCKS.id)?.status).toBe("done"));
      await screen.speech.handleFinished();
    },
  };
  const SAVES: { saved: Outcome; error: string }[] = [
    { saved: "ok", error: "" },
    { saved: "applied, then failed", error: "Couldn't save names: 500 reply lost" },
    { saved: "refused", error: "Couldn't save names: 400 names refused" },
  ];

  it.each(Object.keys(SHOWN_AGAIN).flatMap((shownAgainBy) => SAVES.map((save) => ({ shownAgainBy, ...save }))))(
    "a name saved ($saved), another typed, then $shownAgainBy: the typed one stays",
    async ({ shownAgainBy, saved, error }) => {
      sessionsBackend([BLOCKS, B], { names: saved });
      const opened = await freshScreen();
      const { screen } = opened;
      await screen.reloadList();
      await screen.select(BLOCKS.id);
      screen.speakerNames["Speaker 1"] = "Ann";
      await screen.saveNames();
      screen.speakerNames["Speaker 3"] = "Bob";
      await SHOWN_AGAIN[shownAgainBy]!(opened);
      expect([screen.speakerNames["Speaker 1"], screen.speakerNames["Speaker 3"], screen.saveNamesError]).toEqual(["Ann", "Bob", error]);
    },
  );

  it("a name whose save the backend has taken but not answered yet, another typed, then a merge of audio: both stay", async () => {
    const { backend } = sessionsBackend([BLOCKS, B]);
    const taken = backend.routes[`POST /sessions/${BLOCKS.id}/speakers`] as (body: unknown) => Promise<unknown>;
    const answer = deferred();
    backend.routes[`POST /sessions/${BLOCKS.id}/speakers`] = async (body: unknown) => {
      const reply = await taken(body);
      await answer.promise;
      return reply;
    };
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(BLOCKS.id);
    screen.speakerNames["Speaker 1"] = "Ann";
    const saving = screen.saveNames();
    screen.speakerNames["Speaker 3"] = "Bob";
    await screen.mergeAudio();
    answer.release(null);
    await saving;
    expect([screen.speakerNames["Speaker 1"], screen.speakerNames["Speaker 3"]]).toEqual(["Ann", "Bob"]);
  });

  // The names box and the rename box: opened again while the save is on its way, each starts
  // from what that save sends, and the next save sends it again rather than the old value.
  it.each([
    {
      name: "the speaker names, their session shown again",
      save: (screen: Screen) => ((screen.speakerNames["Speaker 1"] = "Ann"), screen.saveNames()),
      reopen: async (screen: Screen) => {
        await screen.select(B.id);
        await screen.select(BLOCKS.id);
      },
      shown: (screen: Screen) => screen.speakerNames["Speaker 1"],
      saveAgain: (screen: Screen) => screen.saveNames(),
      stored: (listed: SessionRecord[]) => listed[0]!.meta?.speaker_names?.["Speaker 1"],
      kind: "names" as const,
      value: "Ann",
    },
    {
      name: "the session's rename box",
      save: (screen: Screen) => (screen.startRename(BLOCKS), (screen.renameText = "Kick-off"), screen.commitRename()),
      reopen: async (screen: Screen) => screen.startRename(screen.sessions!.find((record) => record.id === BLOCKS.id)!),
      shown: (screen: Screen) => screen.renameText,
      saveAgain: (screen: Screen) => screen.commitRename(),
      stored: (listed: SessionRecord[]) => listed[0]!.label,
      kind: "label" as const,
      value: "Kick-off",
    },
  ])("$name, opened while its save is on its way, starts from what that save sends", async ({ save, reopen, shown, saveAgain, stored, kind, value }) => {
    const held = deferred<Outcome>();
    const { listed } = sessionsBackend([BLOCKS, B], { [kind]: held.promise });
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(BLOCKS.id);
    const saving = save(screen);
    await reopen(screen);
    const opened = shown(screen);
    held.release("ok");
    await saving;
    await saveAgain(screen);
    expect([opened, stored(listed())]).toEqual([value, value]);
  });

  it.each([
    {
      name: "a combine the backend took although its call failed",
      outcomes: { combine: "applied, then failed" as const },
      act: async (screen: Screen) => {
        screen.setCombine(OTHER_BLOCKS.id, true);
        screen.setCombine(BLOCKS.id, true);
        await screen.combine([BLOCKS.id, OTHER_BLOCKS.id], false);
      },
      combineSelection: [BLOCKS.id],
    },
    {
      name: "a session gone elsewhere, the list read again",
      outcomes: {},
      act: async (screen: Screen, drop: () => void) => {
        screen.setCombine(OTHER_BLOCKS.id, true);
        screen.setCombine(B.id, true);
        drop();
        await screen.reloadList();
      },
      combineSelection: [B.id],
    },
  ])("$name: the selection keeps only the sessions still listed", async ({ outcomes, act, combineSelection }) => {
    const { backend, listed } = sessionsBackend([BLOCKS, OTHER_BLOCKS, B], outcomes);
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(OTHER_BLOCKS.id);
    await act(screen, () => backend.routes["GET /sessions"] = { sessions: listed().filter((record) => record.id !== OTHER_BLOCKS.id), storage: null });
    expect([screen.combineSelection, screen.selectedId, screen.heading]).toEqual([combineSelection, null, "Select a session"]);
  });

  // A message shows only under its own session, and again whenever that session is shown again.
  it.each([
    { name: "a split done", act: (screen: Screen) => screen.split(BLOCKS.id, 5), outcomes: {}, message: (screen: Screen) => screen.splitMessage, text: "Split into two sessions (transcript only — audio left on the first). The second half is now its own saved session." },
    { name: "a split refused", act: (screen: Screen) => screen.split(BLOCKS.id, 5), outcomes: { split: "refused" as const }, message: (screen: Screen) => screen.splitMessage, text: "Couldn't split: 400 split refused" },
    { name: "a merge of audio refused", act: (screen: Screen) => screen.mergeAudio(), outcomes: { merge: "refused" as const }, message: (screen: Screen) => screen.mergeAudioError, text: "Couldn't merge audio: 400 merge refused" },
  ])("$name while another session was selected meanwhile", async ({ act, outcomes, message, text }) => {
    const held = deferred<Outcome>();
    const outcome = Object.values(outcomes)[0] ?? "ok";
    sessionsBackend([BLOCKS, OTHER_BLOCKS], { split: held.promise, merge: held.promise });
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(BLOCKS.id);
    const acting = act(screen);
    await screen.select(OTHER_BLOCKS.id);
    held.release(outcome);
    await acting;
    const underOther = message(screen);
    await screen.select(BLOCKS.id);
    const underOwn = message(screen);
    await screen.select(OTHER_BLOCKS.id);
    expect([underOther, underOwn, message(screen)]).toEqual(["", text, ""]);
  });

  it("a move to Trash pressed again while its call runs sends nothing more; another session's goes out", async () => {
    const held = deferred();
    let trashed = false;
    const backend = fakeBackend(
      routes({
        "DELETE /sessions/20260302-093000": () => held.promise.then(() => (trashed ? new HttpError(404, "not found") : ((trashed = true), { ok: true }))),
        "DELETE /sessions/20260301-141500": { ok: true },
      }),
    );
    const { screen, ConfirmDialogStore } = await freshScreen();
    await screen.reloadList();
    const first = screen.trash(A.id);
    screen.askTrash(A);
    const dialogAsked = ConfirmDialogStore.open;
    const again = screen.trash(A.id);
    await screen.trash(B.id);
    held.release({ ok: true });
    await Promise.all([first, again]);
    expect([dialogAsked, backend.requests.filter((request) => request.startsWith("DELETE")), screen.listError]).toEqual([
      false,
      [`DELETE /sessions/${A.id}`, `DELETE /sessions/${B.id}`],
      "",
    ]);
  });
});

// A failed summary, question or clear of one session never shows under another selected
// meanwhile; it waits under its own, which shows it again when selected.
describe("a block's error keeps to its own session", () => {
  type Screen = Awaited<ReturnType<typeof freshScreen>>["screen"];
  it.each([
    {
      name: "a failed summary",
      route: "POST /sessions/20260302-093000/summarize",
      act: (screen: Screen) => screen.summary.summarize(),
      error: (screen: Screen) => screen.summary.error,
    },
    {
      name: "a failed question",
      route: "POST /sessions/20260302-093000/ask",
      act: (screen: Screen) => ((screen.ask.input = "Who ships it?"), screen.ask.ask()),
      error: (screen: Screen) => screen.ask.error,
    },
    {
      name: "a failed clear of the thread",
      route: "DELETE /sessions/20260302-093000/ask",
      act: (screen: Screen) => screen.ask.clearThread(A.id),
      error: (screen: Screen) => screen.ask.error,
    },
  ])("$name, another session selected before it answered", async ({ route, act, error }) => {
    const held = deferred();
    fakeBackend(routes({ [route]: () => held.promise.then(() => new HttpError(500, "model busy")) }));
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    const acting = act(screen);
    await screen.select(B.id);
    held.release(null);
    await acting;
    const underOther = error(screen);
    await screen.select(A.id);
    expect([underOther, error(screen)]).toEqual(["", "500 model busy"]);
  });

  it("a thread's clear confirmed again while its call runs sends nothing more", async () => {
    const held = deferred();
    let cleared = false;
    const backend = fakeBackend(
      routes({
        "DELETE /sessions/20260302-093000/ask": () => held.promise.then(() => (cleared ? new HttpError(404, "no thread") : ((cleared = true), { ok: true }))),
      }),
    );
    const { screen } = await freshScreen();
    await screen.reloadList();
    await screen.select(A.id);
    const first = screen.ask.clearThread(A.id);
    const again = screen.ask.clearThread(A.id);
    held.release(null);
    await Promise.all([first, again]);
    expect([backend.requests.filter((request) => request.startsWith("DELETE")), screen.ask.error]).toEqual([[`DELETE /sessions/${A.id}/ask`], ""]);
  });
});
