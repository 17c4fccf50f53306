import { afterEach, expect, it, vi } from "vitest";
import { cleanup, render } from "@testing-library/svelte";
import ReleaseNotesList from "./ReleaseNotesList.svelte";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// A video removed with its source still set keeps its player, and itself, alive in the
// web engine for good.
it("lets go of a tile's video when the list is closed", () => {
  const reset = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  const release = {
    version: "9.9",
    headline: "",
    items: [{ kind: "feature" as const, video: "clip.webm", title: "Clip", body: "" }],
  };
  const view = render(ReleaseNotesList, { release });
  const video = view.container.querySelector("video")!;
  expect(video.getAttribute("src")).toBe("clip.webm");

  view.unmount();
  expect([video.isConnected, video.hasAttribute("src")]).toEqual([false, false]);
  expect(reset.mock.contexts).toContain(video);
});
