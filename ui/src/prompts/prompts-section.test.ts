import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError, type Route } from "../../tests/backend";
import { sectionHooks } from "../../tests/section-hooks";
import { removeFakeShell } from "../../tests/shell";
import { groupPrompts, promptOverrideOf, promptRows, type EditedPrompt } from "./prompts-section.svelte";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
});

const spec = (id: string, group: string, extra: Partial<EditedPrompt> = {}): EditedPrompt => ({
  id,
  group,
  label: id,
  description: `${id} does things`,
  default: "Summarize the meeting.",
  override: null,
  placeholders: [],
  locked_prefix: null,
  locked_suffix: null,
  text: "Summarize the meeting.",
  ...extra,
});

describe("prompt texts", () => {
  it.each([
    { text: "Summarize the meeting.", override: "" },
    { text: "  Summarize the meeting.\n", override: "" },
    { text: "", override: "" },
    { text: " Be brief. ", override: "Be brief." },
  ])("the text $text overrides with $override", ({ text, override }) => {
    expect(promptOverrideOf({ text, default: "Summarize the meeting." })).toBe(override);
  });

  it.each([
    { text: "", fallback: 1000, rows: 12 },
    { text: "", fallback: 100, rows: 3 },
    { text: "", fallback: 400, rows: 5 },
    { text: "x".repeat(181), fallback: 10, rows: 3 },
    { text: "x".repeat(5000), fallback: 10, rows: 12 },
  ])("a text of $text.length characters over a default of $fallback has $rows rows", ({ text, fallback, rows }) => {
    expect(promptRows({ text, default: "d".repeat(fallback) })).toBe(rows);
  });

  it("keeps two runs of one group apart", () => {
    const groups = groupPrompts([spec("a", "A"), spec("b", "B"), spec("c", "A"), spec("d", "A")]);
    expect(groups.map((run) => [run.group, run.specs.map((entry) => entry.id)])).toEqual([
      ["A", ["a"]],
      ["B", ["b"]],
      ["A", ["c", "d"]],
    ]);
  });
});

const hooks = sectionHooks();

describe("prompts section", () => {
  async function freshSection(routes: Record<string, Route>) {
    const backend = fakeBackend(routes);
    vi.resetModules();
    const { PromptsSection } = await import("./prompts-section.svelte");
    return { backend, prompts: new PromptsSection(hooks) };
  }

  it("edits the override or the default and sends one member per prompt", async () => {
    const { backend, prompts } = await freshSection({
      "GET /config/prompts": { prompts: [spec("summary", "S", { override: "Mine." }), spec("ask", "S", { override: "" })] },
      "PUT /config/prompts": { ok: true },
    });
    await prompts.load();
    expect(prompts.promptSpecs.map((entry) => entry.text)).toEqual(["Mine.", "Summarize the meeting."]);
    await prompts.save();
    expect(backend.bodies("PUT /config/prompts")).toEqual([{ prompts: { summary: "Mine.", ask: "" } }]);
  });

  it("never sends overrides when the list did not load", async () => {
    const { backend, prompts } = await freshSection({ "GET /config/prompts": new HttpError(500, "down") });
    await expect(prompts.load()).rejects.toThrow();
    await prompts.save();
    expect(backend.bodies("PUT /config/prompts")).toEqual([]);
  });
});

describe("AI Prompts page", () => {
  async function renderPage(routes: Record<string, Route>) {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const backend = fakeBackend({ "PUT /config/prompts": { ok: true }, "PUT /config/storage": { ok: true }, "GET /config/storage": {}, ...routes });
    vi.resetModules();
    const { SettingsStore } = await import("../settings/settings.svelte");
    const { default: Page } = await import("./AiPromptsSection.svelte");
    const testing = await import("@testing-library/svelte");
    cleanup = testing.cleanup;
    await SettingsStore.load();
    testing.render(Page);
    return { backend, SettingsStore, ...testing };
  }

  it("says when the list could not be read", async () => {
    const { screen } = await renderPage({ "GET /config/prompts": new HttpError(500, "down") });
    expect(screen.getByTestId("prompts-empty")).toHaveTextContent("Couldn't load the prompt list — is the backend running?");
  });

  it("marks an edited prompt, resets it, and shows the parts always applied", async () => {
    const { backend, screen, fireEvent } = await renderPage({
      "GET /config/prompts": {
        prompts: [spec("summary", "Sessions", { label: "Session summary", locked_suffix: "## Summary\n## Decisions", placeholders: [{ token: "{transcript}", hint: null }] })],
      },
    });
    const box = screen.getByLabelText(/Session summary/);
    expect(screen.queryByTestId("prompt-modified")).toBeNull();
    await fireEvent.input(box, { target: { value: "Be brief." } });
    expect(screen.getByTestId("prompt-modified")).toHaveTextContent("· modified");
    await fireEvent.click(screen.getByRole("button", { name: "Reset to default" }));
    expect(screen.queryByTestId("prompt-modified")).toBeNull();
    expect(box).toHaveValue("Summarize the meeting.");
    await fireEvent.input(box, { target: { value: "" } });
    expect(screen.queryByTestId("prompt-modified")).toBeNull();
    expect(box).toHaveAttribute("placeholder", "Summarize the meeting.");
    await vi.advanceTimersByTimeAsync(600);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/prompts").at(-1)).toEqual({ prompts: { summary: "" } }));
    const toggle = screen.getByRole("button", { name: "Always applied (not editable)" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    await fireEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("After your text:").nextElementSibling?.textContent).toBe("## Summary\n## Decisions");
    expect(screen.getByText("{transcript}")).toBeInTheDocument();
  });

  it("saves an emptied summary limit as 1200", async () => {
    const { backend, screen, fireEvent } = await renderPage({ "GET /config/prompts": { prompts: [] }, "GET /config/storage": { session_summary_max_tokens: 800 } });
    const box = screen.getByLabelText("Summary max tokens");
    expect(box).toHaveValue(800);
    await fireEvent.change(box, { target: { value: "" } });
    await vi.advanceTimersByTimeAsync(600);
    await vi.waitFor(() => expect(backend.bodies("PUT /config/storage").at(-1)).toMatchObject({ session_summary_max_tokens: 1200 }));
    expect(box).toHaveValue(1200);
  });
});
