// Mail to the developer, prepared in the user's own mail program: nothing is sent from
// the app. The body is built only from fixed texts, what the user typed and the path of
// a bundle, so no token, key or setting of this installation can end up in it.

export const SUPPORT_ADDRESS = "support@tessavo.app";

const BUNDLE_NOTE = "Please attach the log bundle that was just revealed:";

// The opener refuses a link holding a bidirectional text control (Unicode's Bidi_Control
// set), encoded or not (it can make a link show as another); in the user's own text they
// only steer the direction it is drawn in, so the mail leaves them out rather than failing
// to open.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

function mailField(text: string): string {
  return encodeURIComponent(text.replace(BIDI_CONTROLS, ""));
}

/** A mailto: link to the support address with "[Tessavo] <subject>" and the body. */
export function supportMailto(subject: string, body: string): string {
  return `mailto:${SUPPORT_ADDRESS}?subject=${mailField(`[Tessavo] ${subject}`)}&body=${mailField(body)}`;
}

export function crashMailBody(kind: string | null, bundlePath: string): string {
  return `The app crashed (${kind ?? "unknown"}).\n\n${BUNDLE_NOTE}\n${bundlePath}\n\nWhat I was doing when it happened:\n`;
}

export function feedbackMailBody(kind: "bug" | "feedback", text: string, bundlePath: string | null): string {
  const heading = kind === "bug" ? "What happened / what I expected:" : "Feedback:";
  const note = bundlePath ? `\n\n${BUNDLE_NOTE}\n${bundlePath}` : "";
  return `${heading}\n${text}${note}\n`;
}
