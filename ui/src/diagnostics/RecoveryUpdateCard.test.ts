import { fireEvent, screen } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell, type CommandHandler } from "../../tests/shell";

// The recovery screen's "Update the app" card: the way out through a newer version while
// the backend is down.
let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const OFFER = { rid: 3, version: "3.0.4", currentVersion: "3.0.3", date: "", notes: "" };

async function renderCard(handlers: Record<string, CommandHandler>) {
  installFakeShell({ append_frontend_log: () => null, ...handlers });
  vi.resetModules();
  const { default: RecoveryUpdateCard } = await import("./RecoveryUpdateCard.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(RecoveryUpdateCard);
}

describe("RecoveryUpdateCard", () => {
  it.each([
    { name: "no newer version", check: () => null, shown: "You're on the latest version." },
    { name: "a newer version", check: () => OFFER, shown: "Version 3.0.4 is available" },
    {
      name: "a failed check",
      check: () => {
        throw "cannot read the update manifest: the server answered HTTP 503";
      },
      shown: "Couldn't check for updates: cannot read the update manifest: the server answered HTTP 503",
    },
  ])("Check for updates: $name", async ({ check, shown }) => {
    await renderCard({ "updater.check": check });
    expect(screen.getByRole("heading", { name: "Update the app" })).toBeInTheDocument();
    await fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });

  it("a failed install shows its reason and offers a new check, not the old update", async () => {
    await renderCard({
      "updater.check": () => OFFER,
      "updater.download_and_install": () => {
        throw "the update's signature does not match the downloaded file";
      },
    });
    await fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await fireEvent.click(await screen.findByRole("button", { name: "Download & install" }));
    expect(await screen.findByText("Update failed: the update's signature does not match the downloaded file")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Download & install" })).toBeNull();
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeEnabled();
  });
});
