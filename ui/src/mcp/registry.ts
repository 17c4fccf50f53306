import type { McpServerConfig } from "./servers";

// Entries of the public MCP registry as the backend relays them.

export interface RegistryEntry {
  name: string;
  title: string;
  version?: string;
  description?: string;
  repository?: string;
  website?: string;
  config: Partial<McpServerConfig> | null;
  unsupported?: string;
  requires: string[];
}

export interface Publisher {
  label: string;
  kind: "GitHub-verified" | "domain-verified";
}

const GITHUB_NAMESPACE = "io.github.";

/** Who published an entry, read from its reversed-domain namespace; null when unknown. */
export function publisherOf(name: string): Publisher | null {
  const slash = name.indexOf("/");
  const namespace = slash < 0 ? "" : name.slice(0, slash);
  if (!namespace.includes(".")) return null;
  if (namespace.startsWith(GITHUB_NAMESPACE)) return { label: `github.com/${namespace.slice(GITHUB_NAMESPACE.length)}`, kind: "GitHub-verified" };
  return { label: namespace.split(".").reverse().join("."), kind: "domain-verified" };
}

/** The entry's badge: how it runs. */
export function kindBadge(entry: RegistryEntry): string {
  if (!entry.config) return "info only";
  if (entry.config.transport === "http") return "hosted";
  return entry.config.command || "local";
}

function shellWord(word: string): string {
  return /^[\w@%+=:,./-]+$/.test(word) ? word : `"${word.replace(/(["\\$`])/g, "\\$1")}"`;
}

/** What adding the entry will run or contact: its command line, or its URL. */
export function commandLine(config: Partial<McpServerConfig>): string {
  if (config.transport === "http") return config.url ?? "";
  return [config.command ?? "", ...(config.args ?? [])].filter((word) => word !== "").map(shellWord).join(" ");
}
