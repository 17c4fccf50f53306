import { insideShell, invoke } from "./bridge";
import { BusyIndicator } from "./busy.svelte";
import { HttpStatusError, toError } from "./errors";
import { log } from "./log";
import { apiPath } from "./paths";
import { loadOpener } from "./plugins";

export { httpStatusOf, HttpStatusError, toError } from "./errors";
export { apiPath, queryString } from "./paths";

/** Where the backend listens, as the shell reports it. */
export interface BackendInfo {
  host: string;
  port: number;
  token: string;
  pid?: number;
}

/** The shell's reply to `backend_request`. */
interface BackendResponse {
  status: number;
  body: string;
}

export type HttpMethod = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";

export interface ApiOptions {
  method?: HttpMethod;
  body?: unknown;
  /** A silent call does not count towards the activity bar. */
  silent?: boolean;
}

export interface JobRecord {
  status: string;
  progress?: number;
  code?: string;
  error?: string;
  job_id?: string;
  [field: string]: unknown;
}

export interface RunJobOptions {
  pollMs?: number;
  timeoutMs?: number;
  onProgress?: (progress: number) => void;
  /** Told the job's id once the backend has started it (callers that outlive the time limit poll it themselves). */
  onStarted?: (jobId: string) => void;
}

export const JOB_POLL_MS = 1200;
export const JOB_TIMEOUT_MS = 5 * 60 * 1000;
export const JOB_TIMED_OUT = "timed out waiting for the result";
export const HEALTH_ATTEMPTS = 40;
export const HEALTH_RETRY_MS = 250;

// Development fallback for a plain browser talking straight to a development
// backend. The token is a build-time setting (VITE_TESSAVO_DEV_TOKEN) so that
// no credential is fixed in code; its default matches the development backend.
const DEV_TOKEN_DEFAULT = "dev-token";
export const devFallback: Readonly<BackendInfo> = Object.freeze({
  host: "127.0.0.1",
  port: 8765,
  token: (import.meta.env.VITE_TESSAVO_DEV_TOKEN as string | undefined) || DEV_TOKEN_DEFAULT,
});

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Ask the shell where the backend listens (it waits for the backend itself). */
export async function getBackendInfo(): Promise<BackendInfo> {
  if (!insideShell) {
    console.warn("Tessavo: not running inside the shell; using the development backend at %s:%d", devFallback.host, devFallback.port);
    return { ...devFallback };
  }
  try {
    return await invoke<BackendInfo>("get_backend_info");
  } catch (error) {
    throw toError(error);
  }
}

/** Turn a reply into its parsed body, or the "{status} {body}" error. */
function replyBody(response: BackendResponse): unknown {
  if (response.status < 200 || response.status >= 300) {
    throw new HttpStatusError(response.status, response.body);
  }
  return response.body === "" ? null : JSON.parse(response.body);
}

async function requestThroughShell(path: string, method: HttpMethod, body: unknown): Promise<unknown> {
  let response: BackendResponse;
  try {
    response = await invoke<BackendResponse>("backend_request", {
      method,
      path,
      body: body === undefined ? null : JSON.stringify(body),
    });
  } catch (failure) {
    const error = toError(failure);
    // A failing log upload must not log about itself; `log` itself never throws.
    if (!path.startsWith("/diagnostics/log")) log("backend_call_failed", { path, method, error: error.message }, "warn");
    throw error;
  }
  return replyBody(response);
}

async function requestDirect(path: string, method: HttpMethod, body: unknown): Promise<unknown> {
  const reply = await fetch(`http://${devFallback.host}:${devFallback.port}${path}`, {
    method,
    headers: { Authorization: `Bearer ${devFallback.token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!reply.ok) throw new HttpStatusError(reply.status, await reply.text());
  if (reply.status === 204) return null;
  return reply.json();
}

/** Every backend call of the page goes through here. */
export async function apiRequest<T = unknown>(path: string, options: ApiOptions = {}): Promise<T> {
  const { method = "GET", body, silent = false } = options;
  if (!silent) BusyIndicator.start();
  try {
    const result = insideShell ? await requestThroughShell(path, method, body) : await requestDirect(path, method, body);
    return result as T;
  } finally {
    if (!silent) BusyIndicator.end();
  }
}

/** The error a failed job record stands for. */
export function jobFailure(record: JobRecord): Error {
  const code = typeof record.code === "string" ? record.code : undefined;
  const detail = typeof record.error === "string" ? record.error : "";
  if (code !== undefined) return new Error(`${code} ${detail}`.trim());
  return new Error(detail || "job failed");
}

/** Start a long backend job and poll its record until it ends. */
export async function runJob<T extends JobRecord = JobRecord>(
  path: string,
  body?: unknown,
  options: RunJobOptions = {},
): Promise<T> {
  const { pollMs = JOB_POLL_MS, timeoutMs = JOB_TIMEOUT_MS, onProgress, onStarted } = options;
  const started = await apiRequest<JobRecord | null>(path, { method: "POST", body });
  if (!started || started.status !== "running" || !started.job_id) return started as T;
  onStarted?.(started.job_id);
  const jobPath = apiPath`/jobs/${started.job_id}`;
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    await sleep(pollMs);
    let record: JobRecord | null;
    try {
      record = await apiRequest<JobRecord | null>(jobPath, { silent: true });
    } catch {
      continue; // a failed poll is retried until the deadline
    }
    if (!record) continue;
    if (record.status === "done") return record as T;
    if (record.status === "error") throw jobFailure(record);
    if (onProgress && typeof record.progress === "number") onProgress(record.progress);
  }
  throw new Error(JOB_TIMED_OUT);
}

/** True once GET /health answers with a truthy `ok`; false after the last attempt. */
export async function waitForHealth(): Promise<boolean> {
  for (let attempt = 0; attempt < HEALTH_ATTEMPTS; attempt += 1) {
    try {
      const reply = await apiRequest<{ ok?: unknown } | null>("/health");
      if (reply && reply.ok) return true;
    } catch {
      // retried below
    }
    await sleep(HEALTH_RETRY_MS);
  }
  return false;
}

const EXTERNAL_SCHEMES = /^(https?:\/\/|mailto:|message:|x-apple\.systempreferences:)/i;

/** Whether `openExternal` hands this link on. */
export function isExternalLink(url: string): boolean {
  return EXTERNAL_SCHEMES.test(url);
}

/** Open a web or mail link outside the app; any other link is ignored. */
export async function openExternal(url: string): Promise<void> {
  if (!isExternalLink(url)) return;
  if (insideShell) {
    const opener = await loadOpener();
    await opener.openUrl(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
