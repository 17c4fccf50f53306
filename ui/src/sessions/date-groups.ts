import { sessionDate, type SessionRecord } from "./session-record";

// The sessions list is shown in date groups relative to today. Days are counted on the
// local calendar, so a 23- or 25-hour day at a daylight-saving change moves no session
// into the wrong group.

export const GROUP_NAMES = ["Today", "Yesterday", "This week", "Last week", "This month", "Last month", "Older"] as const;
export type GroupName = (typeof GROUP_NAMES)[number];

export interface SessionGroup {
  name: GroupName;
  sessions: SessionRecord[];
}

/** Local midnight `days` calendar days after the day of `date` (negative: before). */
function midnight(date: Date, days = 0): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
}

/** The first instant of each group but "Older", in test order, as seen from `now`. */
function boundaries(now: Date): [GroupName, number][] {
  const weekday = midnight(now).getDay();
  return [
    ["Today", midnight(now).getTime()],
    ["Yesterday", midnight(now, -1).getTime()],
    ["This week", midnight(now, -weekday).getTime()],
    ["Last week", midnight(now, -weekday - 7).getTime()],
    ["This month", new Date(now.getFullYear(), now.getMonth(), 1).getTime()],
    ["Last month", new Date(now.getFullYear(), now.getMonth() - 1, 1).getTime()],
  ];
}

function groupOf(time: number | null, bounds: readonly [GroupName, number][]): GroupName {
  if (time === null) return "Older";
  return bounds.find(([, start]) => time >= start)?.[0] ?? "Older";
}

/** The group a start time falls in, seen from `now`; weeks begin on Sunday. */
export function dateGroup(date: Date | null, now: Date): GroupName {
  return groupOf(date ? date.getTime() : null, boundaries(now));
}

// Records are never changed in place, so a record's start time is read once.
const startTimes = new WeakMap<SessionRecord, number | null>();

function startTime(record: SessionRecord): number | null {
  let time = startTimes.get(record);
  if (time === undefined) {
    time = sessionDate(record)?.getTime() ?? null;
    startTimes.set(record, time);
  }
  return time;
}

/** The non-empty groups in display order; sessions keep the list's order inside each. */
export function groupSessions(sessions: readonly SessionRecord[], now: Date = new Date()): SessionGroup[] {
  const bounds = boundaries(now);
  const byName = new Map<GroupName, SessionRecord[]>(GROUP_NAMES.map((name) => [name, []]));
  for (const record of sessions) byName.get(groupOf(startTime(record), bounds))!.push(record);
  return GROUP_NAMES.filter((name) => byName.get(name)!.length > 0).map((name) => ({ name, sessions: byName.get(name)! }));
}
