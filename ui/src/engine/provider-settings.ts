import { SettingsStore } from "../settings/settings.svelte";
import { PanelStore } from "../stores/panel.svelte";

/**
 * Show the AI Provider settings. The settings button toggles its panel, so
 * settings already shown stay shown rather than close.
 */
export function openProviderSettings(): void {
  if (PanelStore.current !== "settings") PanelStore.open("settings");
  SettingsStore.category = "provider";
}
