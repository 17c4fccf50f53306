// Frame-wide dialog flags that no single screen owns.

class FrameStoreImpl {
  /** The "meetings aren't being saved" notice after the first-run wizard. */
  saveNoticeOpen = $state(false);
}

export const FrameStore = new FrameStoreImpl();
