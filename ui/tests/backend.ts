import { vi } from "vitest";
import { installFakeShell, type CommandHandler, type FakeShell } from "./shell";

// A scripted backend behind the fake shell: each "METHOD path" answers with a
// value (sent as a 200 JSON body), an `HttpError`, or a function of the request
// body returning either (or a promise of either, for replies that arrive late).

export class HttpError {
  constructor(
    readonly status: number,
    readonly body: string,
  ) {}
}

export type Reply = unknown;
export type RouteHandler = (body: unknown) => Reply | Promise<Reply>;
export type Route = RouteHandler | object | string | number | boolean | null;

export interface FakeBackend {
  shell: FakeShell;
  routes: Record<string, Route>;
  /** Every request as "METHOD path", in order. */
  requests: string[];
  /** Parsed bodies of the requests to "METHOD path". */
  bodies(key: string): unknown[];
}

/** `commands` answers other shell commands (for example "opener.open_url"). */
export function fakeBackend(routes: Record<string, Route> = {}, commands: Record<string, CommandHandler> = {}): FakeBackend {
  const requests: string[] = [];
  const sent: { key: string; body: unknown }[] = [];
  const backend: FakeBackend = {
    routes,
    requests,
    bodies: (key) => sent.filter((request) => request.key === key).map((request) => request.body),
    shell: installFakeShell({
      ...commands,
      backend_request: async (args) => {
        const key = `${String(args.method)} ${String(args.path)}`;
        const body = typeof args.body === "string" ? (JSON.parse(args.body) as unknown) : undefined;
        if (String(args.path).startsWith("/diagnostics/log")) return { status: 200, body: "" };
        requests.push(key);
        sent.push({ key, body });
        const route = backend.routes[key];
        if (route === undefined) return { status: 404, body: '{"detail":"Not Found"}' };
        const reply = await (typeof route === "function" ? route(body) : route);
        if (reply instanceof HttpError) return { status: reply.status, body: reply.body };
        return { status: 200, body: reply === null || reply === undefined ? "" : JSON.stringify(reply) };
      },
    }),
  };
  return backend;
}

/** A reply that arrives only when `release` is called. */
export function deferred<T = Reply>(): { promise: Promise<T>; release(value: T): void } {
  let release!: (value: T) => void;
  const promise = new Promise<T>((resolve) => {
    release = resolve;
  });
  return { promise, release };
}

/**
 * A route that answers with `answer(body)` as it stands when the request arrives; after
 * `holdNext()` the next answer is kept back until released, as a read still on its way
 * while the test changes what the backend holds.
 */
export function holdableRoute<R = Reply>(answer: (body: unknown) => R): { route(body: unknown): R | Promise<R>; holdNext(): { release(): void } } {
  let hold: ReturnType<typeof deferred> | null = null;
  return {
    route: (body) => {
      const reply = answer(body);
      const held = hold;
      hold = null;
      return held ? held.promise.then(() => reply) : reply;
    },
    holdNext() {
      const held = deferred();
      hold = held;
      return { release: () => held.release(null) };
    },
  };
}

/** How the backend handles the writes waiting for it: the order it takes them in, and answers them in. */
export type Handling = "in send order" | "in reverse" | "taken in order, answered in reverse";

export const HANDLINGS: readonly Handling[] = ["in send order", "in reverse", "taken in order, answered in reverse"];

/**
 * Lets the page go on until it waits for the backend, with fake timers too (none of them is
 * due): `turns` turns of the event loop, for chains of calls that each answer in a turn.
 */
export async function settle(turns = 1): Promise<void> {
  for (let turn = 0; turn < turns; turn += 1) {
    await (vi.isFakeTimers() ? vi.advanceTimersByTimeAsync(0) : new Promise((resolve) => setTimeout(resolve, 0)));
  }
}

/**
 * How the backend handles one write: true, taken and answered; false, refused; "applied, then
 * failed", taken, but its call fails (the reply was lost, or came after the shell gave up).
 */
export type WriteOutcome = boolean | "applied, then failed";

/**
 * Writes of one backend record, each held when it arrives until the test handles it: taken
 * (`take` gets its body) or refused as `accepted` says by arrival (a missing entry refuses),
 * the n-th failing with "500 write n refused", and answered with `reply(body)` once taken and
 * answered. Each forwarded call travels on a connection of its own, so writes that wait
 * together may be taken and answered in any order.
 */
export function heldWrites(accepted: readonly WriteOutcome[], take: (body: unknown) => void, reply: (body: unknown) => Reply = () => null) {
  const writes: { body: unknown; outcome: WriteOutcome; answered: boolean; answer(value: Reply): void }[] = [];
  const answered: number[] = [];
  return {
    route: (body: unknown): Promise<Reply> => {
      const held = deferred();
      writes.push({ body, outcome: accepted[writes.length] ?? false, answered: false, answer: held.release });
      return held.promise;
    },
    /** Writes arrived so far. */
    sent: () => writes.length,
    /** Arrival numbers (from 0) in the order the writes were answered. */
    answered: () => [...answered],
    /** Handle every write, those sent meanwhile too, until `done` has settled; `onAnswer` runs after each answer. */
    async handleUntil(done: Promise<unknown>, handling: Handling, onAnswer: () => void = () => {}): Promise<void> {
      let ended = false;
      void done.finally(() => (ended = true)).catch(() => {});
      for (let turn = 0; !ended; turn += 1) {
        if (turn > 100) throw new Error("the page never stopped writing");
        await settle();
        const waiting = writes.flatMap((write, index) => (write.answered ? [] : [index]));
        if (waiting.length === 0) continue;
        const reversed = [...waiting].reverse();
        for (const index of handling === "in reverse" ? reversed : waiting) {
          if (writes[index]!.outcome !== false) take(writes[index]!.body);
        }
        for (const index of handling === "in send order" ? waiting : reversed) {
          const write = writes[index]!;
          write.answered = true;
          answered.push(index);
          write.answer(write.outcome === true ? reply(write.body) : new HttpError(500, `write ${index + 1} refused`));
          onAnswer();
          await settle();
        }
      }
    },
  };
}

export type HeldWrites = ReturnType<typeof heldWrites>;
