import { afterEach, describe, expect, it, vi } from "vitest";
import type { FieldOptionsReply } from "./args-review";
import { FieldLookups, LOOKUP_DEBOUNCE_MS } from "./field-lookups.svelte";

afterEach(() => {
  vi.useRealTimers();
});

function scripted() {
  const pending: { key: string; tool: string | null; reset: boolean; answer: (reply: FieldOptionsReply) => void }[] = [];
  const lookups = new FieldLookups(
    (key, tool, reset) => new Promise<FieldOptionsReply>((answer) => pending.push({ key, tool, reset, answer })),
  );
  return { lookups, pending };
}

const found = (value: string): FieldOptionsReply => ({ ok: true, options: [{ value, label: value }], tool: "search", lookup_tools: ["search", "list"], manual: false });

describe("FieldLookups", () => {
  it("typing searches once, 350 ms after the last keystroke, only while the panel is open", async () => {
    vi.useFakeTimers();
    const { lookups, pending } = scripted();
    lookups.typed("repo");
    await vi.advanceTimersByTimeAsync(LOOKUP_DEBOUNCE_MS * 2);
    expect(pending).toHaveLength(0);
    void lookups.search("repo");
    pending.pop()!.answer(found("a"));
    for (let key = 0; key < 3; key += 1) {
      lookups.typed("repo");
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(LOOKUP_DEBOUNCE_MS - 100);
    expect(pending.map((search) => search.key)).toEqual(["repo"]);
  });

  it("shows only the newest search's reply, keeping the old options while it runs", async () => {
    const { lookups, pending } = scripted();
    const first = lookups.search("repo");
    await Promise.resolve();
    pending[0]!.answer(found("old"));
    await first;
    const slow = lookups.search("repo");
    const fast = lookups.search("repo", "list");
    expect(lookups.panel("repo")).toMatchObject({ loading: true, options: [{ value: "old", label: "old" }] });
    pending[2]!.answer(found("new"));
    await fast;
    pending[1]!.answer(found("stale"));
    await slow;
    expect(lookups.panel("repo")).toMatchObject({ open: true, loading: false, options: [{ value: "new", label: "new" }], tools: ["search", "list"] });
    expect(pending[2]).toMatchObject({ tool: "list", reset: false });
  });

  it("drops a reply that arrives after its panel was closed", async () => {
    const { lookups, pending } = scripted();
    const search = lookups.search("repo");
    lookups.toggle("repo");
    pending[0]!.answer(found("late"));
    await search;
    expect(lookups.panel("repo")).toMatchObject({ open: false, options: [] });
  });

  it.each([
    { reply: { ok: false, options: [], error: "Sign in first.", needs_auth: true }, error: "Sign in first.", needsAuth: true },
    { reply: { ok: false, options: [{ value: "x", label: "x" }] }, error: "Search failed.", needsAuth: false },
    { reply: { ok: true, options: [], needs_auth: true }, error: "", needsAuth: false },
  ])("reply $reply.ok shows error $error", async ({ reply, error, needsAuth }) => {
    const { lookups, pending } = scripted();
    const search = lookups.search("to");
    pending[0]!.answer(reply);
    await search;
    expect(lookups.panel("to")).toMatchObject({ options: [], error, needsAuth, tool: null, tools: [], manual: false });
  });

  it("a new opening forgets the panels and drops replies on their way", async () => {
    const { lookups, pending } = scripted();
    const search = lookups.search("repo");
    lookups.reset();
    pending[0]!.answer(found("late"));
    await search;
    expect(lookups.panels).toEqual({});
  });
});
