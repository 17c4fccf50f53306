// The window shell's page interface. The shell's own page script installs
// `window.__TESSAVO__` before any of our modules run; in a plain browser
// (development) it is absent and every shell call is skipped.

export type Unlisten = () => void;

export interface ShellPageInterface {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __TESSAVO__?: ShellPageInterface;
  }
}

function shellInterface(): ShellPageInterface | undefined {
  return typeof window === "undefined" ? undefined : window.__TESSAVO__;
}

/** True exactly when the shell's commands are available; fixed when the module loads. */
export const insideShell: boolean = shellInterface() !== undefined;

/** Events the shell pushes to every window. */
export type ShellEvent = "backend-restored" | "sidecar-died" | "engine-died" | "updater-progress";

function requireShell(): ShellPageInterface {
  const shell = shellInterface();
  if (!shell) throw new Error("not running inside the Tessavo shell");
  return shell;
}

/**
 * Call a shell command (or a plugin operation, named "plugin.operation").
 * A failed command rejects with the shell's error text, a plain string.
 */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return requireShell().invoke(command, args) as Promise<T>;
}

/** Register a handler for a shell event; resolves to the function that removes it. */
export async function listen<T = unknown>(event: ShellEvent, handler: (payload: T) => void): Promise<Unlisten> {
  const unlisten = await requireShell().listen(event, (payload) => handler(payload as T));
  return unlisten;
}
