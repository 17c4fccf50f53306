// Media elements that leave the page.

/**
 * Attachment for an `<audio>` or `<video>` whose source the page sets: when the element
 * leaves the page, its source is taken away and the element reset, so the web engine lets
 * go of its player (a decoding pipeline with its threads and descriptors, and the media
 * controls' own script world). An element removed with its source still set keeps all of
 * that alive for good, and with it the element.
 */
export function releaseMediaOnRemoval(media: HTMLMediaElement): () => void {
  return () => {
    media.pause();
    media.removeAttribute("src");
    media.load();
  };
}
