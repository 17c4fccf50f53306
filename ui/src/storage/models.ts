// The speech engines and models the Recording & Storage page offers.

export interface ModelChoice {
  value: string;
  label: string;
}

export const WHISPER_MODELS: readonly ModelChoice[] = [
  { value: "base.en", label: "base.en — fastest, least accurate (~75 MB)" },
  { value: "small.en", label: "small.en — balanced (default, ~460 MB)" },
  { value: "medium.en", label: "medium.en — more accurate (~1.5 GB) — too slow for live transcription" },
  { value: "distil-large-v3", label: "distil-large-v3 — most accurate (~1.5 GB) — too slow for live transcription" },
];

export const PARAKEET_MODELS: readonly ModelChoice[] = [
  { value: "mlx-community/parakeet-tdt-0.6b-v3", label: "parakeet-tdt-0.6b-v3 — multilingual, default (~2.5 GB)" },
  { value: "mlx-community/parakeet-tdt-0.6b-v2", label: "parakeet-tdt-0.6b-v2 — English only (~2.5 GB)" },
];

export interface SpeechEngine {
  id: string;
  label: string;
  description: string;
  available: boolean;
  reason: string | null;
  default_model: string;
  models: string[];
}

/** Offered when the backend listed no engine. */
export const FALLBACK_ENGINE: SpeechEngine = {
  id: "whisper",
  label: "Whisper (faster-whisper)",
  description: "",
  available: true,
  reason: null,
  default_model: "small.en",
  models: [],
};

export type ModelDownloadState = "unknown" | "idle" | "downloading" | "cached" | "error";

/** The text of the model's download button. */
export function downloadButtonText(state: ModelDownloadState, megabytes: number | null): string {
  if (state === "cached") return "Downloaded ✓";
  if (state === "downloading") {
    const whole = Math.round(megabytes ?? 0);
    return whole > 0 ? `Downloading… ${whole} MB` : "Downloading…";
  }
  return state === "error" ? "Retry download" : "Download now";
}
