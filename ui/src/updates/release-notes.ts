// What is new in each major.minor version, shown once after an update and on the
// Updates page.

export type FeatureDemoName = "recognize" | "suggest" | "people" | "transcript" | "split" | "reliable";

export interface ReleaseItem {
  kind: "feature" | "fix";
  /** An animated tile; an item may carry a video or an image instead. */
  demo?: FeatureDemoName;
  video?: string;
  image?: string;
  title: string;
  body: string;
}

export interface ReleaseEntry {
  /** major.minor */
  version: string;
  headline: string;
  items: ReleaseItem[];
}

export const RELEASE_NOTES: readonly ReleaseEntry[] = [
  {
    version: "3.0",
    headline: "Speakers that follow you across meetings",
    items: [
      {
        kind: "feature",
        demo: "recognize",
        title: "Name a voice once — recognized everywhere",
        body: "Name a speaker after diarizing, and that voice is remembered. Your next recording suggests them automatically, so you never re-label the same person twice.",
      },
      {
        kind: "feature",
        demo: "suggest",
        title: "One-click speaker suggestions",
        body: "When a known voice turns up you'll see “Looks like Maren” right in the transcript — confirm with a click, or type a correction.",
      },
      {
        kind: "feature",
        demo: "people",
        title: "A People manager in Settings",
        body: "Everyone you've named, with how many voice samples each has. Rename globally, merge two entries that are the same person, or forget someone.",
      },
      {
        kind: "fix",
        demo: "transcript",
        title: "Cleaner transcripts on quiet audio",
        body: "Re-transcribe now defaults to Parakeet, which transcribes what's actually there instead of inventing “thanks for watching” lines on faint audio. Whisper stays available with a filter.",
      },
      {
        kind: "feature",
        demo: "split",
        title: "Split a recording into two",
        body: "Two back-to-back meetings captured as one? Hover a transcript line and “Split here” — the transcript and audio are cut into separate sessions.",
      },
      {
        kind: "fix",
        demo: "reliable",
        title: "Faster and more reliable",
        body: "Diarize and re-transcribe now run off the main process, so a long job no longer freezes the live transcript or the rest of the app.",
      },
    ],
  },
];

/** The notes of `version`'s major.minor ("3.0.3" finds "3.0"), or null. */
export function releaseFor(version: string, notes: readonly ReleaseEntry[] = RELEASE_NOTES): ReleaseEntry | null {
  if (!version) return null;
  const key = version.split(".").slice(0, 2).join(".");
  return notes.find((entry) => entry.version === key) ?? null;
}
