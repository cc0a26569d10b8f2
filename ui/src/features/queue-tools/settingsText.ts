// The texts of the queue settings card: durations and counts as a reader wants them.

export const MISSING_VALUE = 'N/A';

/** The visibility timeout: "1 second", "45 seconds", "1 minute", "2 minutes", "1m 30s"; "N/A" for none or 0. */
export function processingTimeText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || seconds === 0) return MISSING_VALUE;
  if (seconds === 1) return '1 second';
  if (seconds < 60) return `${seconds} seconds`;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  if (rest !== 0) return `${minutes}m ${rest}s`;
  return minutes === 1 ? '1 minute' : `${minutes} minutes`;
}

/** The retention period in whole days: "1 day", "4 days"; "N/A" for none or 0. */
export function retentionText(days: number | null | undefined): string {
  if (days === null || days === undefined || days === 0) return MISSING_VALUE;
  return days === 1 ? '1 day' : `${days} days`;
}

/** A message count in the locale's digit grouping; "N/A" when unknown (0 stays 0). */
export function messageCountText(count: number | null | undefined, locale?: string): string {
  if (count === null || count === undefined) return MISSING_VALUE;
  return count.toLocaleString(locale);
}
