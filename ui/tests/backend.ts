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
