import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell } from "../../tests/shell";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

async function freshStores() {
  vi.resetModules();
  const panel = await import("./panel.svelte");
  const confirm = await import("./confirm.svelte");
  const connection = await import("./connection.svelte");
  const log = await import("../lib/log");
  return { ...panel, ...confirm, ...connection, ...log };
}

describe("PanelStore", () => {
  it.each([
    { presses: ["notes"], current: "notes" },
    { presses: ["notes", "notes"], current: "none" },
    { presses: ["none"], current: "none" },
    { presses: ["sessions", "settings"], current: "settings" },
    { presses: ["trash", "none"], current: "none" },
  ] as const)("pressing $presses shows $current", async ({ presses, current }) => {
    const { PanelStore } = await freshStores();
    presses.forEach((panel) => PanelStore.open(panel));
    expect(PanelStore.current).toBe(current);
  });

  it.each(["settings", "notes", "none"] as const)("close from %s goes back to the board and stays there", async (panel) => {
    const { PanelStore } = await freshStores();
    PanelStore.current = panel;
    PanelStore.close();
    expect(PanelStore.current).toBe("none");
    // Unlike open, closing twice does not toggle.
    PanelStore.close();
    expect(PanelStore.current).toBe("none");
  });

  it.each([
    { panel: "sessions", wide: true },
    { panel: "digest", wide: true },
    { panel: "trash", wide: true },
    { panel: "settings", wide: true },
    { panel: "notes", wide: false },
    { panel: "metrics", wide: false },
    { panel: "none", wide: false },
  ] as const)("$panel is wide: $wide", async ({ panel, wide }) => {
    const { PanelStore } = await freshStores();
    PanelStore.current = panel;
    expect(PanelStore.wide).toBe(wide);
  });
});

describe("ConfirmDialogStore", () => {
  it("runs the action once on confirm and closes first", async () => {
    const { ConfirmDialogStore } = await freshStores();
    const seenOpen: boolean[] = [];
    ConfirmDialogStore.ask("Delete session?", "It goes to the Trash.", () => seenOpen.push(ConfirmDialogStore.open), "Move to Trash");
    expect([ConfirmDialogStore.open, ConfirmDialogStore.title, ConfirmDialogStore.body, ConfirmDialogStore.confirmLabel]).toEqual([
      true,
      "Delete session?",
      "It goes to the Trash.",
      "Move to Trash",
    ]);
    ConfirmDialogStore.confirm();
    ConfirmDialogStore.confirm();
    expect(seenOpen).toEqual([false]);
  });

  it("replaces an open question; the first action never runs", async () => {
    const { ConfirmDialogStore } = await freshStores();
    const ran: string[] = [];
    ConfirmDialogStore.ask("First?", "", () => ran.push("first"));
    ConfirmDialogStore.ask("Second?", "", () => ran.push("second"));
    expect(ConfirmDialogStore.confirmLabel).toBe("Remove");
    ConfirmDialogStore.confirm();
    expect(ran).toEqual(["second"]);
  });

  it("marks only the asks that say so as undoable; a later ask does not inherit it", async () => {
    const { ConfirmDialogStore } = await freshStores();
    const seen: boolean[] = [];
    ConfirmDialogStore.ask("Move to Trash?", "", () => {}, "Move to Trash", { undoable: true });
    seen.push(ConfirmDialogStore.undoable);
    ConfirmDialogStore.ask("Delete forever?", "", () => {}, "Delete forever");
    seen.push(ConfirmDialogStore.undoable);
    expect(seen).toEqual([true, false]);
  });

  it("forgets the action on cancel", async () => {
    const { ConfirmDialogStore } = await freshStores();
    const ran: string[] = [];
    ConfirmDialogStore.ask("Sure?", "", () => ran.push("x"));
    ConfirmDialogStore.cancel();
    ConfirmDialogStore.confirm();
    expect([ran, ConfirmDialogStore.open]).toEqual([[], false]);
  });
});

describe("ConnectionStore start-up", () => {
  const info = { host: "127.0.0.1", port: 4100, token: "tok" };

  it.each([
    { name: "no backend address", infoFails: true, healthy: false, state: "no-backend", stage: "info", healthCalls: 0 },
    { name: "health never ok", infoFails: false, healthy: false, state: "offline", stage: "health", healthCalls: 40 },
    { name: "healthy backend", infoFails: false, healthy: true, state: "connected", stage: undefined, healthCalls: 1 },
  ])("$name ends $state", async ({ infoFails, healthy, state, stage, healthCalls }) => {
    vi.useFakeTimers();
    const uploads: { event: string; fields: unknown }[] = [];
    let health = 0;
    installFakeShell({
      get_backend_info: () => {
        if (infoFails) throw "backend not ready";
        return info;
      },
      backend_request: (args) => {
        if (args.path === "/diagnostics/log") {
          uploads.push(...(JSON.parse(String(args.body)) as { entries: { event: string; fields: unknown }[] }).entries);
          return { status: 200, body: "" };
        }
        if (args.path === "/health") health += 1;
        return healthy ? { status: 200, body: '{"ok":true}' } : { status: 503, body: "starting" };
      },
    });
    const { ConnectionStore, flushFrontendLog } = await freshStores();
    const run = ConnectionStore.start();
    await vi.advanceTimersByTimeAsync(250 * 41);
    await run;
    await flushFrontendLog();
    expect(ConnectionStore.state).toBe(state);
    expect(health).toBe(healthCalls);
    const unreachable = uploads.filter((entry) => entry.event === "backend_unreachable");
    expect(unreachable).toEqual(stage ? [{ event: "backend_unreachable", level: "error", fields: { stage } }] : []);
  });

  it("shows the slow-start note after 4 s of connecting and clears it on leaving", async () => {
    vi.useFakeTimers();
    let healthy = false;
    installFakeShell({
      get_backend_info: () => info,
      backend_request: () => (healthy ? { status: 200, body: '{"ok":true}' } : { status: 503, body: "" }),
    });
    const { ConnectionStore } = await freshStores();
    const run = ConnectionStore.start();
    await vi.advanceTimersByTimeAsync(3999);
    expect(ConnectionStore.slowStart).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(ConnectionStore.slowStart).toBe(true);
    healthy = true;
    await vi.advanceTimersByTimeAsync(300);
    await run;
    expect([ConnectionStore.state, ConnectionStore.slowStart]).toEqual(["connected", false]);
  });

  it("retries after a failure and then stays connected", async () => {
    vi.useFakeTimers();
    let infoFails = true;
    const shell = installFakeShell({
      get_backend_info: () => {
        if (infoFails) throw "backend not ready";
        return info;
      },
      backend_request: () => ({ status: 200, body: '{"ok":true}' }),
    });
    const { ConnectionStore } = await freshStores();
    await ConnectionStore.start();
    expect(ConnectionStore.state).toBe("no-backend");
    infoFails = false;
    const retry = ConnectionStore.retry();
    expect(ConnectionStore.state).toBe("connecting");
    await retry;
    expect(ConnectionStore.state).toBe("connected");
    await ConnectionStore.retry();
    expect(shell.calls("get_backend_info")).toHaveLength(2);
  });

  it("runs one sequence at a time", async () => {
    const shell = installFakeShell({
      get_backend_info: () => info,
      backend_request: () => ({ status: 200, body: '{"ok":true}' }),
    });
    const { ConnectionStore } = await freshStores();
    await Promise.all([ConnectionStore.start(), ConnectionStore.start()]);
    expect(shell.calls("get_backend_info")).toHaveLength(1);
  });
});
