import { afterAll, describe, expect, it, vi } from "vitest";
import { dateGroup, groupSessions } from "./date-groups";
import { sessionDate } from "./session-record";

// Local times throughout: the zone is fixed (before the tables below are built) so
// that the daylight-saving cases are real.
vi.stubEnv("TZ", "Europe/Berlin");
afterAll(() => {
  vi.unstubAllEnvs();
});

const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

describe("dateGroup", () => {
  it("runs in a zone with daylight saving, so the cases below are real", () => {
    expect([local(2026, 3, 28).getTimezoneOffset(), local(2026, 3, 30).getTimezoneOffset()]).toEqual([-60, -120]);
  });

  it.each([
    { name: "no date", at: null, now: local(2026, 3, 11), group: "Older" },
    { name: "this morning", at: local(2026, 3, 11, 0, 0), now: local(2026, 3, 11), group: "Today" },
    { name: "a minute before midnight", at: local(2026, 3, 10, 23, 59), now: local(2026, 3, 11), group: "Yesterday" },
    // Sunday 2026-03-15: the week began today, so Friday is last week.
    { name: "Friday seen on Sunday", at: local(2026, 3, 13), now: local(2026, 3, 15), group: "Last week" },
    // Monday 2026-03-16: Sunday is yesterday.
    { name: "Sunday seen on Monday", at: local(2026, 3, 15), now: local(2026, 3, 16), group: "Yesterday" },
    { name: "Monday seen on Wednesday", at: local(2026, 3, 16), now: local(2026, 3, 18), group: "This week" },
    { name: "Saturday before the week", at: local(2026, 3, 14), now: local(2026, 3, 18), group: "Last week" },
    { name: "two weeks ago in the month", at: local(2026, 3, 3), now: local(2026, 3, 25), group: "This month" },
    { name: "previous month", at: local(2026, 2, 10), now: local(2026, 3, 25), group: "Last month" },
    { name: "two months ago", at: local(2026, 1, 31), now: local(2026, 3, 25), group: "Older" },
    // Across a month change the week tests win: Tuesday 2026-09-01 sees Monday 31 August
    // as yesterday and Sunday 30 August as this week.
    { name: "yesterday in the previous month", at: local(2026, 8, 31), now: local(2026, 9, 1), group: "Yesterday" },
    { name: "this week in the previous month", at: local(2026, 8, 30, 9), now: local(2026, 9, 1), group: "This week" },
    { name: "last week in the previous month", at: local(2026, 8, 24), now: local(2026, 9, 1), group: "Last week" },
    { name: "earlier in the previous month", at: local(2026, 8, 2), now: local(2026, 9, 1), group: "Last month" },
    // January looks back into December of the year before.
    { name: "December seen in January", at: local(2025, 12, 5), now: local(2026, 1, 20), group: "Last month" },
    { name: "November seen in January", at: local(2025, 11, 28), now: local(2026, 1, 20), group: "Older" },
    // Daylight saving begins on Sunday 29 March 2026, a 23-hour day: late on Saturday
    // is two days before Monday, not yesterday.
    { name: "late Saturday seen after spring-forward", at: local(2026, 3, 28, 23, 30), now: local(2026, 3, 30, 8), group: "Last week" },
    { name: "early Sunday seen after spring-forward", at: local(2026, 3, 29, 0, 30), now: local(2026, 3, 30, 8), group: "Yesterday" },
    // It ends on Sunday 25 October 2026, a 25-hour day: just after its midnight is still yesterday.
    { name: "early Sunday seen after fall-back", at: local(2026, 10, 25, 0, 30), now: local(2026, 10, 26, 8), group: "Yesterday" },
    { name: "late Saturday seen after fall-back", at: local(2026, 10, 24, 23, 30), now: local(2026, 10, 26, 8), group: "Last week" },
    { name: "Sunday itself in the week after fall-back", at: local(2026, 10, 25, 1, 30), now: local(2026, 10, 27, 8), group: "This week" },
  ])("$name: $group", ({ at, now, group }) => {
    expect(dateGroup(at, now)).toBe(group);
  });
});

describe("sessionDate", () => {
  it.each([
    { name: "started_at wins", record: { id: "20250101-080000", started_at: "2026-03-02T09:30:00Z" }, iso: "2026-03-02T09:30:00.000Z" },
    { name: "the id's stamp as local time", record: { id: "20260302-093000-b" }, iso: local(2026, 3, 2, 9, 30).toISOString() },
    { name: "an invalid started_at falls back to the stamp", record: { id: "20260302-093000", started_at: "soon" }, iso: local(2026, 3, 2, 9, 30).toISOString() },
    { name: "no stamp", record: { id: "meeting-7" }, iso: null },
    { name: "a stamp that is no date", record: { id: "20260231-093000" }, iso: null },
  ])("$name", ({ record, iso }) => {
    expect(sessionDate(record)?.toISOString() ?? null).toBe(iso);
  });
});

describe("groupSessions", () => {
  it("keeps the list order inside a group, shows only non-empty groups in their order", () => {
    const now = local(2026, 3, 18);
    const sessions = [
      { id: "a", started_at: local(2026, 3, 16).toISOString() },
      { id: "no-date" },
      { id: "b", started_at: local(2026, 3, 18, 9).toISOString() },
      { id: "c", started_at: local(2026, 3, 17).toISOString() },
      { id: "d", started_at: local(2026, 3, 16, 8).toISOString() },
    ];
    expect(groupSessions(sessions, now).map((g) => [g.name, g.sessions.map((s) => s.id)])).toEqual([
      ["Today", ["b"]],
      ["Yesterday", ["c"]],
      ["This week", ["a", "d"]],
      ["Older", ["no-date"]],
    ]);
  });
});
