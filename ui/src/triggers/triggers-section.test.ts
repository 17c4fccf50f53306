import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import { entryOf, ruleOf, type TriggerRuleEntry } from "./triggers-section.svelte";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

const row = (fields: Partial<TriggerRuleEntry>): TriggerRuleEntry => ({
  label: "",
  category: null,
  destination: "notes",
  enabled: true,
  phrases: "",
  prompt: "",
  promptDefault: "",
  ...fields,
});

describe("trigger rules", () => {
  it.each([
    { rule: { label: "Decision", phrases: ["we decided"] }, enabled: true, destination: "notes" },
    { rule: { label: "X", enabled: false, destination: "tasks" }, enabled: false, destination: "tasks" },
    { rule: { label: "X", enabled: null, destination: "" }, enabled: true, destination: "notes" },
    { rule: { label: "X", destination: "calendar" }, enabled: true, destination: "calendar" },
  ])("reads $rule", ({ rule, enabled, destination }) => {
    expect(entryOf(rule)).toMatchObject({ enabled, destination });
  });

  it.each([
    { name: "label and phrases", entry: row({ label: " Todo ", phrases: " a,, b ,  " }), saved: { label: "Todo", phrases: ["a", "b"], prompt: null } },
    { name: "label only", entry: row({ label: "Todo" }), saved: { label: "Todo", phrases: [], prompt: null } },
    { name: "phrases only", entry: row({ phrases: "remember this" }), saved: { label: "", phrases: ["remember this"] } },
    { name: "an instruction only", entry: row({ prompt: " Capture the number. " }), saved: { label: "", phrases: [], prompt: "Capture the number." } },
    { name: "a blank instruction", entry: row({ label: "Todo", prompt: "   " }), saved: { prompt: null } },
    { name: "nothing", entry: row({ label: "  ", phrases: " , ", prompt: " " }), saved: null },
  ])("a row with $name", ({ entry, saved }) => {
    const rule = ruleOf(entry);
    if (saved === null) expect(rule).toBeNull();
    else expect(rule).toMatchObject(saved);
  });
});

describe("Voice Triggers page", () => {
  async function renderPage(routes: Record<string, Route>) {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const backend = fakeBackend({ "PUT /config/triggers": { ok: true }, "PUT /config/prompts": { ok: true }, ...routes });
    vi.resetModules();
    const { SettingsStore } = await import("../settings/settings.svelte");
    const { ConfirmDialogStore } = await import("../stores/confirm.svelte");
    const { default: Page } = await import("./VoiceTriggersSection.svelte");
    const testing = await import("@testing-library/svelte");
    cleanup = testing.cleanup;
    await SettingsStore.load();
    testing.render(Page);
    return { backend, SettingsStore, ConfirmDialogStore, ...testing };
  }

  const loaded = {
    enabled: true,
    user_names: ["Tovan", "Tovie"],
    rules: [
      { label: "Decision", destination: "notes", phrases: ["we decided"], prompt: null, prompt_default: "Write it up." },
      { label: "", phrases: ["remember this"], prompt: "One line." },
    ],
  };

  it("shows the rules with their default instruction and the alert box ticked when the reply leaves it out", async () => {
    const { screen } = await renderPage({ "GET /config/triggers": loaded });
    const instructions = screen.getAllByRole("textbox", { name: "AI capture instruction" });
    expect(instructions[0]).toHaveAttribute("placeholder", "Write it up.");
    expect(instructions[0]?.getAttribute("title")).toMatch(/^AI capture instruction for this trigger\. Empty = the default shown/);
    expect(instructions[1]).toHaveAttribute("placeholder", "Optional: what the AI should capture");
    expect(screen.getByRole("checkbox", { name: "Alert me when a question is directed at me" })).toBeChecked();
    expect(screen.getByLabelText("Your name & nicknames")).toHaveValue("Tovan, Tovie");
  });

  it("adds a rule focused, with the edited capture prompt as its placeholder, and saves it once it holds something", async () => {
    const { backend, screen, fireEvent } = await renderPage({
      "GET /config/triggers": loaded,
      "GET /config/prompts": { prompts: [{ id: "trigger_capture", group: "Live", label: "Capture", description: "", default: "Default.", override: " Edited. ", placeholders: [] }] },
    });
    await fireEvent.click(screen.getByRole("button", { name: "+ Add trigger" }));
    const labels = screen.getAllByRole("textbox", { name: "Label" });
    expect(labels).toHaveLength(3);
    expect(document.activeElement).toBe(labels[2]);
    expect(screen.getAllByRole("textbox", { name: "AI capture instruction" })[2]).toHaveAttribute("placeholder", "Edited.");
    await fireEvent.input(screen.getAllByRole("textbox", { name: "Trigger phrases" })[2]!, { target: { value: "ping me, , later " } });
    await fireEvent.change(screen.getAllByRole("combobox", { name: "Destination" })[2]!, { target: { value: "tasks" } });
    await vi.advanceTimersByTimeAsync(600);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/triggers")).toHaveLength(1));
    expect(backend.bodies("PUT /config/triggers")[0]).toEqual({
      enabled: true,
      user_names: ["Tovan", "Tovie"],
      question_alerts_enabled: true,
      rules: [
        { label: "Decision", category: null, destination: "notes", enabled: true, phrases: ["we decided"], prompt: null },
        { label: "", category: null, destination: "notes", enabled: true, phrases: ["remember this"], prompt: "One line." },
        { label: "", category: null, destination: "tasks", enabled: true, phrases: ["ping me", "later"], prompt: null },
      ],
    });
  });

  it("keeps a destination it does not offer through a save, showing it as Notes", async () => {
    const stored = { ...loaded, rules: [{ label: "Meeting", destination: "calendar", phrases: ["book it"] }] };
    const { backend, screen, fireEvent } = await renderPage({ "GET /config/triggers": stored });
    expect(screen.getByRole("combobox", { name: "Destination" })).toHaveDisplayValue("→ Notes");
    await fireEvent.input(screen.getByRole("textbox", { name: "Trigger phrases" }), { target: { value: "book it, schedule it" } });
    await vi.advanceTimersByTimeAsync(600);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/triggers")).toHaveLength(1));
    expect((backend.bodies("PUT /config/triggers")[0] as { rules: { destination: string }[] }).rules[0]!.destination).toBe("calendar");
  });

  it("asks before removing a rule, by its label or as this trigger, then saves", async () => {
    const { backend, screen, fireEvent, ConfirmDialogStore } = await renderPage({ "GET /config/triggers": loaded });
    const removes = screen.getAllByRole("button", { name: "Remove this trigger" });
    await fireEvent.click(removes[1]!);
    expect([ConfirmDialogStore.title, ConfirmDialogStore.body]).toEqual(["Remove “this trigger”?", "This can't be undone."]);
    ConfirmDialogStore.cancel();
    await fireEvent.click(removes[0]!);
    expect(ConfirmDialogStore.title).toBe("Remove “Decision”?");
    ConfirmDialogStore.confirm();
    await vi.advanceTimersByTimeAsync(600);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/triggers")).toHaveLength(1));
    expect((backend.bodies("PUT /config/triggers")[0] as { rules: unknown[] }).rules).toHaveLength(1);
  });

  it("removes the rule whose removal was confirmed, also when a read moved the rules meanwhile", async () => {
    const decision = { label: "Decision", phrases: ["we decided"] };
    const risk = { label: "Risk", phrases: ["risk is"] };
    const stored = { ...loaded, rules: [decision, risk] };
    const { backend, screen, fireEvent, ConfirmDialogStore, SettingsStore } = await renderPage({ "GET /config/triggers": () => structuredClone(stored) });
    await fireEvent.click(screen.getAllByRole("button", { name: "Remove this trigger" })[1]!);
    expect(ConfirmDialogStore.title).toBe("Remove “Risk”?");
    // Another rule is added elsewhere, ahead of the others, and read while the dialog is open.
    stored.rules = [{ label: "Blocker", phrases: ["blocked on"] }, decision, risk];
    await SettingsStore.load();
    ConfirmDialogStore.confirm();
    await vi.advanceTimersByTimeAsync(600);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/triggers")).toHaveLength(1));
    expect((backend.bodies("PUT /config/triggers")[0] as { rules: { label: string }[] }).rules.map((rule) => rule.label)).toEqual(["Blocker", "Decision"]);
  });

  it("never saves the triggers or storage that could not be read, even when read again, and says so", async () => {
    const { backend, SettingsStore, screen } = await renderPage({
      "GET /config/triggers": new HttpError(500, "down"),
      "GET /config/storage": new HttpError(500, "down"),
      "GET /config/prompts": { prompts: [{ id: "a", group: "G", label: null, description: "", default: "x", override: null, placeholders: [] }] },
    });
    SettingsStore.triggers.addRule();
    SettingsStore.triggers.rules[0]!.label = "Lost";
    SettingsStore.storage.summaryMaxTokens = 300;
    await SettingsStore.saveAll();
    expect(backend.bodies("PUT /config/triggers")).toEqual([]);
    expect(backend.bodies("PUT /config/storage")).toEqual([]);
    expect(backend.bodies("PUT /config/prompts")).toEqual([{ prompts: { a: "" } }]);
    expect(backend.requests.filter((request) => request === "GET /config/triggers" || request === "GET /config/storage")).toHaveLength(4);
    expect([SettingsStore.saveStatus, SettingsStore.saveDetail]).toEqual([
      "Save failed",
      "Recording & Storage not saved: couldn't read it from the backend (500 down); Voice Triggers not saved: couldn't read it from the backend (500 down)",
    ]);
    expect(screen.getByTestId("settings-unread")).toHaveTextContent("Couldn't read these settings");
  });
});
