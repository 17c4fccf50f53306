import { describe, expect, it } from "vitest";
import { StableKeyed, uniqueKeys } from "./keys";

describe("uniqueKeys", () => {
  it.each([
    { name: "repeats", keys: ["a", "a", "a"] },
    { name: "a number and its text", keys: [1, "1", 1] },
    { name: "a repeat beside a key that looks counted", keys: ["a", "a", "a#1", '"a"#1'] },
    { name: "missing keys", keys: [undefined, null, undefined] },
  ])("$name: every key differs", ({ keys }) => {
    const made = uniqueKeys(keys, (key) => key);
    expect(new Set(made).size).toBe(keys.length);
  });

  it("keeps an entry's own key where it does not repeat, so rows keep their place", () => {
    expect(uniqueKeys(["x", "y"], (key) => key)).toEqual(uniqueKeys(["y", "x"], (key) => key).reverse());
  });
});

describe("StableKeyed", () => {
  type Row = { id: number; text: string };
  const keyOf = (row: Row) => row.id;

  it("keeps the entry of an unchanged item and makes a new one for a changed item", () => {
    const keyed = new StableKeyed<Row>((a, b) => a.text === b.text);
    const first = keyed.list([{ id: 1, text: "a" }, { id: 2, text: "b" }], keyOf);
    const second = keyed.list([{ id: 1, text: "a" }, { id: 2, text: "B" }, { id: 3, text: "c" }], keyOf);
    expect(second[0]).toBe(first[0]);
    expect(second[1]).not.toBe(first[1]);
    expect(second.map((entry) => entry.item.text)).toEqual(["a", "B", "c"]);
  });

  it("keys repeats apart and forgets entries that left the list", () => {
    const keyed = new StableKeyed<Row>((a, b) => a.text === b.text);
    const first = keyed.list([{ id: 1, text: "a" }, { id: 1, text: "x" }], keyOf);
    expect(new Set(first.map((entry) => entry.key)).size).toBe(2);
    keyed.list([{ id: 2, text: "b" }], keyOf);
    const back = keyed.list([{ id: 1, text: "a" }], keyOf);
    expect(back[0]).not.toBe(first[0]);
    expect(back[0]).toEqual(first[0]);
  });
});
