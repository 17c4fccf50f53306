import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendReplies, freshModules, installFakeShell, removeFakeShell } from "../../tests/shell";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

describe("apiRequest inside the shell", () => {
  it.each([
    { status: 199, body: "early", expected: { error: "199 early" } },
    { status: 200, body: "", expected: { value: null } },
    { status: 200, body: '{"ok":true}', expected: { value: { ok: true } } },
    { status: 204, body: "", expected: { value: null } },
    { status: 299, body: "[1,2]", expected: { value: [1, 2] } },
    { status: 300, body: "moved", expected: { error: "300 moved" } },
    { status: 404, body: '{"detail":"no such session"}', expected: { error: '404 {"detail":"no such session"}' } },
    { status: 500, body: "", expected: { error: "500 " } },
  ])("maps status $status with body '$body'", async ({ status, body, expected }) => {
    installFakeShell({ backend_request: () => ({ status, body }) });
    const { apiRequest } = await freshModules();
    const outcome = apiRequest("/sessions").then(
      (value) => ({ value }),
      (error: Error) => ({ error: error.message }),
    );
    await expect(outcome).resolves.toEqual(expected);
  });

  it.each([
    { reply: { status: 409, body: '{"detail":"busy"}' }, status: 409 },
    { reply: { status: 503, body: "" }, status: 503 },
  ])("a $status reply carries its status", async ({ reply, status }) => {
    installFakeShell({ backend_request: () => reply });
    const { apiRequest, httpStatusOf } = await freshModules();
    const error = await apiRequest("/engine/pull").catch((failure: unknown) => failure);
    expect(httpStatusOf(error)).toBe(status);
  });

  it("an invoke failure has no status, even when its text begins with a number", async () => {
    installFakeShell({
      backend_request: () => {
        throw "409 conflicting words from the shell";
      },
    });
    const { apiRequest, httpStatusOf, flushFrontendLog } = await freshModules();
    expect(httpStatusOf(await apiRequest("/engine/pull").catch((failure: unknown) => failure))).toBeUndefined();
    // The failure was logged: send it now, so it cannot reach a later test's shell.
    await flushFrontendLog();
  });

  it("fails with the parser's error on a 200 body that is not JSON", async () => {
    installFakeShell({ backend_request: () => ({ status: 200, body: "not json" }) });
    const { apiRequest } = await freshModules();
    await expect(apiRequest("/sessions")).rejects.toThrow(SyntaxError);
  });

  it.each([
    { options: {}, sent: { method: "GET", path: "/notes", body: null } },
    { options: { method: "POST" as const, body: { name: "Ana" } }, sent: { method: "POST", path: "/notes", body: '{"name":"Ana"}' } },
    { options: { method: "DELETE" as const }, sent: { method: "DELETE", path: "/notes", body: null } },
  ])("hands $sent.method with body $sent.body to backend_request", async ({ options, sent }) => {
    const shell = installFakeShell({ backend_request: () => ({ status: 200, body: "" }) });
    const { apiRequest } = await freshModules();
    await apiRequest("/notes", options);
    expect(shell.calls("backend_request")).toEqual([sent]);
  });

  it.each([
    { path: "/health", method: "GET" as const, logged: true },
    { path: "/sessions/abc/label", method: "POST" as const, logged: true },
    { path: "/diagnostics/log", method: "POST" as const, logged: false },
    { path: "/diagnostics/logs?limit=5", method: "GET" as const, logged: false },
  ])("an invoke failure on $method $path keeps the shell's text (logged: $logged)", async ({ path, method, logged }) => {
    vi.useFakeTimers();
    const uploads: unknown[] = [];
    const shell = installFakeShell({
      backend_request: (args) => {
        // Only the log module's own upload (a batch of entries) succeeds.
        if (args.path === "/diagnostics/log" && String(args.body).includes('"entries"')) {
          uploads.push(JSON.parse(String(args.body)));
          return { status: 200, body: "" };
        }
        throw "backend not ready";
      },
    });
    const { apiRequest, flushFrontendLog } = await freshModules();
    await expect(apiRequest(path, { method })).rejects.toThrow(new Error("backend not ready"));
    await flushFrontendLog();
    const entries = uploads.flatMap((upload) => (upload as { entries: unknown[] }).entries);
    if (logged) {
      expect(entries).toEqual([{ event: "backend_call_failed", level: "warn", fields: { path, method, error: "backend not ready" } }]);
    } else {
      expect(entries).toEqual([]);
      expect(shell.calls("append_frontend_log")).toEqual([]);
    }
  });

  it("passes a reply status outside 2xx through without logging it", async () => {
    const uploads: unknown[] = [];
    installFakeShell({
      backend_request: (args) => {
        if (args.path === "/diagnostics/log") uploads.push(args.body);
        return { status: 503, body: "busy" };
      },
    });
    const { apiRequest, flushFrontendLog } = await freshModules();
    await expect(apiRequest("/health")).rejects.toThrow("503 busy");
    await flushFrontendLog();
    expect(uploads).toEqual([]);
  });
});

describe("apiRequest outside the shell", () => {
  beforeEach(() => removeFakeShell());

  it.each([
    { status: 204, text: "", expected: { value: null } },
    { status: 200, text: '{"ok":true}', expected: { value: { ok: true } } },
    { status: 404, text: "missing", expected: { error: "404 missing" } },
    { status: 200, text: "", expected: { error: "SyntaxError" } },
  ])("maps a direct reply of $status '$text'", async ({ status, text, expected }) => {
    const fetchMock = vi.fn(async () => new Response(status === 204 ? null : text, { status }));
    vi.stubGlobal("fetch", fetchMock);
    const { apiRequest } = await freshModules();
    const outcome = await apiRequest("/health").then(
      (value) => ({ value }),
      (error: Error) => ({ error: error.name === "SyntaxError" ? "SyntaxError" : error.message }),
    );
    expect(outcome).toEqual(expected);
    vi.unstubAllGlobals();
  });

  it("sends the development token to the development address", async () => {
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => new Response("{}", { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const { apiRequest, devFallback } = await freshModules();
    await apiRequest("/notes", { method: "POST", body: { a: 1 } });
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe("http://127.0.0.1:8765/notes");
    expect(init.headers).toEqual({ Authorization: `Bearer ${devFallback.token}`, "Content-Type": "application/json" });
    expect(init.body).toBe('{"a":1}');
    expect(devFallback.token).toMatch(/^(?=.{9}$)[a-z]+-[a-z]+$/);
    vi.unstubAllGlobals();
  });
});

describe("getBackendInfo", () => {
  it("asks the shell every time and rejects with its text", async () => {
    let answer: unknown = { host: "127.0.0.1", port: 4100, token: "t" };
    const shell = installFakeShell({
      get_backend_info: () => {
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
    });
    const { getBackendInfo } = await freshModules();
    await expect(getBackendInfo()).resolves.toEqual({ host: "127.0.0.1", port: 4100, token: "t" });
    answer = new Error("backend not ready");
    await expect(getBackendInfo()).rejects.toThrow(new Error("backend not ready"));
    expect(shell.calls("get_backend_info")).toHaveLength(2);
  });

  it("uses the development fallback outside the shell", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { getBackendInfo, devFallback } = await freshModules();
    await expect(getBackendInfo()).resolves.toEqual({ ...devFallback });
    expect(warn).toHaveBeenCalledOnce();
  });
});

describe("runJob", () => {
  const running = { status: 200, body: '{"status":"running","job_id":"j/1"}' };
  const poll = (record: object) => ({ status: 200, body: JSON.stringify(record) });
  const fail = () => {
    throw "backend read failed: timed out";
  };

  it.each([
    {
      name: "done",
      polls: [poll({ status: "running", progress: 0.5 }), poll({ status: "done", summary: "ok" })],
      expected: { value: { status: "done", summary: "ok" } },
    },
    { name: "error with code only", polls: [poll({ status: "error", code: "no_llm" })], expected: { error: "no_llm" } },
    { name: "error with code and text", polls: [poll({ status: "error", code: "E1", error: "bad model" })], expected: { error: "E1 bad model" } },
    { name: "error with text only", polls: [poll({ status: "error", error: "disk full" })], expected: { error: "disk full" } },
    { name: "error with neither", polls: [poll({ status: "error" })], expected: { error: "job failed" } },
    { name: "failed polls are retried", polls: [fail, fail, poll({ status: "done" })], expected: { value: { status: "done" } } },
    { name: "unknown status counts as running", polls: [poll({ status: "queued" }), poll({ status: "done" })], expected: { value: { status: "done" } } },
  ])("$name", async ({ polls, expected }) => {
    vi.useFakeTimers();
    const progress: number[] = [];
    let pollIndex = 0;
    const shell = installFakeShell({
      backend_request: (args) => {
        if (args.method === "POST") return running;
        const next = polls[Math.min(pollIndex++, polls.length - 1)]!;
        return typeof next === "function" ? next() : next;
      },
    });
    const { runJob } = await freshModules();
    const outcome = runJob("/sessions/s1/summarize", { style: "brief" }, { onProgress: (p) => progress.push(p) }).then(
      (value) => ({ value }),
      (error: Error) => ({ error: error.message }),
    );
    await vi.advanceTimersByTimeAsync(1200 * polls.length);
    await expect(outcome).resolves.toEqual(expected);
    const paths = shell.calls("backend_request").map((args) => `${String(args.method)} ${String(args.path)}`);
    expect(paths[0]).toBe("POST /sessions/s1/summarize");
    expect(paths.slice(1).every((path) => path === "GET /jobs/j%2F1")).toBe(true);
    if (polls.length === 2 && expected.value?.summary) expect(progress).toEqual([0.5]);
  });

  it("times out even when the last poll failed", async () => {
    vi.useFakeTimers();
    let polls = 0;
    installFakeShell({
      backend_request: (args) => {
        if (args.method === "POST") return running;
        polls += 1;
        if (polls >= 3) throw "backend not ready";
        return { status: 200, body: '{"status":"running"}' };
      },
    });
    const { runJob } = await freshModules();
    const outcome = runJob("/sessions/s1/diarize", undefined, { timeoutMs: 4000, pollMs: 1000 }).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(6000);
    await expect(outcome).resolves.toBe("timed out waiting for the result");
    expect(polls).toBeGreaterThanOrEqual(3);
  });

  it.each([
    { name: "running without job_id", reply: { status: "running" } },
    { name: "a plain result", reply: { answer: "42" } },
  ])("returns $name unchanged without polling", async ({ reply }) => {
    const shell = installFakeShell({ backend_request: () => ({ status: 200, body: JSON.stringify(reply) }) });
    const { runJob } = await freshModules();
    await expect(runJob("/sessions/s1/ask", { question: "?" })).resolves.toEqual(reply);
    expect(shell.calls("backend_request")).toHaveLength(1);
  });

  it("polls silently while the start counts as busy", async () => {
    vi.useFakeTimers();
    installFakeShell({
      backend_request: (args) => (args.method === "POST" ? running : { status: 200, body: '{"status":"running"}' }),
    });
    const { runJob, BusyIndicator } = await freshModules();
    void runJob("/x", undefined, { timeoutMs: 10_000 }).catch(() => {});
    await vi.advanceTimersByTimeAsync(5000);
    expect(BusyIndicator.visible).toBe(false);
    expect(BusyIndicator.openCalls).toBe(0);
  });
});

describe("waitForHealth", () => {
  it.each([
    { name: "healthy at once", replies: [{ ok: true }], expected: true, attempts: 1 },
    { name: "healthy on the third attempt", replies: [null, { ok: false }, { ok: 1 }], expected: true, attempts: 3 },
    { name: "never healthy", replies: [{ status: "starting" }], expected: false, attempts: 40 },
  ])("$name", async ({ replies, expected, attempts }) => {
    vi.useFakeTimers();
    let calls = 0;
    installFakeShell({
      backend_request: () => {
        const reply = replies[Math.min(calls++, replies.length - 1)];
        return { status: 200, body: reply === null ? "" : JSON.stringify(reply) };
      },
    });
    const { waitForHealth } = await freshModules();
    const result = waitForHealth();
    await vi.advanceTimersByTimeAsync(250 * 41);
    await expect(result).resolves.toBe(expected);
    expect(calls).toBe(attempts);
  });

  it("never throws when every attempt fails", async () => {
    vi.useFakeTimers();
    installFakeShell({
      backend_request: () => {
        throw "backend not ready";
      },
    });
    const { waitForHealth } = await freshModules();
    const result = waitForHealth();
    await vi.advanceTimersByTimeAsync(250 * 41);
    await expect(result).resolves.toBe(false);
  });
});

describe("BusyIndicator", () => {
  it.each([
    { name: "two 100 ms calls in a row", calls: [[0, 100], [100, 200]], visibleAt: [] as number[], hiddenAt: [50, 150, 260, 400] },
    { name: "one 300 ms call", calls: [[0, 300]], visibleAt: [250, 299], hiddenAt: [100, 249, 300, 500] },
    { name: "overlapping calls keep it up", calls: [[0, 300], [200, 600]], visibleAt: [260, 350, 599], hiddenAt: [240, 600] },
  ])("$name", async ({ calls, visibleAt, hiddenAt }) => {
    vi.useFakeTimers();
    const { BusyIndicator } = await freshModules();
    const events = calls.flatMap(([from, to]) => [
      { at: from!, run: () => BusyIndicator.start() },
      { at: to!, run: () => BusyIndicator.end() },
    ]);
    const checks = [...visibleAt.map((at) => ({ at, visible: true })), ...hiddenAt.map((at) => ({ at, visible: false }))];
    const seen: { at: number; visible: boolean }[] = [];
    const timeline = [...new Set([...events.map((e) => e.at), ...checks.map((c) => c.at)])].sort((a, b) => a - b);
    let now = 0;
    for (const at of timeline) {
      await vi.advanceTimersByTimeAsync(at - now);
      now = at;
      events.filter((e) => e.at === at).forEach((e) => e.run());
      checks.filter((c) => c.at === at).forEach(() => seen.push({ at, visible: BusyIndicator.visible }));
    }
    expect(seen.sort((a, b) => a.at - b.at)).toEqual(checks.sort((a, b) => a.at - b.at));
  });

  it("never counts below zero", async () => {
    vi.useFakeTimers();
    const { BusyIndicator } = await freshModules();
    BusyIndicator.end();
    BusyIndicator.start();
    await vi.advanceTimersByTimeAsync(250);
    expect(BusyIndicator.visible).toBe(true);
    expect(BusyIndicator.openCalls).toBe(1);
  });

  it.each([
    { silent: false, visible: true },
    { silent: true, visible: false },
  ])("a slow call with silent=$silent shows the bar: $visible", async ({ silent, visible }) => {
    vi.useFakeTimers();
    installFakeShell({ backend_request: () => new Promise((resolve) => setTimeout(() => resolve({ status: 200, body: "" }), 600)) });
    const { apiRequest, BusyIndicator } = await freshModules();
    const call = apiRequest("/sessions", { silent });
    await vi.advanceTimersByTimeAsync(300);
    expect(BusyIndicator.visible).toBe(visible);
    await vi.advanceTimersByTimeAsync(400);
    await call;
    expect(BusyIndicator.visible).toBe(false);
  });
});

describe("openExternal", () => {
  it.each([
    { url: "https://tessavo.app/help", opened: true },
    { url: "HTTP://example.com", opened: true },
    { url: "mailto:support@example.com?subject=x", opened: true },
    { url: "message:%3Cabc@example.com%3E", opened: true },
    { url: "x-apple.systempreferences:com.apple.preference.security", opened: true },
    { url: "file:///etc/passwd", opened: false },
    { url: "javascript:alert(1)", opened: false },
    { url: "JavaScript:alert(1)", opened: false },
    { url: "tel:+441234", opened: false },
    { url: " https://leading-blank.example", opened: false },
    { url: "//example.com", opened: false },
  ])("$url handed on: $opened", async ({ url, opened }) => {
    const shell = installFakeShell({ "opener.open_url": () => null });
    const { openExternal } = await freshModules();
    await openExternal(url);
    expect(shell.calls("opener.open_url")).toEqual(opened ? [{ url }] : []);
  });

  it("passes an opener failure to the caller", async () => {
    installFakeShell({
      "opener.open_url": () => {
        throw "not allowed";
      },
    });
    const { openExternal } = await freshModules();
    await expect(openExternal("https://example.com")).rejects.toBe("not allowed");
  });

  it.each([
    { url: "https://example.com", opened: true },
    { url: "file:///tmp/x", opened: false },
  ])("outside the shell opens $url in a new context without opener: $opened", async ({ url, opened }) => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    const { openExternal } = await freshModules();
    await openExternal(url);
    expect(open.mock.calls).toEqual(opened ? [[url, "_blank", "noopener,noreferrer"]] : []);
  });
});

describe("apiPath", () => {
  it.each([
    { id: "20240301-101500", expected: "/sessions/20240301-101500/transcript" },
    { id: "../config", expected: "/sessions/..%2Fconfig/transcript" },
    { id: "a/b?c=1#d", expected: "/sessions/a%2Fb%3Fc%3D1%23d/transcript" },
    { id: "Ana Lopez", expected: "/sessions/Ana%20Lopez/transcript" },
    { id: 42, expected: "/sessions/42/transcript" },
  ])("encodes $id as one segment", async ({ id, expected }) => {
    const { apiPath } = await freshModules();
    expect(apiPath`/sessions/${id}/transcript`).toBe(expected);
  });

  it("builds a query from defined values only", async () => {
    const { queryString } = await freshModules();
    expect(queryString({ q: "a&b=c", limit: 5, skip: undefined, none: null })).toBe("?q=a%26b%3Dc&limit=5");
    expect(queryString({ skip: undefined })).toBe("");
  });
});

describe("toError", () => {
  it.each([
    { value: new TypeError("boom"), message: "boom", same: true },
    { value: "backend not ready", message: "backend not ready", same: false },
    { value: 404, message: "404", same: false },
    { value: null, message: "null", same: false },
  ])("turns $value into an error", async ({ value, message, same }) => {
    const { toError } = await freshModules();
    const error = toError(value);
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe(message);
    expect(error === value).toBe(same);
  });
});
