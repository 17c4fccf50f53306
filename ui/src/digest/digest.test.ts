import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, HttpError } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import { canOpen, itemSubject, relativeTime } from "./digest.svelte";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

async function freshDigest() {
  vi.resetModules();
  return import("./digest.svelte");
}

const ALL = "GET /integrations/items?limit=100";
const EMAIL = "GET /integrations/items?limit=100&capability=email";
const item = (id: string, capability = "email") => ({ item_id: id, capability, subject: id, ts: 1 });
const connectors = (stamp: number) => ({
  integrations: [{ health: { capabilities: { email: { last_sync_at: stamp }, calendar: {} } } }, { health: {} }],
});

describe("feed filters", () => {
  it.each([
    { name: "Email", presses: ["email"], requests: [EMAIL] },
    { name: "back to All", presses: ["email", ""], requests: [EMAIL, ALL] },
    { name: "the same filter twice", presses: ["email", "email"], requests: [EMAIL] },
    { name: "All while All is shown", presses: [""], requests: [] },
  ] as const)("$name requests $requests", async ({ presses, requests }) => {
    const backend = fakeBackend({ [ALL]: { items: [] }, [EMAIL]: { items: [] } });
    const { DigestStore } = await freshDigest();
    for (const capability of presses) await DigestStore.setFilter(capability);
    expect(backend.requests).toEqual(requests);
  });

  it("keeps the newest filter's items when an older reply arrives last", async () => {
    const slowAll = deferred();
    const backend = fakeBackend({ [ALL]: () => slowAll.promise, [EMAIL]: { items: [item("mail")] } });
    const { DigestStore } = await freshDigest();
    const first = DigestStore.load();
    await DigestStore.setFilter("email");
    slowAll.release({ items: [item("old-1"), item("old-2")] });
    await first;
    expect(DigestStore.items.map((entry) => entry.item_id)).toEqual(["mail"]);
    expect(DigestStore.loading).toBe(false);
    expect(backend.requests).toEqual([ALL, EMAIL]);
  });

  it("shows a failed load's message and keeps the previous items", async () => {
    const backend = fakeBackend({ [ALL]: { items: [item("a")] } });
    const { DigestStore } = await freshDigest();
    await DigestStore.load();
    backend.routes[ALL] = new HttpError(500, "boom");
    await DigestStore.load();
    expect([DigestStore.error, DigestStore.items.length, DigestStore.loading]).toEqual(["500 boom", 1, false]);
  });
});

describe("sync and reload", () => {
  it("reloads at once when no connector started syncing", async () => {
    const backend = fakeBackend({ "GET /integrations": connectors(100), "POST /sync": { count: 0 }, [ALL]: { items: [item("a")] } });
    const { DigestStore } = await freshDigest();
    await DigestStore.refresh();
    expect(backend.requests).toEqual(["GET /integrations", "POST /sync", ALL]);
    expect(DigestStore.items).toHaveLength(1);
  });

  it("waits for a newer sync, reading every 1.5 s", async () => {
    vi.useFakeTimers();
    let reads = 0;
    const backend = fakeBackend({
      "GET /integrations": () => connectors(++reads >= 3 ? 200 : 100),
      "POST /sync": { count: 2 },
      [ALL]: { items: [] },
    });
    const { DigestStore } = await freshDigest();
    const run = DigestStore.refresh();
    await vi.advanceTimersByTimeAsync(1499);
    expect(backend.requests).toEqual(["GET /integrations", "POST /sync"]);
    expect(DigestStore.loading).toBe(true);
    await vi.advanceTimersByTimeAsync(1501);
    await run;
    expect(backend.requests).toEqual(["GET /integrations", "POST /sync", "GET /integrations", "GET /integrations", ALL]);
    expect(DigestStore.loading).toBe(false);
  });

  it("gives up after 45 s without a newer sync and still reloads", async () => {
    vi.useFakeTimers();
    const backend = fakeBackend({ "GET /integrations": connectors(100), "POST /sync": { count: 1 }, [ALL]: { items: [] } });
    const { DigestStore } = await freshDigest();
    const run = DigestStore.refresh();
    await vi.advanceTimersByTimeAsync(45_000);
    await run;
    const polls = backend.requests.filter((request) => request === "GET /integrations").length;
    expect([polls, backend.requests.at(-1), DigestStore.error]).toEqual([1 + 30, ALL, null]);
  });

  it("treats unreadable sync times as 0 and a failed sync as the feed error, without reloading", async () => {
    const backend = fakeBackend({ "GET /integrations": new HttpError(500, "x"), "POST /sync": new HttpError(503, "busy") });
    const { DigestStore } = await freshDigest();
    await DigestStore.refresh();
    expect(backend.requests).toEqual(["GET /integrations", "POST /sync"]);
    expect([DigestStore.error, DigestStore.loading]).toEqual(["503 busy", false]);
  });
});

describe("briefings", () => {
  it("generates for the chosen period and shows the count", async () => {
    const backend = fakeBackend({ "POST /integrations/digest": { digest: "## Today", item_count: 1 } });
    const { DigestStore } = await freshDigest();
    await DigestStore.generateBriefing("yesterday");
    await DigestStore.generateBriefing();
    expect(backend.bodies("POST /integrations/digest")).toEqual([{ period: "yesterday" }, { period: "yesterday" }]);
    expect([DigestStore.briefing, DigestStore.briefingCount, DigestStore.briefingLoading]).toEqual(["## Today", 1, false]);
  });

  it("applies only the newest of overlapping generations", async () => {
    const today = deferred();
    fakeBackend({
      "POST /integrations/digest": (body) => ((body as { period: string }).period === "today" ? today.promise : { digest: "week", item_count: 9 }),
    });
    const { DigestStore } = await freshDigest();
    const first = DigestStore.generateBriefing("today");
    const second = DigestStore.generateBriefing("week");
    await second;
    expect([DigestStore.briefing, DigestStore.briefingLoading]).toEqual(["week", false]);
    today.release(new HttpError(500, "late failure"));
    await first;
    expect([DigestStore.briefing, DigestStore.briefingCount, DigestStore.briefingError, DigestStore.briefingPeriod]).toEqual([
      "week",
      9,
      null,
      "week",
    ]);
  });

  it("keeps loading on while the newest generation still runs", async () => {
    const week = deferred();
    fakeBackend({
      "POST /integrations/digest": (body) => ((body as { period: string }).period === "week" ? week.promise : { digest: "today", item_count: 1 }),
    });
    const { DigestStore } = await freshDigest();
    const newest = DigestStore.generateBriefing("week");
    const _older = DigestStore.generateBriefing("today");
    const newer = DigestStore.generateBriefing("week");
    await _older;
    expect(DigestStore.briefingLoading).toBe(true);
    week.release({ digest: "the week", item_count: 4 });
    await Promise.all([newest, newer]);
    expect([DigestStore.briefing, DigestStore.briefingLoading]).toEqual(["the week", false]);
  });

  it("shows a failed briefing's message", async () => {
    fakeBackend({ "POST /integrations/digest": new HttpError(400, "no AI provider") });
    const { DigestStore } = await freshDigest();
    await DigestStore.generateBriefing();
    expect([DigestStore.briefingError, DigestStore.briefingLoading]).toEqual(["400 no AI provider", false]);
  });
});

describe("asking the inbox", () => {
  it.each([
    { period: "today", sent: "week" },
    { period: "yesterday", sent: "yesterday" },
    { period: "week", sent: "week" },
  ] as const)("a question while the period is $period is sent for $sent", async ({ period, sent }) => {
    const backend = fakeBackend({ "POST /integrations/ask": { answer: "Reply to Lena." } });
    const { DigestStore } = await freshDigest();
    DigestStore.briefingPeriod = period;
    DigestStore.askInput = "  Who needs a reply?  ";
    await DigestStore.ask();
    expect(backend.bodies("POST /integrations/ask")).toEqual([{ question: "Who needs a reply?", period: sent }]);
    expect([DigestStore.askAnswer, DigestStore.askInput]).toEqual(["Reply to Lena.", "  Who needs a reply?  "]);
  });

  it("sends nothing for a blank question and shows a failure", async () => {
    const backend = fakeBackend({ "POST /integrations/ask": new HttpError(500, "down") });
    const { DigestStore } = await freshDigest();
    DigestStore.askInput = "   ";
    await DigestStore.ask();
    expect(backend.requests).toEqual([]);
    DigestStore.askInput = "Anything?";
    await DigestStore.ask();
    expect([DigestStore.askError, DigestStore.askAnswer, DigestStore.askLoading]).toEqual(["500 down", "", false]);
  });
});

describe("item texts", () => {
  const now = Date.UTC(2026, 2, 10, 12, 0, 0);
  const ago = (seconds: number) => now / 1000 - seconds;

  it.each([
    { name: "30 s", ts: ago(30), text: "just now" },
    { name: "90 s", ts: ago(90), text: "1m ago" },
    { name: "2 h 5 min", ts: ago(2 * 3600 + 300), text: "2h ago" },
    { name: "3 days", ts: ago(3 * 86_400), text: "3d ago" },
    { name: "8 days", ts: ago(8 * 86_400), text: new Date(ago(8 * 86_400) * 1000).toLocaleDateString() },
    { name: "the future", ts: ago(-600), text: new Date(ago(-600) * 1000).toLocaleString() },
    { name: "no time", ts: undefined, text: "" },
  ])("$name ago reads $text", ({ ts, text }) => {
    expect(relativeTime(ts, now)).toBe(text);
  });

  it.each([
    { item: { item_id: "1", capability: "calendar", subject: "" }, subject: "(untitled event)" },
    { item: { item_id: "2", capability: "email" }, subject: "(no subject)" },
    { item: { item_id: "3", capability: "messages", subject: "Hi" }, subject: "Hi" },
  ])("subject of $item.capability: $subject", ({ item, subject }) => {
    expect(itemSubject(item)).toBe(subject);
  });

  it.each([
    { url: "https://mail.example.com/1", open: true },
    { url: "HTTP://x", open: true },
    { url: "message:%3Cid%3E", open: true },
    { url: "file:///home/notes.txt", open: false },
    { url: "javascript:alert(1)", open: false },
    { url: "", open: false },
    { url: undefined, open: false },
  ])("$url can be opened: $open", ({ url, open }) => {
    expect(canOpen(url)).toBe(open);
  });
});
