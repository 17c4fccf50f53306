import { fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell } from "../../tests/shell";

// The crash and feedback dialogs as mounted by the frame.
let cleanup: () => void = () => {};

// The first load of the component tree compiles it, which on a busy machine can take
// longer than a test may; the tests' own fresh loads then come from the warm cache. The
// settings screen, which the frame loads on demand, is compiled here too.
beforeAll(async () => {
  await import("../AppShell.svelte");
  await import("../settings/SettingsView.svelte");
}, 180_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function renderConnected(lastKind: string | null, crashed = true) {
  const shell = installFakeShell({
    get_backend_info: () => ({ host: "127.0.0.1", port: 4100, token: "tok" }),
    backend_request: (args) => {
      if (args.path === "/health") return { status: 200, body: '{"ok":true}' };
      if (args.path === "/config/diagnostics") return { status: 200, body: '{"crash_prompt_enabled":true}' };
      return { status: 200, body: "" };
    },
    crash_state: () => ({ crashed, reports: crashed ? 1 : 0, last_kind: lastKind }),
    acknowledge_crash: () => null,
  });
  vi.resetModules();
  const { default: AppShell } = await import("../AppShell.svelte");
  const { DiagnosticsStore } = await import("./diagnostics.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(AppShell);
  await screen.findByRole("main");
  return { shell, DiagnosticsStore };
}

const crashDialog = () => screen.findByRole("dialog", { name: "Something went wrong" });

describe("CrashDialog", () => {
  it.each([
    { kind: "panic", lead: "The app hit an internal error and crashed." },
    { kind: "unclean_shutdown", lead: "The app didn't shut down cleanly last time." },
    { kind: "engine_died", lead: "The app didn't shut down cleanly last time." },
    { kind: null, lead: "The app didn't shut down cleanly last time." },
  ])("after $kind it begins '$lead'", async ({ kind, lead }) => {
    await renderConnected(kind);
    const dialog = await crashDialog();
    expect(within(dialog).getByText(new RegExp(`^${lead}`))).toBeInTheDocument();
    expect(within(dialog).getByRole("checkbox", { name: /Enable detailed logging/ })).toBeChecked();
    expect(within(dialog).getByRole("checkbox", { name: "Don't ask again after a crash." })).not.toBeChecked();
  });

  it("Escape closes it like Not now: the reports are acknowledged", async () => {
    const { shell } = await renderConnected("panic");
    const dialog = await crashDialog();
    await fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(shell.calls("acknowledge_crash")).toHaveLength(1));
  });

  it("a death opens it with the service text; a restore closes it and acknowledges nothing", async () => {
    const { shell } = await renderConnected(null, false);
    await waitFor(() => expect(shell.listeners.has("sidecar-died")).toBe(true));
    shell.emit("sidecar-died", 1);
    const dialog = await crashDialog();
    expect(within(dialog).getByText(/^The app's background service stopped unexpectedly\./)).toBeInTheDocument();
    shell.emit("backend-restored", null);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await new Promise((r) => setTimeout(r, 50));
    expect(shell.calls("acknowledge_crash")).toEqual([]);
  });

  it("View logs shows the diagnostics page", async () => {
    await renderConnected("panic");
    await fireEvent.click(within(await crashDialog()).getByRole("button", { name: "View logs" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("button", { name: "Settings" })).toHaveAttribute("aria-pressed", "true");
    // The settings screen comes in a script of its own.
    expect(await screen.findByRole("heading", { name: "Logs & Diagnostics" }, { timeout: 10_000 })).toBeInTheDocument();
  });
});

describe("FeedbackDialog", () => {
  it("opens from the header, starts empty each time and sends only with text", async () => {
    await renderConnected(null, false);
    await fireEvent.click(screen.getByRole("button", { name: "Send feedback or report a bug" }));
    let dialog = await screen.findByRole("dialog", { name: "Report a bug" });
    const send = within(dialog).getByRole("button", { name: "Export logs & email…" });
    expect(send).toBeDisabled();
    await fireEvent.input(within(dialog).getByRole("textbox"), { target: { value: "   " } });
    expect(send).toBeDisabled();
    await fireEvent.input(within(dialog).getByRole("textbox"), { target: { value: "It froze" } });
    expect(send).toBeEnabled();
    await fireEvent.click(within(dialog).getByRole("checkbox"));
    expect(within(dialog).getByRole("button", { name: "Open email…" })).toBeEnabled();
    await fireEvent.click(within(dialog).getByRole("button", { name: "Feedback / idea" }));
    expect(screen.getByRole("dialog", { name: "Send feedback" })).toBeInTheDocument();
    expect(within(dialog).queryByRole("checkbox")).toBeNull();
    expect(within(dialog).getByRole("textbox")).toHaveAttribute("placeholder", "What's working well, what's missing?");
    await fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    await fireEvent.click(screen.getByRole("button", { name: "Send feedback or report a bug" }));
    dialog = await screen.findByRole("dialog", { name: "Report a bug" });
    expect(within(dialog).getByRole("textbox")).toHaveValue("");
    expect(within(dialog).getByRole("checkbox")).toBeChecked();
  });
});
