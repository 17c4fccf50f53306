import type { Component } from "svelte";
import Blocks from "@lucide/svelte/icons/blocks";
import Bot from "@lucide/svelte/icons/bot";
import HardDrive from "@lucide/svelte/icons/hard-drive";
import Keyboard from "@lucide/svelte/icons/keyboard";
import ListChecks from "@lucide/svelte/icons/list-checks";
import MessageSquareText from "@lucide/svelte/icons/message-square-text";
import Mic from "@lucide/svelte/icons/mic";
import Plug from "@lucide/svelte/icons/plug";
import RefreshCw from "@lucide/svelte/icons/refresh-cw";
import Stethoscope from "@lucide/svelte/icons/stethoscope";
import Users from "@lucide/svelte/icons/users";
import LogsDiagnosticsSection from "../diagnostics/LogsDiagnosticsSection.svelte";
import IntegrationsSection from "../integrations/IntegrationsSection.svelte";
import AiProviderSection from "../provider/AiProviderSection.svelte";
import McpToolsSection from "../mcp/McpToolsSection.svelte";
import PeopleSection from "../people/PeopleSection.svelte";
import TasksSection from "../tasks/TasksSection.svelte";
import UpdatesSection from "../updates/UpdatesSection.svelte";
import type { CategoryId } from "./section";

// The settings screen's navigation. Each page's component is named once, in
// its category's `page`; a category without a page is not shown yet.

export interface Category {
  id: CategoryId;
  label: string;
  /** The heading of the category's group; empty for the first group, which has none. */
  group: "" | "Advanced";
  icon: Component;
  page?: Component;
}

export const CATEGORIES: readonly Category[] = [
  { id: "provider", label: "AI Provider", group: "", icon: Bot, page: AiProviderSection },
  { id: "storage", label: "Recording & Storage", group: "", icon: HardDrive },
  { id: "people", label: "People", group: "", icon: Users, page: PeopleSection },
  { id: "triggers", label: "Voice Triggers", group: "", icon: Mic },
  { id: "shortcuts", label: "Keyboard Shortcuts", group: "", icon: Keyboard },
  { id: "tasks", label: "Tasks", group: "", icon: ListChecks, page: TasksSection },
  { id: "mcp", label: "MCP Tools", group: "", icon: Plug, page: McpToolsSection },
  { id: "integrations", label: "Integrations", group: "", icon: Blocks, page: IntegrationsSection },
  { id: "updates", label: "Updates", group: "", icon: RefreshCw, page: UpdatesSection },
  { id: "prompts", label: "AI Prompts", group: "Advanced", icon: MessageSquareText },
  { id: "diagnostics", label: "Logs & Diagnostics", group: "Advanced", icon: Stethoscope, page: LogsDiagnosticsSection },
];

export interface CategoryGroup {
  heading: string;
  categories: Category[];
}

/** The categories that have a page, in their groups, in navigation order. */
export function categoryGroups(categories: readonly Category[] = CATEGORIES): CategoryGroup[] {
  const groups: CategoryGroup[] = [];
  for (const category of categories) {
    if (!category.page) continue;
    let group = groups.find((entry) => entry.heading === category.group);
    if (!group) {
      group = { heading: category.group, categories: [] };
      groups.push(group);
    }
    group.categories.push(category);
  }
  return groups;
}

/** The category to show for `id`: itself when its page exists, else the first that has one. */
export function shownCategory(id: CategoryId, categories: readonly Category[] = CATEGORIES): Category | undefined {
  return categories.find((entry) => entry.id === id && entry.page) ?? categories.find((entry) => entry.page);
}
