import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeBackend, HttpError, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { RegistryEntry } from "./registry";

let cleanup: () => void = () => {};

// The first load compiles the page and its rows, which can take longer than
// one test may on a busy machine; compiled modules are kept across reloads.
beforeAll(async () => {
  await import("./McpToolsSection.svelte");
  await import("@testing-library/svelte");
}, 180_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const mail = {
  id: "mail",
  name: "Mail",
  transport: "stdio",
  command: "npx",
  args: ["-y", "mail-mcp"],
  env: { MAIL_TOKEN: "s3cret" },
  url: null,
  headers: {},
  enabled: true,
};
const tracker = { ...mail, id: "tracker", name: "Tracker", transport: "http", command: null, args: [], env: {}, url: "https://mcp.example/mcp", headers: { Authorization: "Bearer abc" } };

async function renderPage(routes: Record<string, Route>) {
  const backend = fakeBackend(routes, { "opener.open_url": () => null });
  vi.resetModules();
  const { SettingsStore } = await import("../settings/settings.svelte");
  const { default: McpToolsSection } = await import("./McpToolsSection.svelte");
  // The testing library shares the freshly loaded Svelte runtime.
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  await SettingsStore.mcp.load();
  testing.render(McpToolsSection);
  return { backend, mcp: SettingsStore.mcp, ...testing };
}

describe("MCP Tools page", () => {
  it("shows a row's environment and headers masked until revealed", async () => {
    const { screen, fireEvent } = await renderPage({ "GET /config/mcp": { servers: [mail, tracker] } });
    for (const [label, text] of [
      ["Environment", "MAIL_TOKEN=s3cret"],
      ["Headers", "Authorization=Bearer abc"],
    ] as const) {
      const box = screen.getByLabelText(label) as HTMLInputElement;
      expect([box.type, box.value]).toEqual(["password", text]);
      const reveal = screen.getByRole("button", { name: `Show ${label.toLowerCase()}` });
      await fireEvent.click(reveal);
      expect([box.type, reveal.getAttribute("aria-pressed")]).toEqual(["text", "true"]);
      await fireEvent.click(reveal);
      expect(box.type).toBe("password");
    }
  });

  it("shows why a sign-out failed, and the row stays signed in", async () => {
    const { screen, fireEvent } = await renderPage({
      "GET /config/mcp": { servers: [tracker], tools: { tracker: [{ name: "create_issue" }] }, authenticated: { tracker: true } },
      "POST /config/mcp/auth/logout": new HttpError(503, "keychain locked"),
    });
    expect(screen.getByText("signed in")).toBeInTheDocument();
    await fireEvent.click(screen.getByRole("button", { name: "sign out" }));
    await vi.waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("Couldn't sign out: 503 keychain locked"));
    expect(screen.getByText("signed in")).toBeInTheDocument();
  });

  it("opens a server's tool list after a discovery that found tools", async () => {
    const { screen, fireEvent } = await renderPage({
      "GET /config/mcp": { servers: [mail] },
      "POST /config/mcp/discover": { ok: true, tools: [{ name: "send_mail", description: "Send a message" }] },
    });
    await fireEvent.click(screen.getByRole("button", { name: "Discover tools" }));
    const toggle = await screen.findByRole("button", { name: /1 tool$/ });
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    // a name cut short stays whole in the tooltip, ahead of the description
    expect(screen.getByText("send_mail")).toHaveAttribute("title", "send_mail\nSend a message");
    await fireEvent.click(toggle);
    expect(screen.queryByText("send_mail")).toBeNull();
  });
});

describe("registry directory", () => {
  const entries: RegistryEntry[] = [
    { name: "com.example.tickets/tracker", title: "Tickets", version: "1.2.0", config: { name: "Tickets", transport: "http", url: "https://t.example/mcp" }, requires: ["Authorization header"] },
    { name: "weather-tools/forecast", title: "Forecast", config: null, unsupported: "needs a container runtime", website: "https://forecast.example", requires: [] },
    { name: "io.github.acme/mail", title: "Mail again", config: { name: "  MAIL ", transport: "stdio", command: "npx" }, requires: [] },
  ];

  async function search(reply: unknown) {
    const page = await renderPage({ "GET /config/mcp": { servers: [mail] }, "GET /mcp/registry?search=&limit=20": reply as Route });
    await page.fireEvent.click(page.screen.getByRole("button", { name: "Browse directory" }));
    await page.fireEvent.keyDown(page.screen.getByRole("textbox", { name: "Search the MCP registry" }), { key: "Enter" });
    return page;
  }

  it("lists each entry with its publisher, what it needs, and whether it can be added", async () => {
    const { screen } = await search({ ok: true, servers: entries });
    const block = async (name: string) => (await screen.findByText(name)).closest("li")!;
    const tickets = await block("Tickets");
    expect(tickets).toHaveTextContent("by tickets.example.com (domain-verified)");
    expect(tickets).toHaveTextContent("v1.2.0");
    expect(tickets).toHaveTextContent("Needs from you: Authorization header — fill these in on the server row after adding.");
    expect(tickets.querySelector("button")).toHaveTextContent("Add");
    expect(tickets.querySelector("button")).toBeEnabled();
    const forecast = await block("Forecast");
    expect(forecast).toHaveTextContent("publisher unknown");
    expect(forecast).toHaveTextContent("info only");
    expect(forecast).toHaveTextContent("Can't be added automatically: needs a container runtime — see project page");
    expect(forecast.querySelector("button")).toBeDisabled();
    expect(forecast.querySelector("button")).toHaveAttribute("title", "needs a container runtime");
    const again = await block("Mail again");
    expect(again.querySelector("button")).toHaveTextContent("Added");
    expect(again.querySelector("button")).toBeDisabled();
  });

  it.each([
    { reply: { ok: true, servers: [] }, text: "No servers matched that search." },
    { reply: { ok: false, error: "registry unreachable" }, text: "registry unreachable" },
  ])("shows $text", async ({ reply, text }) => {
    const { screen } = await search(reply);
    expect(await screen.findByText(text)).toBeInTheDocument();
  });
});
