import { describe, expect, it } from "vitest";
import { settle, type WriteOutcome } from "../../tests/backend";
import { FreshReads } from "./fresh-reads";
import { ImmediateWrites } from "./immediate-writes";

/**
 * A setting whose writes the test answers one by one; what was sent and shown, how each change
 * ended, and what the backend holds (`stored`, from `held` on), which a read gives.
 */
function setting(read: string | undefined, held = read ?? "off") {
  const sent: string[] = [];
  const shown: string[] = [];
  const replies: { answer(outcome: WriteOutcome): void }[] = [];
  const reads = new FreshReads();
  const backend = { stored: held, reads: 0 };
  const load = () =>
    reads.read(
      async () => ((backend.reads += 1), backend.stored),
      (value) => {
        writes.read(value);
        shown.push(value);
      },
    );
  const writes = new ImmediateWrites<string>({
    initial: "off",
    send: (value) =>
      new Promise<void>((resolve, reject) => {
        sent.push(value);
        const write = replies.length + 1;
        replies.push({
          answer: (outcome) => {
            if (outcome !== false) backend.stored = value;
            if (outcome === true) resolve();
            else reject(new Error(`write ${write} refused`));
          },
        });
      }),
    show: (value) => shown.push(value),
    reads,
    reread: load,
  });
  if (read !== undefined) writes.read(read);
  const ended: string[] = [];
  return {
    writes,
    reads,
    backend,
    sent,
    shown,
    change: (value: string) => {
      const index = ended.length;
      ended.push("waiting");
      writes.write(value).then(
        () => (ended[index] = "written"),
        (failure: Error) => (ended[index] = failure.message),
      );
    },
    ended,
    /** Answer the write on its way (the newest sent). */
    async answer(outcome: WriteOutcome) {
      replies.at(-1)!.answer(outcome);
      await settle();
    },
  };
}

/** Taken by the backend, but its call failed. */
const APPLIED = "applied, then failed" as const;

describe("ImmediateWrites", () => {
  // Read "on" (or nothing, when the backend's value is unknown); then quick changes before
  // the first write answers, and the answers of the writes in the order they are sent. A
  // write "applied, then failed" was taken by the backend, but its call failed.
  it.each([
    {
      name: "off then on: on leaves once off has answered",
      read: "on",
      changes: ["off", "on"],
      answers: [true, true],
      sent: ["off", "on"],
      ended: ["written", "written"],
      held: "on",
    },
    {
      name: "off then on, off refused: on leaves too, as the backend may have taken off",
      read: "on",
      changes: ["off", "on"],
      answers: [false, true],
      sent: ["off", "on"],
      ended: ["write 1 refused", "written"],
      held: "on",
    },
    {
      name: "off then on (the click back), off applied, then failed: on leaves, and the backend holds it",
      read: "on",
      changes: ["off", "on"],
      answers: [APPLIED, true],
      sent: ["off", "on"],
      ended: ["write 1 refused", "written"],
      held: "on",
    },
    {
      name: "off applied, then failed, and no click back: the screen ends on off, read again",
      read: "on",
      changes: ["off"],
      answers: [APPLIED],
      sent: ["off"],
      ended: ["write 1 refused"],
      held: "off",
    },
    {
      name: "off then on, off applied, then failed, on refused: the screen ends on off, read again",
      read: "on",
      changes: ["off", "on"],
      answers: [APPLIED, false],
      sent: ["off", "on"],
      ended: ["write 1 refused", "write 2 refused"],
      held: "off",
    },
    {
      name: "off then on, on applied, then failed: the screen ends on on, read again",
      read: "on",
      changes: ["off", "on"],
      answers: [true, APPLIED],
      sent: ["off", "on"],
      ended: ["written", "write 2 refused"],
      held: "on",
    },
    {
      name: "off, on, off: the last two leave as one, and not at all once the backend holds off",
      read: "on",
      changes: ["off", "on", "off"],
      answers: [true],
      sent: ["off"],
      ended: ["written", "written", "written"],
      held: "off",
    },
    {
      name: "off, on, off, the first refused: off leaves again",
      read: "on",
      changes: ["off", "on", "off"],
      answers: [false, true],
      sent: ["off", "off"],
      ended: ["write 1 refused", "written", "written"],
      held: "off",
    },
    {
      name: "on, off with nothing read: off leaves, though it is the initial value",
      read: undefined,
      changes: ["on", "off"],
      answers: [false, true],
      sent: ["on", "off"],
      ended: ["write 1 refused", "written"],
      held: "off",
    },
    {
      name: "off then on, on refused: the screen comes back to off",
      read: "on",
      changes: ["off", "on"],
      answers: [true, false],
      sent: ["off", "on"],
      ended: ["written", "write 2 refused"],
      held: "off",
    },
  ])("$name", async ({ read, changes, answers, sent, ended, held }) => {
    const page = setting(read);
    for (const value of changes) page.change(value);
    // Each change shows at once.
    expect(page.shown).toEqual(changes);
    for (const outcome of answers) await page.answer(outcome);
    await settle();
    const failed = answers.some((outcome) => outcome !== true);
    expect([page.sent, page.ended, page.backend.stored, page.writes.confirmed, page.shown.at(-1)]).toEqual([sent, ended, held, held, held]);
    // Read again once after the writes when any failed, never otherwise.
    expect(page.backend.reads).toBe(failed ? 1 : 0);
  });

  it("keeps showing a newer change while the write before it is refused", async () => {
    const page = setting("on");
    page.change("off");
    page.change("on");
    page.change("off");
    await page.answer(false);
    expect(page.shown.at(-1)).toBe("off");
    await page.answer(true);
    expect([page.sent, page.shown.at(-1)]).toEqual([["off", "off"], "off"]);
  });

  it("holds a read back from the first write until the last has answered", async () => {
    const page = setting("on");
    page.change("off");
    page.change("on");
    const fetched: string[] = [];
    const reading = page.reads.read(
      async () => (fetched.push("read"), "on"),
      () => {},
    );
    await page.answer(true);
    expect([page.sent, fetched]).toEqual([["off", "on"], []]);
    await page.answer(true);
    expect(await reading).toBe(true);
    expect(fetched).toEqual(["read"]);
  });
});
