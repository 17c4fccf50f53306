import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, holdableRoute, HttpError, type FakeBackend, type RouteHandler } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { ReadOptions } from "../lib/fresh-reads";
import type { SaveOutcome, SettingsHooks, SettingsSection } from "./section";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

const IDS = ["llm", "storage", "triggers", "tags", "mcp", "prompts", "execution"] as const;
const SAVE_ORDER = ["llm", "storage", "prompts", "triggers", "mcp", "tags"];

/**
 * A section holding one value, read from and written to /config/{id}; its reads follow the
 * saves, and keep a value that no save has stored yet (also one set before the first read).
 */
async function makeSectionClass() {
  const { apiRequest } = await import("../lib/api");
  const { ConfirmedFields } = await import("../lib/confirmed");
  const { FreshReads } = await import("../lib/fresh-reads");
  return class ValueSection implements SettingsSection {
    value = "default";
    readonly #reads: InstanceType<typeof FreshReads>;
    readonly #stored = new ConfirmedFields({ value: "default" });
    constructor(
      readonly id: string,
      hooks: SettingsHooks,
    ) {
      this.#reads = new FreshReads(hooks.saves);
    }
    async load(options?: ReadOptions) {
      await this.#reads.read(
        () => apiRequest<{ value: string }>(`/config/${this.id}`),
        (reply) => (this.value = this.#stored.read({ value: this.value }, { value: reply.value }).value),
        options,
      );
    }
    edited() {
      return this.#stored.edited({ value: this.value });
    }
    async save() {
      const saved = this.#stored.sending({ value: this.value });
      await apiRequest(`/config/${this.id}`, { method: "PUT", body: { value: this.value } });
      saved();
    }
  };
}

/** A backend holding every section's value, and a store over value sections. */
async function setup(options: { failLoad?: string[]; failSave?: string[] } = {}) {
  const stored: Record<string, string> = Object.fromEntries(IDS.map((id) => [id, `stored-${id}`]));
  const backend = fakeBackend();
  for (const id of IDS) {
    backend.routes[`GET /config/${id}`] = () => {
      if (options.failLoad?.includes(id)) return new HttpError(500, "boom");
      return { value: stored[id] };
    };
    backend.routes[`PUT /config/${id}`] = (body) => {
      if (options.failSave?.includes(id)) return new HttpError(500, "boom");
      stored[id] = (body as { value: string }).value;
    };
  }
  vi.resetModules();
  const ValueSection = await makeSectionClass();
  const { createSettingsStore } = await import("./settings.svelte");
  const store = createSettingsStore(
    (hooks) => Object.fromEntries(IDS.map((id) => [id, new ValueSection(id, hooks)])) as Record<(typeof IDS)[number], InstanceType<typeof ValueSection>>,
    SAVE_ORDER,
    Object.fromEntries(IDS.map((id) => [id, `Page ${id}`])),
  );
  return { store, backend, stored };
}

const puts = (backend: FakeBackend) => backend.requests.filter((call) => call.startsWith("PUT"));

/** Each section a save left unsaved, by id, with why. */
function unsavedIds(store: Awaited<ReturnType<typeof setup>>["store"], outcome: SaveOutcome): Record<string, string> {
  const sections = store as unknown as Record<string, SettingsSection>;
  return Object.fromEntries(IDS.filter((id) => outcome.unsaved.has(sections[id]!)).map((id) => [id, outcome.unsaved.get(sections[id]!)!]));
}

describe("SettingsStore load", () => {
  it("reads the language-model settings first, then the others together", async () => {
    const { store, backend } = await setup();
    const llmReply = deferred();
    const read = backend.routes["GET /config/llm"] as RouteHandler;
    backend.routes["GET /config/llm"] = async (body) => {
      await llmReply.promise;
      return read(body);
    };
    const loading = store.load();
    await vi.waitFor(() => expect(backend.requests).toEqual(["GET /config/llm"]));
    llmReply.release(undefined);
    await loading;
    expect(backend.requests.slice(1).sort()).toEqual(IDS.filter((id) => id !== "llm").map((id) => `GET /config/${id}`).sort());
    expect(store.llm.value).toBe("stored-llm");
  });

  it("keeps a failed section's fields as they were", async () => {
    const { store } = await setup({ failLoad: ["triggers"] });
    store.triggers.value = "typed";
    await store.load();
    expect([store.triggers.value, store.storage.value]).toEqual(["typed", "stored-storage"]);
  });
});

describe("SettingsStore saveAll", () => {
  it("writes the sections in order and leaves execution alone", async () => {
    const { store, backend } = await setup();
    await store.load();
    const outcome = await store.saveAll();
    expect(puts(backend)).toEqual(SAVE_ORDER.map((id) => `PUT /config/${id}`));
    expect([store.saveStatus, store.saveFailed, unsavedIds(store, outcome)]).toEqual(["Saved ✓", false, {}]);
  });

  it.each(["llm", "storage", "prompts", "triggers", "mcp", "tags"])(
    "a refused write of %s ends the save there and says which section and why",
    async (failing) => {
      const { store, backend } = await setup({ failSave: [failing] });
      await store.load();
      const outcome = await store.saveAll();
      const upTo = SAVE_ORDER.slice(0, SAVE_ORDER.indexOf(failing) + 1).map((id) => `PUT /config/${id}`);
      expect(puts(backend)).toEqual(upTo);
      expect([store.saveStatus, store.saveFailed, store.saveDetail]).toEqual(["Save failed", true, `Page ${failing}: 500 boom`]);
      // The sections it wrote before are saved; the refused one and those after it are not.
      const after = SAVE_ORDER.slice(SAVE_ORDER.indexOf(failing) + 1);
      expect(unsavedIds(store, outcome)).toEqual({ [failing]: "500 boom", ...Object.fromEntries(after.map((id) => [id, `Page ${failing}: 500 boom`])) });
      // Waiting for the saves afterwards tells the same.
      expect(unsavedIds(store, await store.flush())).toEqual(unsavedIds(store, outcome));
    },
  );

  it.each(SAVE_ORDER.flatMap((failing) => [false, true].map((changed) => ({ failing, changed }))))(
    "after a failed read of $failing (changed there: $changed), a save reads it again, writes every other section, never its defaults, and says what is not saved",
    async ({ failing, changed }) => {
      const { store, backend, stored } = await setup({ failLoad: [failing] });
      await store.load();
      for (const id of SAVE_ORDER.filter((other) => changed || other !== failing)) {
        (store as unknown as Record<string, { value: string }>)[id]!.value = `changed-${id}`;
      }
      const reads = backend.requests.length;
      const outcome = await store.saveAll();
      expect(unsavedIds(store, outcome)).toEqual({ [failing]: `couldn't read these settings from the backend${changed ? ": 500 boom" : ""}` });
      expect(stored[failing]).toBe(`stored-${failing}`);
      expect(puts(backend)).toEqual(SAVE_ORDER.filter((id) => id !== failing).map((id) => `PUT /config/${id}`));
      for (const id of SAVE_ORDER.filter((other) => other !== failing)) expect(stored[id]).toBe(`changed-${id}`);
      // Only a section the user changed is read again; one left alone keeps what the backend holds.
      expect(backend.requests.slice(reads).filter((call) => call.startsWith("GET"))).toEqual(changed ? [`GET /config/${failing}`] : []);
      expect([store.saveStatus, store.saveFailed, store.saveDetail]).toEqual(
        changed ? ["Save failed", true, `Page ${failing} not saved: couldn't read it from the backend (500 boom)`] : ["Saved ✓", false, ""],
      );
    },
  );

  it("a section changed before it could be read is read by the save, and written over what the read gave", async () => {
    const failLoad = ["storage"];
    const { store, backend, stored } = await setup({ failLoad });
    await store.load();
    store.storage.value = "changed";
    failLoad.length = 0;
    stored.storage = "stored elsewhere";
    const outcome = await store.saveAll();
    expect([stored.storage, store.saveStatus, store.saveDetail, unsavedIds(store, outcome), [...store.unread]]).toEqual(["changed", "Saved ✓", "", {}, []]);
    expect(backend.requests.lastIndexOf("GET /config/storage")).toBeLessThan(backend.requests.indexOf("PUT /config/storage"));
  });

  it("a save after a refused one clears the reason", async () => {
    const failSave = ["storage"];
    const { store } = await setup({ failSave });
    await store.load();
    await store.saveAll();
    expect(store.saveDetail).toBe("Page storage: 500 boom");
    failSave.length = 0;
    const outcome = await store.saveAll();
    expect([store.saveStatus, store.saveFailed, store.saveDetail, unsavedIds(store, outcome)]).toEqual(["Saved ✓", false, "", {}]);
  });

  it("saves a section once a later read of it succeeded", async () => {
    const failLoad = ["storage"];
    const { store, stored } = await setup({ failLoad });
    await store.load();
    expect([...store.unread]).toEqual(["storage"]);
    failLoad.length = 0;
    await store.load();
    expect([...store.unread]).toEqual([]);
    store.storage.value = "changed";
    await store.saveAll();
    expect([stored.storage, store.saveStatus]).toEqual(["changed", "Saved ✓"]);
  });

  it("a section read once keeps being saved when a later read fails", async () => {
    const failLoad: string[] = [];
    const { store, stored } = await setup({ failLoad });
    await store.load();
    failLoad.push("storage");
    await store.load();
    expect([...store.unread]).toEqual([]);
    store.storage.value = "changed";
    await store.saveAll();
    expect([stored.storage, store.saveStatus]).toEqual(["changed", "Saved ✓"]);
  });

  it("never overlaps saves, and the save that follows a running one writes the last values", async () => {
    const { store, backend, stored } = await setup();
    await store.load();
    const firstWrite = deferred();
    let open = 0;
    let mostOpen = 0;
    const write = backend.routes["PUT /config/llm"] as RouteHandler;
    backend.routes["PUT /config/llm"] = async (body) => {
      open += 1;
      mostOpen = Math.max(mostOpen, open);
      if (puts(backend).length === 1) await firstWrite.promise;
      open -= 1;
      return write(body);
    };
    store.llm.value = "one";
    const first = store.saveAll();
    store.llm.value = "two";
    const second = store.saveAll();
    store.llm.value = "three";
    const third = store.saveAll();
    expect(third).toBe(second);
    firstWrite.release(undefined);
    await Promise.all([first, second, third]);
    expect(mostOpen).toBe(1);
    expect(backend.bodies("PUT /config/llm")).toEqual([
      { value: "one" },
      { value: "three" },
    ]);
    expect(stored.llm).toBe("three");
  });

  it("a save asked for while a refused one runs answers with the outcome of the save that follows", async () => {
    const { store, backend, stored } = await setup();
    await store.load();
    const refusal = deferred();
    const write = backend.routes["PUT /config/llm"] as RouteHandler;
    backend.routes["PUT /config/llm"] = async (body) => (puts(backend).length === 1 ? refusal.promise : write(body));
    store.llm.value = "one";
    const first = store.saveAll();
    await vi.waitFor(() => expect(puts(backend)).toHaveLength(1));
    store.llm.value = "two";
    const second = store.saveAll();
    refusal.release(new HttpError(500, "boom"));
    const [before, after] = [unsavedIds(store, await first), unsavedIds(store, await second)];
    expect(before.llm).toBe("500 boom");
    expect([after, stored.llm]).toEqual([{}, "two"]);
  });

  it("a load started while a save runs reads after the save", async () => {
    const { store, backend } = await setup();
    await store.load();
    const write = deferred();
    const put = backend.routes["PUT /config/tags"] as RouteHandler;
    backend.routes["PUT /config/tags"] = async (body) => {
      await write.promise;
      return put(body);
    };
    store.tags.value = "new tags";
    const saving = store.saveAll();
    const loading = store.load();
    await vi.waitFor(() => expect(backend.requests.at(-1)).toBe("PUT /config/tags"));
    write.release(undefined);
    await Promise.all([saving, loading]);
    expect(store.tags.value).toBe("new tags");
    expect(backend.requests.indexOf("PUT /config/tags")).toBeLessThan(backend.requests.lastIndexOf("GET /config/llm"));
  });
});

/** Hold the next read of section `id` on its way until released. */
function holdNextRead(backend: FakeBackend, id: string) {
  const read = holdableRoute(backend.routes[`GET /config/${id}`] as RouteHandler);
  backend.routes[`GET /config/${id}`] = read.route;
  return read.holdNext();
}

const reads = (backend: FakeBackend, id: string) => backend.requests.filter((call) => call === `GET /config/${id}`).length;

describe("SettingsStore: a read on its way while a field changes", () => {
  it.each([
    { name: "a save that succeeds: the change stays and is read back", failSave: false, shown: "typed", status: "Saved ✓" },
    { name: "a save that fails: the change stays for the next save", failSave: true, shown: "typed", status: "Save failed" },
  ])("is held until the change's save has ended, then read again: $name", async ({ failSave, shown, status }) => {
    vi.useFakeTimers();
    const refused: string[] = [];
    const { store, backend } = await setup({ failSave: refused });
    await store.load();
    const read = holdNextRead(backend, "storage");
    const loading = store.load();
    await vi.waitFor(() => expect(reads(backend, "storage")).toBe(2));
    store.storage.value = "typed";
    store.scheduleSave();
    if (failSave) refused.push("storage");
    read.release();
    await vi.advanceTimersByTimeAsync(499);
    expect(store.storage.value).toBe("typed");
    await vi.advanceTimersByTimeAsync(1);
    await loading;
    expect([store.storage.value, store.saveStatus, reads(backend, "storage")]).toEqual([shown, status, 3]);
  });

  it("a save asked for while the first load runs is written, and that load ends after it", async () => {
    const { store, backend, stored } = await setup();
    const read = holdNextRead(backend, "storage");
    const loading = store.load();
    await vi.waitFor(() => expect(reads(backend, "storage")).toBe(1));
    store.llm.value = "typed";
    const saving = store.saveAll();
    read.release();
    await Promise.all([saving, loading]);
    expect([stored.llm, store.llm.value, store.storage.value, reads(backend, "storage")]).toEqual(["typed", "typed", "stored-storage", 2]);
  });
});

describe("SettingsStore scheduleSave", () => {
  it("does nothing before the first load has finished", async () => {
    vi.useFakeTimers();
    const { store, backend } = await setup();
    store.storage.value = "early";
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(2000);
    expect(puts(backend)).toEqual([]);
  });

  it("keeps a change made while the first load still runs and saves it 500 ms after that load", async () => {
    vi.useFakeTimers();
    const { store, backend, stored } = await setup();
    const slowRead = deferred();
    backend.routes["GET /config/prompts"] = () => slowRead.promise;
    const loading = store.load();
    const readSoFar = () => [backend.requests.includes("GET /config/prompts"), store.storage.value];
    await vi.waitFor(() => expect(readSoFar()).toEqual([true, "stored-storage"]));
    store.storage.value = "chosen while loading";
    store.scheduleSave();
    await vi.advanceTimersByTimeAsync(2000);
    expect(puts(backend)).toEqual([]);
    slowRead.release({ value: "stored-prompts" });
    await loading;
    await vi.advanceTimersByTimeAsync(499);
    expect(puts(backend)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(store.saveStatus).toBe("Saved ✓"));
    expect(stored.storage).toBe("chosen while loading");
    // Read again (the screen opened later), the settings are not written again.
    const written = puts(backend).length;
    await store.load();
    await vi.advanceTimersByTimeAsync(2000);
    expect(puts(backend).length).toBe(written);
  });

  it("three changes 200 ms apart give one save, 500 ms after the third", async () => {
    vi.useFakeTimers();
    const { store, backend } = await setup();
    await store.load();
    for (let change = 0; change < 3; change += 1) {
      store.storage.value = `change ${change}`;
      store.scheduleSave();
      await vi.advanceTimersByTimeAsync(200);
    }
    await vi.advanceTimersByTimeAsync(299);
    expect(puts(backend)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(store.saveStatus).toBe("Saved ✓"));
    expect(puts(backend)).toEqual(SAVE_ORDER.map((id) => `PUT /config/${id}`));
  });

  it.each([
    { name: "a change still waiting is saved at once", change: true, saved: true },
    { name: "nothing is saved without a waiting change", change: false, saved: false },
  ])("closing the screen: $name", async ({ change, saved }) => {
    vi.useFakeTimers();
    const { store, backend, stored } = await setup();
    await store.load();
    if (change) {
      store.storage.value = "last";
      store.scheduleSave();
      await vi.advanceTimersByTimeAsync(100);
    }
    store.dispose();
    await vi.advanceTimersByTimeAsync(0);
    await vi.waitFor(() => expect(puts(backend).length > 0).toBe(saved));
    await vi.advanceTimersByTimeAsync(1000);
    expect(puts(backend).length).toBe(saved ? SAVE_ORDER.length : 0);
    if (saved) expect(stored.storage).toBe("last");
  });
});
