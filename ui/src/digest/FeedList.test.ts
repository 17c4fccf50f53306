import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function renderFeed(reply: object) {
  const opened: unknown[] = [];
  fakeBackend({ "GET /integrations/items?limit=100": reply }, { "opener.open_url": (args) => void opened.push(args.url) });
  vi.resetModules();
  const { DigestStore } = await import("./digest.svelte");
  const { default: FeedList } = await import("./FeedList.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  await DigestStore.load();
  return { view: testing.render(FeedList), opened, testing };
}

describe("FeedList", () => {
  it("shows the empty state when nothing has synced", async () => {
    const { view } = await renderFeed({ items: [] });
    expect(view.getByText("Nothing here yet.")).toBeInTheDocument();
  });

  it("shows a card's parts, and Open only for links it may hand on", async () => {
    const { view, opened, testing } = await renderFeed({
      items: [
        { item_id: "1", capability: "email", subject: "", author: "Lena", summary: "Sign the renewal.", preview: "ignored", url: "https://mail.example.com/1", tasks: [{ id: "t", status: "pending", task: "Review clauses" }], ts: 1 },
        { item_id: "2", capability: "calendar", subject: "", preview: "Focus time", url: "file:///etc/passwd" },
      ],
    });
    const cards = view.container.querySelectorAll("li[data-capability]");
    expect([...cards].map((card) => card.querySelector("h3")!.textContent)).toEqual(["(no subject)", "(untitled event)"]);
    expect(cards[0]!.textContent).toContain("Lena");
    expect(cards[0]!.textContent).not.toContain("ignored");
    expect(cards[0]!.textContent).toContain("Action items");
    expect(cards[1]!.querySelector("button")).toBeNull();
    await testing.fireEvent.click(view.getByRole("button", { name: "Open" }));
    await vi.waitFor(() => expect(opened).toEqual(["https://mail.example.com/1"]));
  });
});
