import { describe, expect, it } from "vitest";
import { commandLine, kindBadge, publisherOf, type RegistryEntry } from "./registry";

describe("publisherOf", () => {
  it.each([
    { name: "io.github.acme-labs/filesystem", publisher: { label: "github.com/acme-labs", kind: "GitHub-verified" } },
    { name: "com.example.tickets/tracker", publisher: { label: "tickets.example.com", kind: "domain-verified" } },
    { name: "weather-tools/forecast", publisher: null },
    { name: "no-slash.example", publisher: null },
  ])("$name", ({ name, publisher }) => {
    expect(publisherOf(name)).toEqual(publisher);
  });
});

const entry = (config: RegistryEntry["config"]): RegistryEntry => ({ name: "a/b", title: "B", config, requires: [] });

describe("kindBadge and commandLine", () => {
  it.each([
    { config: null, badge: "info only" },
    { config: { transport: "http" as const, url: "https://x.example/mcp" }, badge: "hosted", line: "https://x.example/mcp" },
    { config: { transport: "stdio" as const, command: "npx", args: ["-y", "pkg", "/home/me/Shared Notes", 'a"b'] }, badge: "npx", line: 'npx -y pkg "/home/me/Shared Notes" "a\\"b"' },
    { config: { transport: "stdio" as const, command: "" }, badge: "local", line: "" },
  ])("$badge", ({ config, badge, line }) => {
    expect(kindBadge(entry(config))).toBe(badge);
    if (config) expect(commandLine(config)).toBe(line);
  });
});
