import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshModules, installFakeShell, removeFakeShell } from "../../tests/shell";

// Each test loads the log module afresh, and each copy installs its handlers on the one
// window and document. Take them off after the test, or an earlier copy would log an
// event of a later test into its own queue and send it there when its timer fires.
const installed: (() => void)[] = [];

beforeEach(() => {
  for (const target of [window, document] as EventTarget[]) {
    const add = target.addEventListener.bind(target);
    vi.spyOn(target, "addEventListener").mockImplementation((type, listener, options) => {
      add(type, listener, options);
      installed.push(() => target.removeEventListener(type, listener, options));
    });
  }
});

afterEach(() => {
  for (const remove of installed.splice(0)) remove();
  removeFakeShell();
  vi.useRealTimers();
});

type Batch = { entries: { event: string; level: string; fields: Record<string, unknown> }[] };

function recordingShell(options: { uploadFails?: boolean; failAppendAfter?: number } = {}) {
  const batches: Batch[] = [];
  const lines: string[] = [];
  const shell = installFakeShell({
    backend_request: (args) => {
      if (options.uploadFails) throw "backend not ready";
      batches.push(JSON.parse(String(args.body)) as Batch);
      return { status: 200, body: '{"ok":true}' };
    },
    append_frontend_log: (args) => {
      if (options.failAppendAfter !== undefined && lines.length >= options.failAppendAfter) throw "log dir unwritable";
      lines.push(String(args.line));
      return null;
    },
  });
  return { shell, batches, lines };
}

describe("batching", () => {
  it.each([
    { count: 49, atOnce: [], afterTimer: [49] },
    { count: 50, atOnce: [50], afterTimer: [50] },
    { count: 51, atOnce: [50], afterTimer: [50, 1] },
  ])("$count entries within 3 s", async ({ count, atOnce, afterTimer }) => {
    vi.useFakeTimers();
    const { batches } = recordingShell();
    const { log } = await freshModules();
    for (let i = 0; i < count; i += 1) log("toolargs_effect_run", { seq: i });
    await vi.advanceTimersByTimeAsync(0);
    expect(batches.map((batch) => batch.entries.length)).toEqual(atOnce);
    await vi.advanceTimersByTimeAsync(2999);
    expect(batches.map((batch) => batch.entries.length)).toEqual(atOnce);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches.map((batch) => batch.entries.length)).toEqual(afterTimer);
    expect(batches.flatMap((batch) => batch.entries.map((entry) => entry.fields.seq))).toEqual([...Array(count).keys()]);
  });

  it("does not restart a pending timer for later entries", async () => {
    vi.useFakeTimers();
    const { batches } = recordingShell();
    const { log } = await freshModules();
    log("a");
    await vi.advanceTimersByTimeAsync(2000);
    log("b");
    await vi.advanceTimersByTimeAsync(1000);
    expect(batches).toEqual([
      { entries: [{ event: "a", level: "info", fields: {} }, { event: "b", level: "info", fields: {} }] },
    ]);
  });

  it.each([
    { call: "log", args: ["mic_permission_denied"], entry: { event: "mic_permission_denied", level: "info", fields: {} } },
    { call: "log", args: ["hotkey_register_failed", { hotkey: "mute", error: "x" }, "warn"], entry: { event: "hotkey_register_failed", level: "warn", fields: { hotkey: "mute", error: "x" } } },
    { call: "logError", args: ["toolargs_seed_error", { error: "bad" }], entry: { event: "toolargs_seed_error", level: "error", fields: { error: "bad" } } },
  ])("$call writes $entry.event at $entry.level", async ({ call, args, entry }) => {
    const { batches } = recordingShell();
    const modules = await freshModules();
    const fn = (call === "log" ? modules.log : modules.logError) as (...a: unknown[]) => void;
    fn(...args);
    await modules.flushFrontendLog();
    expect(batches).toEqual([{ entries: [entry] }]);
  });
});

describe("field cut", () => {
  const long = (n: number) => "x".repeat(n);

  it.each([
    { name: "2001 characters", value: long(2001), sent: long(2000) + "…" },
    { name: "exactly 2000 characters", value: long(2000), sent: long(2000) },
    { name: "a nested long string", value: { inner: long(5000) }, sent: { inner: long(5000) } },
    { name: "a number", value: 12345, sent: 12345 },
    { name: "2001 emoji", value: "😀".repeat(2001), sent: "😀".repeat(2000) + "…" },
  ])("$name", async ({ value, sent }) => {
    const { batches } = recordingShell();
    const { log, flushFrontendLog } = await freshModules();
    log("window_error", { error: value });
    await flushFrontendLog();
    expect(batches[0]!.entries[0]!.fields.error).toEqual(sent);
  });

  it("leaves out fields whose value is undefined", async () => {
    const { batches } = recordingShell();
    const { log, flushFrontendLog } = await freshModules();
    log("window_error", { error: "e", file: undefined });
    await flushFrontendLog();
    expect(batches[0]!.entries[0]!.fields).toEqual({ error: "e" });
    expect(Object.keys(batches[0]!.entries[0]!.fields)).toEqual(["error"]);
  });
});

describe("fallback through the shell", () => {
  it("writes one line per entry, members in order, when the upload fails", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-03-01T09:15:30.125Z"));
    const { lines } = recordingShell({ uploadFails: true });
    const { log, logError, flushFrontendLog } = await freshModules();
    log("update_check_uptodate");
    logError("backend_unreachable", { stage: "health" });
    await flushFrontendLog();
    expect(lines).toEqual([
      '{"ts":"2026-03-01T09:15:30.125Z","level":"info","source":"frontend","event":"update_check_uptodate","fields":{}}',
      '{"ts":"2026-03-01T09:15:30.125Z","level":"error","source":"frontend","event":"backend_unreachable","fields":{"stage":"health"}}',
    ]);
  });

  it("drops the rest of the batch after the first failed append", async () => {
    const { shell, lines } = recordingShell({ uploadFails: true, failAppendAfter: 1 });
    const { log, flushFrontendLog } = await freshModules();
    ["a", "b", "c"].forEach((event) => log(event));
    await flushFrontendLog();
    expect(lines.map((line) => JSON.parse(line).event)).toEqual(["a"]);
    expect(shell.calls("append_frontend_log")).toHaveLength(2);
  });

  it("drops a failed batch outside the shell and never retries it", async () => {
    const fetchMock = vi.fn(async () => new Response("down", { status: 503 }));
    vi.stubGlobal("fetch", fetchMock);
    const { log, flushFrontendLog } = await freshModules();
    log("a");
    await flushFrontendLog();
    await flushFrontendLog();
    expect(fetchMock).toHaveBeenCalledOnce();
    vi.unstubAllGlobals();
  });

  it("sends entries logged during a failing upload in the next batch", async () => {
    const batches: string[][] = [];
    let release: () => void = () => {};
    installFakeShell({
      backend_request: (args) => {
        const events = (JSON.parse(String(args.body)) as Batch).entries.map((e) => e.event);
        batches.push(events);
        return batches.length === 1 ? new Promise((resolve) => (release = () => resolve({ status: 200, body: "" }))) : { status: 200, body: "" };
      },
    });
    const { log, flushFrontendLog } = await freshModules();
    log("first");
    const sending = flushFrontendLog();
    log("second");
    release();
    await sending;
    await flushFrontendLog();
    expect(batches).toEqual([["first"], ["second"]]);
  });
});

describe("fallbackLine within the shell's line limit", () => {
  const now = new Date("2026-01-02T03:04:05.006Z");

  it.each([
    { name: "short fields stay whole", fields: { error: "boom" }, whole: true },
    { name: "one long nested string", fields: { detail: { text: "a".repeat(20_000) } }, whole: false },
    { name: "many long strings", fields: { a: "é".repeat(1999), b: "ü".repeat(1999), c: ["ß".repeat(1999), "ø".repeat(1999)], d: { e: "漢".repeat(1999) } }, whole: false },
    { name: "quotes that escape", fields: { stack: '"'.repeat(1999), more: { s: "\\".repeat(9000) } }, whole: false },
    { name: "too many keys to fit", fields: Object.fromEntries([...Array(3000).keys()].map((i) => [`key_${i}`, i])), whole: false },
  ])("$name", async ({ fields, whole }) => {
    const { fallbackLine } = await freshModules();
    const line = fallbackLine({ event: "window_error", level: "error", fields }, now);
    expect(new TextEncoder().encode(line).length).toBeLessThanOrEqual(10_000);
    const parsed = JSON.parse(line) as Record<string, unknown>;
    expect(Object.keys(parsed)).toEqual(["ts", "level", "source", "event", "fields"]);
    expect(parsed).toMatchObject({ ts: "2026-01-02T03:04:05.006Z", level: "error", source: "frontend", event: "window_error" });
    if (whole) expect(parsed.fields).toEqual(fields);
    else expect(parsed.fields).not.toEqual(fields);
  });

  it("keeps short strings whole while cutting the long one", async () => {
    const { fallbackLine } = await freshModules();
    const line = fallbackLine({ event: "e", level: "info", fields: { id: "task-7", nested: { text: "z".repeat(30_000) } } }, now);
    const parsed = JSON.parse(line) as { fields: { id: string; nested: { text: string } } };
    expect(parsed.fields.id).toBe("task-7");
    expect(parsed.fields.nested.text.endsWith("…")).toBe(true);
    expect(parsed.fields.nested.text.length).toBeGreaterThan(9000);
  });
});

// Handlers of earlier tests' module copies stay on the window, so these tests
// look for their own entries among everything that was sent.
const sentEntries = (batches: Batch[], event: string) =>
  batches.flatMap((batch) => batch.entries).filter((entry) => entry.event === event);

describe("global error handlers", () => {
  // Each test installs the handlers of a freshly loaded module; those of the tests before
  // it must not log (and later upload) the next test's events too.
  const installed: [EventTarget, string, EventListenerOrEventListenerObject][] = [];
  beforeEach(() => {
    for (const target of [window, document] as EventTarget[]) {
      const add = target.addEventListener.bind(target);
      vi.spyOn(target, "addEventListener").mockImplementation(
        (type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions) => {
          if (listener) installed.push([target, type, listener]);
          add(type, listener, options);
        },
      );
    }
  });
  afterEach(() => {
    for (const [target, type, listener] of installed.splice(0)) target.removeEventListener(type, listener);
  });

  it.each([
    {
      name: "an error with a file and an error object",
      init: { message: "x is undefined", filename: "http://tauri.localhost/assets/index.js", lineno: 3, colno: 14, error: Object.assign(new Error("x is undefined"), { stack: "at f" }) },
      fields: { error: "x is undefined", file: "http://tauri.localhost/assets/index.js:3:14", stack: "at f" },
    },
    { name: "an error without a file", init: { message: "Script error." }, fields: { error: "Script error." } },
    { name: "an error without a message", init: {}, fields: { error: "unknown" } },
  ])("window error: $name", async ({ init, fields }) => {
    const { batches } = recordingShell();
    const { installGlobalErrorHandlers, flushFrontendLog } = await freshModules();
    installGlobalErrorHandlers();
    window.dispatchEvent(new ErrorEvent("error", init));
    await flushFrontendLog();
    expect(sentEntries(batches, "window_error")).toEqual([{ event: "window_error", level: "error", fields }]);
  });

  it.each([
    { name: "an error object", reason: Object.assign(new Error("nope"), { stack: "at g" }), fields: { error: "nope", stack: "at g" } },
    { name: "a string", reason: "backend not ready", fields: { error: "backend not ready" } },
  ])("unhandled rejection with $name", async ({ reason, fields }) => {
    const { batches } = recordingShell();
    const { installGlobalErrorHandlers, flushFrontendLog } = await freshModules();
    installGlobalErrorHandlers();
    const event = new Event("unhandledrejection") as Event & { reason: unknown };
    event.reason = reason;
    window.dispatchEvent(event);
    await flushFrontendLog();
    expect(sentEntries(batches, "unhandled_rejection")).toEqual([{ event: "unhandled_rejection", level: "error", fields }]);
  });

  it("sends the queue at once when the page is hidden", async () => {
    vi.useFakeTimers();
    const { batches } = recordingShell();
    const { installGlobalErrorHandlers, log } = await freshModules();
    installGlobalErrorHandlers();
    log("hidden_probe");
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(sentEntries(batches, "hidden_probe")).toHaveLength(1);
    visibility.mockRestore();
  });
});
