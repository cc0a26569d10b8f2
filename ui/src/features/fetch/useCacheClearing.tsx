// Clearing the selected queue's local cache: the release of its held messages asked first, the
// plain confirmation when nothing is held. The page runs one clear at a time; from the user's yes
// until the core answers, the clear shows as running.
import { useCallback, useRef, useState, type JSX } from 'react';
import { Trash2 } from 'lucide-react';
import { clearQueueCache } from '../../bridge/commands';
import type { CleanupAction, QueueRecord } from '../../bridge/records';
import { BoundedText } from '../../components/ui/BoundedText';
import { useConfirmDialog } from '../../components/ui/ConfirmDialog';
import { useLatest } from '../../hooks/useLatest';
import type { ToastControls } from '../../hooks/useToast';
import { counted } from '../../lib/format';
import { refusalMessage } from '../../lib/errors';
import type { CacheStatsState } from '../messages';
import type { ReleaseAnswer } from '../held-messages';

export interface CacheClearing {
  /** The selected queue has cached messages (what "Clear Cache" needs). */
  hasCachedMessages: boolean;
  /** The selected queue's clear runs (confirmed, not yet answered). */
  isClearing: boolean;
  /** Any clear started by the page runs. */
  isAnyClearActive: boolean;
  clearCache(): Promise<void>;
  /** The clear-cache confirmation dialog, rendered by the workspace. */
  clearConfirmation: JSX.Element | null;
}

export interface CacheClearingArgs {
  selectedQueue: QueueRecord | null;
  cacheStats: CacheStatsState;
  requestRelease(action: CleanupAction): Promise<ReleaseAnswer>;
  /** A release the user confirmed was refused: the release dialog leaves its progress view. */
  reportReleaseRefused?(): void;
  /**
   * The queue's cache was emptied (statistics are already set to none): refresh the list, close
   * the open message, empty the selection, forget manual retrieval results.
   */
  onCacheCleared(queueId: string): void;
  toast: Pick<ToastControls, 'showToast'>;
}

export function useCacheClearing(args: CacheClearingArgs): CacheClearing {
  const latest = useLatest(args);
  const { confirm, dialog } = useConfirmDialog();
  // The queue whose clear runs, shown from the user's yes; the ref holds off a second clear from the
  // first click on (a double click, a key press while the question is still being asked).
  const [clearingQueue, setClearingQueue] = useState<QueueRecord | null>(null);
  const busy = useRef(false);

  const clearQueue = useCallback(async (queue: QueueRecord, count: number) => {
    const action: CleanupAction = { kind: 'clear_queue_cache', queue_id: queue.id };
    let answer = await latest.current.requestRelease(action);
    if (answer === 'declined') return;
    if (answer === 'not_needed') {
      // Nothing held for the queue: the plain confirmation stands in for the release dialog, and
      // the release is asked again in case messages were received meanwhile.
      const confirmed = await confirm({
        title: 'Clear message cache',
        icon: <Trash2 aria-hidden="true" className="size-5 text-accent-danger" />,
        body: (
          <>
            <p>
              Clear {counted(count, 'cached message', 'cached messages')} for &quot;<BoundedText text={queue.name} />&quot;? This only removes local cache data.
            </p>
            <p className="mt-1 text-caption text-tertiary">Nothing is deleted from SQS.</p>
          </>
        ),
        actionLabel: 'Clear Cache',
      });
      if (!confirmed) return;
      setClearingQueue(queue);
      answer = await latest.current.requestRelease(action);
      if (answer === 'declined') return;
    }
    setClearingQueue(queue);
    try {
      await clearQueueCache(queue.id);
    } catch (error) {
      console.error('Failed to clear cache:', error);
      if (answer === 'confirmed') latest.current.reportReleaseRefused?.();
      // The core's own reason where it gives one (a full disk says how to make room).
      const reason = refusalMessage(error, '');
      latest.current.toast.showToast(reason === '' ? 'Failed to clear cache' : `Failed to clear cache: ${reason}`);
      return;
    }
    if (latest.current.selectedQueue?.url !== queue.url) return;
    latest.current.cacheStats.setCleared();
    latest.current.onCacheCleared(queue.id);
  }, [latest, confirm]);

  const clearCache = useCallback(async () => {
    const { selectedQueue: queue, cacheStats: stats } = latest.current;
    const count = stats.stats?.message_count ?? 0;
    if (!queue || count <= 0 || busy.current) return;
    busy.current = true;
    try {
      await clearQueue(queue, count);
    } finally {
      busy.current = false;
      setClearingQueue(null);
    }
  }, [latest, clearQueue]);

  return {
    hasCachedMessages: (args.cacheStats.stats?.message_count ?? 0) > 0,
    isClearing: clearingQueue !== null && clearingQueue.url === args.selectedQueue?.url,
    isAnyClearActive: clearingQueue !== null,
    clearCache,
    clearConfirmation: <>{dialog}</>,
  };
}
