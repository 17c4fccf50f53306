import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, heldWrites, holdableRoute, HttpError, type Route, type WriteOutcome } from "../../tests/backend";
import { savedAll, sectionHooks } from "../../tests/section-hooks";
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
  const hooks = sectionHooks();
  const llm = new LlmSection(hooks);
  return { llm, backend, hooks };
}

type Llm = Awaited<ReturnType<typeof setup>>["llm"];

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

  it.each([
    { typed: Number.NaN, sent: 0 },
    { typed: -1, sent: 0 },
    { typed: 4096.5, sent: 4097 },
    { typed: 0, sent: 0 },
    { typed: 16384, sent: 16384 },
  ])("a context length of $typed is sent as $sent", async ({ typed, sent }) => {
    const { llm, backend } = await setup();
    Object.assign(llm, { provider: "ollama", engineContextLength: typed });
    await llm.save();
    expect((lastPut(backend) as { engine_context_length: number }).engine_context_length).toBe(sent);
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

describe("switching provider", () => {
  it.each([
    {
      name: "from Anthropic to OpenAI takes OpenAI's model and key variable",
      from: STORED,
      steps: ["openai"],
      expected: { model: "gpt-4o-mini", apiKeyEnv: "OPENAI_API_KEY", baseUrl: "" },
    },
    {
      name: "an empty model gets the provider's default",
      from: { ...STORED, model: "", api_key_env: "" },
      steps: ["openai"],
      expected: { model: "gpt-4o-mini", apiKeyEnv: "OPENAI_API_KEY", baseUrl: "" },
    },
    {
      name: "switching back restores what the provider was set up with",
      from: STORED,
      steps: ["openai", "anthropic"],
      expected: { model: "claude-sonnet-4-6", apiKeyEnv: "ANTHROPIC_API_KEY", baseUrl: "" },
    },
    {
      name: "an endpoint's base URL never follows to another provider",
      from: { ...STORED, provider: "openai_compatible", model: "m", base_url: "https://e.example/v1", api_key_env: "OPENAI_API_KEY" },
      steps: ["ollama"],
      expected: { model: "llama3.1", apiKeyEnv: "", baseUrl: "" },
    },
    {
      name: "the built-in engine has no key variable",
      from: STORED,
      steps: ["local"],
      expected: { model: "llama3.2:3b", apiKeyEnv: "", baseUrl: "" },
    },
    {
      name: "a provider the page does not know gets no defaults",
      from: STORED,
      steps: ["mistral_api"],
      expected: { model: "", apiKeyEnv: "", baseUrl: "" },
    },
  ])("$name", async ({ from, steps, expected }) => {
    const { llm } = await setup({ ...from });
    await llm.load();
    for (const id of steps) llm.onProviderChange(id);
    expect({ model: llm.model, apiKeyEnv: llm.apiKeyEnv, baseUrl: llm.baseUrl }).toEqual(expected);
  });

  it("keeps a model the user chose for a provider when switching away and back", async () => {
    const { llm } = await setup();
    await llm.load();
    llm.onProviderChange("openai");
    llm.onModelSelect("gpt-4.1");
    llm.onProviderChange("anthropic");
    llm.onProviderChange("openai");
    expect(llm.model).toBe("gpt-4.1");
  });

  it("clears the typed key, shows no status of the previous provider's key, schedules a save and lists the new provider's models", async () => {
    const { llm, backend, hooks } = await setup(STORED, { openai: ["gpt-4o-mini", "gpt-4o"] });
    await llm.load();
    await llm.saveKey();
    expect(llm.keyStatus).toBe("Enter a key first.");
    llm.apiKey = "sk-typed";
    llm.onProviderChange("openai");
    expect([llm.apiKey, llm.keyStatus]).toEqual(["", ""]);
    expect(hooks.scheduleSave).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(llm.modelOptions).toEqual(["gpt-4o-mini", "gpt-4o"]));
    expect(backend.bodies("POST /config/llm/models").at(-1)).toEqual({ provider: "openai", base_url: null, api_key_env: "OPENAI_API_KEY" });
    expect([llm.modelCustom, llm.modelSelectValue]).toEqual([false, "gpt-4o-mini"]);
  });
});

describe("key state after a switch", () => {
  /** A backend that answers for the provider it has saved, with a key stored for Anthropic only. */
  function keyedBackend(backend: ReturnType<typeof fakeBackend>, refuse = false) {
    let saved = { ...STORED };
    backend.routes["GET /config/llm"] = () => {
      const keyed = saved.provider === "anthropic";
      return { ...saved, api_key_present: keyed, api_key_source: keyed ? "keychain" : null };
    };
    backend.routes["PUT /config/llm"] = (body) => {
      if (refuse) return new HttpError(400, "refused");
      saved = { ...saved, ...(body as typeof STORED) };
    };
  }

  it("reads the new provider's key state once the switch is saved", async () => {
    const { llm, backend, hooks } = await setup();
    keyedBackend(backend);
    await llm.load();
    expect([llm.keyPresent, llm.keySource]).toEqual([true, "keychain"]);
    hooks.flush.mockImplementation(() => llm.save().then(savedAll));
    llm.onProviderChange("openai");
    // never the previous provider's key meanwhile
    expect([llm.keyPresent, llm.keySource]).toEqual([null, null]);
    await vi.waitFor(() => expect(llm.keyPresent).toBe(false));
    expect(llm.keySource).toBeNull();
    expect(backend.requests.indexOf("PUT /config/llm")).toBeLessThan(backend.requests.lastIndexOf("GET /config/llm"));
  });

  it("a switch whose save was refused leaves the key state unknown", async () => {
    const { llm, backend, hooks } = await setup();
    keyedBackend(backend, true);
    await llm.load();
    hooks.flush.mockImplementation(() => llm.save().then(savedAll, () => ({ unsaved: new Map([[llm, "400 refused"]]) })));
    llm.onProviderChange("openai");
    await vi.waitFor(() => expect(backend.requests.filter((r) => r === "GET /config/llm")).toHaveLength(2));
    expect([llm.keyPresent, llm.keySource]).toEqual([null, null]);
  });
});

// "Save key" pressed for one provider, then another provider chosen while that write is on its
// way: the key's status shows only with its own provider, and a key typed for the provider now
// shown stays in its box.
describe("a key saved while the provider changes", () => {
  const OPENAI = { ...STORED, provider: "openai", model: "gpt-4o-mini", api_key_env: "OPENAI_API_KEY", api_key_present: false, api_key_source: null };

  it.each([
    { write: "taken", outcome: true, status: "Saved ✓" },
    { write: "refused", outcome: false, status: "Save failed: 500 write 1 refused" },
    { write: "applied, then failed", outcome: "applied, then failed", status: "Save failed: 500 write 1 refused" },
  ] as const)("the write $write: nothing under Anthropic's key line, its status back with OpenAI", async ({ outcome, status }) => {
    const { llm, backend } = await setup({ ...OPENAI });
    await llm.load();
    const writes = heldWrites([outcome], () => undefined);
    backend.routes["PUT /config/llm/key"] = writes.route;
    llm.apiKey = "sk-openai";
    const saving = llm.saveKey();
    await vi.waitFor(() => expect(writes.sent()).toBe(1));
    llm.onProviderChange("anthropic");
    llm.apiKey = "sk-ant";
    await writes.handleUntil(saving, "in send order");
    await vi.waitFor(() => expect(backend.requests.at(-1)).not.toBe("PUT /config/llm/key"));
    expect([llm.provider, llm.keyStatus, llm.apiKey]).toEqual(["anthropic", "", "sk-ant"]);
    llm.onProviderChange("openai");
    expect(llm.keyStatus).toBe(status);
  });
});

// The same key write pressed again while it is on its way sends nothing; another key is the
// user's newer choice and leaves after it.
describe("a key write pressed twice", () => {
  it.each([
    { name: "Save key, the same key", first: "sk-1", second: "sk-1", writes: ["PUT"], status: "Saved ✓" },
    { name: "Save key, another key typed since", first: "sk-1", second: "sk-2", writes: ["PUT", "PUT"], status: "Saved ✓" },
    { name: "Clear", first: null, second: null, writes: ["DELETE"], status: "Cleared." },
  ])("$name", async ({ first, second, writes, status }) => {
    const { llm, backend } = await setup();
    await llm.load();
    const held = deferred<unknown>();
    backend.routes["PUT /config/llm/key"] = () => held.promise;
    backend.routes["DELETE /config/llm/key?provider=anthropic"] = () => held.promise;
    const press = (key: string | null) => (key === null ? llm.clearKey() : ((llm.apiKey = key), llm.saveKey()));
    const pressed = press(first);
    await vi.waitFor(() => expect(backend.requests.some((request) => / \/config\/llm\/key/.test(request))).toBe(true));
    const again = press(second);
    held.release({ ok: true });
    await Promise.all([pressed, again]);
    const sent = backend.requests.filter((request) => request.includes("/config/llm/key")).map((request) => request.split(" ")[0]);
    expect([sent, llm.keyStatus]).toEqual([writes, status]);
  });
});

describe("model list", () => {
  it.each([
    { name: "one model", reply: { ok: true, models: ["m1"] }, status: "1 model available — pick one, or choose Custom… to type your own." },
    { name: "two models", reply: { ok: true, models: ["m1", "m2"] }, status: "2 models available — pick one, or choose Custom… to type your own." },
    { name: "none", reply: { ok: true, models: [] }, status: "No models found — enter one manually below." },
    { name: "a provider error", reply: { ok: false, error: "401" }, status: "Couldn't list models — enter one manually below." },
    { name: "a failed call", reply: new HttpError(500, "down"), status: "" },
  ])("$name", async ({ reply, status }) => {
    const { llm, backend } = await setup();
    await llm.load();
    backend.routes["POST /config/llm/models"] = reply;
    await llm.refreshModels();
    expect(llm.modelStatus).toBe(status);
    // the loaded model is not in any of these lists
    expect(llm.modelCustom).toBe(true);
  });

  it("drops a list that arrives after the provider changed again", async () => {
    const { llm, backend } = await setup();
    await llm.load();
    const { deferred } = await import("../../tests/backend");
    const slow = deferred<unknown>();
    backend.routes["POST /config/llm/models"] = (body) =>
      (body as { provider: string }).provider === "openai" ? slow.promise : { ok: true, models: ["claude-sonnet-4-6"] };
    const stale = llm.refreshModels();
    llm.provider = "openai";
    backend.routes["POST /config/llm/models"] = { ok: true, models: ["gpt-4o-mini"] };
    await llm.refreshModels();
    slow.release({ ok: true, models: ["stale"] });
    await stale;
    expect(llm.modelOptions).toEqual(["gpt-4o-mini"]);
  });

  it.each([
    { name: "a blank custom model saves nothing and clears the warning", model: "  ", test: { ok: true }, saves: 0, warning: "" },
    { name: "a custom model that answers", model: "my-model", test: { ok: true }, saves: 1, warning: "" },
    {
      name: "a custom model that fails its test stays saved with a warning",
      model: "my-model",
      test: { ok: false, error: "404" },
      saves: 1,
      warning: "Saved, but this model failed a connection test — recordings may fall back to raw text until it responds.",
    },
  ])("$name", async ({ model, test, saves, warning }) => {
    const { llm, backend, hooks } = await setup();
    backend.routes["POST /config/llm/test"] = test;
    llm.modelWarning = "old warning";
    llm.model = model;
    await llm.commitCustomModel();
    expect([hooks.saveAll.mock.calls.length, llm.modelWarning, llm.modelBroken]).toEqual([saves, warning, warning !== ""]);
  });
});

describe("key and test", () => {
  it("refuses to save a blank key without calling the backend", async () => {
    const { llm, backend } = await setup();
    llm.apiKey = "   ";
    await llm.saveKey();
    expect([llm.keyStatus, backend.requests]).toEqual(["Enter a key first.", []]);
  });

  it.each([
    { name: "saves the trimmed key for the current provider", reply: undefined, status: "Saved ✓", typed: "" },
    { name: "shows a failed save and keeps the typed key", reply: new HttpError(500, "keyring locked"), status: "Save failed: 500 keyring locked", typed: " sk-123 " },
  ])("$name", async ({ reply, status, typed }) => {
    const { llm, backend } = await setup();
    backend.routes["PUT /config/llm/key"] = () => reply;
    llm.apiKey = " sk-123 ";
    await llm.saveKey();
    expect(backend.bodies("PUT /config/llm/key")).toEqual([{ provider: "anthropic", api_key: "sk-123" }]);
    expect([llm.keyStatus, llm.apiKey]).toEqual([status, typed]);
  });

  it.each([
    { name: "saving a key", act: (llm: Llm) => ((llm.apiKey = "sk-123"), llm.saveKey()), present: true },
    { name: "clearing the key", act: (llm: Llm) => llm.clearKey(), present: false },
  ])("a settings read that left before $name never puts the old key state back", async ({ act, present }) => {
    const stored = { ...STORED, api_key_present: !present };
    const { llm, backend } = await setup(stored);
    await llm.load();
    backend.routes["PUT /config/llm/key"] = () => void (stored.api_key_present = true);
    backend.routes["DELETE /config/llm/key?provider=anthropic"] = () => void (stored.api_key_present = false);
    const config = holdableRoute(() => ({ ...stored }));
    backend.routes["GET /config/llm"] = config.route;
    const held = config.holdNext();
    const loading = llm.load();
    await act(llm);
    expect(llm.keyPresent).toBe(present);
    held.release();
    await loading;
    expect(llm.keyPresent).toBe(present);
  });

  it("a settings read that fails while a saved key is read back leaves that read to show it", async () => {
    const stored = { ...STORED, api_key_present: false };
    const { llm, backend } = await setup(stored);
    await llm.load();
    backend.routes["PUT /config/llm/key"] = () => void (stored.api_key_present = true);
    let restarting = false;
    const config = holdableRoute(() => (restarting ? new HttpError(503, "restarting") : { ...stored }));
    backend.routes["GET /config/llm"] = config.route;
    const readBack = config.holdNext();
    llm.apiKey = "sk-123";
    const saving = llm.saveKey();
    await vi.waitFor(() => expect(backend.requests.at(-1)).toBe("GET /config/llm"));
    restarting = true;
    await expect(llm.load()).rejects.toThrow("503 restarting");
    readBack.release();
    await saving;
    expect([llm.keyPresent, llm.keyStatus]).toEqual([true, "Saved ✓"]);
  });

  it.each([
    { reply: { ok: true, model: "m", ms: 7999, sample: "Hi" }, text: "OK — m (8.0s): Hi" },
    { reply: { ok: true, model: "m", ms: 2400, sample: "Hello" }, text: "OK — m (2.4s): Hello" },
    { reply: { ok: true, model: "m", sample: "Hello" }, text: "OK — m: Hello" },
    {
      reply: { ok: true, model: "m", ms: 8000, sample: "Hi" },
      text: "OK — m responded in 8.0s. That's slow: actions using this model (preparing args, field lookups, summaries) will take this long each and the app may feel unresponsive. Consider a faster/smaller model or a cloud provider.",
    },
    { reply: { ok: false, error: "invalid key" }, text: "Failed: invalid key" },
    { reply: new HttpError(502, "bad gateway"), text: "Failed: 502 bad gateway" },
  ])("test connection: $text", async ({ reply, text }) => {
    const { llm, backend } = await setup();
    backend.routes["POST /config/llm/test"] = reply;
    await llm.testConfig();
    expect(llm.testResult).toBe(text);
  });

  it("test connection first writes a change still waiting for its save", async () => {
    const { llm, backend, hooks } = await setup();
    const order: string[] = [];
    hooks.flush.mockImplementation(async () => (order.push("flush"), savedAll()));
    backend.routes["POST /config/llm/test"] = () => {
      order.push("test");
      return { ok: true, model: "m", ms: 100, sample: "Hi" };
    };
    await llm.testConfig();
    expect(order).toEqual(["flush", "test"]);
  });
});

describe("local models", () => {
  it("Use saves what waits, selects the model, then reads the settings again", async () => {
    const { llm, backend, hooks } = await setup();
    const order: string[] = [];
    hooks.flush.mockImplementation(async () => (order.push("flush"), savedAll()));
    hooks.load.mockImplementation(async () => void order.push("load"));
    backend.routes["POST /engine/select-model"] = () => void order.push("select");
    await llm.useLocalModel("qwen2.5:3b");
    expect(order).toEqual(["flush", "select", "load"]);
    expect(backend.bodies("POST /engine/select-model")).toEqual([{ model: "qwen2.5:3b" }]);
  });

  it("a failed Use is shown, and the settings are read again, as the backend may have applied it", async () => {
    const { llm, backend, hooks } = await setup();
    backend.routes["POST /engine/select-model"] = new HttpError(404, "model not installed");
    await llm.useLocalModel("qwen2.5:3b");
    expect(llm.localModelError).toBe("Couldn't use qwen2.5:3b: 404 model not installed");
    await vi.waitFor(() => expect(hooks.load).toHaveBeenCalledTimes(1));
  });

  it.each([
    { name: "deletes after confirmation", confirm: true, reply: { ok: true }, deleted: 1, error: "" },
    { name: "asks first and deletes nothing when cancelled", confirm: false, reply: { ok: true }, deleted: 0, error: "" },
    { name: "shows a failed delete", confirm: true, reply: new HttpError(409, "model in use"), deleted: 1, error: "Couldn't delete gemma2:2b: 409 model in use" },
  ])("Delete $name", async ({ confirm, reply, deleted, error }) => {
    const { llm, backend } = await setup();
    const { ConfirmDialogStore } = await import("../stores/confirm.svelte");
    backend.routes["POST /engine/delete-model"] = reply;
    llm.deleteLocalModel("gemma2:2b");
    expect([backend.requests, ConfirmDialogStore.open, ConfirmDialogStore.title]).toEqual([[], true, "Delete gemma2:2b?"]);
    if (confirm) ConfirmDialogStore.confirm();
    else ConfirmDialogStore.cancel();
    await vi.waitFor(() => expect(backend.bodies("POST /engine/delete-model").length).toBe(deleted));
    await vi.waitFor(() => expect(llm.localModelError).toBe(error));
  });
});

describe("what follows a save of the provider settings", () => {
  const REFUSED = new HttpError(503, "keyring locked");

  /** The settings store over the provider page alone, with a backend that stores or refuses its writes. */
  async function storeWithProvider(write: "stored" | "refused", test: Route) {
    const held: Record<string, unknown> = { ...STORED };
    const backend = fakeBackend({
      "GET /config/llm": () => ({ ...held }),
      "PUT /config/llm": (body) => (write === "refused" ? REFUSED : void Object.assign(held, body)),
      "POST /config/llm/models": { ok: true, models: ["claude-sonnet-4-6"] },
      "POST /config/llm/test": test,
    });
    vi.resetModules();
    const { LlmSection } = await import("./llm-section.svelte");
    const { createSettingsStore } = await import("../settings/settings.svelte");
    const store = createSettingsStore((hooks) => ({ llm: new LlmSection(hooks) }), ["llm"], { llm: "AI Provider" });
    await store.load();
    const tests = () => backend.requests.filter((request) => request === "POST /config/llm/test").length;
    return { store, held, tests };
  }

  const passes = { ok: true, model: "my-model", ms: 100, sample: "Hi" };
  const fails = { ok: false, error: "model not found" };
  const unsaved = "Couldn't save this model: 503 keyring locked";

  it.each([
    { save: "stored", test: "passes", reply: passes, warning: "", broken: false, status: "Saved ✓", held: "my-model", tests: 1 },
    {
      save: "stored",
      test: "fails",
      reply: fails,
      warning: "Saved, but this model failed a connection test — recordings may fall back to raw text until it responds.",
      broken: true,
      status: "Saved ✓",
      held: "my-model",
      tests: 1,
    },
    { save: "refused", test: "would pass", reply: passes, warning: unsaved, broken: false, status: "Save failed", held: "claude-sonnet-4-6", tests: 0 },
    { save: "refused", test: "would fail", reply: fails, warning: unsaved, broken: false, status: "Save failed", held: "claude-sonnet-4-6", tests: 0 },
  ] as const)("a custom model whose save is $save and whose test $test", async ({ save, reply, warning, broken, status, held, tests }) => {
    const page = await storeWithProvider(save, reply);
    const { llm } = page.store;
    llm.onModelSelect("__custom__");
    llm.model = "my-model";
    await llm.commitCustomModel();
    expect([llm.modelWarning, llm.modelBroken, page.store.saveStatus, page.held.model, page.tests()]).toEqual([warning, broken, status, held, tests]);
    // A read leaves the typed model on the page (for the next save when it was refused) and the text shown.
    await page.store.load();
    expect([llm.model, llm.modelWarning, page.store.saveStatus]).toEqual(["my-model", warning, status]);
  });

  it.each([
    { save: "stored", test: "passes", reply: passes, result: "OK — my-model (0.1s): Hi", held: "my-model", tests: 1 },
    { save: "stored", test: "fails", reply: fails, result: "Failed: model not found", held: "my-model", tests: 1 },
    { save: "refused", test: "would pass", reply: passes, result: "Failed: couldn't save these settings, so they were not tested: 503 keyring locked", held: "claude-sonnet-4-6", tests: 0 },
    { save: "refused", test: "would fail", reply: fails, result: "Failed: couldn't save these settings, so they were not tested: 503 keyring locked", held: "claude-sonnet-4-6", tests: 0 },
  ] as const)("a connection test right after a change whose save is $save, the test $test", async ({ save, reply, result, held, tests }) => {
    const page = await storeWithProvider(save, reply);
    const { llm } = page.store;
    llm.onModelSelect("my-model");
    await llm.testConfig();
    expect([llm.testResult, page.held.model, page.tests()]).toEqual([result, held, tests]);
    // Clicked again with nothing waiting for a save, the outcome is still that of the last save.
    await llm.testConfig();
    expect([llm.testResult, llm.model, page.tests()]).toEqual([result, "my-model", 2 * tests]);
  });
});

// "Use" on an installed model is the user's newest choice of the model (the backend stores it
// itself), newer than an edit of the model whose save failed before: the page shows what the
// backend then holds, and the next save never writes the older edit back. A Use whose call
// fails may still have been applied: the settings are read again once it has answered.
describe("Use after an edit of the model whose save failed", () => {
  const LOCAL = { provider: "ollama", managed_local: true, model: "llama3.2:3b", base_url: null, api_key_env: "", engine_context_length: 8192 };

  async function localStore() {
    const held: Record<string, unknown> = { ...LOCAL };
    let refusing = false;
    const backend = fakeBackend({
      "GET /config/llm": () => ({ ...held }),
      "PUT /config/llm": (body) => (refusing ? new HttpError(503, "keyring locked") : void Object.assign(held, body)),
      "GET /engine/status": () => ({ running: true, installed: true, models: ["llama3.2:3b", "qwen2.5:3b"], active_model: held.model }),
    });
    vi.resetModules();
    const { LlmSection } = await import("./llm-section.svelte");
    const { createSettingsStore } = await import("../settings/settings.svelte");
    const store = createSettingsStore((hooks) => ({ llm: new LlmSection(hooks) }), ["llm"], { llm: "AI Provider" });
    await store.load();
    return { store, backend, held, refuse: (on: boolean) => (refusing = on) };
  }

  const edits = [
    { edit: "none", failedEdit: false },
    { edit: "an edit of the model refused", failedEdit: true },
  ];
  const uses: { use: string; outcome: WriteOutcome; error: string }[] = [
    { use: "taken", outcome: true, error: "" },
    { use: "refused", outcome: false, error: "Couldn't use qwen2.5:3b: 500 write 1 refused" },
    { use: "applied, then failed", outcome: "applied, then failed", error: "Couldn't use qwen2.5:3b: 500 write 1 refused" },
  ];
  const cases = edits.flatMap((edit) => uses.map((use) => ({ ...edit, ...use })));

  it.each(cases)("edit: $edit; Use $use: the page shows the backend's model, and the next save keeps it", async ({ failedEdit, outcome, error }) => {
    const { store, backend, held, refuse } = await localStore();
    if (failedEdit) {
      refuse(true);
      store.llm.model = "phi3:mini";
      await store.saveAll();
      expect([store.saveStatus, held.model]).toEqual(["Save failed", "llama3.2:3b"]);
      refuse(false);
    }
    const writes = heldWrites([outcome], (body) => Object.assign(held, { model: (body as { model: string }).model }));
    backend.routes["POST /engine/select-model"] = writes.route;
    const using = store.llm.useLocalModel("qwen2.5:3b");
    await writes.handleUntil(using, "in send order");
    await vi.waitFor(() => expect(store.llm.model).toBe(held.model));
    expect(store.llm.localModelError).toBe(error);
    // The next save, asked for by another change, writes the model the backend holds.
    const model = held.model;
    store.llm.engineContextLength = 4096;
    await store.saveAll();
    expect([store.saveStatus, held.model, held.engine_context_length]).toEqual(["Saved ✓", model, 4096]);
  });
});

// "Use" writes the model through the engine, and the page's own save writes the whole provider
// record: each forwarded call travels on a connection of its own, so a save made while a Use is on
// its way could be taken first, and the Use's older model would then stand. The save leaves once
// the Use has answered, so the backend ends on the user's newest choice, which the page shows.
describe("a change of the provider page saved while a Use is on its way", () => {
  const LOCAL = { provider: "ollama", managed_local: true, model: "llama3.2:3b", base_url: null, api_key_env: "", engine_context_length: 8192 };
  const uses: { use: string; outcome: WriteOutcome }[] = [
    { use: "taken", outcome: true },
    { use: "refused", outcome: false },
    { use: "applied, then failed", outcome: "applied, then failed" },
  ];

  it.each(uses)("Use $use, then another installed model picked", async ({ outcome }) => {
    const held: Record<string, unknown> = { ...LOCAL };
    const writes = heldWrites([outcome], (body) => Object.assign(held, { model: (body as { model: string }).model }));
    const backend = fakeBackend({
      "GET /config/llm": () => ({ ...held }),
      "PUT /config/llm": (body) => void Object.assign(held, body),
      "GET /engine/status": () => ({ running: true, installed: true, models: ["llama3.2:3b", "qwen2.5:3b", "phi3:mini"], active_model: held.model }),
      "POST /engine/select-model": writes.route,
    });
    vi.resetModules();
    const { LlmSection } = await import("./llm-section.svelte");
    const { createSettingsStore } = await import("../settings/settings.svelte");
    const store = createSettingsStore((hooks) => ({ llm: new LlmSection(hooks) }), ["llm"], { llm: "AI Provider" });
    await store.load();
    const using = store.llm.useLocalModel("qwen2.5:3b");
    await vi.waitFor(() => expect(writes.sent()).toBe(1));
    store.llm.onModelSelect("phi3:mini");
    const saving = store.saveAll();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(backend.requests).not.toContain("PUT /config/llm");
    await writes.handleUntil(Promise.all([using, saving]), "in send order");
    await store.load();
    expect([held.model, store.llm.model, store.saveStatus]).toEqual(["phi3:mini", "phi3:mini", "Saved ✓"]);
  });
});

// Each action of the page takes one press at a time: a second press while its call runs sends
// nothing, so no second call can fail over the first one's work (a second delete's 404).
describe("an action of the AI Provider page pressed twice", () => {
  it.each([
    {
      action: "Test connection",
      route: "POST /config/llm/test",
      press: (llm: Llm) => llm.testConfig(),
      busy: (llm: Llm) => llm.testing,
    },
    {
      action: "Use",
      route: "POST /engine/select-model",
      press: (llm: Llm) => llm.useLocalModel("qwen2.5:3b"),
      busy: (llm: Llm) => llm.isUsing("qwen2.5:3b"),
    },
    {
      action: "Download",
      route: "POST /engine/pull",
      press: (llm: Llm) => llm.downloadLocalModel("qwen2.5:3b"),
      busy: (llm: Llm) => llm.downloading,
    },
    {
      action: "Delete",
      route: "POST /engine/delete-model",
      press: async (llm: Llm) => {
        const { ConfirmDialogStore } = await import("../stores/confirm.svelte");
        llm.deleteLocalModel("gemma2:2b");
        if (ConfirmDialogStore.open) ConfirmDialogStore.confirm();
      },
      busy: (llm: Llm) => llm.isDeleting("gemma2:2b"),
    },
  ])("$action: one call, and the button frees once it has answered", async ({ route, press, busy }) => {
    const { llm, backend } = await setup();
    const held = deferred<unknown>();
    backend.routes[route] = () => held.promise;
    backend.routes["GET /engine/status"] = { running: true, installed: true, models: ["llama3.2:3b", "gemma2:2b"], active_model: "llama3.2:3b" };
    backend.routes["GET /engine/pull/status"] = { done: true };
    const first = press(llm);
    await vi.waitFor(() => expect(backend.requests).toContain(route));
    expect(busy(llm)).toBe(true);
    await press(llm);
    held.release({ ok: true });
    await first;
    await vi.waitFor(() => expect(busy(llm)).toBe(false));
    expect(backend.requests.filter((request) => request === route)).toHaveLength(1);
  });
});

// Use and Delete of one model take one press at a time between them: neither goes out while
// the other runs, so a model is never chosen while it is deleted, nor deleted while chosen.
describe("Use and Delete of one installed model", () => {
  it.each([
    { first: "Delete", then: "Use", route: "POST /engine/delete-model", other: "POST /engine/select-model" },
    { first: "Use", then: "Delete", route: "POST /engine/select-model", other: "POST /engine/delete-model" },
  ] as const)("$then pressed while its $first runs sends nothing", async ({ first, then, route, other }) => {
    const { llm, backend } = await setup();
    const { ConfirmDialogStore } = await import("../stores/confirm.svelte");
    const held = deferred<unknown>();
    backend.routes[route] = () => held.promise;
    backend.routes[other] = { ok: true };
    backend.routes["GET /engine/status"] = { running: true, installed: true, models: ["llama3.2:3b", "gemma2:2b"], active_model: "llama3.2:3b" };
    const press = async (action: "Use" | "Delete") => {
      if (action === "Use") return llm.useLocalModel("gemma2:2b");
      llm.deleteLocalModel("gemma2:2b");
      if (ConfirmDialogStore.open) await ConfirmDialogStore.confirm();
    };
    const pressed = press(first);
    await vi.waitFor(() => expect(backend.requests).toContain(route));
    await press(then);
    held.release({ ok: true });
    await pressed;
    expect(backend.requests.filter((request) => request === other)).toEqual([]);
  });
});

// A message belongs to the provider (or model) it is about: a switch while its call runs never
// shows it with another one.
describe("the AI Provider page's messages through a switch of provider", () => {
  it("a connection test's outcome shows with the provider it tested", async () => {
    const { llm, backend } = await setup();
    await llm.load();
    const test = deferred<unknown>();
    backend.routes["POST /config/llm/test"] = () => test.promise;
    const testing = llm.testConfig();
    await vi.waitFor(() => expect(backend.requests).toContain("POST /config/llm/test"));
    llm.onProviderChange("openai");
    test.release({ ok: false, error: "bad key" });
    await testing;
    expect(llm.testResult).toBe("");
    llm.onProviderChange("anthropic");
    expect(llm.testResult).toBe("Failed: bad key");
  });

  it("a custom model's warning shows only while that model is shown", async () => {
    const { llm, backend } = await setup();
    await llm.load();
    const test = deferred<unknown>();
    backend.routes["POST /config/llm/test"] = () => test.promise;
    llm.onModelSelect("__custom__");
    llm.model = "my-model";
    const committing = llm.commitCustomModel();
    await vi.waitFor(() => expect(backend.requests).toContain("POST /config/llm/test"));
    llm.onProviderChange("openai");
    test.release({ ok: false, error: "model not found" });
    await committing;
    expect([llm.modelWarning, llm.modelBroken]).toEqual(["", false]);
  });
});
