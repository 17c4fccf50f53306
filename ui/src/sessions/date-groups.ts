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

/** The group a start time falls in, seen from `now`; weeks begin on Sunday. */
export function dateGroup(date: Date | null, now: Date): GroupName {
  if (!date) return "Older";
  const time = date.getTime();
  const today = midnight(now);
  if (time >= today.getTime()) return "Today";
  if (time >= midnight(now, -1).getTime()) return "Yesterday";
  const weekday = today.getDay();
  if (time >= midnight(now, -weekday).getTime()) return "This week";
  if (time >= midnight(now, -weekday - 7).getTime()) return "Last week";
  if (time >= new Date(now.getFullYear(), now.getMonth(), 1).getTime()) return "This month";
  if (time >= new Date(now.getFullYear(), now.getMonth() - 1, 1).getTime()) return "Last month";
  return "Older";
}

/** The non-empty groups in display order; sessions keep the list's order inside each. */
export function groupSessions(sessions: readonly SessionRecord[], now: Date = new Date()): SessionGroup[] {
  const byName = new Map<GroupName, SessionRecord[]>(GROUP_NAMES.map((name) => [name, []]));
  for (const record of sessions) byName.get(dateGroup(sessionDate(record), now))!.push(record);
  return GROUP_NAMES.filter((name) => byName.get(name)!.length > 0).map((name) => ({ name, sessions: byName.get(name)! }));
}
