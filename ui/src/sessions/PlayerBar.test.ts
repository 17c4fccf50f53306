import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// An audio element removed with its source still set keeps its player, and itself, alive
// in the web engine for good: every element the bar drops must let go of its source.

let cleanup: () => void = () => {};

beforeEach(() => {
  let made = 0;
  Object.assign(URL, { createObjectURL: () => `blob:tessavo/${++made}`, revokeObjectURL: () => {} });
});

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const WAV = { b64: btoa("RIFF....WAVE"), mime: "audio/wav" };
const session = (id: string) => ({ id, audio: [{ track: "you" }, { track: "others" }] });

async function renderBar() {
  fakeBackend({
    "GET /sessions/a/audio/you": WAV,
    "GET /sessions/a/audio/others": WAV,
    "GET /sessions/b/audio/you": WAV,
    "GET /sessions/b/audio/others": WAV,
  });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { default: PlayerBar } = await import("./PlayerBar.svelte");
  const { AudioPlayerStore } = await import("./audio-player.svelte");
  testing.render(PlayerBar);
  return AudioPlayerStore;
}

describe("the player bar", () => {
  it.each([
    { leaving: "closing the player", leave: (store: Awaited<ReturnType<typeof renderBar>>) => store.clear() },
    { leaving: "another session's audio", leave: (store: Awaited<ReturnType<typeof renderBar>>) => store.load(session("b"), "B") },
  ])("releases the players it drops on $leaving", async ({ leave }) => {
    const reset = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    const store = await renderBar();
    await store.load(session("a"), "A");
    flushSync();
    const dropped = [...document.querySelectorAll("audio")];
    expect(dropped.map((audio) => audio.getAttribute("src"))).toEqual(["blob:tessavo/1", "blob:tessavo/2"]);

    await leave(store);
    flushSync();
    expect(dropped.map((audio) => [audio.isConnected, audio.hasAttribute("src")])).toEqual([
      [false, false],
      [false, false],
    ]);
    expect(reset.mock.contexts).toEqual(expect.arrayContaining(dropped));
  });
});
