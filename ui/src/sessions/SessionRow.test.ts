import { afterEach, describe, expect, it, vi } from "vitest";
import { tick } from "svelte";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// The rename box stands in the place of the row's Rename button: however it closes,
// focus goes back to that button (drawn anew), never to the page's body.

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function renderRow() {
  fakeBackend({ "POST /sessions/a/label": (body) => body });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { default: SessionRow } = await import("./SessionRow.svelte");
  const { SessionsScreen } = await import("./sessions.svelte");
  const screen = new SessionsScreen();
  const record = { id: "a", label: "Weekly sync", started_at: "2026-03-02T09:00:00Z" };
  screen.sessions = [record];
  testing.render(SessionRow, { screen, record, index: 0 });
  return testing.screen;
}

describe("the session rename box", () => {
  it.each([
    { how: "Escape", close: (box: HTMLElement) => box.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })) },
    { how: "Enter", close: (box: HTMLElement) => box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })) },
    {
      how: "the cancel button",
      close: (box: HTMLElement) => {
        const cancel = box.parentElement?.querySelector<HTMLButtonElement>("[aria-label='Cancel rename']");
        cancel?.focus();
        cancel?.click();
      },
    },
  ])("gives focus back to the Rename button when closed with $how", async ({ close }) => {
    const page = await renderRow();
    const rename = page.getByRole("button", { name: "Rename session Weekly sync" });
    rename.focus();
    rename.click();
    await tick();
    const box = page.getByRole("textbox", { name: "Session name" });
    expect(document.activeElement).toBe(box);

    close(box);
    await tick();
    await Promise.resolve();

    expect(page.queryByRole("textbox", { name: "Session name" })).toBeNull();
    expect(document.activeElement).toBe(page.getByRole("button", { name: /^Rename session / }));
  });
});
