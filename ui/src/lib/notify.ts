import { insideShell } from "./bridge";
import { loadNotification } from "./plugins";

// Desktop notifications through the shell's notification plugin. Best effort:
// outside the shell nothing happens, and every failure on the way is ignored.

/** Show a desktop notification once the system's permission is (or becomes) granted. */
export async function notifyDesktop(title: string, body: string): Promise<void> {
  if (!insideShell) return;
  try {
    const plugin = await loadNotification();
    let granted = await plugin.isPermissionGranted();
    if (!granted) granted = (await plugin.requestPermission()) === "granted";
    if (granted) await plugin.sendNotification({ title, body });
  } catch {
    // a missing notification server must never disturb the recorder
  }
}
