import { fireEvent, screen, waitFor } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeMatchMedia } from "../../tests/media";
import { installFakeShell, removeFakeShell } from "../../tests/shell";

let cleanup: () => void = () => {};

// The first load transforms every component, which takes long on a busy machine.
beforeAll(async () => {
  await Promise.all(
    ["./RecordBar.svelte", "./ConsentDialog.svelte", "./PermissionDialog.svelte", "./RecordingStatusBadge.svelte"].map(
      (path) => import(/* @vite-ignore */ path),
    ),
  );
  await import("@testing-library/svelte");
}, 300_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

// The components and their store are loaded afresh for each test, with the testing
// library, so that all share one Svelte runtime.
async function renderRecorder(shellHandlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  installFakeShell({ backend_request: () => ({ status: 200, body: "{}" }), ...shellHandlers });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { RecordingStore } = await import("./recording.svelte");
  const { default: RecordBar } = await import("./RecordBar.svelte");
  const { default: ConsentDialog } = await import("./ConsentDialog.svelte");
  const { default: PermissionDialog } = await import("./PermissionDialog.svelte");
  const { default: RecordingStatusBadge } = await import("./RecordingStatusBadge.svelte");
  testing.render(RecordBar);
  testing.render(ConsentDialog);
  testing.render(PermissionDialog);
  testing.render(RecordingStatusBadge);
  return RecordingStore;
}

const mainButton = () => screen.getByTestId("record-button");

describe("RecordBar", { timeout: 30_000 }, () => {
  it("offers Retry in the error state with the log hint", async () => {
    const store = await renderRecorder();
    store.status = { state: "error", error: "" };
    await waitFor(() => expect(mainButton()).toHaveTextContent("Retry"));
    expect(screen.getByTestId("recorder-status")).toHaveTextContent("unknown error — details in out/recorder-errors.log");
    await waitFor(() => expect(screen.getByTestId("recording-badge")).toHaveTextContent("error"));
  });

  it("disables recording when the devices cannot be read", async () => {
    const store = await renderRecorder();
    store.devicesOk = false;
    store.deviceError = "Audio unavailable: no input devices found";
    await waitFor(() => expect(mainButton()).toBeDisabled());
    const picker = screen.getByRole("combobox", { name: "Microphone" });
    expect(picker).toBeDisabled();
    expect(picker).toHaveDisplayValue("no microphone available");
    expect(screen.getByText("Audio unavailable: no input devices found")).toBeInTheDocument();
  });

  it("disables the main button, mute and the switch while stopping", async () => {
    const store = await renderRecorder();
    store.status = { state: "recording", seconds: 0, levels: {} };
    await waitFor(() => expect(screen.getByTestId("mute-button")).toBeEnabled());
    await waitFor(() => expect(screen.getByTestId("recording-clock")).toHaveTextContent("0:00"));
    expect(screen.getByTestId("recording-badge").textContent).not.toMatch(/mic/);
    store.status = { state: "stopping" };
    await waitFor(() => expect(screen.queryByTestId("mute-button")).toBeNull());
    expect(mainButton()).toBeDisabled();
    expect(screen.getByTestId("record-others")).toBeDisabled();
    await waitFor(() => expect(screen.getByTestId("recording-badge")).toHaveTextContent("finishing…"));
  });

  it.each([
    { levels: { input: 0.5, system: 0.01 } as Record<string, number>, texts: ["mic 0.50", "system 0.01"] },
    { levels: {} as Record<string, number>, texts: [] },
  ])("shows the levels $levels", async ({ levels, texts }) => {
    const store = await renderRecorder();
    store.status = { state: "recording", seconds: 75, levels, suppressed_lines: 2 };
    await waitFor(() => expect(screen.getByTestId("recording-clock")).toHaveTextContent("1:15"));
    const badge = screen.getByTestId("recording-badge").textContent!.replace(/\s+/g, " ");
    for (const text of texts) expect(badge).toContain(text);
    expect(badge).toContain("2 echo line(s) dropped");
  });

  it("ends the mute tooltip with the chord while its global shortcut is registered", async () => {
    const store = await renderRecorder();
    const { HotkeysStore } = await import("../shortcuts/hotkeys.svelte");
    store.status = { state: "recording", seconds: 0, levels: {} };
    const mute = await screen.findByTestId("mute-button");
    const plain = "Mute your microphone — your audio won't be transcribed or saved";
    expect(mute).toHaveAttribute("title", plain);
    HotkeysStore.status.mute = "ok";
    await waitFor(() => expect(mute).toHaveAttribute("title", `${plain} (CommandOrControl+Alt+M)`));
    HotkeysStore.status.mute = "error";
    await waitFor(() => expect(mute).toHaveAttribute("title", plain));
  });

  it("shows the empty live transcript text", async () => {
    const store = await renderRecorder();
    store.transcriptOpen = true;
    expect(await screen.findByText("Live transcript will appear here as people pause…")).toBeInTheDocument();
    store.status = { state: "recording", lines: [{ seq: 1, at: "00:01", speaker: "You", text: "Hello", final: false }] };
    await waitFor(() => expect(screen.getByText("Hello")).toHaveClass("italic"));
  });

  it("draws each reply's version of a line in its row: a final replaces the provisional, a new line follows", async () => {
    const store = await renderRecorder();
    store.transcriptOpen = true;
    const first = { seq: 1, at: "00:01", speaker: "You", text: "Hello", final: false };
    const second = { seq: 2, at: "00:02", speaker: "Sam", text: "Hi there", final: true };
    store.status = { state: "recording", lines: [first, second] };
    await waitFor(() => expect(screen.getByText("Hello")).toHaveClass("italic"));
    const row = screen.getByText("Hi there").closest("[data-seq]");
    store.status = { state: "recording", lines: [{ ...first, text: "Hello all", final: true }, second] };
    await waitFor(() => expect(screen.getByText("Hello all")).not.toHaveClass("italic"));
    expect(screen.queryByText("Hello")).toBeNull();
    store.status = { state: "recording", lines: [{ ...first, text: "Hello all", final: true }, second, { seq: 3, text: "Bye" }] };
    await screen.findByText("Bye");
    const rows = [...screen.getByTestId("live-transcript").querySelectorAll("[data-seq]")];
    expect(rows.map((element) => element.textContent?.replace(/\s+/g, " ").trim())).toEqual([
      "00:01 You Hello all",
      "00:02 Sam Hi there",
      "Bye",
    ]);
    expect(screen.getByText("Hi there").closest("[data-seq]")).toBe(row);
  });
});

describe("ConsentDialog", { timeout: 30_000 }, () => {
  it("enables only once confirmed, and clears both boxes on every open", async () => {
    const store = await renderRecorder();
    const others = screen.getByTestId("record-others");
    await fireEvent.click(others);
    await screen.findByTestId("consent-dialog");
    // Capture stays off until the consent is confirmed.
    expect(others).toHaveAttribute("aria-checked", "false");
    const enable = await screen.findByRole("button", { name: "Enable" });
    expect(enable).toBeDisabled();
    await fireEvent.click(screen.getByTestId("consent-confirm"));
    await fireEvent.click(screen.getByTestId("consent-dont-ask"));
    expect(enable).toBeEnabled();
    await fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByTestId("consent-dialog")).toBeNull());
    expect(store.captureOthers).toBe(false);
    store.consentOpen = true;
    await screen.findByTestId("consent-dialog");
    expect(screen.getByTestId("consent-confirm")).not.toBeChecked();
    expect(screen.getByTestId("consent-dont-ask")).not.toBeChecked();
    expect(screen.getByRole("button", { name: "Enable" })).toBeDisabled();
  });

  it("holds the full guidance that it says ships with the app", async () => {
    const store = await renderRecorder();
    store.consentOpen = true;
    const guidance = await screen.findByTestId("consent-guidance");
    expect(guidance).toHaveTextContent("Read the full guidance");
    const region = screen.getByRole("region", { name: "Recording and consent guidance", hidden: true });
    // The Markdown renderer loads on first use.
    await waitFor(() => expect(region.querySelector("h2")).not.toBeNull());
    for (const heading of ["Who has to agree", "Tell people", "Your workplace", "Handling the recordings", "For organisations"]) {
      expect(region.querySelector("h2")?.parentElement).toHaveTextContent(heading);
    }
    expect(region).toHaveTextContent("This guidance ships with the app as RECORDING_CONSENT.md.");
    expect(region.querySelector("a")).toBeNull();
  });

  it("cancels on Escape", async () => {
    const store = await renderRecorder();
    store.consentOpen = true;
    await screen.findByTestId("consent-dialog");
    await fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await waitFor(() => expect(store.consentOpen).toBe(false));
  });
});

describe("PermissionDialog", { timeout: 30_000 }, () => {
  it("shows a failure to open the settings as a note and stays open", async () => {
    const store = await renderRecorder({
      "opener.open_url": () => {
        throw "Operation not supported";
      },
    });
    store.permissionPrompt = "mic";
    await fireEvent.click(await screen.findByRole("button", { name: "Open System Settings" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Couldn't open System Settings: Operation not supported");
    expect(screen.getByRole("heading", { name: "Microphone permission needed" })).toBeInTheDocument();
    await fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(store.permissionPrompt).toBe(""));
  });

  it("says the recording goes on with the microphone when call audio is refused mid-recording", async () => {
    const store = await renderRecorder();
    store.status = { state: "recording" };
    store.permissionPrompt = "system";
    expect(await screen.findByText(/still running with the microphone only/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Continue with mic only" })).toBeInTheDocument();
  });
});

describe("status badge", { timeout: 30_000 }, () => {
  // The engine repaints one rectangle around all that changed in a frame: the badge in the
  // header and the transcript under the record bar changing together would make it the
  // whole band between them, at every reply.
  it("takes a reply a frame after the live transcript has drawn its lines", async () => {
    vi.useFakeTimers();
    const store = await renderRecorder();
    store.transcriptOpen = true;
    store.status = { state: "recording", seconds: 1, levels: { input: 0.2 }, lines: [] };
    await vi.advanceTimersByTimeAsync(20);
    expect(screen.getByTestId("recording-clock")).toHaveTextContent("0:01");
    const line = { seq: 0, at: "00:01", speaker: "You", text: "Morning everyone" };
    store.status = { state: "recording", seconds: 2, levels: { input: 0.4 }, lines: [line] };
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByText("Morning everyone")).toBeInTheDocument();
    expect(screen.getByTestId("recording-badge")).toHaveTextContent(/0:01.*mic 0\.20/);
    await vi.advanceTimersByTimeAsync(20);
    expect(screen.getByTestId("recording-badge")).toHaveTextContent(/0:02.*mic 0\.40/);
  });
});

describe("recording indicators", { timeout: 30_000 }, () => {
  const dim = () => ({
    button: screen.getByTestId("record-dot").classList.contains("opacity-25"),
    badge: screen.getByRole("img", { name: "Recording" }).classList.contains("opacity-40"),
  });

  function setMotionPreference(reduce: boolean): void {
    window.matchMedia = fakeMatchMedia((query) => reduce && query.includes("prefers-reduced-motion: reduce"));
  }

  afterEach(() => {
    setMotionPreference(false);
    Reflect.deleteProperty(document, "visibilityState");
  });

  it("blink together by changing state once a second, and stop ticking when the recording ends", async () => {
    vi.useFakeTimers();
    const store = await renderRecorder();
    store.status = { state: "recording", seconds: 0, levels: {} };
    // The badge takes the status once a frame has been painted.
    let elapsed = 20;
    await vi.advanceTimersByTimeAsync(elapsed);
    const advanceTo = (at: number) => vi.advanceTimersByTimeAsync(at - elapsed).then(() => (elapsed = at));
    const states = [dim()];
    for (const tick of [1000, 2000, 3000]) {
      await advanceTo(tick - 1);
      expect(dim()).toEqual(states.at(-1));
      await advanceTo(tick);
      states.push(dim());
    }
    expect(states.map((state) => state.button)).toEqual([false, true, false, true]);
    expect(states.map((state) => state.badge)).toEqual([false, true, false, true]);
    store.status = { state: "idle" };
    await vi.advanceTimersByTimeAsync(20);
    expect(screen.getByTestId("record-dot")).not.toHaveClass("opacity-25");
    const timers = vi.getTimerCount();
    await vi.advanceTimersByTimeAsync(5000);
    expect(vi.getTimerCount()).toBe(timers);
  });

  it.each([
    {
      name: "the user asks for reduced motion",
      arrange: () => setMotionPreference(true),
      after: () => {},
    },
    {
      name: "the page is hidden",
      arrange: () => {},
      after: () => {
        Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      },
    },
  ])("stay lit and set no timer while $name", async ({ arrange, after }) => {
    arrange();
    vi.useFakeTimers();
    const store = await renderRecorder();
    after();
    const timers = vi.getTimerCount();
    store.status = { state: "recording", seconds: 0, levels: {} };
    for (let step = 0; step < 4; step++) {
      await vi.advanceTimersByTimeAsync(1000);
      expect(dim()).toEqual({ button: false, badge: false });
    }
    expect(vi.getTimerCount()).toBe(timers);
  });
});
