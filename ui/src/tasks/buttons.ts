// Button looks shared by the board, its dialogs and the tool-server pages.

const base =
  "inline-flex items-center justify-center gap-1.5 rounded-md font-medium disabled:cursor-not-allowed disabled:opacity-50";

export const smallButton = `${base} border border-slate-300 bg-white px-2 py-1 text-xs text-slate-800 hover:bg-slate-50`;
export const smallPrimary = `${base} bg-slate-900 px-2 py-1 text-xs text-white hover:bg-slate-800`;
export const smallDanger = `${base} border border-red-300 bg-white px-2 py-1 text-xs text-red-700 hover:bg-red-50`;
export const button = `${base} border border-slate-300 bg-white px-3 py-1.5 text-sm text-slate-800 hover:bg-slate-50`;
export const primaryButton = `${base} bg-slate-900 px-3 py-1.5 text-sm text-white hover:bg-slate-800`;
export const textButton = `${base} px-1 text-xs text-sky-700 underline-offset-2 hover:underline`;
export const iconButton = `${base} rounded p-1 text-slate-600 hover:bg-slate-100`;
export const textField =
  "w-full rounded-md border border-slate-300 bg-white px-2 py-1.5 text-sm disabled:bg-slate-100";
