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

const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
});

/** A point in time in the user's locale: short month, day, two-digit hour, minute and second. */
export function formatDateTime(value: Date | string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '';
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return dateTimeFormat.format(date);
}
