import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

const STORED = {
  provider: "anthropic",
  model: "claude-sonnet-4-6",
  base_url: null,
  api_key_env: "ANTHROPIC_API_KEY",
  engine_context_length: 8192,
  managed_local: false,
  api_key_present: true,
  api_key_source: "keychain",
  key_storage_backend: "keyring",
};

async function setup(config: Record<string, unknown> = STORED, models: Record<string, string[]> = {}) {
  const backend = fakeBackend({
    "GET /config/llm": () => config,
    "PUT /config/llm": () => undefined,
    "POST /config/llm/models": (body) => {
      const list = models[(body as { provider: string }).provider];
      return list ? { ok: true, models: list } : { ok: false, error: "no key" };
    },
    "GET /engine/status": () => ({ running: true, installed: true, models: ["llama3.2:3b"], active_model: "llama3.2:3b" }),
  });
  vi.resetModules();
  const { LlmSection } = await import("./llm-section.svelte");
  const hooks = { scheduleSave: vi.fn(), saveAll: vi.fn(async () => {}) };
  const llm = new LlmSection(hooks);
  return { llm, backend, hooks };
}

const lastPut = (backend: ReturnType<typeof fakeBackend>) =>
  backend.bodies("PUT /config/llm").at(-1);

describe("llm settings", () => {
  it.each([
    {
      name: "the built-in engine reads back as local",
      stored: { provider: "ollama", managed_local: true, model: "llama3.2:3b" },
      provider: "local",
    },
    { name: "a separate Ollama server stays ollama", stored: { provider: "ollama", managed_local: false }, provider: "ollama" },
    { name: "a cloud provider", stored: { provider: "openai", managed_local: false }, provider: "openai" },
  ])("$name", async ({ stored, provider }) => {
    const { llm } = await setup({ ...stored });
    await llm.load();
    expect(llm.provider).toBe(provider);
  });

  it("fills missing members with the page's defaults", async () => {
    const { llm } = await setup({ provider: "openai" });
    await llm.load();
    expect([llm.model, llm.baseUrl, llm.apiKeyEnv, llm.engineContextLength, llm.keyPresent, llm.keySource, llm.keyBackend]).toEqual([
      "",
      "",
      "",
      8192,
      false,
      null,
      "keyring",
    ]);
  });

  it.each([
    {
      name: "local is stored as ollama managed by the app, without base URL or key variable",
      fields: { provider: "local", model: "llama3.2:3b", baseUrl: "http://x", apiKeyEnv: "K", engineContextLength: 4096 },
      body: { provider: "ollama", model: "llama3.2:3b", base_url: null, api_key_env: "", engine_context_length: 4096, managed_local: true },
    },
    {
      name: "an emptied context length is saved as 0",
      fields: { provider: "ollama", model: "llama3.1", baseUrl: "", apiKeyEnv: "", engineContextLength: null },
      body: { provider: "ollama", model: "llama3.1", base_url: null, api_key_env: "", engine_context_length: 0, managed_local: false },
    },
    {
      name: "an OpenAI-compatible endpoint keeps base URL and key variable",
      fields: { provider: "openai_compatible", model: "m", baseUrl: "https://e/v1", apiKeyEnv: "OPENAI_API_KEY", engineContextLength: 8192 },
      body: {
        provider: "openai_compatible",
        model: "m",
        base_url: "https://e/v1",
        api_key_env: "OPENAI_API_KEY",
        engine_context_length: 8192,
        managed_local: false,
      },
    },
    {
      name: "a cloud provider has no base URL",
      fields: { provider: "anthropic", model: "claude-sonnet-4-6", baseUrl: "https://e/v1", apiKeyEnv: "ANTHROPIC_API_KEY", engineContextLength: 8192 },
      body: {
        provider: "anthropic",
        model: "claude-sonnet-4-6",
        base_url: null,
        api_key_env: "ANTHROPIC_API_KEY",
        engine_context_length: 8192,
        managed_local: false,
      },
    },
  ])("save: $name", async ({ fields, body }) => {
    const { llm, backend } = await setup();
    Object.assign(llm, fields);
    await llm.save();
    expect(lastPut(backend)).toEqual(body);
  });

  it("a failed read rejects and leaves the fields alone", async () => {
    const { llm, backend } = await setup();
    backend.routes["GET /config/llm"] = () => {
      return new HttpError(500, "down");
    };
    llm.model = "typed";
    await expect(llm.load()).rejects.toThrow("500 down");
    expect([llm.provider, llm.model]).toEqual(["anthropic", "typed"]);
  });
});
