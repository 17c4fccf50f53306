import { McpSection } from "../mcp/mcp-section.svelte";
import { PromptsSection } from "../prompts/prompts-section.svelte";
import { LlmSection } from "../provider/llm-section.svelte";
import { StorageSection } from "../storage/storage-section.svelte";
import { ExecutionSection } from "../tasks/execution-section.svelte";
import { TagsSection } from "../tasks/tags-section.svelte";
import { TriggersSection } from "../triggers/triggers-section.svelte";
import type { SettingsHooks } from "./section";

// Every section of the settings store, one line per page: the key is the
// section's id and the store's member (`SettingsStore.llm`). "llm" is read
// first and alone; the others are then read together, in this order, with
// the llm section's model list.

export function createSections(hooks: SettingsHooks) {
  const prompts = new PromptsSection(hooks);
  return {
    llm: new LlmSection(hooks),
    storage: new StorageSection(hooks),
    prompts,
    triggers: new TriggersSection(hooks, () => prompts.captureDefault()),
    mcp: new McpSection(hooks),
    tags: new TagsSection(hooks),
    execution: new ExecutionSection(hooks),
  };
}

export type Sections = ReturnType<typeof createSections>;

/**
 * The order in which `saveAll` writes the sections; a section that is not
 * listed here (execution, saved by its page at once) or has no `save` is
 * never written by it, and ids without a section yet are skipped.
 */
export const SAVE_ORDER: readonly string[] = ["llm", "storage", "prompts", "triggers", "mcp", "tags"];

/** Each saved section by the name of the page that edits it, for the save status. */
export const SECTION_LABELS: Readonly<Record<string, string>> = {
  llm: "AI Provider",
  storage: "Recording & Storage",
  prompts: "AI Prompts",
  triggers: "Voice Triggers",
  mcp: "MCP Tools",
  tags: "Tasks",
};
