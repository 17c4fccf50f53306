/** Any rejected value as an error object; error objects pass through unchanged. */
export function toError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}
