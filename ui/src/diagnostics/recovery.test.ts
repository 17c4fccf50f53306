import { fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell, type CommandHandler } from "../../tests/shell";

// The recovery screen inside the real frame: Retry replaces it with "Starting up…" and,
// while the backend stays away, brings it back.
let cleanup: () => void = () => {};

// The first load of the component tree compiles it, which on a busy machine can take
// longer than a test may; the tests' own fresh loads then come from the warm cache.
beforeAll(async () => {
  await import("../AppShell.svelte");
}, 180_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const BACKEND_LOG = { name: "backend.log", path: "/logs/backend.log", tail: "", present: true };
const SHELL_LOG = { name: "rust-shell.jsonl", path: "/logs/rust-shell.jsonl", tail: "", present: false };

function recoveryInfo(alive: boolean, logs = [BACKEND_LOG, SHELL_LOG]) {
  return { log_dir: "/logs", config_dir: "/config", backend_alive: alive, launch: "python:/usr/bin/python3", app_version: "3.0.3", logs };
}

async function renderRecovery(handlers: Record<string, CommandHandler>) {
  const shell = installFakeShell({
    get_backend_info: () => {
      throw "backend not ready";
    },
    backend_request: () => {
      throw "backend not ready";
    },
    crash_state: () => ({ crashed: false, reports: 0, last_kind: null }),
    append_frontend_log: () => null,
    ...handlers,
  });
  vi.resetModules();
  const { default: AppShell } = await import("../AppShell.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(AppShell);
  await screen.findByRole("heading", { name: "The backend didn't start" });
  return shell;
}

const button = (name: string) => screen.getByRole("button", { name });

describe("RecoveryScreen", () => {
  it.each([
    { name: "a running backend is not restarted", alive: true, restarts: 0 },
    { name: "a stopped backend is restarted first", alive: false, restarts: 1 },
  ])("Retry: $name", async ({ alive, restarts }) => {
    const shell = await renderRecovery({ recovery_info: () => recoveryInfo(alive), restart_backend: () => null });
    await screen.findByText(/backend (running|not running)/);
    expect(screen.queryByRole("button", { name: "Restart backend" }) !== null).toBe(alive);
    await fireEvent.click(button("Retry"));
    await screen.findByRole("heading", { name: "The backend didn't start" });
    expect(shell.calls("restart_backend")).toHaveLength(restarts);
    expect(shell.calls("get_backend_info")).toHaveLength(2);
  });

  it("keeps the reset's result when the retry after it fails again", async () => {
    const shell = await renderRecovery({
      recovery_info: () => recoveryInfo(false),
      reset_app_config: () => ({ backup: "/config/config.json.bak-20260302-093000", removed: [] }),
      restart_backend: () => null,
    });
    await fireEvent.click(button("Reset settings"));
    const confirm = await screen.findByRole("dialog", { name: "Reset settings to defaults?" });
    await fireEvent.click(within(confirm).getByRole("button", { name: "Reset and restart" }));
    await waitFor(() => expect(shell.calls("get_backend_info")).toHaveLength(2));
    await screen.findByRole("heading", { name: "The backend didn't start" });
    expect(await screen.findByText("Settings reset.")).toBeInTheDocument();
    expect(screen.getByText("Backed up to /config/config.json.bak-20260302-093000")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Reset settings" })).toBeNull();
  });

  it("keeps a failed restart's message, refreshes the information, and clears it on the next Retry", async () => {
    let fail = true;
    const shell = await renderRecovery({
      recovery_info: () => recoveryInfo(false),
      restart_backend: () => {
        if (fail) throw "The backend started but never reported its port. Check backend.log below.";
        return null;
      },
    });
    await screen.findByText(/backend not running/);
    await fireEvent.click(button("Retry"));
    expect(await screen.findByRole("alert")).toHaveTextContent("never reported its port");
    expect(shell.calls("get_backend_info")).toHaveLength(1);
    expect(shell.calls("recovery_info").filter((args) => args.lines === 30).length).toBeGreaterThanOrEqual(2);
    fail = false;
    await fireEvent.click(button("Retry"));
    await waitFor(() => expect(shell.calls("get_backend_info")).toHaveLength(2));
    await screen.findByRole("heading", { name: "The backend didn't start" });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reset without a settings file shows no backup line", async () => {
    await renderRecovery({
      recovery_info: () => recoveryInfo(false),
      reset_app_config: () => ({ backup: null, removed: ["mcp-tokens.json"] }),
      restart_backend: () => null,
    });
    await fireEvent.click(button("Reset settings"));
    await fireEvent.click(await screen.findByRole("button", { name: "Reset and restart" }));
    expect(await screen.findByText("Settings reset.")).toBeInTheDocument();
    expect(screen.queryByText(/Backed up to/)).toBeNull();
  });

  it.each([
    { name: "a tail", logs: [{ ...BACKEND_LOG, tail: "Traceback\n<img src=x onerror=alert(1)>" }, SHELL_LOG], shown: "Traceback\n<img src=x onerror=alert(1)>" },
    { name: "an empty log", logs: [{ ...BACKEND_LOG, tail: "  \n" }, SHELL_LOG], shown: "This log is empty." },
  ])("shows $name as text", async ({ logs, shown }) => {
    await renderRecovery({ recovery_info: () => recoveryInfo(false, logs) });
    await screen.findByRole("button", { name: "backend.log" });
    if (shown.startsWith("This")) {
      expect(screen.getByText(shown)).toBeInTheDocument();
    } else {
      expect(screen.getByTestId("recovery-log-tail").textContent).toBe(shown);
      expect(document.querySelector("[data-testid=recovery] img")).toBeNull();
    }
    await fireEvent.click(button("rust-shell.jsonl"));
    expect(screen.getByText("This log doesn't exist yet.")).toBeInTheDocument();
    expect(screen.getByText("/logs/rust-shell.jsonl")).toBeInTheDocument();
  });

  it("selects the first log with text and opens the selected file, else the folder", async () => {
    const shell = await renderRecovery({
      recovery_info: () => recoveryInfo(false, [{ ...BACKEND_LOG, present: false }, { ...SHELL_LOG, present: true, tail: '{"event":"app_start"}' }]),
      reveal_path: () => null,
    });
    const shellLog = await screen.findByRole("button", { name: "rust-shell.jsonl" });
    await waitFor(() => expect(shellLog).toHaveAttribute("aria-pressed", "true"));
    await fireEvent.click(button("Open logs folder"));
    await fireEvent.click(button("backend.log"));
    await fireEvent.click(button("Open logs folder"));
    await fireEvent.click(button("Open config folder"));
    await waitFor(() => expect(shell.calls("reveal_path")).toHaveLength(3));
    expect(shell.calls("reveal_path")).toEqual([{ path: "/logs/rust-shell.jsonl" }, { path: "/logs" }, { path: "/config" }]);
  });

  it.each(["Open logs folder", "Open config folder"])("a failed %s shows why and reads the information again", async (label) => {
    const shell = await renderRecovery({
      recovery_info: () => recoveryInfo(false),
      reveal_path: () => {
        throw "no file manager";
      },
    });
    await screen.findByText(/backend not running/);
    const reads = shell.calls("recovery_info").length;
    await fireEvent.click(button(label));
    expect(await screen.findByText("no file manager")).toBeInTheDocument();
    await waitFor(() => expect(shell.calls("recovery_info").length).toBe(reads + 1));
  });
});
