import { describe, expect, it } from "vitest";
import { collectArgs, formFields, inexactNumberPath, parseArgsObject, parseStrictNumber, seedValue, type FieldValue } from "./args-form";
import type { ToolSchema } from "./args-review";

const schema: ToolSchema = {
  properties: {
    title: { type: "string", description: "Issue title" },
    count: { type: "integer" },
    ratio: { type: "number" },
    labels: { type: "array" },
    meta: { type: "object" },
    draft: { type: "boolean" },
    notify: { type: "boolean" },
    priority: { type: "string", enum: ["low", "high", 3] },
    mixed: { type: ["string", "null"] },
    bare: {},
  },
  required: ["title", "notify"],
};

describe("formFields", () => {
  it("builds one field per property in schema order", () => {
    expect(formFields(schema).map((field) => [field.key, field.type, field.required, field.enumVals, field.description])).toEqual([
      ["title", "string", true, null, "Issue title"],
      ["count", "integer", false, null, ""],
      ["ratio", "number", false, null, ""],
      ["labels", "array", false, null, ""],
      ["meta", "object", false, null, ""],
      ["draft", "boolean", false, null, ""],
      ["notify", "boolean", true, null, ""],
      ["priority", "string", false, ["low", "high", "3"], ""],
      ["mixed", "string", false, null, ""],
      ["bare", "string", false, null, ""],
    ]);
  });

  it.each([{ schema: null }, { schema: {} }, { schema: { properties: {} } }])("no fields for $schema", ({ schema: given }) => {
    expect(formFields(given as ToolSchema | null)).toEqual([]);
  });

  it.each([
    { key: "draft", stored: true, value: true },
    { key: "draft", stored: "true", value: false },
    { key: "title", stored: null, value: "" },
    { key: "title", stored: undefined, value: "" },
    { key: "labels", stored: ["a", "b"], value: '[\n  "a",\n  "b"\n]' },
    { key: "count", stored: 7, value: "7" },
  ])("seeds $key from $stored", ({ key, stored, value }) => {
    const field = formFields(schema).find((candidate) => candidate.key === key)!;
    expect(seedValue(field, stored)).toEqual(value);
  });
});

describe("collectArgs", () => {
  const fields = formFields(schema);
  const blank = Object.fromEntries(fields.map((field) => [field.key, field.type === "boolean" ? false : ""])) as Record<string, FieldValue>;
  const collect = (changes: Partial<Record<string, FieldValue>>, argsText = "{}") =>
    collectArgs(fields, { ...blank, ...(changes as Record<string, FieldValue>) }, argsText);

  it.each([
    { name: "trimmed text", changes: { title: "  Fix it  " }, args: { title: "Fix it", notify: false } },
    { name: "integer truncates toward zero", changes: { count: "3.9" }, args: { count: 3, notify: false } },
    { name: "negative integer truncates toward zero", changes: { count: "-3.9" }, args: { count: -3, notify: false } },
    { name: "number with sign and exponent", changes: { ratio: "+1.5e2" }, args: { ratio: 150, notify: false } },
    { name: "leading-dot fraction", changes: { ratio: ".25" }, args: { ratio: 0.25, notify: false } },
    { name: "largest exact integer", changes: { count: "9007199254740991" }, args: { count: 9007199254740991, notify: false } },
    { name: "JSON array and object", changes: { labels: '["bug"]', meta: '{"a":1}' }, args: { labels: ["bug"], meta: { a: 1 }, notify: false } },
    { name: "checked optional boolean", changes: { draft: true }, args: { draft: true, notify: false } },
    { name: "checked required boolean", changes: { notify: true }, args: { notify: true } },
    { name: "enum value or other text", changes: { priority: "urgent" }, args: { priority: "urgent", notify: false } },
    { name: "empty values are left out", changes: { title: "   ", count: "" }, args: { notify: false } },
  ])("$name", ({ changes, args }) => {
    expect(collect(changes)).toEqual({ ok: true, args });
  });

  it("keeps arguments the schema does not list, and replaces listed ones", () => {
    // The stored "draft" was unchecked: false is sent, so the change outlasts any default.
    expect(collect({ title: "New" }, '{"extra": {"deep": [1]}, "title": "Old", "draft": true}')).toEqual({
      ok: true,
      args: { extra: { deep: [1] }, title: "New", draft: false, notify: false },
    });
  });

  it.each([
    { name: "letters", changes: { count: "12abc" }, error: '"count" must be a number.' },
    { name: "hex", changes: { ratio: "0x10" }, error: '"ratio" must be a number.' },
    { name: "separators", changes: { ratio: "1_000" }, error: '"ratio" must be a number.' },
    { name: "infinity word", changes: { ratio: "Infinity" }, error: '"ratio" must be a number.' },
    { name: "two numbers", changes: { count: "1 2" }, error: '"count" must be a number.' },
    { name: "integer past 2^53", changes: { count: "9007199254740993" }, error: '"count" is too large to send exactly; write it in quotes as text.' },
    { name: "number past 2^53", changes: { ratio: "12345678901234567890" }, error: '"ratio" is too large to send exactly; write it in quotes as text.' },
    { name: "overflow", changes: { ratio: "1e999" }, error: '"ratio" is too large to send exactly; write it in quotes as text.' },
    { name: "big integer inside JSON", changes: { meta: '{"id": 12345678901234567890}' }, error: '"meta.id" is too large to send exactly; write it in quotes as text.' },
    { name: "bad JSON", changes: { labels: "[bug" }, error: '"labels" must be valid JSON.' },
  ])("refuses $name", ({ changes, error }) => {
    expect(collect(changes)).toEqual({ ok: false, error });
  });
});

describe("number reading", () => {
  it.each([
    ["0", 0],
    ["-0.5", -0.5],
    ["5.", 5],
    ["1E3", 1000],
    ["", null],
    [" 1", null],
    ["1,5", null],
    ["--1", null],
    ["NaN", null],
  ] as const)("parseStrictNumber(%j) is %j", (text, value) => {
    expect(parseStrictNumber(text)).toBe(value);
  });

  it.each([
    { value: { a: 1, b: [2, 3.5] }, path: null },
    { value: { a: { b: [1, 2 ** 53] } }, path: "a.b[1]" },
    { value: [Number.MAX_SAFE_INTEGER + 2], path: "[0]" },
    { value: { id: "12345678901234567890" }, path: null },
  ])("inexactNumberPath finds $path", ({ value, path }) => {
    expect(inexactNumberPath(value)).toBe(path);
  });
});

describe("an untouched form saves exactly what it read", () => {
  const untouchedSave = (properties: Record<string, Record<string, unknown>>, args: Record<string, unknown>, required: string[] = []) => {
    const argsText = JSON.stringify(args, null, 2);
    const fields = formFields({ properties, required }, parseArgsObject(argsText));
    const values = Object.fromEntries(fields.map((field) => [field.key, seedValue(field, args[field.key])]));
    return collectArgs(fields, values, argsText);
  };

  it.each([
    { name: "integer", property: { type: "integer" }, value: 5 },
    { name: "integer holding a fraction", property: { type: "integer" }, value: 3.9 },
    { name: "number", property: { type: "number" }, value: 2.5 },
    { name: "boolean true", property: { type: "boolean" }, value: true },
    { name: "optional boolean false", property: { type: "boolean" }, value: false },
    { name: "array", property: { type: "array" }, value: [1, "a", { b: null }] },
    { name: "object", property: { type: "object" }, value: { a: { b: [1] } } },
    { name: "nullable integer", property: { type: ["integer", "null"] }, value: 5 },
    { name: "nullable integer holding null", property: { type: ["integer", "null"] }, value: null },
    { name: "nullable boolean", property: { type: ["boolean", "null"] }, value: false },
    { name: "anyOf integer or null", property: { anyOf: [{ type: "integer" }, { type: "null" }] }, value: 7 },
    { name: "oneOf string or integer", property: { oneOf: [{ type: "string" }, { type: "integer" }] }, value: 3 },
    { name: "anyOf of a reference", property: { anyOf: [{ $ref: "#/defs/x" }] }, value: { x: 1 } },
    { name: "no type, a number", property: {}, value: 5 },
    { name: "no type, a boolean", property: {}, value: true },
    { name: "no type, an array", property: {}, value: [1] },
    { name: "no type, a text", property: {}, value: "x" },
    { name: "mixed enum", property: { enum: [1, "1", 2] }, value: "1" },
    { name: "text with blanks", property: { type: "string" }, value: "  spaced  " },
    { name: "text field holding a number", property: { type: "string" }, value: 5 },
    { name: "empty text", property: { type: "string" }, value: "" },
  ])("$name", ({ property, value }) => {
    expect(untouchedSave({ field: property, other: { type: "string" } }, { field: value, kept: [1] })).toEqual({
      ok: true,
      args: { kept: [1], field: value },
    });
  });

  it.each([
    { name: "nullable integer", property: { type: ["integer", "null"] }, type: "integer" },
    { name: "anyOf number or null", property: { anyOf: [{ type: "number" }, { type: "null" }] }, type: "number" },
    { name: "integer or number", property: { type: ["integer", "number"] }, type: "number" },
    { name: "string or number", property: { type: ["string", "number"] }, type: "json" },
    { name: "no type, nothing stored", property: {}, type: "string" },
    { name: "a text enum", property: { enum: ["a", "b"] }, type: "string" },
  ])("$name edits as $type", ({ property, type }) => {
    expect(formFields({ properties: { field: property } })[0]!.type).toBe(type);
  });

  it("reads typed values by the field's own type", () => {
    const fields = formFields({ properties: { count: { type: ["integer", "null"] }, any: { oneOf: [{ type: "string" }, { type: "integer" }] } } });
    expect(collectArgs(fields, { count: "6", any: '"abc"' }, "{}")).toEqual({ ok: true, args: { count: 6, any: "abc" } });
    expect(collectArgs(fields, { count: "", any: "abc" }, "{}")).toEqual({ ok: false, error: '"any" must be valid JSON.' });
  });

  it("a mixed enum suggests each value as JSON", () => {
    expect(formFields({ properties: { field: { enum: [1, "1", 2] } } })[0]!.enumVals).toEqual(["1", '"1"', "2"]);
  });
});
