// The language-model providers the AI Provider page offers, and how each is
// configured. "local" is the built-in engine; the backend stores it as
// "ollama" with `managed_local` set.

export type ProviderId = "local" | "anthropic" | "openai" | "ollama" | "openai_compatible";

/** The record behind GET and PUT /config/llm (the last three members are read-only). */
export interface LlmConfig {
  provider: string;
  model: string;
  base_url: string | null;
  api_key_env: string;
  engine_context_length: number;
  managed_local: boolean;
  api_key_present?: boolean;
  api_key_source?: "keychain" | "env" | null;
  key_storage_backend?: "keyring" | "file";
}

export interface ProviderSpec {
  baseUrlField: boolean;
  apiKeyField: boolean;
  defaultModel: string;
  /** The environment variable the key is read from by default; empty when none. */
  keyEnv: string;
  baseUrlPlaceholder: string;
}

export const PROVIDER_SPECS: Readonly<Record<ProviderId, ProviderSpec>> = {
  local: { baseUrlField: false, apiKeyField: false, defaultModel: "llama3.2:3b", keyEnv: "", baseUrlPlaceholder: "" },
  anthropic: {
    baseUrlField: false,
    apiKeyField: true,
    defaultModel: "claude-sonnet-4-6",
    keyEnv: "ANTHROPIC_API_KEY",
    baseUrlPlaceholder: "",
  },
  openai: { baseUrlField: false, apiKeyField: true, defaultModel: "gpt-4o-mini", keyEnv: "OPENAI_API_KEY", baseUrlPlaceholder: "" },
  ollama: {
    baseUrlField: true,
    apiKeyField: false,
    defaultModel: "llama3.1",
    keyEnv: "",
    baseUrlPlaceholder: "http://127.0.0.1:11434/v1 (default — leave blank)",
  },
  openai_compatible: {
    baseUrlField: true,
    apiKeyField: true,
    defaultModel: "",
    keyEnv: "OPENAI_API_KEY",
    baseUrlPlaceholder: "https://your-endpoint.example.com/v1 (required)",
  },
};

/** A provider id the page does not know gets both fields and no defaults. */
const UNKNOWN_PROVIDER: ProviderSpec = {
  baseUrlField: true,
  apiKeyField: true,
  defaultModel: "",
  keyEnv: "",
  baseUrlPlaceholder: "",
};

export function specOf(provider: string): ProviderSpec {
  return Object.hasOwn(PROVIDER_SPECS, provider) ? PROVIDER_SPECS[provider as ProviderId] : UNKNOWN_PROVIDER;
}

/** The provider selector's options, in display order. */
export const PROVIDER_LABELS: readonly { id: ProviderId; label: string }[] = [
  { id: "local", label: "Local (built-in) — no setup" },
  { id: "anthropic", label: "Anthropic (Claude)" },
  { id: "openai", label: "OpenAI" },
  { id: "ollama", label: "Local (Ollama)" },
  { id: "openai_compatible", label: "OpenAI-compatible" },
];

export function providerLabel(provider: string): string {
  return PROVIDER_LABELS.find((entry) => entry.id === provider)?.label ?? provider;
}
