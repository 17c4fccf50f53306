import { describe, expect, it } from "vitest";
import { Changes, FreshReads } from "./fresh-reads";

// A backend whose replies answer when the test says: each fetch is one pending reply.
function slowBackend() {
  const pending: { answer(value: string): void; fail(error: Error): void }[] = [];
  const shown: string[] = [];
  return {
    shown,
    fetches: () => pending.length,
    fetch: () =>
      new Promise<string>((resolve, reject) => {
        pending.push({ answer: resolve, fail: reject });
      }),
    show: (reply: string) => {
      shown.push(reply);
    },
    answer(index: number, value: string) {
      pending[index]!.answer(value);
    },
    fail(index: number, error: Error) {
      pending[index]!.fail(error);
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("FreshReads", () => {
  it.each([
    { name: "a reply with no change meanwhile is shown", changeAt: "none", fetches: 1, shown: ["first"] },
    { name: "a change before the read left needs no second read", changeAt: "before", fetches: 1, shown: ["first"] },
    { name: "a change while the read was under way reads again", changeAt: "during", fetches: 2, shown: ["second"] },
  ])("$name", async ({ changeAt, fetches, shown }) => {
    const backend = slowBackend();
    const reads = new FreshReads();
    if (changeAt === "before") reads.changed();
    const reading = reads.read(backend.fetch, backend.show);
    if (changeAt === "during") reads.changed();
    backend.answer(0, "first");
    await settle();
    if (backend.fetches() > 1) backend.answer(1, "second");
    expect(await reading).toBe(true);
    expect([backend.fetches(), backend.shown]).toEqual([fetches, shown]);
  });

  it("never shows a reply that a newer read replaced, and ends a replaced read with the newer one", async () => {
    const backend = slowBackend();
    const reads = new FreshReads();
    const older = reads.read(backend.fetch, backend.show);
    const newer = reads.read(backend.fetch, backend.show);
    let olderEnded = false;
    void older.then(() => (olderEnded = true));
    backend.answer(0, "older");
    await settle();
    expect([olderEnded, backend.shown]).toEqual([false, []]);
    backend.answer(1, "newer");
    expect([await older, await newer, backend.shown]).toEqual([false, true, ["newer"]]);
  });

  it("holds back a reply while a write runs and reads again once it has ended", async () => {
    const backend = slowBackend();
    const reads = new FreshReads();
    let endWrite!: () => void;
    const reading = reads.read(backend.fetch, backend.show);
    const writing = reads.change(() => new Promise<void>((resolve) => (endWrite = resolve)));
    backend.answer(0, "during the write");
    await settle();
    // No second read while the write still runs: its reply could miss the write too.
    expect([backend.fetches(), backend.shown]).toEqual([1, []]);
    endWrite();
    await writing;
    await settle();
    backend.answer(1, "after the write");
    expect(await reading).toBe(true);
    expect(backend.shown).toEqual(["after the write"]);
  });

  it("a read asked for while a write runs leaves once the write has ended", async () => {
    const backend = slowBackend();
    const reads = new FreshReads();
    let endWrite!: () => void;
    const writing = reads.change(() => new Promise<void>((resolve) => (endWrite = resolve)));
    const reading = reads.read(backend.fetch, backend.show);
    await settle();
    expect(backend.fetches()).toBe(0);
    endWrite();
    await writing;
    await settle();
    backend.answer(0, "after");
    expect([await reading, backend.shown]).toEqual([true, ["after"]]);
  });

  it.each([
    { name: "one shown while the read was under way", running: false },
    { name: "one that runs when the reply arrives", running: true },
  ])("follows changes made elsewhere as its own: $name is read again once it has ended", async ({ running }) => {
    const backend = slowBackend();
    const elsewhere = new Changes();
    const reads = new FreshReads(elsewhere);
    let endWrite = () => {};
    const reading = reads.read(backend.fetch, backend.show);
    const writing = running ? elsewhere.change(() => new Promise<void>((resolve) => (endWrite = resolve))) : (elsewhere.changed(), null);
    backend.answer(0, "before");
    await settle();
    expect([backend.fetches(), backend.shown]).toEqual([running ? 1 : 2, []]);
    endWrite();
    await writing;
    await settle();
    backend.answer(1, "after");
    expect([await reading, backend.shown]).toEqual([true, ["after"]]);
  });

  it("a read made within a change it follows (a save reading what it will write) waits for no end of it, and leaves a read waiting for that end alone", async () => {
    const backend = slowBackend();
    const saves = new Changes();
    const reads = new FreshReads(saves);
    let endSave = () => {};
    const saving = saves.change(() => new Promise<void>((resolve) => (endSave = resolve)));
    const waiting = reads.read(backend.fetch, backend.show);
    const within = reads.read(backend.fetch, backend.show, { within: saves });
    await settle();
    expect(backend.fetches()).toBe(1);
    backend.answer(0, "for the save");
    expect([await within, backend.shown]).toEqual([true, ["for the save"]]);
    endSave();
    await saving;
    await settle();
    backend.answer(1, "after the save");
    expect([await waiting, backend.shown]).toEqual([true, ["for the save", "after the save"]]);
  });

  it("a failed write still counts as a change: the list is read again", async () => {
    const backend = slowBackend();
    const reads = new FreshReads();
    const reading = reads.read(backend.fetch, backend.show);
    await expect(reads.change(() => Promise.reject(new Error("refused")))).rejects.toThrow("refused");
    backend.answer(0, "before");
    await settle();
    backend.answer(1, "again");
    await reading;
    expect(backend.shown).toEqual(["again"]);
  });

  it("reports the newest read's failure and drops a replaced read's", async () => {
    const backend = slowBackend();
    const reads = new FreshReads();
    const older = reads.read(backend.fetch, backend.show);
    const newer = reads.read(backend.fetch, backend.show);
    backend.fail(0, new Error("old failure"));
    backend.fail(1, new Error("new failure"));
    await expect(newer).rejects.toThrow("new failure");
    expect(await older).toBe(false);
  });
});
