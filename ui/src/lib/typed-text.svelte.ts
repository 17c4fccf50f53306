import type { Attachment } from "svelte/attachments";

// A box that hands its text over only when it is committed (Enter, or leaving it) shows
// what its store holds. A read that answers while the user is typing there may change that
// value, and writing it into the box then would take away what the user typed before it
// was ever saved. So the box shows the store's value except from the first keystroke until
// the typing is committed or the box is left.

/** Attach to such a box; `value` is the text of what the store holds. */
export function showsUnlessTyping(value: () => string): Attachment<HTMLInputElement | HTMLTextAreaElement> {
  return (box) => {
    let typing = false;
    const typed = () => {
      typing = true;
    };
    // The commit's own handler sets what the box shows; a box left without a commit shows
    // the store's value again, whatever a read made it meanwhile.
    const committed = () => {
      typing = false;
    };
    const left = () => {
      if (!typing) return;
      typing = false;
      box.value = value();
    };
    box.addEventListener("input", typed);
    box.addEventListener("change", committed);
    box.addEventListener("blur", left);
    $effect(() => {
      const shown = value();
      if (!typing) box.value = shown;
    });
    return () => {
      box.removeEventListener("input", typed);
      box.removeEventListener("change", committed);
      box.removeEventListener("blur", left);
    };
  };
}
