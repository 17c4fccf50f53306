/**
 * Runs `callback` in a task of its own once the next frame has been painted; returns a
 * function that cancels it. What the callback changes is painted in a later frame, apart
 * from what the current task changed elsewhere on the page.
 */
export function afterNextPaint(callback: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(callback, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
