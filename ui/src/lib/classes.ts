// Tailwind class lists shared by the screens' buttons, cards and badges, so
// that the same control looks the same everywhere.

export type ButtonVariant = "primary" | "outline" | "ghost" | "danger";
export type ButtonSize = "sm" | "md";

const BUTTON_BASE = "inline-flex items-center justify-center gap-1.5 rounded-md font-medium disabled:cursor-not-allowed disabled:opacity-50";
const BUTTON_VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-slate-900 text-white hover:bg-slate-800",
  outline: "border border-slate-300 bg-white text-slate-800 hover:bg-slate-50",
  ghost: "text-slate-700 hover:bg-slate-100",
  danger: "border border-red-200 bg-white text-red-700 hover:bg-red-50",
};
const BUTTON_SIZES: Record<ButtonSize, string> = {
  sm: "px-2.5 py-1 text-xs",
  md: "px-3 py-1.5 text-sm",
};

export function buttonClass(variant: ButtonVariant = "outline", size: ButtonSize = "md"): string {
  return `${BUTTON_BASE} ${BUTTON_VARIANTS[variant]} ${BUTTON_SIZES[size]}`;
}

/**
 * A header control while the backend is away: plainly out of use by its lighter
 * colour and cursor, yet its text still reads at 4.5:1 on the header. A fade would
 * drop it below that, and a contrast check that meets the control at the moment it
 * turns disabled would measure it as a live one.
 */
export const NAV_DISABLED = "disabled:cursor-not-allowed disabled:text-slate-500";

/** A square button holding only an icon. */
export const ICON_BUTTON = "inline-flex items-center justify-center rounded-md p-1.5 text-slate-600 hover:bg-slate-100 hover:text-slate-900 disabled:cursor-not-allowed disabled:opacity-50";

/** A toggle chip or filter button; pass whether it is chosen. */
export function chipClass(selected: boolean): string {
  return `inline-flex max-w-full items-center rounded-full border px-2.5 py-0.5 text-xs font-medium ${
    selected ? "border-slate-900 bg-slate-900 text-white" : "border-slate-300 bg-white text-slate-700 hover:bg-slate-50"
  }`;
}

export type Tone = "success" | "destructive" | "outline" | "secondary" | "info" | "warning";

const TONES: Record<Tone, string> = {
  success: "border-emerald-200 bg-emerald-50 text-emerald-800",
  destructive: "border-red-200 bg-red-50 text-red-800",
  outline: "border-slate-300 bg-white text-slate-700",
  secondary: "border-slate-200 bg-slate-100 text-slate-700",
  info: "border-sky-200 bg-sky-50 text-sky-800",
  warning: "border-amber-200 bg-amber-50 text-amber-900",
};

export function badgeClass(tone: Tone = "secondary"): string {
  return `inline-flex items-center rounded-full border px-2 py-0.5 text-xs font-medium ${TONES[tone]}`;
}

export const CARD = "rounded-lg border border-slate-200 bg-white p-4";
export const INPUT = "w-full rounded-md border border-slate-300 bg-white px-2.5 py-1.5 text-sm disabled:bg-slate-100";
export const ERROR_BOX = "rounded-md border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-800";
