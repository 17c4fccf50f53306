import { fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell } from "../tests/shell";

// Each test loads the frame afresh (its stores live for the page's life), and
// with it Svelte and the testing library, so that all share one runtime.
let cleanup: () => void = () => {};

// The first load of the whole frame compiles every screen's modules; on a busy machine
// that alone can take longer than one test may. Compile them once up front (the
// compiled modules are kept when the tests reload them afresh).
beforeAll(async () => {
  await import("./AppShell.svelte");
}, 180_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

const info = { host: "127.0.0.1", port: 4100, token: "tok" };

async function renderFrame(options: { infoFails?: boolean; healthy?: () => boolean }) {
  const healthy = options.healthy ?? (() => true);
  installFakeShell({
    get_backend_info: () => {
      if (options.infoFails) throw "backend not ready";
      return info;
    },
    // The recovery screen's Retry first asks whether the backend process still runs.
    recovery_info: () => ({ log_dir: "/logs", config_dir: "/config", backend_alive: true, launch: null, app_version: "3.0.3", logs: [] }),
    backend_request: (args) =>
      args.path === "/health" ? (healthy() ? { status: 200, body: '{"ok":true}' } : { status: 503, body: "" }) : { status: 200, body: "" },
  });
  vi.resetModules();
  const { default: AppShell } = await import("./AppShell.svelte");
  const { ConnectionStore } = await import("./stores/connection.svelte");
  const { PanelStore } = await import("./stores/panel.svelte");
  const { ConfirmDialogStore } = await import("./stores/confirm.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(AppShell);
  return { ConnectionStore, PanelStore, ConfirmDialogStore };
}

describe("AppShell", { timeout: 30_000 }, () => {
  it("connects and shows the header with its navigation", async () => {
    await renderFrame({});
    expect(screen.getByRole("heading", { name: "Tessavo" })).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole("main", { name: "Board" })).toBeInTheDocument());
    for (const label of ["Board", "Notes", "Digest", "Sessions"]) {
      expect(screen.getByRole("button", { name: label })).toBeInTheDocument();
    }
    expect(screen.getByRole("button", { name: "More" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Settings" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Send feedback or report a bug" })).toBeInTheDocument();
    expect(screen.queryByTestId("connection-badge")).toBeNull();
  });

  it.each([
    {
      name: "no backend address",
      options: { infoFails: true },
      badge: "no backend",
      heading: "The backend didn't start",
      announced: "No backend: the backend didn't start.",
    },
    {
      name: "failing health",
      options: { healthy: () => false },
      badge: "backend offline",
      heading: "The backend isn't responding",
      announced: "Backend offline: the backend isn't responding.",
    },
  ])("$name shows '$badge' and Retry", async ({ options, badge, heading, announced }) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await renderFrame(options);
    await vi.advanceTimersByTimeAsync(250 * 41);
    expect(await screen.findByTestId("connection-badge")).toHaveTextContent(badge);
    expect(within(screen.getByRole("main")).getByRole("heading", { name: heading })).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent(announced);
    expect(screen.getByRole("button", { name: "Retry" })).toBeInTheDocument();
    // No panel can be shown: the navigation is not live, and nothing looks chosen.
    for (const label of ["Board", "Notes", "Digest", "Sessions", "More", "Settings"]) {
      const button = screen.getByRole("button", { name: label });
      expect(button).toBeDisabled();
      expect(button).not.toHaveAttribute("aria-pressed", "true");
    }
    expect(screen.getByRole("button", { name: "Send feedback or report a bug" })).toBeEnabled();
  });

  it("Retry goes back to starting up and then connects", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let healthy = false;
    await renderFrame({ healthy: () => healthy });
    await vi.advanceTimersByTimeAsync(250 * 41);
    await screen.findByRole("button", { name: "Retry" });
    healthy = true;
    await fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await within(screen.getByRole("main")).findByText("Starting up…")).toBeInTheDocument();
    expect(screen.getByTestId("connection-badge")).toHaveTextContent("connecting…");
    expect(screen.getByRole("status")).toHaveTextContent("Connecting to the backend…");
    await waitFor(() => expect(screen.getByRole("main", { name: "Board" })).toBeInTheDocument());
    expect(screen.getByRole("status")).toHaveTextContent("Connected to the backend.");
  });

  it("marks the current panel pressed and returns to the board on a second press", async () => {
    await renderFrame({});
    await screen.findByRole("main", { name: "Board" });
    const notes = screen.getByRole("button", { name: "Notes" });
    const board = screen.getByRole("button", { name: "Board" });
    await fireEvent.click(notes);
    expect([notes.getAttribute("aria-pressed"), notes.getAttribute("aria-current")]).toEqual(["true", "page"]);
    expect([board.getAttribute("aria-pressed"), board.getAttribute("aria-current")]).toEqual(["false", null]);
    expect(screen.getByRole("main", { name: "Notes" })).toBeInTheDocument();
    await fireEvent.click(notes);
    expect([notes.getAttribute("aria-pressed"), notes.getAttribute("aria-current")]).toEqual(["false", null]);
    expect([board.getAttribute("aria-pressed"), board.getAttribute("aria-current")]).toEqual(["true", "page"]);
  });

  it("asks through the confirm dialog and runs the action on confirm", async () => {
    const { ConfirmDialogStore } = await renderFrame({});
    const action = vi.fn();
    ConfirmDialogStore.ask("Delete note?", "This cannot be undone.", action, "Delete");
    expect(await screen.findByText("Delete note?")).toBeInTheDocument();
    expect(screen.getByText("This cannot be undone.")).toBeInTheDocument();
    await fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(action).toHaveBeenCalledOnce();
    await waitFor(() => expect(screen.queryByText("Delete note?")).toBeNull());
  });

  it("takes the focus into the confirm dialog, and Escape closes it without the action", async () => {
    const { ConfirmDialogStore } = await renderFrame({});
    const action = vi.fn();
    ConfirmDialogStore.ask("Remove “Standup”?", "This can't be undone.", action);
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
    await fireEvent.keyDown(document.activeElement ?? dialog, { key: "Escape" });
    await waitFor(() => expect(ConfirmDialogStore.open).toBe(false));
    expect(action).not.toHaveBeenCalled();
  });

  it("cancelling the confirm dialog drops the action", async () => {
    const { ConfirmDialogStore } = await renderFrame({});
    const action = vi.fn();
    ConfirmDialogStore.ask("Empty the trash?", "", action);
    await fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(action).not.toHaveBeenCalled();
    expect(ConfirmDialogStore.open).toBe(false);
  });
});
