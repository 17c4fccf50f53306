import { render, screen } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import LazyScreen, { LOADING_TEXT_DELAY_MS, type ScreenLoader } from "./LazyScreen.svelte";

afterEach(() => vi.useRealTimers());

const progressBar: ScreenLoader = () => import("./ProgressBar.svelte");

describe("a screen loaded on demand", () => {
  it("shows the screen with its properties once its script has arrived", async () => {
    render(LazyScreen, { load: progressBar, what: "the bar", percent: 40, label: "Copying" });
    const bar = await screen.findByRole("progressbar", { name: "Copying" });
    expect(bar).toHaveAttribute("aria-valuenow", "40");
  });

  it("shows an already fetched screen at once on a later opening", async () => {
    render(LazyScreen, { load: progressBar, what: "the bar", percent: 1, label: "First" });
    await screen.findByRole("progressbar", { name: "First" });
    render(LazyScreen, { load: progressBar, what: "the bar", percent: 2, label: "Second" });
    expect(screen.getByRole("progressbar", { name: "Second" })).toBeInTheDocument();
  });

  it("says it is loading only when the script is slow to arrive", async () => {
    vi.useFakeTimers();
    render(LazyScreen, { load: () => new Promise<never>(() => {}), what: "the settings" });
    expect(screen.queryByRole("status")).toBeNull();
    await vi.advanceTimersByTimeAsync(LOADING_TEXT_DELAY_MS);
    expect(screen.getByRole("status")).toHaveTextContent("Loading the settings…");
  });

  it("shows why in the screen's place when its script cannot be loaded", async () => {
    const failed = () => Promise.reject(new TypeError("Importing a module script failed."));
    render(LazyScreen, { load: failed, what: "the settings" });
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent("Couldn't load the settings: Importing a module script failed.");
    expect(screen.queryByRole("status")).toBeNull();
  });
});
