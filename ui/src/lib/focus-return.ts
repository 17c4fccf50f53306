import { createAttachmentKey, type Attachment } from "svelte/attachments";
import { tabbable } from "tabbable";

// Focus goes back to the control that opened a dialog, menu, bar or inline box
// when it closes. A control drawn anew meanwhile is found again by its
// `data-focus-id`; when it has gone, focus moves to the nearest part of the page
// still shown, never to the page's body, where a keyboard user would be lost.

/** The element that had focus last, for openers that lost it before their dialog opened. */
let lastFocused: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    (event) => {
      if (event.target instanceof HTMLElement) lastFocused = event.target;
    },
    true,
  );
}

/** Focus `element` when the browser lets it take focus (shown, enabled). */
function focusIfAble(element: Element | null | undefined): boolean {
  if (!(element instanceof HTMLElement) || !element.isConnected || element.matches(":disabled")) return false;
  element.focus();
  return document.activeElement === element;
}

/** The first control inside `root` that takes focus. */
function focusFirstIn(root: Element): boolean {
  return tabbable(root, { displayCheck: "none" }).some((element) => focusIfAble(element));
}

/** How long a disabled opener is watched for becoming enabled again. */
const REENABLE_WAIT_MS = 10_000;

/** Move focus from `standIn` to `opener` as soon as the opener is enabled again. */
function returnWhenEnabled(opener: HTMLElement, standIn: Element | null): void {
  const watch = new MutationObserver(() => {
    if (opener.matches(":disabled")) return;
    stop();
    if (document.activeElement === standIn || document.activeElement === document.body) focusIfAble(opener);
  });
  const timer = setTimeout(() => stop(), REENABLE_WAIT_MS);
  const stop = () => {
    watch.disconnect();
    clearTimeout(timer);
  };
  watch.observe(opener, { attributes: true, attributeFilter: ["disabled"] });
}

export class FocusReturn {
  #opener: HTMLElement | null = null;
  #focusId: string | null = null;
  #ancestors: HTMLElement[] = [];

  /**
   * Remember where to return: what has focus now, else (when focus already fell
   * to the body, as for a control disabled while it waited) what had it last.
   * `focusId` names the control to return to instead, found when focus returns
   * (for an opener that this part replaces while it is shown).
   */
  capture(focusId?: string): void {
    const active = document.activeElement;
    const found = active instanceof HTMLElement && active !== document.body ? active : lastFocused;
    this.#opener = found?.isConnected && focusId === undefined ? found : null;
    this.#focusId = focusId ?? this.#opener?.getAttribute("data-focus-id") ?? null;
    this.#ancestors = [];
    for (let node = this.#opener?.parentElement; node && node !== document.body; node = node.parentElement) {
      this.#ancestors.push(node);
    }
  }

  /**
   * Give focus back to the opener, or to what stands in its place now. An opener that
   * is only disabled for a moment (its work still finishing as the part closes) gets
   * focus back once it is enabled again, unless the user has moved on meanwhile.
   */
  restore(): void {
    if (focusIfAble(this.#opener)) return;
    if (this.#focusId !== null && focusIfAble(document.querySelector(`[data-focus-id="${CSS.escape(this.#focusId)}"]`))) return;
    this.#restoreNearby();
    const opener = this.#opener;
    if (opener?.isConnected && opener.matches(":disabled")) returnWhenEnabled(opener, document.activeElement);
  }

  #restoreNearby(): void {
    for (const ancestor of this.#ancestors) {
      if (ancestor.isConnected && focusFirstIn(ancestor)) return;
    }
    const main = document.querySelector("main");
    if (main) focusFirstIn(main);
  }

  /** Give focus back only when it was lost: to the body, or with the part that closed. */
  restoreIfLost(): void {
    const active = document.activeElement;
    if (!active || active === document.body || !active.isConnected) this.restore();
  }
}

interface AutoFocusEvent {
  preventDefault(): void;
}

/**
 * Props for a bits-ui `Dialog.Content`, spread onto it: the dialog opens with
 * focus on its control marked `data-autofocus` (else its first control), and
 * focus goes back to the opener when it closes.
 */
export function dialogFocus() {
  const focusReturn = new FocusReturn();
  let content: HTMLElement | null = null;
  const remember: Attachment<HTMLElement> = (node) => {
    content = node;
    return () => {
      if (content === node) content = null;
    };
  };
  return {
    [createAttachmentKey()]: remember,
    onOpenAutoFocus(event: AutoFocusEvent): void {
      focusReturn.capture();
      event.preventDefault();
      // Once the content is drawn; a control the user reached meanwhile keeps focus.
      requestAnimationFrame(() => {
        if (!content || content.contains(document.activeElement)) return;
        if (focusIfAble(content.querySelector("[data-autofocus]")) || focusFirstIn(content)) return;
        content.focus();
      });
    },
    onCloseAutoFocus(event: AutoFocusEvent): void {
      event.preventDefault();
      focusReturn.restore();
    },
  };
}

/**
 * For a bar or an inline box drawn only while open (`{@attach returnFocusOnClose()}`
 * on its outer element): focus goes back to what had it when it opened, or to the
 * control with `data-focus-id` `focusId`, once the part has gone and left focus nowhere.
 */
export function returnFocusOnClose(focusId?: string): Attachment<HTMLElement> {
  return () => {
    const focusReturn = new FocusReturn();
    focusReturn.capture(focusId);
    return () => {
      // The part is removed after this runs; look once it has gone.
      queueMicrotask(() => focusReturn.restoreIfLost());
    };
  };
}
