// The status line under the message list: cached and staged counts, the age of the newest cached
// message, and the messages the program holds in flight. It redraws every second so the age moves.
import { Fragment, useEffect, useState } from 'react';
import type { CacheStats, HeldMessageStatus } from '../../bridge/records';
import { relativeTime } from './relativeTime';

export const FOOTER_TICK_MS = 1000;

export interface WorkspaceFooterProps {
  cacheStats: CacheStats | null;
  /** The selected queue's staged action count (0 without a queue). */
  stagedCount: number;
  held: HeldMessageStatus;
}

const numberFormat = new Intl.NumberFormat();

export function WorkspaceFooter({ cacheStats, stagedCount, held }: WorkspaceFooterProps) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), FOOTER_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  const items: Array<[string, string]> = [
    ['Cached', numberFormat.format(cacheStats?.message_count ?? 0)],
    ['Staged', numberFormat.format(stagedCount)],
    ['Synced', relativeTime(cacheStats?.last_cached, now)],
  ];
  return (
    <footer aria-label="Queue session status" className="workspace-status-footer">
      {items.map(([label, value], i) => (
        <Fragment key={label}>
          {i > 0 && (
            <span aria-hidden="true" className="workspace-status-footer__sep">
              ·
            </span>
          )}
          <span className="workspace-status-footer__item">
            <span className="workspace-status-footer__label">{label}</span>
            <span className="workspace-status-footer__value">{value}</span>
          </span>
        </Fragment>
      ))}
      {held.message_count > 0 && (
        <span className="workspace-status-footer__held">
          Holding {numberFormat.format(held.message_count)} messages across {numberFormat.format(held.queue_count)} queues
        </span>
      )}
    </footer>
  );
}
