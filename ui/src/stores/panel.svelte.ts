// Which screen the main area shows.

export type Panel = "none" | "notes" | "digest" | "sessions" | "metrics" | "trash" | "settings";

export interface PanelEntry {
  panel: Panel;
  label: string;
}

export const MAIN_PANELS: readonly PanelEntry[] = [
  { panel: "none", label: "Board" },
  { panel: "notes", label: "Notes" },
  { panel: "digest", label: "Digest" },
  { panel: "sessions", label: "Sessions" },
];

export const MORE_PANELS: readonly PanelEntry[] = [
  { panel: "metrics", label: "Metrics" },
  { panel: "trash", label: "Trash" },
];

export const SETTINGS_PANEL: PanelEntry = { panel: "settings", label: "Settings" };

const ALL_PANELS: readonly PanelEntry[] = [...MAIN_PANELS, ...MORE_PANELS, SETTINGS_PANEL];

/** Panels that take the whole width and hide the record bar. */
export const WIDE_PANELS: ReadonlySet<Panel> = new Set<Panel>(["settings", "trash", "sessions", "digest"]);

class PanelStoreImpl {
  current = $state<Panel>("none");

  /** Show `panel`, or go back to the board when it is already shown. */
  open(panel: Panel): void {
    this.current = this.current === panel ? "none" : panel;
  }

  /** Back to the board (the Close and Done buttons of the panels). */
  close(): void {
    this.current = "none";
  }

  /** The shown panel's name. */
  get label(): string {
    return ALL_PANELS.find((entry) => entry.panel === this.current)?.label ?? "Board";
  }

  get wide(): boolean {
    return WIDE_PANELS.has(this.current);
  }
}

export const PanelStore = new PanelStoreImpl();
