import { installFakeShell, type FakeShell } from "./shell";

// A scripted backend behind the fake shell: routes by "METHOD path" (path without
// its query string). A route returns the reply value (sent as JSON with status
// 200), a `reply(status, body)` for any other answer, or throws a string to make
// the shell's call itself fail.

export interface BackendCall {
  method: string;
  path: string;
  body: unknown;
}

export interface RouteRequest {
  body: any;
  query: URLSearchParams;
}

export type Route = (request: RouteRequest) => unknown;

class Reply {
  constructor(
    readonly status: number,
    readonly body: unknown,
  ) {}
}

export function reply(status: number, body: unknown = ""): Reply {
  return new Reply(status, body);
}

export interface FakeBackend {
  shell: FakeShell;
  calls: BackendCall[];
  /** The calls to "METHOD path" (path without query). */
  callsTo(route: string): BackendCall[];
  routes: Record<string, Route>;
}

export function fakeBackend(routes: Record<string, Route>, commands: Record<string, (args: Record<string, unknown>) => unknown> = {}): FakeBackend {
  const calls: BackendCall[] = [];
  const shell = installFakeShell({
    ...commands,
    backend_request: async (args) => {
      const method = String(args.method);
      const path = String(args.path);
      const [route = "", query = ""] = path.split("?");
      const body: unknown = args.body === null || args.body === undefined ? undefined : JSON.parse(String(args.body));
      calls.push({ method, path, body });
      if (route === "/diagnostics/log") return { status: 200, body: "" };
      const handler = routes[`${method} ${route}`];
      if (!handler) return { status: 404, body: '{"detail":"Not Found"}' };
      const value = await handler({ body, query: new URLSearchParams(query) });
      if (value instanceof Reply) return { status: value.status, body: typeof value.body === "string" ? value.body : JSON.stringify(value.body) };
      return { status: 200, body: value === undefined ? "" : JSON.stringify(value) };
    },
  });
  return {
    shell,
    calls,
    routes,
    callsTo: (key) => calls.filter((call) => `${call.method} ${call.path.split("?")[0]}` === key),
  };
}

/** A promise with its resolve handle, for replies that arrive when the test says. */
export function deferred<T = unknown>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}
