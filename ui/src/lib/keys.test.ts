import { describe, expect, it } from "vitest";
import { uniqueKeys } from "./keys";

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
