import { fireEvent, screen, waitFor } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

let cleanup: () => void = () => {};

// The first import of the screen brings in every settings page; under load it takes longer
// than one test may.
beforeAll(async () => {
  await import("./SettingsView.svelte");
}, 300_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const LLM = {
  provider: "anthropic",
  model: "claude-sonnet-4-6",
  base_url: null,
  api_key_env: "",
  engine_context_length: 8192,
  managed_local: false,
  api_key_present: true,
  api_key_source: "keychain",
  key_storage_backend: "keyring",
};

async function renderSettings(llm: Record<string, unknown> = LLM, routes: Record<string, Route> = {}) {
  const backend = fakeBackend({
    "GET /config/llm": llm,
    "PUT /config/llm": {},
    "GET /config/mcp": { servers: [] },
    "PUT /config/mcp": {},
    "GET /config/tags": { tags: [], capture_mode: "strict" },
    "PUT /config/tags": {},
    "GET /config/execution": { live_execution: false },
    "GET /config/storage": {},
    "PUT /config/storage": {},
    "GET /config/prompts": { prompts: [] },
    "GET /config/triggers": { rules: [] },
    "PUT /config/triggers": {},
    "POST /config/llm/models": { ok: true, models: ["claude-sonnet-4-6", "claude-haiku-4-5"] },
    "GET /engine/status": { running: false, installed: true, models: ["llama3.2:3b", "gemma2:2b"], active_model: "llama3.2:3b" },
    ...routes,
  });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { default: SettingsView } = await import("./SettingsView.svelte");
  const { SettingsStore } = await import("./settings.svelte");
  const { PanelStore } = await import("../stores/panel.svelte");
  PanelStore.current = "settings";
  const view = testing.render(SettingsView);
  await waitFor(() => expect(backend.requests).toContain("GET /config/llm"));
  await screen.findByRole("heading", { name: "AI Provider" });
  return { backend, SettingsStore, PanelStore, view };
}

describe("SettingsView", { timeout: 30_000 }, () => {
  it("marks the current category, and Done closes the panel", async () => {
    const { PanelStore } = await renderSettings();
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    const nav = screen.getByRole("navigation", { name: "Settings categories" });
    expect(nav.querySelector('[aria-current="page"]')).toHaveTextContent("AI Provider");
    await fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(PanelStore.current).toBe("none");
  });

  it("shows the save status in the header", async () => {
    const { SettingsStore } = await renderSettings();
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Model" })).toHaveValue("claude-sonnet-4-6"));
    await SettingsStore.saveAll();
    expect(screen.getByTestId("settings-save-status")).toHaveTextContent("Saved ✓");
  });

  type Store = Awaited<ReturnType<typeof renderSettings>>["SettingsStore"];
  it.each([
    {
      name: "a refused save names the page and the reason",
      routes: { "PUT /config/llm": new HttpError(400, "engine_context_length must not be negative") },
      change: () => {},
      status: "Save failed — AI Provider: 400 engine_context_length must not be negative",
      red: true,
    },
    {
      name: "a page that could not be read and was left alone is not written, and the save of the rest is",
      routes: { "GET /config/triggers": new HttpError(500, "locked") },
      change: () => {},
      status: "Saved ✓",
      red: false,
    },
    {
      name: "a change on a page that could not be read is not saved, and says why",
      routes: { "GET /config/triggers": new HttpError(500, "locked") },
      change: (store: Store) => void (store.triggers.userNamesInput = "Ana"),
      status: "Save failed — Voice Triggers not saved: couldn't read it from the backend (500 locked)",
      red: true,
    },
  ] as { name: string; routes: Record<string, Route>; change(store: Store): void; status: string; red: boolean }[])(
    "$name",
    async ({ routes, change, status, red }) => {
      const { SettingsStore } = await renderSettings(LLM, routes);
      await waitFor(() => expect(screen.getByRole("combobox", { name: "Model" })).toHaveValue("claude-sonnet-4-6"));
      await SettingsStore.load();
      change(SettingsStore);
      await SettingsStore.saveAll();
      const shown = screen.getByTestId("settings-save-status");
      expect(shown.textContent?.replace(/\s+/g, " ").trim()).toBe(status);
      expect(shown.firstElementChild).toHaveClass(red ? "text-red-600" : "text-green-700");
    },
  );

  it("opens each page at its top", async () => {
    await renderSettings();
    const page = document.querySelector<HTMLElement>("[data-category]")!;
    page.scrollTop = 400;
    await fireEvent.click(screen.getByRole("button", { name: "Recording & Storage" }));
    await waitFor(() => expect(page.dataset.category).toBe("storage"));
    expect(page.scrollTop).toBe(0);
  });
});

describe("AI Provider page", { timeout: 30_000 }, () => {
  it.each([
    { provider: "local", engineBox: true, model: false, baseUrl: false, key: false, context: true },
    { provider: "anthropic", engineBox: false, model: true, baseUrl: false, key: true, context: false },
    { provider: "ollama", engineBox: false, model: true, baseUrl: true, key: false, context: true },
    { provider: "openai_compatible", engineBox: false, model: true, baseUrl: true, key: true, context: false },
  ])("$provider shows its own fields", async ({ provider, engineBox, model, baseUrl, key, context }) => {
    const llm = provider === "local" ? { ...LLM, provider: "ollama", managed_local: true } : { ...LLM, provider };
    await renderSettings(llm);
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Provider" })).toHaveValue(provider));
    expect({
      engineBox: screen.queryByTestId("engine-box") !== null,
      model: screen.queryByRole("combobox", { name: "Model" }) !== null,
      baseUrl: screen.queryByLabelText("Base URL") !== null,
      key: screen.queryByLabelText("API key") !== null,
      context: screen.queryByLabelText("Context window (tokens)") !== null,
    }).toEqual({ engineBox, model, baseUrl, key, context });
  });

  it("says when its settings could not be read, and stops saying so once they are", async () => {
    const { backend, SettingsStore } = await renderSettings(LLM, { "GET /config/llm": new HttpError(500, "locked") });
    expect(await screen.findByRole("alert")).toHaveTextContent("Couldn't read these settings");
    // The alert shows while the first load may still read the other pages; a load asked
    // for meanwhile would join it, so it is let end before the page can be read.
    await SettingsStore.load();
    backend.routes["GET /config/llm"] = LLM;
    await SettingsStore.load();
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it.each([
    { typed: "-1", kept: "0" },
    { typed: "4096.5", kept: "4097" },
    { typed: "", kept: "0" },
    { typed: "32768", kept: "32768" },
  ])("the context window keeps $typed as $kept and saves that", async ({ typed, kept }) => {
    const { backend, SettingsStore } = await renderSettings({ ...LLM, provider: "ollama" });
    const field = await screen.findByLabelText<HTMLInputElement>("Context window (tokens)");
    await waitFor(() => expect(field).toHaveValue(8192));
    await fireEvent.change(field, { target: { value: typed } });
    expect(field.value).toBe(kept);
    await SettingsStore.flush();
    expect((backend.bodies("PUT /config/llm").at(-1) as { engine_context_length: number }).engine_context_length).toBe(Number(kept));
  });

  it("after a switch shows the new provider's key state, not the previous one's", async () => {
    let saved: Record<string, unknown> = { ...LLM };
    const view = (): Record<string, unknown> => {
      const keyed = saved.provider === "anthropic";
      return { ...saved, api_key_present: keyed, api_key_source: keyed ? "keychain" : null };
    };
    const { backend, SettingsStore } = await renderSettings(LLM, {
      "GET /config/llm": () => view(),
      "PUT /config/llm": (body) => {
        saved = { ...saved, ...(body as object) };
      },
    });
    await SettingsStore.load();
    expect(await screen.findByText("Stored in your keychain ✓")).toBeInTheDocument();
    await fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), { target: { value: "openai" } });
    expect(screen.queryByText("Stored in your keychain ✓")).toBeNull();
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
    expect(await screen.findByText(/^No key set\./)).toBeInTheDocument();
    expect(backend.bodies("PUT /config/llm").at(-1)).toMatchObject({ provider: "openai" });
  });

  it("masks the key until revealed, and offers Clear only for a stored key", async () => {
    await renderSettings();
    const key = await screen.findByLabelText("API key");
    expect(key).toHaveAttribute("type", "password");
    expect(key).toHaveAttribute("autocomplete", "off");
    expect(key).toHaveAttribute("placeholder", "•••••••• (a key is saved)");
    await fireEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(key).toHaveAttribute("type", "text");
    await fireEvent.click(screen.getByRole("button", { name: "Hide" }));
    expect(key).toHaveAttribute("type", "password");
    expect(screen.getByRole("button", { name: "Clear" })).toBeInTheDocument();
    expect(screen.getByText("Stored in your keychain ✓")).toBeInTheDocument();
  });

  it("names the environment variable a key comes from, without Clear", async () => {
    await renderSettings({ ...LLM, api_key_source: "env", api_key_env: "" });
    expect(await screen.findByText("$ANTHROPIC_API_KEY")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
  });

  it("lists the engine's models with Use and Delete, and starts the engine on request", async () => {
    const { backend } = await renderSettings(
      { ...LLM, provider: "ollama", managed_local: true },
      { "POST /engine/select-model": { ok: true } },
    );
    const list = await screen.findByRole("list", { name: "Installed models" });
    expect(list).toHaveTextContent("llama3.2:3b");
    expect(screen.getByRole("button", { name: "Use gemma2:2b" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Use llama3.2:3b" })).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: "Use gemma2:2b" }));
    await waitFor(() => expect(backend.bodies("POST /engine/select-model")).toEqual([{ model: "gemma2:2b" }]));
    // the settings are read again after the backend changed the model
    await waitFor(() => expect(backend.requests.filter((r) => r === "GET /config/llm").length).toBeGreaterThan(1));
    expect(screen.getByText("stopped")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Start local AI" })).toBeInTheDocument();
  });

  it("a typed model is saved and tested once when Enter is pressed", async () => {
    const { backend } = await renderSettings(LLM, { "POST /config/llm/test": { ok: false, error: "404 model" } });
    const model = await screen.findByRole("combobox", { name: "Model" });
    await waitFor(() => expect(model).toHaveValue("claude-sonnet-4-6"));
    await fireEvent.change(model, { target: { value: "__custom__" } });
    const box = await screen.findByRole("textbox", { name: "Model id" });
    box.focus();
    await fireEvent.input(box, { target: { value: "claude-3-opus" } });
    await fireEvent.keyDown(box, { key: "Enter" });
    await screen.findByText(/Saved, but this model failed a connection test/);
    expect(backend.bodies("PUT /config/llm").map((body) => (body as { model: string }).model)).toEqual(["claude-3-opus"]);
    expect(backend.requests.filter((request) => request === "POST /config/llm/test")).toHaveLength(1);
  });
});
