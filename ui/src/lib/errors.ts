/** Any rejected value as an error object; error objects pass through unchanged. */
export function toError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

/** A backend reply outside 200 to 299; the message is the status, a blank and the body. */
export class HttpStatusError extends Error {
  constructor(
    readonly status: number,
    readonly body: string,
  ) {
    super(`${status} ${body}`);
    this.name = "HttpStatusError";
  }
}

/** The HTTP status of a failed backend call, or undefined when the backend did not answer. */
export function httpStatusOf(error: unknown): number | undefined {
  return error instanceof HttpStatusError ? error.status : undefined;
}
