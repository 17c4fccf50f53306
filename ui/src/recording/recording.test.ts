import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell, type FakeShell } from "../../tests/shell";
import { withLineEvents, type LiveLine } from "./recording.svelte";

// Fake timers throughout: a store of an earlier test must never poll again.
beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

type Reply = unknown | ((body: unknown, query: string) => unknown);

/** A fake backend answering "METHOD /path" (query stripped); a thrown string rejects the shell call. */
function fakeBackend(routes: Record<string, Reply>) {
  const sent: { method: string; path: string; body: unknown }[] = [];
  const handler = async (args: Record<string, unknown>) => {
    const method = String(args.method);
    const [path, query = ""] = String(args.path).split("?");
    const body = args.body === null ? undefined : JSON.parse(String(args.body));
    sent.push({ method, path: String(args.path), body });
    const key = `${method} ${path}`;
    if (path === "/diagnostics/log") return { status: 200, body: "" };
    if (!(key in routes)) return { status: 404, body: '{"detail":"Not Found"}' };
    const route = routes[key];
    const value = typeof route === "function" ? await (route as (b: unknown, q: string) => unknown)(body, query) : route;
    if (value && typeof value === "object" && "status" in value && "httpBody" in value) {
      return { status: (value as { status: number }).status, body: String((value as { httpBody: string }).httpBody) };
    }
    return { status: 200, body: value === undefined ? "" : JSON.stringify(value) };
  };
  return { sent, handler, paths: () => sent.filter((s) => s.path !== "/diagnostics/log").map((s) => `${s.method} ${s.path}`) };
}

async function freshRecorder(routes: Record<string, Reply>, notifications: unknown[] = []) {
  const backend = fakeBackend(routes);
  const shell: FakeShell = installFakeShell({
    backend_request: backend.handler,
    "notification.is_permission_granted": () => true,
    "notification.notify": (args) => {
      notifications.push(args);
      return null;
    },
  });
  vi.resetModules();
  const recording = await import("./recording.svelte");
  const log = await import("../lib/log");
  return { ...recording, ...log, backend, shell, notifications };
}

type Recorder = Awaited<ReturnType<typeof freshRecorder>>["RecordingStore"];

/** The log entries the page uploaded. */
async function loggedEvents(mod: { flushFrontendLog: () => Promise<void>; backend: ReturnType<typeof fakeBackend> }) {
  await mod.flushFrontendLog();
  return mod.backend.sent
    .filter((s) => s.path === "/diagnostics/log")
    .flatMap((s) => (s.body as { entries: { event: string; fields: unknown }[] }).entries);
}

const line = (seq: number, text: string, ts = seq, extra: object = {}) => ({ seq, ts, at: `0:0${seq}`, text, final: true, ...extra });

describe("withLineEvents", () => {
  const order = (lines: { seq?: number; ts?: number }[]) =>
    [...lines].sort((a, b) => (a.ts ?? 0) - (b.ts ?? 0) || (a.seq ?? 0) - (b.seq ?? 0));
  const start = [line(1, "one", 1), line(2, "two", 2), line(3, "three", 3)];
  it.each([
    { name: "lines after the last are appended", events: [{ type: "line", line: line(4, "four") }, { type: "line", line: line(5, "five") }] },
    { name: "a final version keeps its place", events: [{ type: "line", line: line(2, "TWO", 2, { final: true }) }] },
    { name: "a line older than the last goes to its place", events: [{ type: "line", line: line(9, "early", 1.5) }] },
    { name: "a line with the last one's time goes by its number", events: [{ type: "line", line: line(0, "same time", 3) }] },
    { name: "a new version with another time moves", events: [{ type: "line", line: line(1, "later", 7) }, { type: "line", line: line(8, "eight", 8) }] },
    { name: "a retract removes the line", events: [{ type: "retract", seq: 2 }, { type: "line", line: line(4, "four") }] },
    { name: "a retract of an unknown line changes nothing", events: [{ type: "retract", seq: 42 }] },
    { name: "a line without a number is ignored", events: [{ type: "line", line: { text: "no seq" } }] },
  ])("$name", ({ events }) => {
    const bySeq = new Map(start.map((l) => [l.seq, l] as [number, LiveLine]));
    const before = [...start];
    const result = withLineEvents(start, bySeq, events);
    expect(result).toEqual(order([...bySeq.values()]));
    expect(start).toEqual(before);
  });

  it("keeps the same list when no event came", () => {
    expect(withLineEvents(start, new Map(), [])).toBe(start);
  });
});

describe("applying status replies", () => {
  it.each([
    {
      name: "a snapshot replaces the transcript",
      replies: [
        { state: "recording", session_id: "a", lines: [line(1, "one"), line(2, "two")], ev: 2 },
        { state: "recording", session_id: "a", lines: [line(3, "three")], ev: 3 },
      ],
      texts: ["three"],
      nextSince: "3",
    },
    {
      name: "events add, replace in place and retract",
      replies: [
        { state: "recording", session_id: "a", lines: [line(1, "one"), line(2, "two")], ev: 2 },
        {
          state: "recording",
          session_id: "a",
          events: [
            { type: "line", line: line(3, "three") },
            { type: "line", line: line(1, "ONE") },
            { type: "retract", seq: 2 },
            { type: "retract", seq: 99 },
          ],
          ev: 6,
        },
      ],
      texts: ["ONE", "three"],
      nextSince: "6",
    },
    {
      name: "a new session with only events empties the old transcript and keeps ev",
      replies: [
        { state: "recording", session_id: "a", lines: [line(1, "old")], ev: 4 },
        { state: "recording", session_id: "b", events: [{ type: "line", line: line(1, "new") }], ev: 1 },
      ],
      texts: ["new"],
      nextSince: "1",
    },
    {
      name: "a new session with neither lines, events, reset nor ev asks from 0 again",
      replies: [
        { state: "recording", session_id: "a", lines: [line(1, "old")], ev: 4 },
        { state: "recording", session_id: "b" },
      ],
      texts: [],
      nextSince: "0",
    },
    {
      name: "a new session with reset keeps the counter",
      replies: [
        { state: "recording", session_id: "a", lines: [line(1, "old")], ev: 4 },
        { state: "recording", session_id: "b", reset: true },
      ],
      texts: [],
      nextSince: "4",
    },
    {
      name: "lines are ordered by ts, then seq; a missing ts counts as 0",
      replies: [
        {
          state: "recording",
          session_id: "a",
          lines: [line(5, "e", 20), line(4, "d", 10), line(2, "b", 10), { seq: 9, text: "first" }],
        },
      ],
      texts: ["first", "b", "d", "e"],
      nextSince: "0",
    },
  ])("$name", async ({ replies, texts, nextSince }) => {
    const queue = [...replies];
    const queries: string[] = [];
    const mod = await freshRecorder({
      "GET /recording/status": (_body: unknown, query: string) => {
        queries.push(query);
        return queue.shift() ?? { state: "recording", session_id: replies.at(-1)!.session_id };
      },
    });
    for (let i = 0; i < replies.length; i += 1) await mod.RecordingStore.poll();
    expect(mod.RecordingStore.status.lines!.map((l) => l.text)).toEqual(texts);
    await mod.RecordingStore.poll();
    expect(queries.at(-1)).toBe(`since_ev=${nextSince}`);
  });

  /** Two polls sent one after the other; `answer` replies to them in the order given. */
  async function twoPolls() {
    const pending: ((value: unknown) => void)[] = [];
    const mod = await freshRecorder({
      "GET /recording/status": () => new Promise((resolve) => pending.push(resolve)),
    });
    const polls = [mod.RecordingStore.poll(), mod.RecordingStore.poll()];
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    const answer = async (...replies: [which: 0 | 1, reply: unknown][]) => {
      for (const [which, reply] of replies) {
        pending[which]!(reply);
        await polls[which];
      }
    };
    return { mod, answer };
  }

  it("drops a reply that arrives after a newer one was applied", async () => {
    const { mod, answer } = await twoPolls();
    await answer(
      [1, { state: "recording", session_id: "a", lines: [line(1, "kept")], ev: 8 }],
      [0, { state: "recording", session_id: "a", lines: [line(1, "stale"), line(2, "retracted later")], ev: 7 }],
    );
    expect(mod.RecordingStore.status.lines!.map((l) => l.text)).toEqual(["kept"]);
  });

  it.each([
    { name: "a reply dropped for a newer one", order: [1, 0] as const },
    { name: "a reply applied in turn", order: [0, 1] as const },
  ])("$name still shows its question alert, once", async ({ order }) => {
    const { mod, answer } = await twoPolls();
    const replies = [
      { state: "recording", session_id: "a", ev: 7, alerts: [{ kind: "question", text: "Can you send it?" }] },
      { state: "recording", session_id: "a", ev: 8 },
    ];
    await answer(...order.map((which) => [which, replies[which]] as [0 | 1, unknown]));
    expect(mod.RecordingStore.note).toBe("Question for you: Can you send it?");
    await vi.waitFor(() => expect(mod.notifications).toEqual([{ title: "Question for you", body: "Can you send it?" }]));
    expect((await loggedEvents(mod)).filter((e) => e.event === "question_alert_shown")).toHaveLength(1);
  });

  it("shows the question alert of the status read before a start", async () => {
    const mod = await freshRecorder({
      "GET /recording/status": { state: "idle", alerts: [{ kind: "question", text: "Ready?" }] },
      "POST /recording/preflight_mic": { granted: true },
      "POST /recording/start": { state: "starting" },
    });
    await mod.RecordingStore.toggle();
    await vi.waitFor(() => expect(mod.notifications).toEqual([{ title: "Question for you", body: "Ready?" }]));
  });

  it("reports a lost microphone once per session, and again after it clears", async () => {
    const replies = [
      { state: "recording", session_id: "a", mic_error: "busy" },
      { state: "recording", session_id: "a", mic_error: "busy" },
      { state: "recording", session_id: "a" },
      { state: "recording", session_id: "a", mic_error: "busy" },
      { state: "recording", session_id: "b", mic_error: "busy" },
      { state: "idle", session_id: "c", mic_error: "busy" },
    ];
    const mod = await freshRecorder({ "GET /recording/status": () => replies.shift() });
    for (let i = 0; i < 6; i += 1) await mod.RecordingStore.poll();
    await vi.waitFor(() => expect(mod.notifications).toHaveLength(3));
    expect(mod.notifications[0]).toEqual({
      title: "Recording issue",
      body: "Lost the microphone — another app may be using it. Reconnecting…",
    });
    const events = (await loggedEvents(mod)).filter((e) => e.event === "recording_mic_unavailable_ui");
    expect(events).toHaveLength(3);
  });

  it.each([
    {
      kind: "screen_recording_permission",
      prompt: "system",
      event: { event: "system_audio_permission_denied", level: "info", fields: {} },
      notified: [],
    },
    {
      kind: "device_gone",
      prompt: "",
      event: { event: "system_audio_lost", level: "info", fields: { kind: "device_gone" } },
      notified: [{ title: "Recording issue", body: "Lost call audio (Others) — recording your microphone only." }],
    },
  ])("a call-audio error of kind $kind switches capture off once", async ({ kind, prompt, event, notified }) => {
    const mod = await freshRecorder({
      "GET /recording/status": () => ({ state: "recording", session_id: "a", system_audio_error: { kind } }),
    });
    mod.RecordingStore.captureOthers = true;
    await mod.RecordingStore.poll();
    mod.RecordingStore.captureOthers = true;
    mod.RecordingStore.permissionPrompt = "";
    await mod.RecordingStore.poll();
    expect([mod.RecordingStore.captureOthers, mod.RecordingStore.permissionPrompt]).toEqual([true, ""]);
    await vi.waitFor(() => expect(mod.notifications).toEqual(notified));
    expect((await loggedEvents(mod)).filter((e) => e.event === event.event)).toEqual([event]);
  });

  it("shows a question alert as a note that clears after 8 s", async () => {
    const replies = [{ state: "recording", alerts: [{ kind: "question", text: "Can you send it?" }, { kind: "card", text: "x" }] }];
    const mod = await freshRecorder({
      "GET /recording/status": () => replies.shift() ?? { state: "recording" },
    });
    await mod.RecordingStore.poll();
    expect(mod.RecordingStore.note).toBe("Question for you: Can you send it?");
    await vi.advanceTimersByTimeAsync(7999);
    expect(mod.RecordingStore.note).toBe("Question for you: Can you send it?");
    await vi.advanceTimersByTimeAsync(1);
    expect(mod.RecordingStore.note).toBe("");
    await vi.waitFor(() => expect(mod.notifications).toEqual([{ title: "Question for you", body: "Can you send it?" }]));
  });

  it("forgets consent and mute when the recording ends", async () => {
    const replies = [{ state: "recording", mic_muted: true }, { state: "idle" }];
    const mod = await freshRecorder({ "GET /recording/status": () => replies.shift() });
    await mod.RecordingStore.poll();
    mod.RecordingStore.consentGiven = true;
    expect(mod.RecordingStore.micMuted).toBe(true);
    await mod.RecordingStore.poll();
    expect([mod.RecordingStore.consentGiven, mod.RecordingStore.micMuted]).toEqual([false, false]);
  });
});

describe("polling", () => {
  it("slows to 1 s after 21 failures in a row while recording, and speeds up on the first success", async () => {
    let failing = false;
    const at: number[] = [];
    const mod = await freshRecorder({});
    mod.shell.invoke.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
      if (command !== "backend_request") return true;
      if (!String(args.path).startsWith("/recording/status")) return { status: 200, body: "" };
      at.push(Date.now());
      if (failing) throw "backend not ready";
      return { status: 200, body: '{"state":"recording"}' };
    });
    await mod.RecordingStore.poll();
    failing = true;
    await vi.advanceTimersByTimeAsync(300 * 21 + 1000);
    failing = false;
    await vi.advanceTimersByTimeAsync(1000 + 300);
    const gaps = at.slice(1).map((t, i) => t - at[i]!);
    expect(gaps).toEqual([...Array(21).fill(300), 1000, 1000, 300]);
  });

  it.each([
    { state: "idle", delay: 1000 },
    { state: "starting", delay: 300 },
    { state: "recording", delay: 300 },
    { state: "stopping", delay: 1000 },
  ])("polls every $delay ms while $state", async ({ state, delay }) => {
    const at: number[] = [];
    const mod = await freshRecorder({
      "GET /recording/status": () => {
        at.push(Date.now());
        return { state };
      },
    });
    await mod.RecordingStore.poll();
    await vi.advanceTimersByTimeAsync(delay * 2);
    expect(at.slice(1).map((t, i) => t - at[i]!)).toEqual([delay, delay]);
  });
});

describe("toggle", () => {
  const idle = { state: "idle" };
  const devices = { devices: [{ id: 1, name: "Built-in", default: true }] };

  it("starts with the chosen devices and opens the transcript", async () => {
    const mod = await freshRecorder({
      "GET /recording/status": idle,
      "POST /recording/preflight_mic": { granted: true },
      "POST /recording/start": { state: "starting", session_id: "s1" },
    });
    mod.RecordingStore.selectedDevice = "1";
    await mod.RecordingStore.toggle();
    expect(mod.backend.sent.find((s) => s.path === "/recording/start")!.body).toEqual({ device: 1, system_device: null });
    expect([mod.RecordingStore.active, mod.RecordingStore.transcriptOpen, mod.RecordingStore.busy]).toEqual([true, true, false]);
    void devices;
  });

  it.each([
    { name: "not granted", preflight: { granted: false }, started: false, prompt: "mic" },
    { name: "missing granted", preflight: {}, started: false, prompt: "mic" },
    { name: "failing preflight", preflight: { status: 500, httpBody: "no" }, started: true, prompt: "" },
  ])("microphone preflight $name", async ({ preflight, started, prompt }) => {
    const mod = await freshRecorder({
      "GET /recording/status": idle,
      "POST /recording/preflight_mic": preflight,
      "POST /recording/start": { state: "starting" },
    });
    await mod.RecordingStore.toggle();
    expect(mod.backend.paths().includes("POST /recording/start")).toBe(started);
    expect(mod.RecordingStore.permissionPrompt).toBe(prompt);
  });

  it("asks for consent first and, when cancelled, starts with the microphone only", async () => {
    const mod = await freshRecorder({
      "GET /recording/status": idle,
      "POST /recording/preflight_mic": { granted: true },
      "POST /recording/start": { state: "starting" },
    });
    mod.RecordingStore.captureOthers = true;
    await mod.RecordingStore.toggle();
    expect(mod.backend.paths()).toEqual(["GET /recording/status"]);
    expect(mod.RecordingStore.consentOpen).toBe(true);
    await mod.RecordingStore.consentCancelled();
    expect(mod.backend.sent.find((s) => s.path === "/recording/start")!.body).toEqual({ device: null, system_device: null });
    expect([mod.RecordingStore.consentOpen, mod.RecordingStore.captureOthers, mod.RecordingStore.note]).toEqual([
      false,
      false,
      "Recording without other participants' audio.",
    ]);
  });

  it("starts with native call audio once consent is confirmed, saving the standing consent", async () => {
    const mod = await freshRecorder({
      "GET /recording/status": idle,
      "GET /recording/devices": { devices: [{ id: 1, name: "Mic", default: true }, { id: "system", name: "Call audio", virtual: true }] },
      "POST /recording/preflight_mic": { granted: true },
      "POST /recording/preflight_system_audio": { granted: true },
      "POST /recording/start": { state: "starting" },
      "PUT /config/consent": null,
    });
    await mod.RecordingStore.loadDevices();
    mod.RecordingStore.captureOthers = true;
    await mod.RecordingStore.toggle();
    await mod.RecordingStore.consentConfirmed(true);
    await vi.waitFor(() => expect(mod.backend.paths()).toContain("PUT /config/consent"));
    expect(mod.backend.sent.find((s) => s.path === "/recording/start")!.body).toEqual({ device: null, system_device: "system" });
    expect(mod.backend.sent.find((s) => s.path === "/config/consent")!.body).toEqual({ others_dont_ask: true });
    expect([mod.RecordingStore.consentGiven, mod.RecordingStore.consentDontAsk]).toEqual([true, true]);
  });

  it("stops, shows what was saved and refreshes the status", async () => {
    const statuses = [{ state: "recording" }, { state: "idle" }];
    const mod = await freshRecorder({
      "GET /recording/status": () => statuses.shift() ?? { state: "idle" },
      "POST /recording/stop": { transcript_path: "/t/x.md", extraction: "3 to-dos added" },
    });
    await mod.RecordingStore.toggle();
    expect(mod.RecordingStore.note).toBe("Transcript saved · 3 to-dos added");
    expect(mod.backend.paths()).toEqual(["GET /recording/status", "POST /recording/stop", "GET /recording/status", "GET /tasks"]);
    expect(mod.RecordingStore.status.state).toBe("idle");
  });

  it("frees the record button once the stop is shown, while the to-do read that follows is on its way", async () => {
    const statuses = [{ state: "recording" }, { state: "idle" }];
    let answerTasks: (reply: unknown) => void = () => {};
    const mod = await freshRecorder({
      "GET /recording/status": () => statuses.shift() ?? { state: "idle" },
      "POST /recording/stop": { transcript_path: "/t/x.md" },
      "GET /tasks": () => new Promise((resolve) => (answerTasks = resolve)),
    });
    const toggling = mod.RecordingStore.toggle();
    await vi.waitFor(() => expect(mod.backend.paths()).toContain("GET /tasks"));
    expect([mod.RecordingStore.note, mod.RecordingStore.status.state, mod.RecordingStore.busy]).toEqual(["Transcript saved", "idle", false]);
    answerTasks({ tasks: [] });
    await toggling;
  });

  it("keeps the saved note when the to-do refresh after the stop fails", async () => {
    const statuses = [{ state: "recording" }, { state: "idle" }];
    const mod = await freshRecorder({
      "GET /recording/status": () => statuses.shift() ?? { state: "idle" },
      "POST /recording/stop": { transcript_path: "/t/x.md" },
      "GET /tasks": { status: 500, httpBody: "busy" },
    });
    await mod.RecordingStore.toggle();
    expect([mod.RecordingStore.note, mod.RecordingStore.noteIsError]).toEqual(["Transcript saved", false]);
  });

  it("goes on in the background when the shell stops waiting for the stop reply", async () => {
    const rereads: number[] = [];
    let first = true;
    const mod = await freshRecorder({});
    const started = Date.now();
    mod.shell.invoke.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
      if (command !== "backend_request") return true;
      if (args.path === "/recording/stop") throw "backend read failed: timed out";
      if (args.path === "/recording/status") {
        if (first) {
          first = false;
          return { status: 200, body: '{"state":"recording"}' };
        }
        rereads.push(Date.now() - started);
        return { status: 200, body: '{"state":"idle"}' };
      }
      return mod.backend.handler(args);
    });
    await mod.RecordingStore.toggle();
    expect([mod.RecordingStore.note, mod.RecordingStore.noteIsError]).toEqual([
      "Transcript saved · finishing summary in the background…",
      false,
    ]);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(rereads).toEqual([5000, 15000, 25000, 35000, 45000, 55000]);
    expect(mod.backend.paths().filter((path) => path === "GET /tasks")).toHaveLength(6);
    expect((await loggedEvents(mod)).map((e) => e.event)).toContain("recording_stop_finalize_backgrounded");
  });

  it("reads the to-dos in each background round, also when the status read fails", async () => {
    let first = true;
    const mod = await freshRecorder({ "GET /tasks": { tasks: [] } });
    mod.shell.invoke.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
      if (command !== "backend_request") return true;
      if (args.path === "/recording/stop") throw "backend read failed: timed out";
      if (args.path === "/recording/status") {
        if (!first) return { status: 503, body: "busy" };
        first = false;
        return { status: 200, body: '{"state":"recording"}' };
      }
      return mod.backend.handler(args);
    });
    await mod.RecordingStore.toggle();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(mod.backend.paths().filter((path) => path === "GET /tasks")).toHaveLength(6);
  });

  it("shows any other failure as a recording error", async () => {
    const mod = await freshRecorder({
      "GET /recording/status": { state: "recording" },
      "POST /recording/stop": { status: 500, httpBody: "disk full" },
    });
    await mod.RecordingStore.toggle();
    expect([mod.RecordingStore.note, mod.RecordingStore.noteIsError]).toEqual(["Recording error: 500 disk full", true]);
  });
});

describe("mute", () => {
  it("moves at once and back when the call fails, with a note that stays", async () => {
    let fail: (reason: unknown) => void = () => {};
    const mod = await freshRecorder({ "GET /recording/status": { state: "recording" } });
    await mod.RecordingStore.poll();
    mod.shell.invoke.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
      if (args.path === "/recording/mic_muted") return new Promise((_, reject) => (fail = reject));
      return command === "backend_request" ? { status: 200, body: '{"state":"recording","mic_muted":false}' } : true;
    });
    const muting = mod.RecordingStore.requestMicMute(true);
    expect([mod.RecordingStore.micMuted, mod.RecordingStore.micBusy]).toEqual([true, true]);
    await mod.RecordingStore.poll(); // a poll meanwhile keeps the user's choice
    expect(mod.RecordingStore.micMuted).toBe(true);
    fail("backend not ready");
    await muting;
    expect([mod.RecordingStore.micMuted, mod.RecordingStore.note, mod.RecordingStore.noteIsError]).toEqual([
      false,
      "Could not mute: backend not ready",
      true,
    ]);
    // The user may have pressed the shortcut from the call's window: the note waits for them.
    await vi.advanceTimersByTimeAsync(mod.NOTE_CLEAR_MS);
    expect(mod.RecordingStore.note).toBe("Could not mute: backend not ready");
  });

  it.each([
    {
      name: "a mute",
      routes: { "GET /recording/status": { state: "recording" } },
      change: (store: Recorder, again: boolean) => store.requestMicMute(!again),
      route: "POST /recording/mic_muted",
      reply: { state: "recording", mic_muted: false },
      note: "Could not mute: 500 refused",
    },
    {
      name: "the standing consent",
      routes: {},
      change: (store: Recorder, again: boolean) => store.setConsentDontAsk(!again),
      route: "PUT /config/consent",
      reply: null,
      note: "Could not save consent preference: 500 refused",
    },
    {
      name: "call audio",
      routes: { "GET /recording/status": { state: "recording" } },
      change: (store: Recorder, again: boolean) => ((store.consentGiven = true), store.requestCaptureOthers(!again)),
      route: "POST /recording/system_device",
      reply: { state: "recording", system_device: null },
      note: "Could not change call-audio capture: 500 refused",
    },
  ])("a failed change of $name shows its note until the next change of it", async ({ routes, change, route, reply, note }) => {
    let refuse = true;
    const mod = await freshRecorder({ ...routes, [route]: () => (refuse ? { status: 500, httpBody: "refused" } : reply) });
    await mod.RecordingStore.poll();
    await change(mod.RecordingStore, false);
    expect(mod.RecordingStore.note).toBe(note);
    await vi.advanceTimersByTimeAsync(mod.NOTE_CLEAR_MS);
    expect(mod.RecordingStore.note).toBe(note);
    refuse = false;
    const again = change(mod.RecordingStore, true);
    expect(mod.RecordingStore.note).toBe("");
    await again;
    expect(mod.RecordingStore.note).toBe("");
  });

  it("does nothing while no recording is active", async () => {
    const mod = await freshRecorder({ "GET /recording/status": { state: "idle" } });
    await mod.RecordingStore.requestMicMute(true);
    expect([mod.RecordingStore.micMuted, mod.backend.paths()]).toEqual([false, []]);
  });
});

describe("quick notes", () => {
  it.each([
    { kind: "summary", reply: { note: { text: "We agreed on Friday." } }, note: "We agreed on Friday.", title: "Last 5 minutes" },
    { kind: "question", reply: { note: { text: "Can you own it?" } }, note: "Asked of you: Can you own it?", title: "Asked of you" },
    { kind: "question", reply: { message: "No question found." }, note: "No question found.", title: "Asked of you" },
    { kind: "summary", reply: {}, note: "Nothing found.", title: "Last 5 minutes" },
  ] as const)("$kind answered $reply shows '$note' and notifies it", async ({ kind, reply, note, title }) => {
    const mod = await freshRecorder({ "GET /recording/status": { state: "recording" }, "POST /recording/quick_note": reply });
    await mod.RecordingStore.poll();
    await mod.RecordingStore.quickNote(kind);
    expect([mod.RecordingStore.note, mod.RecordingStore.quickBusy]).toEqual([note, ""]);
    await vi.waitFor(() => expect(mod.notifications).toEqual([{ title, body: note }]));
  });

  it("fails with a note and is ignored outside a recording", async () => {
    const mod = await freshRecorder({ "GET /recording/status": { state: "idle" }, "POST /recording/quick_note": { status: 503, httpBody: "busy" } });
    await mod.RecordingStore.quickNote("summary");
    expect(mod.backend.paths()).toEqual([]);
    mod.RecordingStore.status = { state: "recording" };
    await mod.RecordingStore.quickNote("summary");
    expect(mod.RecordingStore.note).toBe("Quick note failed: 503 busy");
  });

  it("sends no notification when the system refuses the permission", async () => {
    const mod = await freshRecorder({ "GET /recording/status": { state: "recording" }, "POST /recording/quick_note": {} });
    mod.shell.invoke.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
      if (command === "notification.is_permission_granted") return false;
      if (command === "notification.request_permission") return "denied";
      if (command === "notification.notify") throw "must not be called";
      const path = String(args.path);
      return { status: 200, body: path.startsWith("/recording/status") ? '{"state":"recording"}' : "{}" };
    });
    await mod.RecordingStore.poll();
    await mod.RecordingStore.quickNote("summary");
    await vi.waitFor(() => expect(mod.shell.calls("notification.request_permission")).toHaveLength(1));
    expect(mod.shell.calls("notification.notify")).toEqual([]);
  });
});

describe("devices", () => {
  it.each([
    { name: "a removed microphone falls back to the default device", kept: "7", selected: "2" },
    { name: "a present microphone stays", kept: "3", selected: "3" },
    { name: "the system default stays", kept: "default", selected: "default" },
  ])("$name", async ({ kept, selected }) => {
    const mod = await freshRecorder({
      "GET /recording/devices": {
        devices: [
          { id: 3, name: "USB Mic" },
          { id: 2, name: "Built-in", default: true },
          { id: 5, name: "BlackHole 2ch" },
          { id: "system", name: "Call audio", virtual: true },
        ],
      },
    });
    mod.RecordingStore.selectedDevice = kept;
    expect(await mod.RecordingStore.loadDevices()).toBe(true);
    expect(mod.RecordingStore.selectedDevice).toBe(selected);
    expect(mod.RecordingStore.othersLoopbacks.map((d) => d.name)).toEqual(["BlackHole 2ch"]);
    expect([mod.RecordingStore.othersNative, mod.RecordingStore.selectedSystemDevice]).toEqual([true, "5"]);
  });

  it.each([
    { name: "an empty list", reply: { devices: [] }, error: "Audio unavailable: no input devices found" },
    { name: "a failed call", reply: { status: 500, httpBody: "no audio" }, error: "Audio unavailable: 500 no audio" },
  ])("$name disables recording", async ({ reply, error }) => {
    const mod = await freshRecorder({ "GET /recording/devices": reply });
    expect(await mod.RecordingStore.loadDevices()).toBe(false);
    expect([mod.RecordingStore.devicesOk, mod.RecordingStore.deviceError, mod.RecordingStore.devices]).toEqual([false, error, []]);
  });
});

describe("a change during a recording whose call fails", () => {
  // The recorder may have taken the change before the call failed: the status is read again,
  // and the switch shows what the recorder holds, beside the failure's note.
  it.each([
    { name: "mute, refused", taken: false, shown: false },
    { name: "mute, taken before its reply was lost", taken: true, shown: true },
  ])("$name", async ({ taken, shown }) => {
    let muted = false;
    const mod = await freshRecorder({
      "GET /recording/status": () => ({ state: "recording", mic_muted: muted }),
      "POST /recording/mic_muted": () => {
        if (taken) muted = true;
        return { status: 500, httpBody: "reply lost" };
      },
    });
    await mod.RecordingStore.poll();
    await mod.RecordingStore.requestMicMute(true);
    expect([mod.RecordingStore.micMuted, mod.RecordingStore.note]).toEqual([shown, "Could not mute: 500 reply lost"]);
  });

  it.each([
    { name: "call audio on, refused", taken: false, shown: false },
    { name: "call audio on, taken before its reply was lost", taken: true, shown: true },
  ])("$name", async ({ taken, shown }) => {
    let device: string | null = null;
    const mod = await freshRecorder({
      "GET /recording/status": () => ({ state: "recording", system_device: device }),
      "POST /recording/system_device": () => {
        if (taken) device = "system";
        return { status: 500, httpBody: "reply lost" };
      },
    });
    await mod.RecordingStore.poll();
    mod.RecordingStore.consentGiven = true;
    await mod.RecordingStore.requestCaptureOthers(true);
    expect([mod.RecordingStore.captureOthers, mod.RecordingStore.note]).toEqual([shown, "Could not change call-audio capture: 500 reply lost"]);
  });
});

describe("standing consent", () => {
  it("moves back when saving fails", async () => {
    const mod = await freshRecorder({ "PUT /config/consent": { status: 500, httpBody: "read-only" } });
    await mod.RecordingStore.setConsentDontAsk(true);
    expect([mod.RecordingStore.consentDontAsk, mod.RecordingStore.note]).toEqual([
      false,
      "Could not save consent preference: 500 read-only",
    ]);
  });

  it("switches capture on without asking and logs the standing consent", async () => {
    const mod = await freshRecorder({});
    mod.RecordingStore.consentDontAsk = true;
    await mod.RecordingStore.requestCaptureOthers(true);
    expect([mod.RecordingStore.captureOthers, mod.RecordingStore.consentOpen]).toEqual([true, false]);
    expect((await loggedEvents(mod)).find((e) => e.event === "capture_others_consent")!.fields).toEqual({ confirmed: true, standing: true });
  });
});
