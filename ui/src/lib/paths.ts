// Backend paths built from ids or reply fields: every interpolated value is
// one encoded path segment, so no value can add segments, a query or a fragment.

type Segment = string | number;

/** Tagged template: apiPath`/sessions/${id}/transcript`. */
export function apiPath(strings: TemplateStringsArray, ...segments: Segment[]): string {
  let path = strings[0] ?? "";
  segments.forEach((segment, index) => {
    path += encodeURIComponent(String(segment)) + (strings[index + 1] ?? "");
  });
  return path;
}

/** A query string ("?a=1&b=x") from the defined entries, or "" when there are none. */
export function queryString(params: Record<string, string | number | boolean | null | undefined>): string {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) query.append(key, String(value));
  }
  const text = query.toString();
  return text ? `?${text}` : "";
}
