import { invoke } from "../bridge";

// Page interface of the shell's notification plugin. Loaded on first use only.

export type PermissionState = "granted" | "denied" | "default";

export interface NotificationOptions {
  title: string;
  body?: string;
}

/** Whether the system will show notifications now. */
export async function isPermissionGranted(): Promise<boolean> {
  return (await invoke("notification.is_permission_granted")) === true;
}

/** Ask for the permission; resolves to the resulting state. */
export async function requestPermission(): Promise<PermissionState> {
  return (await invoke<PermissionState>("notification.request_permission")) ?? "default";
}

/** Show one desktop notification. */
export async function sendNotification(options: NotificationOptions): Promise<void> {
  await invoke("notification.notify", { title: options.title, body: options.body ?? "" });
}
