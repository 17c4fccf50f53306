import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBackend, type Reply, type Route } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { TaskRecord } from "./records";

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function renderCard(task: TaskRecord, routes: Record<string, Route> = {}) {
  fakeBackend(routes);
  vi.resetModules();
  const { default: TaskCard } = await import("./TaskCard.svelte");
  const { TaskStore } = await import("./tasks.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(TaskCard, { task });
  const buttons = () => testing.screen.queryAllByRole("button").map((button) => button.textContent?.trim());
  return { TaskStore, buttons, ...testing };
}

const base: TaskRecord = { id: "t1", task: "Ship it", status: "pending", suggested_tool: "create_issue" };

describe("TaskCard", () => {
  it.each([
    { name: "pending", task: base, buttons: ["Approve", "Delete", "Edit"] },
    { name: "approved without arguments", task: { ...base, status: "approved" }, buttons: ["Execute", "Review args", "Edit", "Unapprove", "Delete"] },
    { name: "approved with arguments", task: { ...base, status: "approved", tool_arguments: { a: 1 } }, buttons: ["Execute", "Edit args", "Edit", "Unapprove", "Delete"] },
    { name: "approved without a tool", task: { ...base, status: "approved", suggested_tool: "none" }, buttons: ["Execute", "Edit", "Unapprove", "Delete"] },
    { name: "failed", task: { ...base, status: "failed", execution_result: { error: "" } }, buttons: ["Retry", "Back to Pending", "Delete"] },
    { name: "failed, sign-in needed", task: { ...base, status: "failed", execution_result: { needs_auth: true, server_id: "gh" } }, buttons: ["Sign in & retry", "Back to Pending", "Delete"] },
    { name: "trashed", task: { ...base, status: "rejected" }, buttons: ["Restore", "Delete forever"] },
    { name: "dry run done", task: { ...base, status: "executed", execution_result: { dry_run: true, result: null } }, buttons: ["Reopen"] },
    { name: "live run done", task: { ...base, status: "executed", execution_result: { dry_run: false, result: { headline: "Created #1", fields: {}, url: "" } } }, buttons: [] },
  ])("$name offers $buttons", async ({ task, buttons }) => {
    const card = await renderCard(task);
    expect(card.buttons()).toEqual(buttons);
  });

  it.each([
    { link: "https://x.example/1", shown: true },
    { link: "MESSAGE:abc", shown: true },
    { link: "ftp://x.example", shown: false },
    { link: "file:///etc/passwd", shown: false },
  ])("link $link gives Open source: $shown", async ({ link, shown }) => {
    const card = await renderCard({ ...base, link });
    expect(card.buttons().includes("Open source")).toBe(shown);
  });

  it("a failed card shows the fallback text, and a live success its headline, fields and no warning", async () => {
    const failed = await renderCard({ ...base, status: "failed", execution_result: { error: "" } });
    expect(failed.screen.getByText("Execution failed — no error detail was returned. Retry below.")).toBeInTheDocument();
    cleanup();
    const done = await renderCard({ ...base, status: "executed", execution_result: { dry_run: false, result: { headline: "Created #1", fields: { repo: "acme/x" }, url: "https://x.example/1" } } });
    expect(done.screen.getByText("Created #1")).toBeInTheDocument();
    expect(done.screen.getByText("repo:")).toBeInTheDocument();
    expect(done.buttons()).toEqual(["Open"]);
    expect(done.screen.queryByText(/This was a dry run/)).toBeNull();
  });

  it("while one to-do executes, Execute is disabled here and reads Running… only on its own card", async () => {
    const card = await renderCard({ ...base, status: "approved" });
    card.TaskStore.executing.add("other");
    await vi.waitFor(() => expect(card.screen.getByRole("button", { name: "Execute" })).toBeDisabled());
    card.TaskStore.executing.add("t1");
    await vi.waitFor(() => expect(card.screen.getByRole("button", { name: "Running…" })).toBeDisabled());
  });

  // Until the board has read a move, its button takes no press; another move is the user's newer choice.
  it("while a move of the to-do runs, and until the board has read it, its button takes no press", async () => {
    const moved = deferred<Reply>();
    const board = deferred<Reply>();
    const card = await renderCard(base, { "POST /tasks/t1/status": () => moved.promise, "GET /tasks": () => board.promise });
    const disabled = () => ["Approve", "Delete"].map((name) => (card.screen.getByRole("button", { name }) as HTMLButtonElement).disabled);
    await card.fireEvent.click(card.screen.getByRole("button", { name: "Approve" }));
    await vi.waitFor(() => expect(disabled()).toEqual([true, false]));
    moved.release({ ok: true });
    await vi.waitFor(() => expect(card.TaskStore.isMoving("t1")).toBe(true));
    expect(disabled()).toEqual([true, false]);
    board.release({ tasks: [base] });
    await vi.waitFor(() => expect(disabled()).toEqual([false, false]));
  });

  it("shows the transcript with the evidence marked, and evidence alone as quotes", async () => {
    const card = await renderCard({ ...base, excerpt: "We will ship it (soon).", evidence: ["ship it (soon)"] });
    const toggle = card.screen.getByRole("button", { name: "Show transcript" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    await card.fireEvent.click(toggle);
    expect(card.screen.getByRole("button", { name: "Hide transcript" })).toHaveAttribute("aria-expanded", "true");
    expect([...document.querySelectorAll("mark")].map((mark) => mark.textContent)).toEqual(["ship it (soon)"]);
    cleanup();
    const quotes = await renderCard({ ...base, evidence: ["first", "second"] });
    await quotes.fireEvent.click(quotes.screen.getByRole("button", { name: "Show transcript" }));
    expect([...document.querySelectorAll("blockquote")].map((quote) => quote.textContent)).toEqual(["“first”", "“second”"]);
  });
});
