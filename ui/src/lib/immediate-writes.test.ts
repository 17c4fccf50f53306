import { describe, expect, it } from "vitest";
import { settle } from "../../tests/backend";
import { FreshReads } from "./fresh-reads";
import { ImmediateWrites } from "./immediate-writes";

/** A setting whose writes the test answers one by one; what was sent and shown, and how each change ended. */
function setting(read?: string) {
  const sent: string[] = [];
  const shown: string[] = [];
  const replies: { succeed(): void; fail(): void }[] = [];
  const reads = new FreshReads();
  const writes = new ImmediateWrites<string>({
    initial: "off",
    send: (value) =>
      new Promise<void>((resolve, reject) => {
        sent.push(value);
        replies.push({ succeed: resolve, fail: () => reject(new Error(`write ${replies.length} refused`)) });
      }),
    show: (value) => shown.push(value),
    reads,
  });
  if (read !== undefined) writes.read(read);
  const ended: string[] = [];
  return {
    writes,
    reads,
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
    async answer(ok: boolean) {
      const reply = replies.at(-1)!;
      if (ok) reply.succeed();
      else reply.fail();
      await settle();
    },
  };
}

describe("ImmediateWrites", () => {
  // Read "on" (or nothing, when the backend's value is unknown); then quick changes before
  // the first write answers, and the answers of the writes in the order they are sent.
  it.each([
    {
      name: "off then on: on leaves once off has answered",
      read: "on",
      changes: ["off", "on"],
      answers: [true, true],
      sent: ["off", "on"],
      ended: ["written", "written"],
      confirmed: "on",
    },
    {
      name: "off then on, off refused: the backend holds on, so nothing more leaves",
      read: "on",
      changes: ["off", "on"],
      answers: [false],
      sent: ["off"],
      ended: ["write 1 refused", "written"],
      confirmed: "on",
    },
    {
      name: "off, on, off: the last two leave as one, and not at all once the backend holds off",
      read: "on",
      changes: ["off", "on", "off"],
      answers: [true],
      sent: ["off"],
      ended: ["written", "written", "written"],
      confirmed: "off",
    },
    {
      name: "off, on, off, the first refused: off leaves again",
      read: "on",
      changes: ["off", "on", "off"],
      answers: [false, true],
      sent: ["off", "off"],
      ended: ["write 1 refused", "written", "written"],
      confirmed: "off",
    },
    {
      name: "on, off with nothing read: off leaves, though it is the initial value",
      read: undefined,
      changes: ["on", "off"],
      answers: [false, true],
      sent: ["on", "off"],
      ended: ["write 1 refused", "written"],
      confirmed: "off",
    },
    {
      name: "off then on, on refused: the screen comes back to off",
      read: "on",
      changes: ["off", "on"],
      answers: [true, false],
      sent: ["off", "on"],
      ended: ["written", "write 2 refused"],
      confirmed: "off",
    },
  ])("$name", async ({ read, changes, answers, sent, ended, confirmed }) => {
    const page = setting(read);
    for (const value of changes) page.change(value);
    // Each change shows at once.
    expect(page.shown).toEqual(changes);
    for (const ok of answers) await page.answer(ok);
    expect([page.sent, page.ended, page.writes.confirmed, page.shown.at(-1), page.writes.writing]).toEqual([sent, ended, confirmed, confirmed, false]);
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
