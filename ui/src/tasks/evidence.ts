// Marks the transcript phrases that support a to-do inside its excerpt.

export interface EvidenceSegment {
  text: string;
  hit: boolean;
}

const SPECIAL = /[.*+?^${}()|[\]\\]/g;

function phrasePattern(phrase: string): string {
  return phrase.replace(SPECIAL, "\\$&").replace(/\s+/g, "\\s+");
}

/** The excerpt cut into plain and highlighted segments, left to right. */
export function highlightEvidence(excerpt: string, evidence: readonly string[]): EvidenceSegment[] {
  const phrases = evidence.map((phrase) => phrase.trim()).filter((phrase) => phrase !== "");
  if (excerpt === "") return [];
  if (phrases.length === 0) return [{ text: excerpt, hit: false }];
  let pattern: RegExp;
  try {
    pattern = new RegExp(phrases.map(phrasePattern).join("|"), "gi");
  } catch {
    return [{ text: excerpt, hit: false }];
  }
  const segments: EvidenceSegment[] = [];
  let shownUpTo = 0;
  for (const match of excerpt.matchAll(pattern)) {
    if (match[0] === "") continue; // matchAll steps past empty matches itself
    if (match.index > shownUpTo) segments.push({ text: excerpt.slice(shownUpTo, match.index), hit: false });
    segments.push({ text: match[0], hit: true });
    shownUpTo = match.index + match[0].length;
  }
  if (shownUpTo < excerpt.length) segments.push({ text: excerpt.slice(shownUpTo), hit: false });
  return segments;
}
