// The to-do records as the backend sends them. Fields the page does not read
// are carried along untouched.

export type TaskStatus = "pending" | "approved" | "executed" | "failed" | "rejected";

export interface ExecutionOutcome {
  headline?: string;
  fields?: Record<string, unknown>;
  url?: string;
}

/** Outcome of a to-do's last execution. */
export interface ExecutionResult {
  dry_run?: boolean;
  needs_auth?: boolean;
  server_id?: string;
  error?: string;
  result?: ExecutionOutcome | null;
  [field: string]: unknown;
}

export interface TaskRecord {
  id: string;
  task: string;
  owner?: string | null;
  suggested_action?: string | null;
  suggested_tool?: string | null;
  context?: string | null;
  excerpt?: string | null;
  evidence?: string[] | null;
  link?: string | null;
  tags?: string[] | null;
  status: TaskStatus | string;
  created_at?: string | null;
  tool_arguments?: Record<string, unknown> | null;
  tool_argument_labels?: Record<string, string> | null;
  execution_result?: ExecutionResult | null;
  [field: string]: unknown;
}

/** A suggested tool, or "" when the to-do has none ("none" and empty mean no tool). */
export function toolOf(task: TaskRecord): string {
  const tool = (task.suggested_tool ?? "").trim();
  return tool === "none" ? "" : tool;
}

/** True when the to-do carries stored arguments for its tool. */
export function hasStoredArgs(task: TaskRecord): boolean {
  const args = task.tool_arguments;
  return typeof args === "object" && args !== null && !Array.isArray(args) && Object.keys(args).length > 0;
}

const SOURCE_LINK = /^(https?:\/\/|message:)/i;

/** Whether a to-do's source link may be opened ("Open source"). */
export function isSourceLink(link: string | null | undefined): link is string {
  return typeof link === "string" && SOURCE_LINK.test(link);
}
