import { describe, expect, it } from "vitest";
import { ConfirmedFields } from "./confirmed";

type Fields = { days: number; names: string[] };

describe("ConfirmedFields", () => {
  it.each([
    {
      name: "the first read is shown whole, whatever the screen holds",
      steps: (fields: ConfirmedFields<Fields>) => fields.read({ days: 7, names: ["mine"] }, { days: 30, names: ["Ana"] }),
      shown: { days: 30, names: ["Ana"] },
    },
    {
      name: "an edit not saved stays; the other fields follow the read",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        return fields.read({ days: 7, names: ["Ana"] }, { days: 30, names: ["Bo"] });
      },
      shown: { days: 7, names: ["Bo"] },
    },
    {
      name: "a field read since holds what the backend holds, and an edit back to it is no edit",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        fields.read({ days: 7, names: ["Ana"] }, { days: 14, names: ["Ana"] });
        return fields.read({ days: 14, names: ["Ana"] }, { days: 60, names: ["Ana"] });
      },
      shown: { days: 60, names: ["Ana"] },
    },
    {
      name: "a saved edit is what the backend holds: a read shows a later change made elsewhere",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        fields.sending({ days: 7, names: ["Ana"] })();
        return fields.read({ days: 7, names: ["Ana"] }, { days: 90, names: ["Ana"] });
      },
      shown: { days: 90, names: ["Ana"] },
    },
    {
      name: "a save that did not succeed confirms nothing",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        fields.sending({ days: 7, names: ["Ana"] });
        return fields.read({ days: 7, names: ["Ana"] }, { days: 30, names: ["Ana"] });
      },
      shown: { days: 7, names: ["Ana"] },
    },
    {
      name: "a save takes the fields as they stood when it left, not an edit made in place since",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        const shown = { days: 30, names: ["Ana", "Bo"] };
        const saved = fields.sending(shown);
        shown.names.push("Cy");
        saved();
        return fields.read(shown, { days: 30, names: ["Ana", "Bo"] });
      },
      shown: { days: 30, names: ["Ana", "Bo", "Cy"] },
    },
  ])("$name", ({ steps, shown }) => {
    expect(steps(new ConfirmedFields<Fields>())).toEqual(shown);
  });

  // Keyed by the items of a list: an item the screen lacks was removed there.
  type Items = Record<string, string | undefined>;
  it.each([
    {
      name: "an item removed and not saved stays removed; one new on the backend's side is shown",
      steps: (items: ConfirmedFields<Items>) => {
        items.read({}, { a: "Ana", b: "Bo" });
        return items.read({ b: "Bo" }, { a: "Ana", b: "Bo", c: "Cy" });
      },
      shown: { a: undefined, b: "Bo", c: "Cy" },
    },
    {
      name: "an item whose removal was saved and that the backend holds again is shown",
      steps: (items: ConfirmedFields<Items>) => {
        items.read({}, { a: "Ana", b: "Bo" });
        items.sending({ b: "Bo" })();
        return items.read({ b: "Bo" }, { a: "Ana", b: "Bo" });
      },
      shown: { a: "Ana", b: "Bo" },
    },
  ])("$name", ({ steps, shown }) => {
    expect(steps(new ConfirmedFields<Items>())).toEqual(shown);
  });
});
