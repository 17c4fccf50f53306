// Whether the page is shown: animations stop while it is hidden.

class PageVisibilityStore {
  visible = $state(typeof document === "undefined" || document.visibilityState !== "hidden");

  constructor() {
    if (typeof document === "undefined") return;
    document.addEventListener("visibilitychange", () => {
      this.visible = document.visibilityState !== "hidden";
    });
  }
}

export const PageVisibility = new PageVisibilityStore();
