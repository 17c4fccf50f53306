// A saved transcript is plain text, one turn per line: "[hh:mm:ss] Speaker: text".

export interface TranscriptLine {
  at?: string;
  speaker?: string;
  text: string;
}

const LINE = /^\[(\d{2}:\d{2}:\d{2})\]\s*(?:(You|Others|Speaker \d+):\s*)?(.*)$/;
const SEPARATED_SPEAKER = /^Speaker \d+$/;

/**
 * The non-blank lines of a transcript; a line in another form is kept as text only. A
 * transcript written with CR LF (or CR) line ends reads as one written with LF.
 */
export function parseTranscript(text: string): TranscriptLine[] {
  const lines: TranscriptLine[] = [];
  for (const raw of text.split(/\r\n|\r|\n/)) {
    if (raw.trim() === "") continue;
    const match = LINE.exec(raw);
    if (!match) {
      lines.push({ text: raw });
      continue;
    }
    const line: TranscriptLine = { at: match[1], text: match[3] ?? "" };
    if (match[2] !== undefined) line.speaker = match[2];
    lines.push(line);
  }
  return lines;
}

/** "01:02:03" as 3723 seconds. */
export function lineSeconds(at: string): number {
  const [hours = 0, minutes = 0, seconds = 0] = at.split(":").map(Number);
  return hours * 3600 + minutes * 60 + seconds;
}

/** The distinct speakers in order of first appearance. */
export function speakersInOrder(lines: readonly TranscriptLine[]): string[] {
  const seen = new Set<string>();
  for (const line of lines) if (line.speaker !== undefined) seen.add(line.speaker);
  return [...seen];
}

/** The separated speakers ("Speaker N") in order of first appearance. */
export function separatedSpeakers(lines: readonly TranscriptLine[]): string[] {
  return speakersInOrder(lines).filter((speaker) => SEPARATED_SPEAKER.test(speaker));
}

/** The name shown for a speaker: its given name when not blank, else the label. */
export function shownSpeakerName(label: string, names: Readonly<Record<string, string>>): string {
  const name = names[label]?.trim();
  return name ? name : label;
}

const FIRST_HUES = [38, 150, 275, 0, 190, 330, 95, 255, 60, 215];

/** The hue of the n-th speaker other than "You" (n from 0). */
export function speakerHue(n: number): number {
  return FIRST_HUES[n] ?? Math.round((n * 137.508) % 360);
}

/** CSS colour per speaker; "You" is left out (it takes the accent colour). */
export function speakerColours(lines: readonly TranscriptLine[]): Map<string, string> {
  const colours = new Map<string, string>();
  for (const speaker of speakersInOrder(lines)) {
    if (speaker === "You") continue;
    colours.set(speaker, `hsl(${speakerHue(colours.size)}, 70%, 62%)`);
  }
  return colours;
}

/** Width of the speaker column in characters, from the longest shown name. */
export function speakerColumnChars(shownNames: readonly string[]): number {
  const longest = shownNames.reduce((max, name) => Math.max(max, name.length), 0);
  return Math.min(16, Math.max(3, longest)) + 1;
}
