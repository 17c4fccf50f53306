// Button looks shared by the diagnostics screens and dialogs (the focus ring is the app's own).

const base =
  "inline-flex items-center justify-center gap-1.5 rounded-md px-3 py-1.5 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50";

export const primaryButton = `${base} bg-slate-900 text-white hover:bg-slate-800`;
export const outlineButton = `${base} border border-slate-300 bg-white text-slate-800 hover:bg-slate-50`;
export const plainButton = `${base} text-slate-700 hover:bg-slate-100`;
export const destructiveButton = `${base} bg-red-600 text-white hover:bg-red-700`;
