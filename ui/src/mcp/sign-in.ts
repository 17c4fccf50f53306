import { apiRequest, openExternal } from "../lib/api";
import type { McpServerConfig, ToolInfo } from "./servers";

// The browser sign-in to a tool server: the backend hands out an authorization
// page, the user signs in there, and the page asks the backend for the outcome.

export const SIGN_IN_POLL_MS = 1500;
export const SIGN_IN_TIMEOUT_MS = 5 * 60 * 1000;

interface AuthStartReply {
  ok?: boolean;
  authorize_url?: string;
  error?: string;
}

interface AuthStatusReply {
  status?: string;
  tools?: ToolInfo[];
  error?: string;
}

export type SignInOutcome =
  | { kind: "refused"; error: string }
  | { kind: "ok"; tools: ToolInfo[] }
  | { kind: "error"; error: string }
  | { kind: "timeout" };

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Start the sign-in for `server`, open its authorization page, then read the
 * outcome under `statusId` every 1.5 s for up to 5 minutes. A failed call
 * throws; the caller words every outcome itself.
 */
export async function browserSignIn(server: McpServerConfig, statusId: string): Promise<SignInOutcome> {
  const started = await apiRequest<AuthStartReply | null>("/config/mcp/auth/start", { method: "POST", body: server });
  if (started?.ok !== true || !started.authorize_url) return { kind: "refused", error: started?.error ?? "" };
  await openExternal(started.authorize_url);
  const deadline = Date.now() + SIGN_IN_TIMEOUT_MS;
  const statusPath = `/config/mcp/auth/status?id=${encodeURIComponent(statusId)}`;
  while (Date.now() < deadline) {
    await sleep(SIGN_IN_POLL_MS);
    const reply = await apiRequest<AuthStatusReply | null>(statusPath, { silent: true });
    if (reply?.status === "ok") return { kind: "ok", tools: Array.isArray(reply.tools) ? reply.tools : [] };
    if (reply?.status === "error") return { kind: "error", error: reply.error ?? "" };
  }
  return { kind: "timeout" };
}
