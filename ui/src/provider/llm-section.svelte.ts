import { SvelteMap } from "svelte/reactivity";
import { EngineStore } from "../engine/engine.svelte";
import { apiRequest, queryString, toError } from "../lib/api";
import { ConfirmedFields, fieldsOf } from "../lib/confirmed";
import { OnTheirWay } from "../lib/on-their-way.svelte";
import { FreshReads, type ReadOptions } from "../lib/fresh-reads";
import { ItemActions } from "../lib/item-actions.svelte";
import { SerialWrites } from "../lib/serial-writes";
import { ConfirmDialogStore } from "../stores/confirm.svelte";
import type { SettingsHooks, SettingsSection } from "../settings/section";
import { clampNumber, type NumberRule } from "../storage/numbers";
import { specOf, type LlmConfig, type ProviderSpec } from "./provider-specs";

// The AI Provider page's part of the settings: which language model the
// backend uses, its key, its model list and the connection test.

export const CUSTOM_MODEL = "__custom__";
export const SLOW_TEST_MS = 8000;
/** The context window: a whole number of tokens, 0 letting the engine decide. */
export const CONTEXT_LENGTH_RULE: NumberRule = { min: 0, step: 1024, fallback: 0, integer: true };
export const CUSTOM_MODEL_WARNING =
  "Saved, but this model failed a connection test — recordings may fall back to raw text until it responds.";
/** Before the reason a committed custom model's save failed (the model is then not tested). */
export const CUSTOM_MODEL_UNSAVED = "Couldn't save this model: ";
/** Before the reason the settings shown could not be saved before a connection test. */
export const TEST_UNSAVED = "Failed: couldn't save these settings, so they were not tested: ";

interface ModelsReply {
  ok?: boolean;
  models?: string[];
  error?: string;
}

interface TestReply {
  ok?: boolean;
  error?: string;
  model?: string;
  ms?: number;
  sample?: string;
}

/** What a provider was last set up with, so switching back restores it. */
interface ProviderSetup {
  model: string;
  baseUrl: string;
  apiKeyEnv: string;
}

type KeySource = "keychain" | "env" | null;

/** The fields the page edits and the save sends. */
const LLM_FIELDS = ["provider", "model", "baseUrl", "apiKeyEnv", "engineContextLength"] as const;
type LlmFields = Pick<LlmSection, (typeof LLM_FIELDS)[number]>;

function keySourceOf(value: unknown): KeySource {
  return value === "keychain" || value === "env" ? value : null;
}

/** The page's provider id of a stored configuration: the built-in engine reads as "local". */
function providerOf(config: Partial<LlmConfig>): string {
  return config.provider === "ollama" && config.managed_local === true ? "local" : String(config.provider ?? "");
}

/** The text of `testConfig` for a passing test. */
export function testPassedText(reply: TestReply): string {
  const model = reply.model ?? "";
  if (typeof reply.ms !== "number") return `OK — ${model}: ${reply.sample ?? ""}`;
  const seconds = (reply.ms / 1000).toFixed(1);
  if (reply.ms >= SLOW_TEST_MS) {
    return (
      `OK — ${model} responded in ${seconds}s. That's slow: actions using this model (preparing args, field lookups, ` +
      "summaries) will take this long each and the app may feel unresponsive. Consider a faster/smaller model or a cloud provider."
    );
  }
  return `OK — ${model} (${seconds}s): ${reply.sample ?? ""}`;
}

export function modelStatusText(reply: ModelsReply | null): string {
  const count = reply?.ok && Array.isArray(reply.models) ? reply.models.length : 0;
  if (count > 0) return `${count} model${count > 1 ? "s" : ""} available — pick one, or choose Custom… to type your own.`;
  return reply?.error ? "Couldn't list models — enter one manually below." : "No models found — enter one manually below.";
}

export class LlmSection implements SettingsSection {
  provider = $state("anthropic");
  model = $state("");
  baseUrl = $state("");
  apiKeyEnv = $state("");
  engineContextLength = $state(8192);
  /** Null while it is not known for the provider shown (read again after a switch). */
  keyPresent = $state<boolean | null>(null);
  keySource = $state<KeySource>(null);
  keyBackend = $state("keyring");
  apiKey = $state("");
  modelOptions = $state<string[]>([]);
  modelStatus = $state("");
  modelCustom = $state(false);
  modelBroken = $state(false);
  modelWarning = $state("");
  /** The last failure of "Use" or "Delete" on an installed local model. */
  localModelError = $state("");
  /** A connection test runs: the next one waits for a press after it. */
  testing = $state(false);
  /** A download asked for here runs (the engine starting first, then the download). */
  downloading = $state(false);

  /** The status of the last key saved or cleared, by the provider whose key it was. */
  readonly #keyNotes = new SvelteMap<string, string>();
  /** The last connection test's outcome, by the provider it tested. */
  readonly #testNotes = new SvelteMap<string, string>();
  /** "Use" of each installed model, one press at a time. */
  readonly #uses = new ItemActions();
  /** Delete of each installed model, one press at a time. */
  readonly #deletes = new ItemActions();

  readonly spec: ProviderSpec = $derived(specOf(this.provider));
  readonly modelSelectValue: string = $derived(
    this.modelCustom || !this.modelOptions.includes(this.model) ? CUSTOM_MODEL : this.model,
  );

  readonly #hooks: SettingsHooks;
  readonly #reads: FreshReads;
  /** What the backend holds: an edit it does not hold yet stays on the page through a read. */
  readonly #stored: ConfirmedFields<LlmFields>;
  #setups = new Map<string, ProviderSetup>();
  #modelsRequest = 0;
  /** Key state reads take a ticket as they leave; a reply older than the state shown is dropped. */
  #keyRequest = 0;
  #keyShown = 0;
  /**
   * Keys saved and cleared leave one at a time, so that the backend keeps the last one the user
   * gave; after a failed one (which the backend may have applied) the key state is read again.
   */
  readonly #keyWrites = new SerialWrites(() => void this.#refreshKeyState());
  /** Each provider's newest key write on its way: the same one pressed again sends nothing, another is the newer choice. */
  readonly #keysOnTheirWay = new OnTheirWay<string>();
  /**
   * Local models chosen leave one at a time; after a failed choice (which the backend may have
   * applied) the settings are read again.
   */
  readonly #modelChoices = new SerialWrites(() => void this.#hooks.load());

  constructor(hooks: SettingsHooks) {
    this.#hooks = hooks;
    this.#reads = new FreshReads(hooks.saves);
    this.#stored = new ConfirmedFields(this.#fields());
  }

  async load(options?: ReadOptions): Promise<void> {
    await this.#reads.read(
      () => {
        // Also a key state read: a key saved or cleared (and read again) after it left is newer.
        const ticket = ++this.#keyRequest;
        return apiRequest<Partial<LlmConfig>>("/config/llm").then((config) => ({ ticket, config }));
      },
      ({ ticket, config }) => {
        const read: LlmFields = {
          provider: providerOf(config),
          model: config.model ?? "",
          baseUrl: config.base_url ?? "",
          apiKeyEnv: config.api_key_env ?? "",
          engineContextLength: config.engine_context_length ?? 8192,
        };
        const fields = this.#stored.read(this.#fields(), read);
        // A switch not saved yet keeps what it set up: the read's model and addresses are another provider's.
        if (fields.provider !== read.provider) {
          Object.assign(fields, { model: this.model, baseUrl: this.baseUrl, apiKeyEnv: this.apiKeyEnv });
        }
        // The key box never shows a stored key. What the user typed stays until they save or clear
        // it, or until the provider it was typed for is no longer the one shown.
        if (fields.provider !== this.provider) this.apiKey = "";
        Object.assign(this, fields);
        // The key state is the saved provider's; a switch not saved yet has its own.
        this.#showKeyState(ticket, () => (read.provider === this.provider ? this.#applyKeyState(config) : this.#forgetKeyState()));
        this.#setups.clear();
      },
      options,
    );
  }

  async save(): Promise<void> {
    // A local model chosen before this save is older: the backend takes it first.
    await this.#modelChoices.settled();
    const saved = this.#stored.sending(this.#fields());
    const spec = this.spec;
    const body: LlmConfig = {
      provider: this.provider === "local" ? "ollama" : this.provider,
      model: this.model,
      base_url: spec.baseUrlField && this.baseUrl !== "" ? this.baseUrl : null,
      api_key_env: spec.apiKeyField ? this.apiKeyEnv : "",
      engine_context_length: clampNumber(this.engineContextLength, CONTEXT_LENGTH_RULE),
      managed_local: this.provider === "local",
    };
    await apiRequest("/config/llm", { method: "PUT", body });
    saved();
  }

  edited(): boolean {
    return this.#stored.edited(this.#fields());
  }

  /** Whether the user's edits wait for a save that stores them. */
  holdsEdits(): boolean {
    return this.#stored.holdsEdits(this.#fields());
  }

  /** The status of the shown provider's key saved or cleared; another provider's never shows with it. */
  get keyStatus(): string {
    return this.#keyNotes.get(this.provider) ?? "";
  }

  /** The outcome of the shown provider's last connection test; another provider's never shows with it. */
  get testResult(): string {
    return this.#testNotes.get(this.provider) ?? "";
  }

  /** A "Use" of the installed model `tag` is on its way. */
  isUsing(tag: string): boolean {
    return this.#uses.running(tag);
  }

  /** A delete of the installed model `tag` is on its way. */
  isDeleting(tag: string): boolean {
    return this.#deletes.running(tag);
  }

  #fields(): LlmFields {
    return fieldsOf(this, LLM_FIELDS);
  }

  #applyKeyState(config: Partial<LlmConfig>): void {
    this.keyPresent = Boolean(config.api_key_present);
    this.keySource = keySourceOf(config.api_key_source);
    this.keyBackend = config.key_storage_backend ?? "keyring";
  }

  /**
   * Read the key state again. The backend answers for the provider it has saved,
   * so a reply about another provider (a switch whose save failed) leaves the
   * state unknown rather than showing that provider's key.
   */
  async #refreshKeyState(): Promise<void> {
    const ticket = ++this.#keyRequest;
    try {
      const config = await apiRequest<Partial<LlmConfig>>("/config/llm");
      this.#showKeyState(ticket, () => {
        if (providerOf(config) === this.provider) this.#applyKeyState(config);
        else this.#forgetKeyState();
      });
    } catch {
      // the key line keeps what it showed
    }
  }

  #showKeyState(ticket: number, show: () => void): void {
    if (ticket < this.#keyShown) return;
    this.#keyShown = ticket;
    show();
  }

  #forgetKeyState(): void {
    this.keyPresent = null;
    this.keySource = null;
  }

  /** After a switch: the key state is the new provider's only once the switch is saved. */
  async #keyStateAfterSwitch(): Promise<void> {
    const ticket = ++this.#keyRequest;
    this.#showKeyState(ticket, () => this.#forgetKeyState());
    await this.#hooks.flush();
    if (ticket === this.#keyRequest) await this.#refreshKeyState();
  }

  /** Fill the model list from the provider (or the built-in engine). */
  async refreshModels(): Promise<void> {
    const request = ++this.#modelsRequest;
    this.modelStatus = "Loading models…";
    let options: string[] = [];
    let status = "";
    if (this.provider === "local") {
      try {
        const engine = await apiRequest<{ models?: string[] } | null>("/engine/status");
        options = engine?.models ?? [];
      } catch {
        options = [];
      }
    } else {
      try {
        const reply = await apiRequest<ModelsReply | null>("/config/llm/models", {
          method: "POST",
          body: { provider: this.provider, base_url: this.baseUrl || null, api_key_env: this.apiKeyEnv || "" },
        });
        options = reply?.ok && Array.isArray(reply.models) ? reply.models : [];
        status = modelStatusText(reply);
      } catch {
        options = [];
      }
    }
    if (request !== this.#modelsRequest) return; // the provider changed meanwhile
    this.modelOptions = options;
    this.modelStatus = status;
    this.modelCustom = options.length === 0 || !options.includes(this.model);
  }

  onModelSelect(value: string): void {
    if (value === CUSTOM_MODEL) {
      this.modelCustom = true;
      return;
    }
    this.modelCustom = false;
    this.model = value;
    this.modelBroken = false;
    this.modelWarning = "";
    this.#hooks.scheduleSave();
  }

  /**
   * The typed model id was committed: save it and, once the backend holds it, check that it
   * answers. A failed save shows why instead, and the model stays in its box for the next save.
   */
  async commitCustomModel(): Promise<void> {
    this.modelCustom = true;
    if (this.model.trim() === "") {
      this.modelBroken = false;
      this.modelWarning = "";
      return;
    }
    const { provider, model } = this;
    // The outcome is about this model: one chosen since (or another provider) shows its own.
    const show = (broken: boolean, warning: string) => {
      if (this.provider !== provider || this.model !== model) return;
      this.modelBroken = broken;
      this.modelWarning = warning;
    };
    const unsaved = (await this.#hooks.saveAll()).unsaved.get(this);
    if (unsaved !== undefined) {
      show(false, CUSTOM_MODEL_UNSAVED + unsaved);
      return;
    }
    let passed = false;
    try {
      passed = (await apiRequest<TestReply | null>("/config/llm/test", { method: "POST" }))?.ok === true;
    } catch {
      passed = false;
    }
    show(!passed, passed ? "" : CUSTOM_MODEL_WARNING);
  }

  /**
   * Switch provider. The model, base URL and key variable go back to what this
   * provider was last set up with, or to its defaults: a value kept from
   * another provider would send that provider's key to this one's address.
   */
  onProviderChange(id: string): void {
    this.#setups.set(this.provider, { model: this.model, baseUrl: this.baseUrl, apiKeyEnv: this.apiKeyEnv });
    this.provider = id;
    const spec = specOf(id);
    const setup = this.#setups.get(id) ?? { model: spec.defaultModel, baseUrl: "", apiKeyEnv: spec.apiKeyField ? spec.keyEnv : "" };
    this.model = setup.model;
    this.baseUrl = setup.baseUrl;
    this.apiKeyEnv = setup.apiKeyEnv;
    this.modelBroken = false;
    this.modelWarning = "";
    this.apiKey = "";
    this.#hooks.scheduleSave();
    void this.#keyStateAfterSwitch();
    void this.refreshModels();
  }

  /**
   * Save the typed key for the provider shown. Its status stays with that provider: a switch
   * while the write is on its way never shows it under another one's key.
   */
  async saveKey(): Promise<void> {
    const provider = this.provider;
    const key = this.apiKey.trim();
    if (key === "") {
      this.#keyNotes.set(provider, "Enter a key first.");
      return;
    }
    const write = `save ${key}`;
    if (this.#keysOnTheirWay.get(provider) === write) return;
    this.#keyNotes.set(provider, "Saving…");
    try {
      const body = { provider, api_key: key };
      await this.#keysOnTheirWay.run(provider, write, () => this.#keyWrites.run(() => apiRequest("/config/llm/key", { method: "PUT", body })));
    } catch (error) {
      this.#keyNotes.set(provider, `Save failed: ${toError(error).message}`);
      return;
    }
    // A key typed since (for another provider, say) stays in the box.
    if (this.provider === provider && this.apiKey.trim() === key) this.apiKey = "";
    await this.#refreshKeyState();
    this.#keyNotes.set(provider, "Saved ✓");
    void this.refreshModels();
  }

  async clearKey(): Promise<void> {
    const provider = this.provider;
    if (this.#keysOnTheirWay.get(provider) === "clear") return;
    this.#keyNotes.set(provider, "Clearing…");
    try {
      const path = `/config/llm/key${queryString({ provider })}`;
      await this.#keysOnTheirWay.run(provider, "clear", () => this.#keyWrites.run(() => apiRequest(path, { method: "DELETE" })));
    } catch (error) {
      this.#keyNotes.set(provider, `Clear failed: ${toError(error).message}`);
      return;
    }
    if (this.provider === provider) this.apiKey = "";
    await this.#refreshKeyState();
    this.#keyNotes.set(provider, "Cleared.");
  }

  /**
   * Make an installed local model the one in use: the backend stores it as the built-in
   * engine's model itself. That is the user's newest choice of the model, newer than an edit
   * of it whose save failed: the page shows it at once, a later save never writes that edit
   * back, and a read shows what the backend then holds. Rejects when the choice failed.
   */
  async chooseLocalModel(tag: string): Promise<void> {
    // A change still waiting for its save is written first, so that it never follows the choice.
    await this.#hooks.flush();
    const chosen: Partial<LlmFields> = { provider: "local", model: tag, baseUrl: "", apiKeyEnv: "" };
    Object.assign(this, chosen);
    this.#stored.sentElsewhere(chosen);
    // The backend saves the chosen model: a read of the settings on its way may miss it.
    await this.#reads.change(() => this.#modelChoices.run(() => EngineStore.selectModel(tag)));
  }

  /**
   * "Use" on an installed local model; the settings are read again once it is in use. A press
   * while that model's Use runs does nothing; another model's is the newer choice, sent after it.
   */
  async useLocalModel(tag: string): Promise<void> {
    // A model on its way out cannot be the one in use.
    if (this.#deletes.running(tag)) return;
    await this.#uses.run([tag], async () => {
      this.localModelError = "";
      try {
        await this.chooseLocalModel(tag);
      } catch (error) {
        this.localModelError = `Couldn't use ${tag}: ${toError(error).message}`;
        return;
      }
      await this.#hooks.load();
    });
  }

  /** Delete an installed local model, after asking; a press while its delete or Use runs does nothing. */
  deleteLocalModel(tag: string): void {
    if (this.#deletes.running(tag) || this.#uses.running(tag)) return;
    ConfirmDialogStore.ask(
      `Delete ${tag}?`,
      "Its files are removed from this computer. You can download it again later.",
      async () => {
        // Chosen meanwhile: the model in use is not deleted under it.
        if (this.#uses.running(tag)) return;
        await this.#deletes.run([tag], async () => {
          this.localModelError = "";
          try {
            await EngineStore.deleteModel(tag);
          } catch (error) {
            this.localModelError = `Couldn't delete ${tag}: ${toError(error).message}`;
          }
          // A delete whose call failed may have been done: the list shows what the engine holds.
          await this.refreshModels();
        });
      },
      "Delete",
    );
  }

  /** Download a local model (starting the engine first); true when it finished. One at a time. */
  async downloadLocalModel(text: string): Promise<boolean> {
    const tag = text.trim();
    if (tag === "" || this.downloading) return false;
    this.downloading = true;
    try {
      if (!(await EngineStore.ensureAndPull(tag))) return false;
      await this.refreshModels();
      return true;
    } finally {
      this.downloading = false;
    }
  }

  /**
   * Test the configuration as the backend has it saved. A change still waiting
   * for its save is written first, so the test is of what the page shows; when
   * the backend does not hold that (its save failed), nothing is tested.
   */
  async testConfig(): Promise<void> {
    if (this.testing) return;
    this.testing = true;
    // The outcome is the provider's shown now: a switch meanwhile never shows it with another.
    const provider = this.provider;
    const show = (text: string) => this.#testNotes.set(provider, text);
    show("Testing…");
    try {
      const unsaved = (await this.#hooks.flush()).unsaved.get(this);
      if (unsaved !== undefined) {
        show(TEST_UNSAVED + unsaved);
        return;
      }
      const reply = (await apiRequest<TestReply | null>("/config/llm/test", { method: "POST" })) ?? {};
      show(reply.ok === false ? `Failed: ${reply.error ?? ""}` : testPassedText(reply));
    } catch (error) {
      show(`Failed: ${toError(error).message}`);
    } finally {
      this.testing = false;
    }
  }
}
