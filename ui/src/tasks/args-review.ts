import type { TaskRecord } from "./records";

// What the tool-arguments dialog reviews: the arguments a to-do's tool will be
// called with, and what the backend said about them.

export interface ToolSchema {
  properties?: Record<string, Record<string, unknown>>;
  required?: string[];
  [field: string]: unknown;
}

export interface LookupUse {
  tool: string;
  ok: boolean;
}

export interface ArgsReview {
  seq: number;
  task: TaskRecord;
  tool: string;
  serverId?: string;
  /** The arguments as JSON text; the one source that is saved. */
  argsText: string;
  missing: string[];
  unverified: string[];
  lookups: LookupUse[];
  schema: ToolSchema | null;
  labels: Record<string, string>;
  error: string;
  busy: boolean;
}

export interface ToolSchemaReply {
  ok?: boolean;
  schema?: ToolSchema | null;
  tool?: string;
  server_id?: string;
}

export interface PrepareReply {
  ok?: boolean;
  error?: string;
  tool?: string;
  server_id?: string;
  arguments?: Record<string, unknown>;
  missing?: string[];
  unverified?: string[];
  lookups?: LookupUse[];
  schema?: ToolSchema | null;
}

export interface FieldOption {
  value: string;
  label: string;
}

export interface FieldOptionsReply {
  ok: boolean;
  options: FieldOption[];
  error?: string;
  needs_auth?: boolean;
  tool?: string | null;
  lookup_tools?: string[];
  manual?: boolean;
}

export const jsonText = (value: unknown) => JSON.stringify(value, null, 2);

function list<T>(value: T[] | undefined | null): T[] {
  return Array.isArray(value) ? [...value] : [];
}

function isBlank(value: unknown): boolean {
  return value === undefined || value === null || (typeof value === "string" && value.trim() === "");
}

/** Required names of the schema whose stored argument has no value. */
export function missingRequired(schema: ToolSchema | null, args: Record<string, unknown>): string[] {
  return list(schema?.required).filter((name) => isBlank(args[name]));
}

/** A review of the arguments stored with the to-do. */
export function storedReview(seq: number, task: TaskRecord, reply: ToolSchemaReply | null): ArgsReview {
  const args = task.tool_arguments ?? {};
  const found = reply?.ok === true;
  const schema = found ? (reply.schema ?? null) : null;
  return {
    seq,
    task,
    tool: (found && reply.tool) || task.suggested_tool || "",
    serverId: found ? reply.server_id : undefined,
    argsText: jsonText(args),
    missing: found ? missingRequired(schema, args) : [],
    unverified: [],
    lookups: [],
    schema,
    labels: { ...(task.tool_argument_labels ?? {}) },
    error: "",
    busy: false,
  };
}

/** A review of the draft the backend prepared. */
export function preparedReview(seq: number, task: TaskRecord, reply: PrepareReply): ArgsReview {
  return {
    seq,
    task,
    tool: reply.tool || task.suggested_tool || "",
    serverId: reply.server_id,
    argsText: jsonText(reply.arguments ?? {}),
    missing: list(reply.missing),
    unverified: list(reply.unverified),
    lookups: list(reply.lookups),
    schema: reply.schema ?? null,
    labels: {},
    error: "",
    busy: false,
  };
}
