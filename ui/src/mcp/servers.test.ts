import { describe, expect, it } from "vitest";
import { emptyEntry, entryFromServer, parsePairs, serverSlug, serversForSave, serverToWire, type McpServerConfig } from "./servers";

const stored: McpServerConfig = {
  id: "mail",
  name: "Mail",
  transport: "stdio",
  command: "npx",
  args: ["-y", "@acme/mail-mcp", "--profile", "Work Inbox", "a,b", ""],
  env: { MAIL_ACCOUNTS: "work,personal", TOKEN: "t=1, x" },
  url: null,
  headers: {},
  enabled: false,
};

describe("serverSlug", () => {
  it.each([
    ["My Tools", "my-tools"],
    ["  Padded  ", "padded"],
    ["two  blanks", "two--blanks"],
    ["tab\there", "tab\there"],
    ["", "server"],
    ["   ", "server"],
  ])("%j gives %j", (name, slug) => {
    expect(serverSlug(name)).toBe(slug);
  });
});

describe("parsePairs", () => {
  it.each([
    { text: "A=1, B, =x, C=a=b", pairs: { A: "1", C: "a=b" } },
    { text: " KEY = spaced value ,KEY=later", pairs: { KEY: "later" } },
    { text: "", pairs: {} },
    { text: "NO_EQUALS", pairs: {} },
  ])("$text", ({ text, pairs }) => {
    expect(parsePairs(text)).toEqual(pairs);
  });
});

describe("tool-server round trip", () => {
  it("sends a stored server back unchanged when nothing was edited", () => {
    const row = entryFromServer(stored);
    expect([row.args, row.env]).toEqual(["-y @acme/mail-mcp --profile Work Inbox a,b ", "MAIL_ACCOUNTS=work,personal, TOKEN=t=1, x"]);
    expect(serverToWire(row)).toEqual(stored);
    expect(serversForSave([row])).toEqual([stored]);
  });

  it.each([
    { name: "arguments edited", change: { args: "-y  @acme/mail-mcp, --verbose" }, wire: { args: ["-y", "@acme/mail-mcp", "--verbose"], env: stored.env } },
    { name: "environment edited", change: { env: "A=1, B=2" }, wire: { args: stored.args, env: { A: "1", B: "2" } } },
    { name: "edited back to the shown text", change: { args: "-y @acme/mail-mcp --profile Work Inbox a,b " }, wire: { args: stored.args, env: stored.env } },
  ])("$name: only the edited text is read again", ({ change, wire }) => {
    const row = { ...entryFromServer(stored), ...change };
    expect(serverToWire(row)).toMatchObject(wire);
  });

  it("keeps headers holding commas for an http server", () => {
    const remote: McpServerConfig = { ...stored, id: "gh", transport: "http", command: null, args: [], env: {}, url: "https://mcp.example/mcp", headers: { Authorization: "Bearer a,b" }, enabled: true };
    expect(serverToWire(entryFromServer(remote))).toEqual(remote);
  });

  it("switching to http sends empty arguments and environment but keeps their text", () => {
    const row = { ...entryFromServer(stored), transport: "http" as const, url: "  https://x.example/mcp " };
    expect(serverToWire(row)).toMatchObject({ command: null, args: [], env: {}, url: "https://x.example/mcp", headers: {} });
    expect(row.args).toContain("Work Inbox");
  });

  it.each([
    { change: { command: "  " }, command: null },
    { change: { command: " uvx " }, command: "uvx" },
  ])("a stdio command $change.command is sent as $command", ({ change, command }) => {
    expect(serverToWire({ ...emptyEntry(), name: "x", ...change }).command).toBe(command);
  });
});

describe("serversForSave", () => {
  it("names a new row from its name at its first save and keeps that id", () => {
    const row = { ...emptyEntry(), name: "My Tools", command: "npx" };
    expect(serverToWire(row).id).toBe("my-tools");
    serversForSave([row]);
    row.name = "Renamed";
    expect(serversForSave([row])[0]!.id).toBe("my-tools");
  });

  it("never sends empty rows; a blank name with a command is saved as server", () => {
    const blankName = { ...emptyEntry(), name: "   ", command: "npx" };
    expect(serversForSave([emptyEntry(), blankName]).map((server) => server.id)).toEqual(["server"]);
  });
});
