import { describe, expect, it } from "vitest";
import { deferred, settle } from "../../tests/backend";
import { SerialWrites } from "./serial-writes";

describe("SerialWrites", () => {
  it.each([
    { name: "succeeded", ok: true },
    { name: "failed", ok: false },
  ])("a record's write leaves once the one before it has $name; another record's does not wait", async ({ ok }) => {
    const writes = new SerialWrites();
    const started: string[] = [];
    const first = deferred<void>();
    const write = (name: string, reply: Promise<unknown>) => () => (started.push(name), reply);
    const firstDone = writes.run(write("a1", first.promise.then(() => (ok ? "one" : Promise.reject(new Error("refused"))))), "a");
    const second = writes.run(write("a2", Promise.resolve("two")), "a");
    const other = writes.run(write("b1", Promise.resolve("other")), "b");
    await settle();
    expect(started).toEqual(["a1", "b1"]);
    expect(await other).toBe("other");
    first.release();
    // Each caller gets its own write's outcome.
    await (ok ? expect(firstDone).resolves.toBe("one") : expect(firstDone).rejects.toThrow("refused"));
    expect(await second).toBe("two");
    expect(started).toEqual(["a1", "b1", "a2"]);
  });

  it.each([
    { name: "succeed", ok: true },
    { name: "fail", ok: false },
  ])("settled waits for the record's writes sent so far, which $name, and not for another record's", async ({ ok }) => {
    const writes = new SerialWrites();
    const answers = [deferred<void>(), deferred<void>()];
    for (const answer of answers) void writes.run(() => answer.promise.then(() => (ok ? undefined : Promise.reject(new Error("refused")))), "a").catch(() => {});
    void writes.run(() => new Promise(() => {}), "b");
    let settled = false;
    void writes.settled("a").then(() => (settled = true));
    answers[0]!.release();
    await settle();
    expect(settled).toBe(false);
    answers[1]!.release();
    await settle();
    expect(settled).toBe(true);
    await writes.settled("c");
  });

  it("sends at once when nothing is on its way", () => {
    const writes = new SerialWrites();
    const started: string[] = [];
    void writes.run(async () => started.push("only"));
    expect(started).toEqual(["only"]);
  });

  it.each([
    { name: "one write fails", outcomes: [false], reads: 1 },
    { name: "the first fails and a later one succeeds", outcomes: [false, true, true], reads: 1 },
    { name: "the last fails", outcomes: [true, false], reads: 1 },
    { name: "all succeed", outcomes: [true, true], reads: 0 },
  ])("a record is read again once its writes have ended when $name", async ({ outcomes, reads }) => {
    const rereads: (string | undefined)[] = [];
    const writes = new SerialWrites((key) => rereads.push(key));
    const replies = outcomes.map(() => deferred<void>());
    const runs = outcomes.map((ok, index) =>
      writes.run(() => replies[index]!.promise.then(() => (ok ? undefined : Promise.reject(new Error("lost")))), "a").catch(() => undefined),
    );
    for (const [index, reply] of replies.entries()) {
      reply.release();
      await runs[index];
      await settle();
      // Never while a later write of the record is still to answer.
      if (index < replies.length - 1) expect(rereads).toEqual([]);
    }
    expect(rereads).toEqual(Array(reads).fill("a"));
  });
});

