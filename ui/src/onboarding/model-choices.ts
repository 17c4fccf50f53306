// The local models offered by name, in the wizard and on the AI Provider page.

export interface ModelChoice {
  tag: string;
  label: string;
}

export const MODEL_CHOICES: readonly ModelChoice[] = [
  { tag: "llama3.2:1b", label: "Llama 3.2 · 1B — tiny, fast" },
  { tag: "llama3.2:3b", label: "Llama 3.2 · 3B — balanced" },
  { tag: "llama3.1:8b", label: "Llama 3.1 · 8B — capable" },
  { tag: "qwen2.5:0.5b", label: "Qwen2.5 · 0.5B — tiny" },
  { tag: "qwen2.5:3b", label: "Qwen2.5 · 3B — balanced" },
  { tag: "qwen2.5:7b", label: "Qwen2.5 · 7B — capable" },
  { tag: "gemma2:2b", label: "Gemma 2 · 2B — small" },
  { tag: "gemma2:9b", label: "Gemma 2 · 9B — capable" },
  { tag: "phi3:mini", label: "Phi-3 Mini — small, strong" },
  { tag: "mistral:7b", label: "Mistral · 7B — general" },
];

/** The label of a model tag, or the tag itself when it is not offered by name. */
export function modelLabel(tag: string): string {
  return MODEL_CHOICES.find((choice) => choice.tag === tag)?.label ?? tag;
}

/** A tag without a version means its latest version. */
export function normalizeTag(tag: string): string {
  return tag.includes(":") ? tag : `${tag}:latest`;
}
