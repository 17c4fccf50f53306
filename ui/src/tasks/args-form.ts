import type { ToolSchema } from "./args-review";

// The form of the tool-arguments dialog: one field per schema property, and
// the arguments collected back from it.

export interface ArgField {
  key: string;
  type: string;
  required: boolean;
  enumVals: string[] | null;
  description: string;
}

export type FieldValue = string | boolean;

export type Collected = { ok: true; args: Record<string, unknown> } | { ok: false; error: string };

/** Fields in schema order; a missing or listed `type` reads as "string". */
export function formFields(schema: ToolSchema | null): ArgField[] {
  const properties = schema?.properties;
  if (typeof properties !== "object" || properties === null) return [];
  const required = new Set(Array.isArray(schema?.required) ? schema.required : []);
  return Object.entries(properties).map(([key, property]) => {
    const spec = (typeof property === "object" && property !== null ? property : {}) as Record<string, unknown>;
    return {
      key,
      type: typeof spec.type === "string" ? spec.type : "string",
      required: required.has(key),
      enumVals: Array.isArray(spec.enum) ? spec.enum.map((value) => (typeof value === "string" ? value : JSON.stringify(value))) : null,
      description: typeof spec.description === "string" ? spec.description : "",
    };
  });
}

/** The arguments text as an object; anything else counts as no arguments. */
export function parseArgsObject(text: string): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function isStructured(field: ArgField): boolean {
  return field.type === "object" || field.type === "array";
}

/** The value a field starts with, from the stored argument. */
export function seedValue(field: ArgField, stored: unknown): FieldValue {
  if (field.type === "boolean") return stored === true;
  if (stored === undefined || stored === null) return "";
  if (typeof stored === "object") return JSON.stringify(stored, null, 2);
  return String(stored);
}

const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/** A decimal number written in full, or null for anything else ("0x10", "1_000", "", "Infinity"). */
export function parseStrictNumber(text: string): number | null {
  if (!DECIMAL.test(text)) return null;
  const value = Number(text);
  return Number.isNaN(value) ? null : value;
}

/** Beyond what a JSON number keeps exactly once read: whole numbers past 2^53 - 1, and infinities. */
function inexact(value: number): boolean {
  return !Number.isFinite(value) || (Number.isInteger(value) && !Number.isSafeInteger(value));
}

/** The path of the first number in `value` that cannot be sent exactly, or null. */
export function inexactNumberPath(value: unknown, path = ""): string | null {
  if (typeof value === "number") return inexact(value) ? path : null;
  if (typeof value !== "object" || value === null) return null;
  for (const [key, item] of Object.entries(value)) {
    const found = inexactNumberPath(item, Array.isArray(value) ? `${path}[${key}]` : path ? `${path}.${key}` : key);
    if (found !== null) return found;
  }
  return null;
}

export const tooLarge = (path: string) => `"${path}" is too large to send exactly; write it in quotes as text.`;

function readNumber(field: ArgField, text: string): { value: number } | { error: string } {
  const parsed = parseStrictNumber(text);
  if (parsed === null) return { error: `"${field.key}" must be a number.` };
  const value = field.type === "integer" ? Math.trunc(parsed) : parsed;
  if (inexact(value)) return { error: tooLarge(field.key) };
  return { value: Object.is(value, -0) ? 0 : value };
}

/**
 * The arguments the form holds: arguments outside the schema as they were,
 * then each field's value by its type. Stops at the first field that does not
 * read, with its error.
 */
export function collectArgs(fields: readonly ArgField[], values: Record<string, FieldValue>, argsText: string): Collected {
  const keys = new Set(fields.map((field) => field.key));
  const args: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(parseArgsObject(argsText))) {
    if (!keys.has(key)) args[key] = value;
  }
  for (const field of fields) {
    const raw = values[field.key];
    if (field.type === "boolean") {
      if (raw === true) args[field.key] = true;
      else if (field.required) args[field.key] = false;
      continue;
    }
    const text = typeof raw === "string" ? raw.trim() : "";
    if (text === "") continue;
    if (field.type === "number" || field.type === "integer") {
      const read = readNumber(field, text);
      if ("error" in read) return { ok: false, error: read.error };
      args[field.key] = read.value;
    } else if (isStructured(field)) {
      let parsed: unknown;
      try {
        parsed = JSON.parse(text);
      } catch {
        return { ok: false, error: `"${field.key}" must be valid JSON.` };
      }
      const inexactAt = inexactNumberPath(parsed, field.key);
      if (inexactAt !== null) return { ok: false, error: tooLarge(inexactAt) };
      args[field.key] = parsed;
    } else {
      args[field.key] = text;
    }
  }
  return { ok: true, args };
}

/** Other filled fields, which a value lookup may use to narrow its search. */
export function lookupValues(fields: readonly ArgField[], values: Record<string, FieldValue>, except: string): Record<string, string | true> {
  const known: Record<string, string | true> = {};
  for (const field of fields) {
    if (field.key === except || isStructured(field)) continue;
    const value = values[field.key];
    if (value === true) known[field.key] = true;
    else if (typeof value === "string" && value.trim() !== "") known[field.key] = value.trim();
  }
  return known;
}
