import { afterEach, describe, expect, it } from "vitest";
import { FocusReturn } from "./focus-return";

afterEach(() => {
  document.body.innerHTML = "";
});

/** A page with a main area: a row holding the opener and a sibling control. */
function page(): { row: HTMLElement; opener: HTMLButtonElement; sibling: HTMLButtonElement } {
  document.body.innerHTML = `
    <header><button id="nav">Board</button></header>
    <main><ul><li id="row"><button id="opener" data-focus-id="rename-p-1">Rename</button><button id="sibling">Forget</button></li></ul>
    <button id="first-in-main">Add</button></main>`;
  const get = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
  return { row: get("row"), opener: get("opener"), sibling: get("sibling") };
}

describe("FocusReturn", () => {
  it.each([
    {
      name: "the opener itself",
      change: () => {},
      focused: "opener",
    },
    {
      name: "the opener drawn anew, by its focus id",
      change: ({ opener }: ReturnType<typeof page>) => {
        const again = opener.cloneNode(true) as HTMLElement;
        again.id = "redrawn";
        opener.replaceWith(again);
      },
      focused: "redrawn",
    },
    {
      name: "the nearest control still shown when the opener has gone",
      change: ({ opener }: ReturnType<typeof page>) => {
        opener.removeAttribute("data-focus-id");
        opener.remove();
      },
      focused: "sibling",
    },
    {
      name: "the next control when the opener is disabled",
      change: ({ opener }: ReturnType<typeof page>) => {
        opener.disabled = true;
      },
      focused: "sibling",
    },
    {
      name: "the main area when the opener's whole row has gone",
      change: ({ row }: ReturnType<typeof page>) => row.remove(),
      focused: "first-in-main",
    },
  ])("gives focus back to $name", ({ change, focused }) => {
    const shown = page();
    shown.opener.focus();
    const focusReturn = new FocusReturn();
    focusReturn.capture();
    // the dialog took focus, and the page changed meanwhile
    document.body.focus();
    change(shown);
    focusReturn.restore();
    expect(document.activeElement?.id).toBe(focused);
  });

  it.each([
    { name: "returns to it once it is enabled again", moveOn: false, focused: "opener" },
    { name: "stays where the user moved it meanwhile", moveOn: true, focused: "first-in-main" },
  ])("with an opener disabled while its work finishes, focus $name", async ({ moveOn, focused }) => {
    const { opener, sibling } = page();
    opener.focus();
    const focusReturn = new FocusReturn();
    focusReturn.capture();
    document.body.focus();
    opener.disabled = true;
    focusReturn.restore();
    expect(document.activeElement).toBe(sibling);
    if (moveOn) document.getElementById("first-in-main")!.focus();
    opener.disabled = false;
    await new Promise((settled) => setTimeout(settled, 0));
    expect(document.activeElement?.id).toBe(focused);
  });

  it("remembers the control that had focus last when focus already fell to the body", () => {
    const { opener } = page();
    opener.focus();
    opener.blur();
    const focusReturn = new FocusReturn();
    focusReturn.capture();
    focusReturn.restore();
    expect(document.activeElement).toBe(opener);
  });

  it("returns to a named control, and only when focus was lost", () => {
    const { sibling } = page();
    const focusReturn = new FocusReturn();
    focusReturn.capture("rename-p-1");
    sibling.focus();
    focusReturn.restoreIfLost();
    expect(document.activeElement).toBe(sibling);
    sibling.blur();
    focusReturn.restoreIfLost();
    expect(document.activeElement?.id).toBe("opener");
  });
});
