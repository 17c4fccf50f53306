import { cleanup, fireEvent, render } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import NumberField from "./NumberField.svelte";
import { NUMBER_RULES } from "./numbers";

afterEach(cleanup);

// A number box shows what its store holds; a read answering while the user types there
// changes that value (7 here), and must not take the typing away before it is committed.
describe("a number box while a read answers", () => {
  it.each([
    { name: "nothing typed: the read's value shows", typing: [], then: "read", box: "7", committed: [] },
    { name: "typed, then committed: the typed value is handed over", typing: ["4", "45"], then: "commit", box: "45", committed: [45] },
    { name: "typed, then left without a commit: the read's value shows", typing: ["4"], then: "leave", box: "7", committed: [] },
    { name: "typed past the range, then committed: brought into it", typing: ["-3"], then: "commit", box: "0", committed: [0] },
  ])("$name", async ({ typing, then, box, committed }) => {
    const oncommit = vi.fn();
    const props = { id: "days", value: 30, rule: NUMBER_RULES.trashRetentionDays, oncommit, label: "Days" };
    const { getByLabelText, rerender } = render(NumberField, props);
    const input = getByLabelText("Days") as HTMLInputElement;
    expect(input.value).toBe("30");
    for (const text of typing) await fireEvent.input(input, { target: { value: text } });
    await rerender({ ...props, value: 7 });
    if (typing.length > 0) expect(input.value).toBe(typing.at(-1));
    if (then === "commit") await fireEvent.change(input);
    if (then === "leave") await fireEvent.blur(input);
    expect(input.value).toBe(box);
    expect(oncommit.mock.calls.map(([value]) => value)).toEqual(committed);
  });
});
