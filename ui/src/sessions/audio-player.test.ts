import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// jsdom has no object URLs: count what is created and released.
let created: { url: string; type: string }[] = [];
let revoked: string[] = [];

beforeEach(() => {
  created = [];
  revoked = [];
  Object.assign(URL, {
    createObjectURL: (blob: Blob) => {
      const url = `blob:tessavo/${created.length + 1}`;
      created.push({ url, type: blob.type });
      return url;
    },
    revokeObjectURL: (url: string) => revoked.push(url),
  });
});

afterEach(removeFakeShell);

async function freshPlayer() {
  vi.resetModules();
  return import("./audio-player.svelte");
}

const WAV = { b64: btoa("RIFF....WAVE"), mime: "audio/wav" };
const session = (id: string, tracks: string[]) => ({ id, audio: tracks.map((track) => ({ track })) });

describe("AudioPlayerStore", () => {
  it("loads the tracks in order, with a missing media type played as FLAC and a failed track shown in place", async () => {
    fakeBackend({
      "GET /sessions/a/audio/you": WAV,
      "GET /sessions/a/audio/others": new HttpError(500, "disk error"),
      "GET /sessions/a/audio/you-2": { b64: WAV.b64, mime: "" },
    });
    const { AudioPlayerStore } = await freshPlayer();
    await AudioPlayerStore.load(session("a", ["you", "others", "you-2"]), "2 March, 09:30");
    expect(AudioPlayerStore.tracks).toEqual([
      { track: "you", url: "blob:tessavo/1" },
      { track: "others", error: "Couldn't load audio: 500 disk error" },
      { track: "you-2", url: "blob:tessavo/2" },
    ]);
    expect(created.map((c) => c.type)).toEqual(["audio/wav", "audio/flac"]);
    expect([AudioPlayerStore.active, AudioPlayerStore.sessionId, AudioPlayerStore.title]).toEqual([true, "a", "2 March, 09:30"]);
  });

  it("shows a track whose bytes do not decode as an error", async () => {
    fakeBackend({ "GET /sessions/a/audio/you": { b64: "%%% not base64", mime: "audio/wav" } });
    const { AudioPlayerStore } = await freshPlayer();
    await AudioPlayerStore.load(session("a", ["you"]), "A");
    expect(AudioPlayerStore.tracks[0]?.error).toMatch(/^Couldn't load audio: /);
  });

  it("drops session A's tracks when B is selected before A's second track arrives", async () => {
    const second = deferred();
    fakeBackend({
      "GET /sessions/a/audio/you": WAV,
      "GET /sessions/a/audio/others": () => second.promise,
      "GET /sessions/a/audio/audio": WAV,
      "GET /sessions/b/audio/audio": WAV,
    });
    const { AudioPlayerStore } = await freshPlayer();
    const loadingA = AudioPlayerStore.load(session("a", ["you", "others", "audio"]), "A");
    await vi.waitFor(() => expect(AudioPlayerStore.tracks).toHaveLength(1));
    await AudioPlayerStore.load(session("b", ["audio"]), "B");
    second.release(WAV);
    await loadingA;
    expect(AudioPlayerStore.tracks.map((t) => t.track)).toEqual(["audio"]);
    expect([AudioPlayerStore.sessionId, AudioPlayerStore.title]).toEqual(["b", "B"]);
    expect(revoked).toEqual(["blob:tessavo/1"]);
  });

  it("releases every object URL on clear and hides the bar; a later failure of the abandoned load is dropped", async () => {
    const late = deferred();
    fakeBackend({ "GET /sessions/a/audio/you": WAV, "GET /sessions/a/audio/others": () => late.promise });
    const { AudioPlayerStore } = await freshPlayer();
    const loading = AudioPlayerStore.load(session("a", ["you", "others"]), "A");
    await vi.waitFor(() => expect(AudioPlayerStore.tracks).toHaveLength(1));
    AudioPlayerStore.clear();
    late.release(new HttpError(500, "late"));
    await loading;
    expect([AudioPlayerStore.tracks, AudioPlayerStore.active, AudioPlayerStore.sessionId, AudioPlayerStore.title]).toEqual([
      [],
      false,
      null,
      "",
    ]);
    expect(revoked).toEqual(["blob:tessavo/1"]);
  });

  it("leaves the bar hidden for a session without audio", async () => {
    fakeBackend({});
    const { AudioPlayerStore } = await freshPlayer();
    await AudioPlayerStore.load({ id: "a" }, "A");
    expect(AudioPlayerStore.active).toBe(false);
  });
});

it.each([
  { track: "audio", label: "Recording" },
  { track: "you", label: "You" },
  { track: "others", label: "Others" },
  { track: "you-2", label: "you-2" },
])("the track $track is labelled $label", async ({ track, label }) => {
  const { trackLabel } = await freshPlayer();
  expect(trackLabel(track)).toBe(label);
});
