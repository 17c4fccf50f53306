import { vi } from "vitest";

// A stand-in for the window shell's page interface. Modules read its presence
// once when they load, so each test installs it (or not) and then loads the
// modules afresh through `freshModules`.

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  invoke: ReturnType<typeof vi.fn>;
  listeners: Map<string, ((payload: unknown) => void)[]>;
  /** Arguments of every call of `command`, in order. */
  calls(command: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): void;
}

export function installFakeShell(handlers: Record<string, CommandHandler>): FakeShell {
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    const handler = handlers[command];
    // The shell rejects with its plain error text.
    if (!handler) throw `Command ${command} not found`;
    return handler(args);
  });
  window.__TESSAVO__ = {
    invoke,
    listen: (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => {};
    },
  };
  return {
    invoke,
    listeners,
    calls: (command) => invoke.mock.calls.filter(([name]) => name === command).map(([, args]) => args ?? {}),
    emit: (event, payload) => listeners.get(event)?.forEach((handler) => handler(payload)),
  };
}

export function removeFakeShell(): void {
  delete window.__TESSAVO__;
}

/** Load the page modules again so that they see the current shell (or its absence). */
export async function freshModules() {
  vi.resetModules();
  const api = await import("../src/lib/api");
  const log = await import("../src/lib/log");
  const busy = await import("../src/lib/busy.svelte");
  return { ...api, ...log, BusyIndicator: busy.BusyIndicator };
}

/** A `backend_request` handler answering by "METHOD path". */
export function backendReplies(replies: Record<string, { status: number; body: string } | (() => never)>): CommandHandler {
  return (args) => {
    const key = `${String(args.method)} ${String(args.path)}`;
    const reply = replies[key];
    if (reply === undefined) return { status: 404, body: '{"detail":"Not Found"}' };
    return typeof reply === "function" ? reply() : reply;
  };
}
