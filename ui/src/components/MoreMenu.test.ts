import { fireEvent, render, screen } from "@testing-library/svelte";
import { tick } from "svelte";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import MoreMenu from "./MoreMenu.svelte";
import { ConnectionStore } from "../stores/connection.svelte";
import { PanelStore } from "../stores/panel.svelte";

// The panels under "More" need the backend; these tests have it.
beforeEach(() => (ConnectionStore.state = "connected"));
afterEach(() => PanelStore.close());

function menuButton(): HTMLElement {
  return screen.getByRole("button", { name: "More" });
}

function focusedLabel(): string | null | undefined {
  return document.activeElement?.textContent?.trim() || document.activeElement?.getAttribute("aria-label");
}

async function press(key: string): Promise<void> {
  await fireEvent.keyDown(document.activeElement ?? document.body, { key });
  await tick();
}

describe("the More menu", () => {
  it.each([
    { name: "a click on the button", open: async () => void (await fireEvent.click(menuButton())), focused: "Metrics" },
    { name: "ArrowDown on the button", open: () => press("ArrowDown"), focused: "Metrics" },
    { name: "ArrowUp on the button", open: () => press("ArrowUp"), focused: "Trash" },
  ])("opens with $name and focuses $focused", async ({ open, focused }) => {
    render(MoreMenu);
    menuButton().focus();
    await open();
    await tick();
    expect(screen.getByRole("menu", { name: "More" })).toBeInTheDocument();
    expect(menuButton()).toHaveAttribute("aria-expanded", "true");
    expect(focusedLabel()).toBe(focused);
  });

  it.each([
    { keys: ["ArrowDown"], focused: "Trash" },
    { keys: ["ArrowDown", "ArrowDown"], focused: "Metrics" },
    { keys: ["ArrowUp"], focused: "Trash" },
    { keys: ["End"], focused: "Trash" },
    { keys: ["End", "Home"], focused: "Metrics" },
  ])("moves the focus with $keys to $focused, wrapping at the ends", async ({ keys, focused }) => {
    render(MoreMenu);
    menuButton().focus();
    await press("ArrowDown");
    for (const key of keys) await press(key);
    expect(focusedLabel()).toBe(focused);
  });

  it("Escape closes it and gives the button its focus back", async () => {
    render(MoreMenu);
    menuButton().focus();
    await press("ArrowDown");
    await press("Escape");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(menuButton()).toHaveAttribute("aria-expanded", "false");
    expect(document.activeElement).toBe(menuButton());
  });

  it("Tab and a press outside close it", async () => {
    render(MoreMenu);
    menuButton().focus();
    await press("ArrowDown");
    await press("Tab");
    expect(screen.queryByRole("menu")).toBeNull();
    await fireEvent.click(menuButton());
    await tick();
    expect(screen.getByRole("menu")).toBeInTheDocument();
    await fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("choosing an entry opens its panel, marks it current and closes the menu", async () => {
    render(MoreMenu);
    await fireEvent.click(menuButton());
    await tick();
    await fireEvent.click(screen.getByRole("menuitem", { name: "Trash" }));
    expect(PanelStore.current).toBe("trash");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(menuButton());
    await fireEvent.click(menuButton());
    await tick();
    expect(screen.getByRole("menuitem", { name: "Trash" })).toHaveAttribute("aria-current", "page");
    expect(screen.getByRole("menuitem", { name: "Metrics" })).not.toHaveAttribute("aria-current");
  });
});
