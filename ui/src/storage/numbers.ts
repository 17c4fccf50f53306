// The number fields of the storage settings: the range each field's control declares,
// and the value a field takes when it is empty (or zero, where zero means "unset").
// A value is brought into its range before it is saved, so a typed 30 o'clock or
// -1 days never reaches the backend.

export interface NumberRule {
  min: number;
  max?: number;
  step: number;
  /** Taken when the field holds no number. */
  fallback: number;
  /** Zero also takes the fallback. */
  zeroIsUnset?: boolean;
  /** Whole numbers only. */
  integer?: boolean;
}

export const NUMBER_RULES = {
  diarizationMaxSpeakers: { min: 0, max: 20, step: 1, fallback: 0, integer: true },
  workingHoursStart: { min: 0, max: 23, step: 1, fallback: 0 },
  workingHoursEnd: { min: 0, max: 23, step: 1, fallback: 0 },
  autoBriefingIntervalHours: { min: 1, max: 24, step: 1, fallback: 1, zeroIsUnset: true, integer: true },
  summaryMaxTokens: { min: 128, max: 8192, step: 100, fallback: 1200, zeroIsUnset: true, integer: true },
  askMaxTokens: { min: 128, max: 8192, step: 100, fallback: 1000, zeroIsUnset: true, integer: true },
  silenceGapMinutes: { min: 0.1, step: 0.5, fallback: 5, zeroIsUnset: true },
  maxBlockMinutes: { min: 0.5, step: 5, fallback: 60, zeroIsUnset: true },
  trashRetentionDays: { min: 0, step: 1, fallback: 0, integer: true },
} as const satisfies Record<string, NumberRule>;

export type NumberField = keyof typeof NUMBER_RULES;

/** `value` as the field saves it: a number within the rule's range. */
export function clampNumber(value: unknown, rule: NumberRule): number {
  let number = typeof value === "number" && Number.isFinite(value) ? value : Number.NaN;
  if (Number.isNaN(number) || (rule.zeroIsUnset && number === 0)) number = rule.fallback;
  if (rule.integer) number = Math.round(number);
  if (number < rule.min) number = rule.min;
  if (rule.max !== undefined && number > rule.max) number = rule.max;
  return number;
}

/** A number of a GET reply, or `fallback` when it is missing or not a number. */
export function loadedNumber(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}
