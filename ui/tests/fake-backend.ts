// A scriptable backend behind the fake shell's `backend_request`: routes by
// "METHOD path" (the query string may be left out of the key), a log of every
// request with its parsed body, and failures as HttpError.

export class HttpError {
  constructor(
    readonly status: number,
    readonly body = "",
  ) {}
}

export interface FakeRequest {
  method: string;
  path: string;
  body: unknown;
}

export type Route = (body: unknown, request: FakeRequest) => unknown;

export interface FakeBackend {
  handler: (args: Record<string, unknown>) => Promise<{ status: number; body: string }>;
  requests: FakeRequest[];
  routes: Record<string, Route>;
  /** "METHOD path" of every request, in order. */
  calls(): string[];
}

export function fakeBackend(routes: Record<string, Route> = {}): FakeBackend {
  const requests: FakeRequest[] = [];
  const backend: FakeBackend = {
    requests,
    routes,
    calls: () => requests.map((request) => `${request.method} ${request.path}`),
    handler: async (args) => {
      const request = {
        method: String(args.method),
        path: String(args.path),
        body: args.body === null || args.body === undefined ? undefined : JSON.parse(String(args.body)),
      };
      requests.push(request);
      const route = routes[`${request.method} ${request.path}`] ?? routes[`${request.method} ${request.path.split("?")[0]}`];
      if (!route) return { status: 404, body: '{"detail":"Not Found"}' };
      try {
        const value = await route(request.body, request);
        return { status: 200, body: value === undefined ? "" : JSON.stringify(value) };
      } catch (failure) {
        if (failure instanceof HttpError) return { status: failure.status, body: failure.body };
        throw failure;
      }
    },
  };
  return backend;
}

/** A promise with its resolve handle, to hold a reply back. */
export function deferred<T = void>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}
