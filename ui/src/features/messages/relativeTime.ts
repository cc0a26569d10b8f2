// The footer's age of the last cached message: "just now", "42s ago", "5m ago", "3h ago", "2d ago".
import { readCoreTime } from '../../lib/format';

export function relativeTime(time: Date | string | null | undefined, now: number): string {
  const ms = readCoreTime(time)?.getTime();
  if (ms === undefined) return 'not yet';
  const seconds = Math.round((now - ms) / 1000);
  if (seconds < 5) return 'just now';
  if (seconds < 60) return `${seconds}s ago`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}
