import { describe, expect, it } from "vitest";
import { ConfirmedFields } from "./confirmed";

type Fields = { days: number; names: string[] };
/** What the screen shows before anything is read. */
const initial = (): Fields => ({ days: 0, names: [] });

describe("ConfirmedFields", () => {
  it.each([
    {
      name: "the first read is shown whole while the screen holds its initial values",
      steps: (fields: ConfirmedFields<Fields>) => fields.read(initial(), { days: 30, names: ["Ana"] }),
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
      name: "an edit changed back to the value read is still the user's change",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        fields.read({ days: 7, names: ["Ana"] }, { days: 30, names: ["Ana"] });
        return fields.read({ days: 30, names: ["Ana"] }, { days: 60, names: ["Ana"] });
      },
      shown: { days: 30, names: ["Ana"] },
    },
    {
      name: "an edit the backend is found holding is stored: a later read shows a change made elsewhere",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        fields.read({ days: 7, names: ["Ana"] }, { days: 7, names: ["Ana"] });
        return fields.read({ days: 7, names: ["Ana"] }, { days: 60, names: ["Ana"] });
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
      name: "after a save that did not succeed (the backend may have taken it), a field changed back to what was read stays",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        fields.sending({ days: 7, names: ["Ana"] });
        return fields.read({ days: 30, names: ["Ana"] }, { days: 7, names: ["Ana"] });
      },
      shown: { days: 30, names: ["Ana"] },
    },
    {
      name: "a field that a failed save sent and the user never changed follows the read",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        fields.sending({ days: 7, names: ["Ana"] });
        return fields.read({ days: 7, names: ["Ana"] }, { days: 30, names: ["Bo"] });
      },
      shown: { days: 7, names: ["Bo"] },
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
    {
      name: "a field sent by a write of its own holds no edit: a read shows what the backend then holds of it",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.read({ days: 0, names: [] }, { days: 30, names: ["Ana"] });
        fields.sentElsewhere({ days: 14 });
        return fields.read({ days: 14, names: ["Bo"] }, { days: 30, names: ["Ana"] });
      },
      shown: { days: 30, names: ["Bo"] },
    },
  ])("$name", ({ steps, shown }) => {
    expect(steps(new ConfirmedFields<Fields>(initial()))).toEqual(shown);
  });

  // Before the first read the backend has confirmed nothing: what the user changed is theirs.
  it.each([
    {
      name: "a field changed stays; the others follow the read",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.edited({ days: 7, names: [] });
        return fields.read({ days: 7, names: [] }, { days: 30, names: ["Ana"] });
      },
      shown: { days: 7, names: ["Ana"] },
    },
    {
      name: "a field changed and changed back to its initial value stays as the user left it",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.edited({ days: 7, names: [] });
        fields.edited(initial());
        return fields.read(initial(), { days: 30, names: ["Ana"] });
      },
      shown: { days: 0, names: ["Ana"] },
    },
    {
      name: "a field changed since it was last looked at stays (typed, not committed yet)",
      steps: (fields: ConfirmedFields<Fields>) => fields.read({ days: 0, names: ["Bo"] }, { days: 30, names: ["Ana"] }),
      shown: { days: 30, names: ["Bo"] },
    },
    {
      name: "once read, a field changed before is an edit like any other: set to the backend's value, it stays until stored",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.edited({ days: 7, names: [] });
        fields.read({ days: 7, names: [] }, { days: 30, names: ["Ana"] });
        fields.edited({ days: 30, names: ["Ana"] });
        return fields.read({ days: 30, names: ["Ana"] }, { days: 60, names: ["Ana"] });
      },
      shown: { days: 30, names: ["Ana"] },
    },
    {
      name: "once read, a field changed before that the save stored follows a later change made elsewhere",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.edited({ days: 7, names: [] });
        const kept = fields.read({ days: 7, names: [] }, { days: 30, names: ["Ana"] });
        fields.sending(kept)();
        return fields.read(kept, { days: 90, names: ["Ana"] });
      },
      shown: { days: 90, names: ["Ana"] },
    },
    {
      name: "a field changed, then sent by a write of its own, follows the read; another changed stays",
      steps: (fields: ConfirmedFields<Fields>) => {
        fields.edited({ days: 7, names: ["Bo"] });
        fields.sentElsewhere({ days: 14 });
        return fields.read({ days: 14, names: ["Bo"] }, { days: 30, names: ["Ana"] });
      },
      shown: { days: 30, names: ["Bo"] },
    },
  ])("before the first read: $name", ({ steps, shown }) => {
    expect(steps(new ConfirmedFields<Fields>(initial()))).toEqual(shown);
  });

  // Two saves on their way at once, answered in either order: the answer to one settles only
  // the edits that no later change has made again.
  type Tenant = { tenant: string; client: string };
  const opened = (): ConfirmedFields<Tenant> => {
    const fields = new ConfirmedFields<Tenant>({ tenant: "", client: "" });
    fields.read({ tenant: "", client: "" }, { tenant: "common", client: "c1" });
    return fields;
  };
  it.each([
    {
      name: "save 1 stored, save 2 taken and failed, typed back to save 1's value meanwhile: the typed value stays",
      steps: (fields: ConfirmedFields<Tenant>) => {
        const first = fields.sending({ tenant: "t1", client: "c1" });
        fields.sending({ tenant: "t2", client: "c1" });
        first();
        return fields.read({ tenant: "t1", client: "c1" }, { tenant: "t2", client: "c1" });
      },
      shown: { tenant: "t1", client: "c1" },
    },
    {
      name: "the same, save 1 answering after the retype",
      steps: (fields: ConfirmedFields<Tenant>) => {
        const first = fields.sending({ tenant: "t1", client: "c1" });
        fields.sending({ tenant: "t2", client: "c1" });
        fields.edited({ tenant: "t1", client: "c1" });
        first();
        return fields.read({ tenant: "t1", client: "c1" }, { tenant: "t2", client: "c1" });
      },
      shown: { tenant: "t1", client: "c1" },
    },
    {
      name: "save 2 stored, then save 1 fails: save 2's value is stored and a later change elsewhere shows",
      steps: (fields: ConfirmedFields<Tenant>) => {
        fields.sending({ tenant: "t1", client: "c1" });
        fields.sending({ tenant: "t2", client: "c1" })();
        return fields.read({ tenant: "t2", client: "c1" }, { tenant: "t3", client: "c2" });
      },
      shown: { tenant: "t3", client: "c2" },
    },
    {
      name: "a save stored after a newer one sent the same edit (another field changed) settles it",
      steps: (fields: ConfirmedFields<Tenant>) => {
        const first = fields.sending({ tenant: "t1", client: "c1" });
        fields.sending({ tenant: "t1", client: "c9" });
        first();
        return fields.read({ tenant: "t1", client: "c9" }, { tenant: "t5", client: "c1" });
      },
      shown: { tenant: "t5", client: "c9" },
    },
  ])("overlapping saves: $name", ({ steps, shown }) => {
    expect(steps(opened())).toEqual(shown);
  });

  it.each([
    { name: "nothing changed", changes: [], waiting: false },
    { name: "a field changed", changes: [{ days: 7, names: [] }], waiting: true },
    { name: "a field changed and changed back", changes: [{ days: 7, names: [] }, initial()], waiting: true },
  ])("tells whether changes wait for the first read ($name), and none once it answered", ({ changes, waiting }) => {
    const fields = new ConfirmedFields<Fields>(initial());
    const answers = changes.map((change) => fields.edited(change));
    expect(answers.at(-1) ?? fields.edited(initial())).toBe(waiting);
    fields.read(changes.at(-1) ?? initial(), { days: 30, names: ["Ana"] });
    expect(fields.edited({ days: 1, names: [] })).toBe(false);
  });

  // Keyed by the items of a list: an item the screen lacks was removed there.
  type Items = Record<string, string | undefined>;
  it.each([
    {
      name: "the first read shows every item: one the screen never had was not removed there",
      steps: (items: ConfirmedFields<Items>) => items.read({}, { a: "Ana" }),
      shown: { a: "Ana" },
    },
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
    {
      name: "an item gone from a read, then added again there, is shown: it was not removed on the screen",
      steps: (items: ConfirmedFields<Items>) => {
        items.read({}, { a: "Ana", b: "Bo" });
        const gone = items.read({ a: "Ana", b: "Bo" }, { a: "Ana" });
        items.edited({ ...gone, a: "Ann" });
        return items.read({ a: "Ann" }, { a: "Ana", b: "Bo" });
      },
      shown: { a: "Ann", b: "Bo" },
    },
    {
      name: "an item removed whose removal a read finds stored is shown when added again there",
      steps: (items: ConfirmedFields<Items>) => {
        items.read({}, { a: "Ana", b: "Bo" });
        items.sending({ b: "Bo" });
        items.read({ b: "Bo" }, { b: "Bo" });
        return items.read({ b: "Bo" }, { a: "Ana", b: "Bo" });
      },
      shown: { a: "Ana", b: "Bo" },
    },
    {
      name: "an item added and not stored (no read has it) stays the screen's, and is no removal",
      steps: (items: ConfirmedFields<Items>) => {
        items.read({}, { a: "Ana" });
        items.sending({ a: "Ana", n: "New" });
        items.read({ a: "Ana", n: "New" }, { a: "Ana" });
        return items.read({ a: "Ana", n: "New" }, { a: "Ana", n: "Theirs" });
      },
      shown: { a: "Ana", n: "New" },
    },
  ])("$name", ({ steps, shown }) => {
    expect(steps(new ConfirmedFields<Items>({}))).toEqual(shown);
  });
});
