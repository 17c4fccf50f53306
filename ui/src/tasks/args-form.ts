import type { ToolSchema } from "./args-review";

// The form of the tool-arguments dialog: one field per schema property, and
// the arguments collected back from it.

export interface ArgField {
  key: string;
  /** The editor's type: a simple JSON Schema type, or "json" for a value the form edits as JSON. */
  type: string;
  required: boolean;
  enumVals: string[] | null;
  description: string;
}

export type FieldValue = string | boolean;

export type Collected = { ok: true; args: Record<string, unknown> } | { ok: false; error: string };

/** Edited as JSON: a value that no single simple type describes. */
export const JSON_TYPE = "json";

type Spec = Record<string, unknown>;

const specOf = (value: unknown): Spec => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Spec) : {});

/** The JSON type of a value, as a schema names it. */
function typeOfValue(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  if (typeof value === "number") return Number.isInteger(value) ? "integer" : "number";
  return typeof value;
}

/** The non-null types a property allows, or null when the schema does not say. */
function declaredTypes(spec: Spec): Set<string> | null {
  const { type } = spec;
  if (typeof type === "string") return new Set([type]);
  if (Array.isArray(type)) return new Set(type.map(String));
  const alternatives = Array.isArray(spec.anyOf) ? spec.anyOf : Array.isArray(spec.oneOf) ? spec.oneOf : null;
  if (alternatives !== null) {
    const types = new Set<string>();
    for (const alternative of alternatives) {
      const inner = declaredTypes(specOf(alternative));
      // An alternative without a type of its own (a reference, a bare schema) could be anything.
      if (inner === null) return new Set([JSON_TYPE]);
      for (const name of inner) types.add(name);
    }
    return types;
  }
  if (Array.isArray(spec.enum) && spec.enum.length > 0) return new Set(spec.enum.map(typeOfValue));
  return null;
}

/**
 * The editor for a property: its one simple type (null allowed beside it: the field
 * then edits as that type); JSON where several types are allowed; and, where the schema
 * names no type, text for a text value or none, else JSON.
 */
function editorType(spec: Spec, stored: unknown): string {
  const declared = declaredTypes(spec);
  if (declared === null) return stored === undefined || stored === null || typeof stored === "string" ? "string" : JSON_TYPE;
  declared.delete("null");
  if (declared.has("integer") && declared.has("number")) declared.delete("integer");
  // One type is edited as that type (one the form does not know, such as "file", as text).
  return declared.size === 1 ? [...declared][0]! : JSON_TYPE;
}

/** Fields in schema order, each edited by its type; `args` are the stored arguments. */
export function formFields(schema: ToolSchema | null, args: Record<string, unknown> = {}): ArgField[] {
  const properties = schema?.properties;
  if (typeof properties !== "object" || properties === null) return [];
  const required = new Set(Array.isArray(schema?.required) ? schema.required : []);
  return Object.entries(properties).map(([key, property]) => {
    const spec = specOf(property);
    const type = editorType(spec, args[key]);
    const asJson = type === JSON_TYPE;
    return {
      key,
      type,
      required: required.has(key),
      enumVals: Array.isArray(spec.enum)
        ? spec.enum.map((value) => (typeof value === "string" && !asJson ? value : JSON.stringify(value)))
        : null,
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

/** Edited as JSON text in a text area. */
export function isStructured(field: ArgField): boolean {
  return field.type === "object" || field.type === "array" || field.type === JSON_TYPE;
}

/** The value a field starts with, from the stored argument. */
export function seedValue(field: ArgField, stored: unknown): FieldValue {
  if (field.type === "boolean") return stored === true;
  if (stored === undefined) return "";
  if (field.type === JSON_TYPE) return JSON.stringify(stored, null, 2);
  if (stored === null) return "";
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
 * The arguments the form holds: arguments outside the schema as they were, then each
 * field's value by its type. A field still showing what it was seeded with keeps the
 * stored value exactly (its type, its blanks, a null); a cleared box sends nothing.
 * Stops at the first field that does not read, with its error.
 */
export function collectArgs(fields: readonly ArgField[], values: Record<string, FieldValue>, argsText: string): Collected {
  const keys = new Set(fields.map((field) => field.key));
  const stored = parseArgsObject(argsText);
  const args: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(stored)) {
    if (!keys.has(key)) args[key] = value;
  }
  for (const field of fields) {
    const raw = values[field.key];
    const before = stored[field.key];
    if (before !== undefined && raw === seedValue(field, before)) {
      args[field.key] = before;
      continue;
    }
    if (field.type === "boolean") {
      // Unchecking a value that was set sends false, so the change is not lost to a default.
      if (raw === true) args[field.key] = true;
      else if (field.required || before !== undefined) args[field.key] = false;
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
