import { afterEach, describe, expect, it } from "vitest";
import { vi } from "vitest";
import { installFakeShell, removeFakeShell, type CommandHandler, type FakeShell } from "../../tests/shell";

// The updater store against a fake shell: its phases, the download's progress arithmetic
// and what it logs.

afterEach(() => removeFakeShell());

const OFFER = { rid: 7, version: "3.0.4", currentVersion: "3.0.3", date: "2026-12-01T10:00:00Z", notes: "- Faster start" };

async function freshStore(handlers: Record<string, CommandHandler> | null) {
  const shell = handlers ? installFakeShell({ append_frontend_log: () => null, ...handlers }) : null;
  vi.resetModules();
  const { UpdaterStore } = await import("./updater.svelte");
  const { flushFrontendLog } = await import("../lib/log");
  return { store: UpdaterStore, shell, flushFrontendLog };
}

/** The page's log entries that reached the shell's fallback file. */
function logged(shell: FakeShell): { event: string; level: string; fields: Record<string, unknown> }[] {
  return shell.calls("append_frontend_log").map((args) => JSON.parse(String(args.line)));
}

describe("UpdaterStore", () => {
  it("outside the shell, check says so and logs nothing", async () => {
    const { store } = await freshStore(null);
    expect(store.supported).toBe(false);
    await store.init();
    expect(store.currentVersion).toBe("");
    await store.check();
    expect(store.phase).toBe("error");
    expect(store.error).toBe("In-app updates are only available in the desktop app.");
  });

  it("init asks the shell for the version once", async () => {
    const { store, shell } = await freshStore({ "app.version": () => "3.0.3" });
    await store.init();
    await store.init();
    expect(store.currentVersion).toBe("3.0.3");
    expect(shell!.calls("app.version")).toHaveLength(1);
  });

  it.each([
    {
      name: "a newer version",
      reply: () => OFFER,
      phase: "available",
      error: "",
      entry: { event: "update_available", level: "info", fields: { version: "3.0.4" } },
    },
    {
      name: "no newer version",
      reply: () => null,
      phase: "uptodate",
      error: "",
      entry: { event: "update_check_uptodate", level: "info", fields: {} },
    },
    {
      name: "a failed check",
      reply: () => {
        throw "cannot read the update manifest: the server answered HTTP 404";
      },
      phase: "error",
      error: "Couldn't check for updates: cannot read the update manifest: the server answered HTTP 404",
      entry: {
        event: "update_check_failed",
        level: "warn",
        fields: { error: "cannot read the update manifest: the server answered HTTP 404" },
      },
    },
  ])("check: $name", async ({ reply, phase, error, entry }) => {
    const { store, shell, flushFrontendLog } = await freshStore({ "updater.check": reply });
    const checking = store.check();
    expect(store.phase).toBe("checking");
    await checking;
    expect(store.phase).toBe(phase);
    expect(store.error).toBe(error);
    await flushFrontendLog();
    expect(logged(shell!)).toEqual([expect.objectContaining(entry)]);
  });

  it("keeps the found version and notes", async () => {
    const { store } = await freshStore({ "updater.check": () => OFFER });
    await store.check();
    expect(store.newVersion).toBe("3.0.4");
    expect(store.notes).toBe("- Faster start");
  });

  it("without a found update, downloadAndInstall does nothing", async () => {
    const { store, shell } = await freshStore({ "updater.check": () => null });
    await store.check();
    await store.downloadAndInstall();
    expect(store.phase).toBe("uptodate");
    expect(shell!.calls("updater.download_and_install")).toHaveLength(0);
  });

  // Progress events of 30 %, 60 % and 10 % of the announced length show 30, 90 and 100;
  // without a length the bar stays unknown until "Finished".
  it.each([
    { name: "announced length", length: 1000, chunks: [300, 600, 100], shown: [30, 90, 100, 100] },
    { name: "more than announced", length: 1000, chunks: [700, 700], shown: [70, 100, 100] },
    { name: "unknown length", length: undefined, chunks: [300, 600], shown: [null, null, 100] },
  ])("download progress: $name", async ({ length, chunks, shown }) => {
    const seen: (number | null)[] = [];
    let store!: Awaited<ReturnType<typeof freshStore>>["store"];
    let shell!: FakeShell;
    const emit = (payload: unknown) => {
      shell.emit("updater-progress", payload);
      seen.push(store.progress);
    };
    const fresh = await freshStore({
      "updater.check": () => OFFER,
      "updater.download_and_install": (args) => {
        // Another download's events are not this one's.
        emit({ rid: 99, event: "Progress", data: { chunkLength: 5000 } });
        seen.length = 0;
        emit({ rid: args.rid, event: "Started", data: length === undefined ? {} : { contentLength: length } });
        seen.length = 0;
        for (const chunkLength of chunks) emit({ rid: args.rid, event: "Progress", data: { chunkLength } });
        emit({ rid: args.rid, event: "Finished" });
        return null;
      },
      "process.restart": () => null,
    });
    store = fresh.store;
    shell = fresh.shell!;
    await store.check();
    await store.downloadAndInstall();
    expect(seen).toEqual(shown);
  });

  it("a good install logs, then relaunches", async () => {
    const { store, shell } = await freshStore({
      "updater.check": () => OFFER,
      "updater.download_and_install": () => null,
      "process.restart": () => null,
    });
    await store.check();
    await store.downloadAndInstall();
    expect(store.phase).toBe("ready");
    // The install's log entry is written before the relaunch stops everything.
    const order = shell!.invoke.mock.calls.map(([name]) => name);
    expect(order.at(-1)).toBe("process.restart");
    expect(order.lastIndexOf("append_frontend_log")).toBeGreaterThan(order.indexOf("updater.download_and_install"));
    expect(logged(shell!).at(-1)).toMatchObject({ event: "update_installed", fields: { version: "3.0.4" } });
  });

  it.each([
    { name: "the install fails", install: "the update's signature does not match the downloaded file", restart: null },
    { name: "the relaunch fails", install: null, restart: "cannot start /opt/tessavo: Permission denied" },
  ])("when $name: error phase, readable text, a warning in the log", async ({ install, restart }) => {
    const { store, shell, flushFrontendLog } = await freshStore({
      "updater.check": () => OFFER,
      "updater.download_and_install": () => {
        if (install) throw install;
        return null;
      },
      "process.restart": () => {
        if (restart) throw restart;
        return null;
      },
    });
    await store.check();
    await store.downloadAndInstall();
    const message = install ?? restart;
    expect(store.phase).toBe("error");
    expect(store.error).toBe(`Update failed: ${message}`);
    await flushFrontendLog();
    expect(logged(shell!).at(-1)).toMatchObject({ event: "update_install_failed", level: "warn", fields: { error: message } });
  });

  it("a check that ends after a newer one started is dropped", async () => {
    let answer: (value: unknown) => void = () => {};
    let calls = 0;
    const { store } = await freshStore({
      "updater.check": () => (++calls === 1 ? new Promise((resolve) => (answer = resolve)) : null),
    });
    const first = store.check();
    await store.check();
    answer(OFFER);
    await first;
    expect(store.phase).toBe("uptodate");
    expect(store.newVersion).toBe("");
  });
});
