import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

const status = (model: string, engine: string) => `GET /models/download/status?model=${encodeURIComponent(model)}&engine=${engine}`;

async function renderPage(routes: Record<string, Route>) {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  const backend = fakeBackend({ "PUT /config/storage": { ok: true }, "PUT /config/consent": { ok: true }, ...routes });
  vi.resetModules();
  const { SettingsStore } = await import("../settings/settings.svelte");
  const { default: Page } = await import("./RecordingStorageSection.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  await SettingsStore.load();
  testing.render(Page);
  return { backend, SettingsStore, ...testing };
}

describe("Recording & Storage page", { timeout: 30_000 }, () => {
  it("switches to parakeet, lists its models and checks the download of the chosen one", async () => {
    const { backend, screen, fireEvent } = await renderPage({
      "GET /config/storage": { stt_engine: "whisper", whisper_model: "small.en", save_transcripts: true },
      "GET /models/engines": {
        engines: [
          { id: "whisper", label: "Whisper", available: true },
          { id: "parakeet", label: "Parakeet", available: true },
          { id: "remote", label: "Remote", available: false, reason: "" },
        ],
      },
      [status("small.en", "whisper")]: { status: "done", cached: true },
      [status("mlx-community/parakeet-tdt-0.6b-v3", "parakeet")]: { status: "idle", cached: false },
    });
    const download = await screen.findByTestId("model-download");
    await vi.waitFor(() => expect(download).toHaveTextContent("Downloaded ✓"));
    expect(download).toBeDisabled();
    await vi.waitFor(() => expect(screen.getByRole("option", { name: "Remote — unavailable" })).toBeDisabled());
    await fireEvent.change(screen.getByTestId("stt-engine"), { target: { value: "parakeet" } });
    await vi.waitFor(() => expect(download).toHaveTextContent("Download now"));
    expect(screen.getByTestId("stt-model")).toHaveValue("mlx-community/parakeet-tdt-0.6b-v3");
    expect(screen.getByRole("option", { name: "parakeet-tdt-0.6b-v2 — English only (~2.5 GB)" })).toBeInTheDocument();
    await vi.advanceTimersByTimeAsync(600);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/storage").at(-1)).toMatchObject({ stt_engine: "parakeet" }));
  });

  it("hides the block and trash fields without saved audio, and still sends them", async () => {
    const { backend, screen, fireEvent } = await renderPage({
      "GET /config/storage": { save_recordings: true, trash_retention_days: 7, recording_max_block_minutes: 45 },
    });
    const trash = screen.getByLabelText("Keep deleted sessions in Trash for (days)");
    await fireEvent.change(trash, { target: { value: "-1" } });
    expect(trash).toHaveValue(0);
    await fireEvent.click(screen.getByTestId("save-recordings"));
    expect(screen.queryByTestId("block-settings")).toBeNull();
    await vi.advanceTimersByTimeAsync(600);
    await vi.waitFor(() =>
      expect(backend.bodies("PUT /config/storage").at(-1)).toMatchObject({ save_recordings: false, trash_retention_days: 0, recording_max_block_minutes: 45 }),
    );
  });

  it("offers the speaker-model download again after the speaker model changes", async () => {
    const { screen, fireEvent } = await renderPage({
      "GET /config/storage": {
        diarization_enabled: true,
        diarization_available: { ok: true, reason: "", models_ready: true },
        diarization_embedding_models: { titanet_en: "TitaNet", ecapa: "ECAPA" },
      },
    });
    expect(screen.queryByTestId("speaker-models-download")).toBeNull();
    await fireEvent.change(screen.getByLabelText("Speaker model"), { target: { value: "ecapa" } });
    expect(screen.getByTestId("speaker-models-download")).toHaveTextContent("Download speaker models (~35 MB)");
  });

  it("turns the consent reminder off through the recorder's standing consent", async () => {
    const { backend, screen, fireEvent } = await renderPage({ "GET /config/storage": {} });
    const reminder = screen.getByTestId("consent-reminder");
    expect(reminder).toBeChecked();
    await fireEvent.click(reminder);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/consent")).toEqual([{ others_dont_ask: true }]));
    expect(reminder).not.toBeChecked();
  });
});
