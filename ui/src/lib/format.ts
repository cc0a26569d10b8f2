// Formats shared by several screens.

/** The noun for a count: `one` when it is exactly one, else `many`. */
export const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

/** A count in the user's locale with its noun: "1 message", "1,204 messages". */
export const counted = (count: number, one: string, many: string) =>
  `${count.toLocaleString()} ${plural(count, one, many)}`;

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

/** "512 B", "1.5 KB", "2.25 MB", "1.00 GB"; no text for an absent or non-finite value. */
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return '';
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(2)} MB`;
  return `${(bytes / GIB).toFixed(2)} GB`;
}

// The core writes times in two forms: RFC 3339 with its zone ("2026-12-18T04:52:23.120Z", message
// times) and SQLite's CURRENT_TIMESTAMP, UTC written without a zone ("2026-12-18 04:52:23", the
// staged actions' and runs' times). A date and time without a zone is read by Date as local time,
// so that form is given its "Z" here.
const ZONELESS_TIME = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)$/;

/** A time as the core sends it (either text form, or milliseconds since the epoch); none when unreadable. */
export function readCoreTime(value: Date | string | number | null | undefined): Date | undefined {
  if (value === null || value === undefined || value === '') return undefined;
  let date: Date;
  if (value instanceof Date) date = value;
  else if (typeof value === 'number') date = new Date(value);
  else {
    const zoneless = ZONELESS_TIME.exec(value.trim());
    date = new Date(zoneless === null ? value : `${zoneless[1]}T${zoneless[2]}Z`);
  }
  return Number.isNaN(date.getTime()) ? undefined : date;
}

const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
});

/** A point in time in the user's locale: short month, day, two-digit hour, minute and second. */
export function formatDateTime(value: Date | string | number | null | undefined): string {
  const date = readCoreTime(value);
  return date === undefined ? '' : dateTimeFormat.format(date);
}
