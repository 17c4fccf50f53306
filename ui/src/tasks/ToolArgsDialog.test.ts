import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";
import type { ArgsReview } from "./args-review";

let cleanup: () => void = () => {};

// The first load compiles the dialog and its dependencies, which can take longer
// than one test may on a busy machine; compiled modules are kept across reloads.
beforeAll(async () => {
  await import("./ToolArgsDialog.svelte");
  await import("@testing-library/svelte");
}, 180_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const schema = {
  properties: { title: { type: "string" }, count: { type: "integer" }, extra: { type: "object" } },
  required: ["title"],
};

function review(more: Partial<ArgsReview>): ArgsReview {
  return {
    seq: 1,
    task: { id: "t1", task: "Ship it", status: "approved" },
    tool: "create_issue",
    argsText: '{\n  "title": "Ship",\n  "kept": 1\n}',
    missing: [],
    unverified: [],
    lookups: [],
    schema,
    labels: {},
    error: "",
    busy: false,
    ...more,
  };
}

async function openDialog(opened: ArgsReview) {
  const backend = fakeBackend({ "PATCH /tasks/t1": { ok: true }, "GET /tasks": { tasks: [] } });
  vi.resetModules();
  const { default: ToolArgsDialog } = await import("./ToolArgsDialog.svelte");
  const { TaskStore } = await import("./tasks.svelte");
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  testing.render(ToolArgsDialog);
  TaskStore.reviewing = opened;
  await vi.waitFor(() => expect(testing.screen.getByRole("dialog")).toBeInTheDocument());
  return { backend, TaskStore, ...testing };
}

describe("ToolArgsDialog", () => {
  it.each([
    { name: "no schema", schema: null },
    { name: "no properties", schema: { properties: {} } },
  ])("$name: edits the arguments as JSON", async ({ schema: given }) => {
    const dialog = await openDialog(review({ schema: given }));
    expect(dialog.screen.getByRole("textbox", { name: "Arguments (JSON)" })).toHaveValue('{\n  "title": "Ship",\n  "kept": 1\n}');
    expect(dialog.screen.queryByRole("button", { name: "Edit as JSON" })).toBeNull();
  });

  it("reads the warnings of a draft", async () => {
    const dialog = await openDialog(
      review({ unverified: ["assignee", "repo"], missing: ["title"], lookups: [{ tool: "search", ok: true }, { tool: "people", ok: false }] }),
    );
    const body = dialog.screen.getByTestId("tool-args-body");
    expect(body).toHaveTextContent("The AI drafted this from the card and the lookups below — review before running.");
    expect(body).toHaveTextContent("Consulted:");
    expect(dialog.screen.getByText("search")).toHaveClass("bg-sky-100");
    expect(dialog.screen.getByText("people")).toHaveClass("bg-red-100");
    expect(body).toHaveTextContent(
      "⚠ The AI guessed assignee, repo but they weren't mentioned in the meeting, so they were cleared. Enter the real value — never execute a guessed ID.",
    );
    expect(body).toHaveTextContent("Required — fill in: title");
  });

  it("shows a picked label with the value it sends, and typing drops the label", async () => {
    const dialog = await openDialog(review({ argsText: '{"title": "u_1"}', labels: { title: "Priya Raman" } }));
    const box = dialog.screen.getByRole("textbox", { name: /^title/ });
    expect(box).toHaveValue("Priya Raman");
    expect(dialog.screen.getByText("u_1")).toBeInTheDocument();
    await dialog.fireEvent.input(box, { target: { value: "Someone" } });
    expect(dialog.TaskStore.reviewing?.labels).toEqual({});
    expect(dialog.screen.queryByText(/^Sends/)).toBeNull();
  });

  it("Edit as JSON keeps the form's values and arguments outside the schema; a bad number stays shown", async () => {
    const dialog = await openDialog(review({}));
    await dialog.fireEvent.input(dialog.screen.getByRole("textbox", { name: "count" }), { target: { value: "4.7" } });
    await dialog.fireEvent.click(dialog.screen.getByRole("button", { name: "Edit as JSON" }));
    expect(JSON.parse((dialog.screen.getByRole("textbox", { name: "Arguments (JSON)" }) as HTMLTextAreaElement).value)).toEqual({ kept: 1, title: "Ship", count: 4 });
    cleanup();
    const bad = await openDialog(review({}));
    await bad.fireEvent.input(bad.screen.getByRole("textbox", { name: "count" }), { target: { value: "four" } });
    await bad.fireEvent.click(bad.screen.getByRole("button", { name: "Edit as JSON" }));
    expect(bad.screen.getByRole("alert")).toHaveTextContent('"count" must be a number.');
    expect(bad.screen.getByRole("textbox", { name: "Arguments (JSON)" })).toHaveValue('{\n  "title": "Ship",\n  "kept": 1\n}');
  });

  it("saves the form's arguments and closes", async () => {
    const dialog = await openDialog(review({}));
    await dialog.fireEvent.input(dialog.screen.getByRole("textbox", { name: "extra" }), { target: { value: '{"a": [1]}' } });
    await dialog.fireEvent.click(dialog.screen.getByRole("button", { name: "Save" }));
    await vi.waitFor(() => expect(dialog.TaskStore.reviewing).toBeNull());
    expect(dialog.backend.bodies("PATCH /tasks/t1")).toEqual([{ tool_arguments: { kept: 1, title: "Ship", extra: { a: [1] } }, tool_argument_labels: {} }]);
  });

  it("saves the arguments it was opened with when nothing was touched", async () => {
    const stored = { count: 5, ratio: 2.5, flag: false, tags: ["a", 1], meta: { deep: null }, maybe: null, either: 3, loose: true, title: " x " };
    const dialog = await openDialog(
      review({
        argsText: JSON.stringify(stored, null, 2),
        schema: {
          properties: {
            count: { type: ["integer", "null"] },
            ratio: { type: "number" },
            flag: { type: "boolean" },
            tags: { type: "array" },
            meta: { type: "object" },
            maybe: { anyOf: [{ type: "string" }, { type: "null" }] },
            either: { oneOf: [{ type: "string" }, { type: "integer" }] },
            loose: {},
            title: { type: "string" },
          },
        },
      }),
    );
    await dialog.fireEvent.click(dialog.screen.getByRole("button", { name: "Save" }));
    await vi.waitFor(() => expect(dialog.TaskStore.reviewing).toBeNull());
    expect(dialog.backend.bodies("PATCH /tasks/t1")).toEqual([{ tool_arguments: stored, tool_argument_labels: {} }]);
  });
});
