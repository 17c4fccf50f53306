import { fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell } from "../../tests/shell";

// The Logs & Diagnostics page on its own, against a scripted backend.
let cleanup: () => void = () => {};
// Node reads the time zone from TZ whenever it changes.
declare const process: { env: Record<string, string | undefined> };
const zone = process.env.TZ;

// The first load of the component tree compiles it, which on a busy machine can take
// longer than a test may; the tests' own fresh loads then come from the warm cache.
beforeAll(async () => {
  await import("./LogsDiagnosticsSection.svelte");
}, 180_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
  localStorage.clear();
  process.env.TZ = zone;
});

interface Options {
  entries?: unknown[];
  feedFails?: boolean;
  saveFails?: boolean;
}

async function renderPage(options: Options = {}) {
  const puts: unknown[] = [];
  /** What the backend holds of the retention days, which another writer may change. */
  const held = { retentionDays: 30 };
  const shell = installFakeShell({
    backend_request: (args) => {
      const path = String(args.path);
      if (path === "/config/diagnostics" && args.method === "GET") {
        return { status: 200, body: JSON.stringify({ crash_prompt_enabled: true, retention_days: held.retentionDays, logs_dir: "/logs", consented_at: null }) };
      }
      if (path === "/config/diagnostics") {
        puts.push(JSON.parse(String(args.body)));
        return options.saveFails ? { status: 400, body: '{"detail":"nope"}' } : { status: 200, body: "" };
      }
      if (path.startsWith("/diagnostics/logs")) {
        return options.feedFails ? { status: 503, body: "log store busy" } : { status: 200, body: JSON.stringify({ entries: options.entries ?? [] }) };
      }
      return { status: 404, body: "" };
    },
    reveal_path: () => null,
  });
  vi.resetModules();
  const { default: Section } = await import("./LogsDiagnosticsSection.svelte");
  const { DiagnosticsStore } = await import("./diagnostics.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(Section);
  await waitFor(() => expect(DiagnosticsStore.loaded).toBe(true));
  return { shell, puts, held, DiagnosticsStore };
}

const feed = () => screen.getByRole("region", { name: "Recent events log" });

describe("LogsDiagnosticsSection", () => {
  it.each([
    { name: "saved", saveFails: false, checked: true, alert: null },
    { name: "refused", saveFails: true, checked: false, alert: 'Couldn\'t save the diagnostics settings: 400 {"detail":"nope"}' },
  ])("a checkbox whose save is $name ends checked=$checked", async ({ saveFails, checked, alert }) => {
    const { puts } = await renderPage({ saveFails });
    const box = screen.getByRole("checkbox", { name: "Verbose logging (debug level)" });
    await fireEvent.click(box);
    await waitFor(() => expect(puts).toHaveLength(1));
    await waitFor(() => expect(box).toHaveProperty("checked", checked));
    expect(puts[0]).toEqual({ usage_stats_enabled: false, crash_prompt_enabled: true, verbose: true, retention_days: 30 });
    const shown = screen.queryAllByRole("alert").map((element) => element.textContent?.trim());
    expect(shown).toEqual(alert ? [alert] : []);
  });

  it("an emptied retention field saves and shows 14", async () => {
    const { puts } = await renderPage();
    const field = screen.getByRole("spinbutton", { name: "Keep logs for" });
    expect(field).toHaveValue(30);
    await fireEvent.change(field, { target: { value: "" } });
    await waitFor(() => expect(puts).toEqual([expect.objectContaining({ retention_days: 14 })]));
    expect(field).toHaveValue(14);
  });

  it("days typed but not yet committed stay when a read answers, and are saved on commit", async () => {
    const { puts, held, DiagnosticsStore } = await renderPage();
    const field = screen.getByRole("spinbutton", { name: "Keep logs for" });
    await fireEvent.input(field, { target: { value: "45" } });
    held.retentionDays = 20;
    await DiagnosticsStore.load();
    expect(DiagnosticsStore.retentionDays).toBe(20);
    expect(field).toHaveValue(45);
    await fireEvent.change(field);
    await waitFor(() => expect(puts).toEqual([expect.objectContaining({ retention_days: 45 })]));
    expect(field).toHaveValue(45);
  });

  it("shows each entry as one line of text, markup included", async () => {
    await renderPage({
      entries: [
        { ts: "2026-03-02T09:30:05.123Z", level: "warn", source: "python", event: "external_request_slow", fields: { ms: 5230 } },
        { ts: "2026-03-02T09:30:06.000Z", level: "error", source: "frontend", event: "<img src=x onerror=alert(1)>", fields: { html: "<b>x</b>" } },
      ],
    });
    const lines = () => [...feed().querySelectorAll("div")].map((line) => line.textContent?.replace(/\s+/g, " ").trim());
    await waitFor(() => expect(lines()).toHaveLength(2));
    expect(lines()).toEqual([
      '09:30:05.123 WARN python external_request_slow {"ms":5230}',
      '09:30:06.000 ERROR frontend <img src=x onerror=alert(1)> {"html":"<b>x</b>"}',
    ]);
    expect(feed().querySelector("img, b")).toBeNull();
  });

  it.each([
    { name: "in the events", focus: "events", selected: true },
    { name: "in the search field", focus: "search", selected: false },
  ])("Ctrl+A with the focus $name selects the events only: $selected", async ({ focus, selected }) => {
    await renderPage({ entries: [{ ts: "2026-03-02T09:30:05.123Z", level: "info", source: "rust", event: "app_start" }] });
    await within(feed()).findByText("app_start");
    const target = focus === "events" ? feed() : screen.getByRole("searchbox", { name: "Search events" });
    target.focus();
    await fireEvent.keyDown(target, { key: "a", ctrlKey: true });
    const text = document.getSelection()?.toString() ?? "";
    expect(text.includes("app_start")).toBe(selected);
  });

  it("keeps the old entries under the error of a failed refresh", async () => {
    const { DiagnosticsStore } = await renderPage({ feedFails: true });
    expect(await screen.findByRole("alert")).toHaveTextContent("Couldn't load logs: 503 log store busy");
    expect(within(feed()).getByText("No events match.")).toBeInTheDocument();
    expect(DiagnosticsStore.entries).toEqual([]);
  });

  it("switches the times to local and keeps the choice", async () => {
    process.env.TZ = "America/New_York";
    const { DiagnosticsStore } = await renderPage();
    const zone = screen.getByRole("checkbox", { name: /^Times in/ });
    expect(zone.parentElement).toHaveTextContent("Times in UTC");
    await fireEvent.click(zone);
    expect(DiagnosticsStore.timeLocal).toBe(true);
    expect(localStorage.getItem("diagnostics.logTimeLocal.v1")).toBe("true");
    expect(zone.parentElement).toHaveTextContent(/^Times in E[SD]T$/);
  });

  it("filters ask the backend at once", async () => {
    const { shell } = await renderPage();
    await fireEvent.change(screen.getByRole("combobox", { name: "Level" }), { target: { value: "warn" } });
    await fireEvent.change(screen.getByRole("combobox", { name: "Source" }), { target: { value: "rust" } });
    await fireEvent.input(screen.getByRole("searchbox", { name: "Search events" }), { target: { value: " died " } });
    const paths = shell.calls("backend_request").map((args) => String(args.path)).filter((path) => path.startsWith("/diagnostics/logs"));
    expect(paths.slice(-3)).toEqual([
      "/diagnostics/logs?limit=300&level=warn",
      "/diagnostics/logs?limit=300&level=warn&source=rust",
      "/diagnostics/logs?limit=300&level=warn&source=rust&q=died",
    ]);
  });
});
