import { fireEvent, screen } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell, type CommandHandler } from "../../tests/shell";

// The Updates page as the user sees it, outside and inside the shell.
let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function renderPage(handlers: Record<string, CommandHandler> | null) {
  if (handlers) installFakeShell({ append_frontend_log: () => null, ...handlers });
  vi.resetModules();
  const { default: UpdatesSection } = await import("./UpdatesSection.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(UpdatesSection);
}

describe("UpdatesSection", () => {
  it("outside the shell says so and offers no button", async () => {
    await renderPage(null);
    expect(screen.getByText("In-app updates are only available in the desktop app.")).toBeInTheDocument();
    expect(screen.getByText("Keep the app up to date.")).toBeInTheDocument();
    expect(screen.queryAllByRole("button")).toEqual([]);
  });

  it("shows the version, what is new in it, and the check's outcome", async () => {
    await renderPage({ "app.version": () => "3.0.3", "updater.check": () => null });
    expect(await screen.findByText("You're on version 3.0.3.")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "What's new in 3.0.3" })).toBeInTheDocument();
    await fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("You're on the latest version.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Check again" })).toBeInTheDocument();
  });

  it("a found update shows its notes as sanitised Markdown and the install button", async () => {
    await renderPage({
      "app.version": () => "3.1.0",
      "updater.check": () => ({
        rid: 1,
        version: "3.1.1",
        currentVersion: "3.1.0",
        date: "",
        notes: "**Faster** start<script>window.__ran = true</script>",
      }),
    });
    await fireEvent.click(await screen.findByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("Version 3.1.1 is available")).toBeInTheDocument();
    const notes = screen.getByRole("region", { name: "Release notes of version 3.1.1" });
    // The Markdown renderer arrives on first use.
    await vi.waitFor(() => expect(notes.querySelector("strong")?.textContent).toBe("Faster"));
    expect(notes.querySelector("script")).toBeNull();
    expect(screen.getByRole("button", { name: "Download & install" })).toBeInTheDocument();
    // 3.1 has no notes of its own here.
    expect(screen.queryByRole("heading", { name: /What's new/ })).toBeNull();
  });
});
