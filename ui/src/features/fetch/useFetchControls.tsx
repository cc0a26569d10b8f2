// Fetching messages of the selected queue into the local cache, cancelling a running fetch,
// following the selected queue live, and clearing its cache. The page runs at most one fetch at a
// time and follows at most one queue live: the fetch settings, kept above the workspace, remember
// which, and the core announces every end of a tail ("live-tail-stopped"), whoever stopped it.
import { useCallback, useRef, useState, type JSX } from 'react';
import { Trash2 } from 'lucide-react';
import {
  cancelFetchMessages,
  clearQueueCache,
  fetchMessages,
  toggleLiveTail as toggleLiveTailCommand,
  type QueueTarget,
} from '../../bridge/commands';
import { LIVE_TAIL_STOPPED_EVENT, LIVE_TAIL_UPDATE_EVENT } from '../../bridge/events';
import type { CleanupAction, LiveTailStoppedEvent, LiveTailUpdateEvent, QueueRecord } from '../../bridge/records';
import { useConfirmDialog } from '../../components/ui/ConfirmDialog';
import { useEventSubscription } from '../../hooks/useEventSubscription';
import { counted } from '../../lib/format';
import type { ToastControls } from '../../hooks/useToast';
import type { Connection } from '../connection/useConnection';
import { fetchResultToast, INVALID_COUNT_MESSAGE, isValidFetchCount } from './fetchResult';
import type { CacheStatsState } from '../messages/useCacheStats';
import type { ReleaseAnswer } from '../release/useReleaseConfirmation';
import type { FetchSettings } from './useFetchSettings';

export interface FetchControls {
  fetchCount: number;
  setFetchCount(n: number): void;
  visibilityTimeout: number;
  setVisibilityTimeout(m: number): void;
  /** The selected queue's fetch runs. */
  isFetching: boolean;
  /** Any fetch started by the page runs. */
  isAnyFetchActive: boolean;
  isCancellingFetch: boolean;
  /** The selected queue is followed live. */
  isLiveTailing: boolean;
  /** The selected queue has cached messages (what "Clear Cache" needs). */
  hasCachedMessages: boolean;
  /** Also the "refresh-messages" menu command. */
  fetchSelected(): Promise<void>;
  cancelFetch(): Promise<void>;
  toggleLiveTail(): Promise<void>;
  /** Stops the selected queue's live tail; false when the stop was refused (a toast says so). */
  stopLiveTail(): Promise<boolean>;
  clearCache(): Promise<void>;
  /** The clear-cache confirmation dialog, rendered by the workspace. */
  clearConfirmation: JSX.Element | null;
}

export interface FetchControlsArgs {
  selectedQueue: QueueRecord | null;
  /** The count, the visibility and the tailed queue, which outlive the workspace. */
  settings: FetchSettings;
  connection: Connection;
  cacheStats: CacheStatsState;
  requestRelease(action: CleanupAction): Promise<ReleaseAnswer>;
  /** A release the user confirmed was refused: the release dialog leaves its progress view. */
  reportReleaseRefused?(): void;
  /** Messages of the queue changed: scroll the list to the top, query again, reload statistics. */
  onQueueRefreshed(queueId: string): void | Promise<void>;
  /**
   * The queue's cache was emptied (statistics are already set to none): refresh the list, close
   * the open message, empty the selection, forget manual retrieval results.
   */
  onCacheCleared(queueId: string): void;
  toast: Pick<ToastControls, 'showToast' | 'showCommandError'>;
}

function targetOf(queue: QueueRecord): QueueTarget {
  return { queue_id: queue.id, queue_name: queue.name, queue_url: queue.url, region: queue.region };
}

export function useFetchControls(args: FetchControlsArgs): FetchControls {
  const { selectedQueue, cacheStats, settings } = args;
  const { fetchCount, setFetchCount, visibilityTimeout, setVisibilityTimeout, tailedQueueId, tailedQueueRef, setTailedQueue } =
    settings;
  const latest = useRef(args);
  latest.current = args;

  const [fetchingQueue, setFetchingQueue] = useState<QueueRecord | null>(null);
  const [isCancelling, setCancelling] = useState(false);

  // Mirrors of the state for handlers that run across awaits.
  const fetchingRef = useRef<QueueRecord | null>(null);
  const cancellingRef = useRef(false);
  const fieldsRef = useRef({ fetchCount, visibilityTimeout });
  fieldsRef.current = { fetchCount, visibilityTimeout };

  const isStillSelected = (queue: QueueRecord) => latest.current.selectedQueue?.url === queue.url;

  const setCancellingFlag = (value: boolean) => {
    cancellingRef.current = value;
    setCancelling(value);
  };
  const fetchSelected = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue || fetchingRef.current) return;
    const { fetchCount: count, visibilityTimeout: minutes } = fieldsRef.current;
    const { connection, toast } = latest.current;
    if (!isValidFetchCount(count)) {
      toast.showToast(INVALID_COUNT_MESSAGE);
      return;
    }
    fetchingRef.current = queue;
    setFetchingQueue(queue);
    try {
      const result = await fetchMessages(targetOf(queue), count, minutes * 60);
      const expired = result.stop_reason === 'failed' && result.error != null && connection.credentialsExpired(result.error);
      if (!expired && isStillSelected(queue)) {
        const shown = fetchResultToast(result);
        if (shown) toast.showToast(shown.message, shown.variant);
      }
    } catch (error) {
      console.error('Failed to fetch messages:', error);
      if (!connection.credentialsExpired(error) && isStillSelected(queue)) {
        toast.showCommandError(error, 'Failed to fetch messages');
      }
    } finally {
      try {
        if (isStillSelected(queue)) await latest.current.onQueueRefreshed(queue.id);
      } finally {
        fetchingRef.current = null;
        setFetchingQueue(null);
        setCancellingFlag(false);
      }
    }
  }, []);

  const cancelFetch = useCallback(async () => {
    const queue = fetchingRef.current;
    if (!queue || cancellingRef.current) return;
    setCancellingFlag(true);
    try {
      const cancelled = await cancelFetchMessages(queue.url);
      // When cancelled, the flag stays set until the fetch itself returns with "cancelled".
      if (!cancelled) {
        latest.current.toast.showToast('No fetch in progress to cancel');
        setCancellingFlag(false);
      }
    } catch (error) {
      console.error('Failed to cancel fetch:', error);
      latest.current.toast.showToast('Failed to cancel fetch');
      setCancellingFlag(false);
    }
  }, []);

  const toggleLiveTail = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue) return;
    const active = tailedQueueRef.current !== queue.id;
    try {
      await toggleLiveTailCommand(targetOf(queue), active);
      setTailedQueue(active ? queue.id : null);
    } catch (error) {
      console.error('Failed to toggle live tail:', error);
      latest.current.toast.showCommandError(error, 'Failed to toggle live tail');
    }
  }, [tailedQueueRef, setTailedQueue]);

  const stopLiveTail = useCallback(async () => {
    const queue = latest.current.selectedQueue;
    if (!queue || tailedQueueRef.current !== queue.id) return true;
    try {
      await toggleLiveTailCommand(targetOf(queue), false);
      setTailedQueue(null);
      return true;
    } catch (error) {
      console.error('Failed to stop Live Tail:', error);
      latest.current.toast.showCommandError(error, 'Failed to stop Live Tail');
      return false;
    }
  }, [tailedQueueRef, setTailedQueue]);

  // New messages cached by the live tail of the selected queue.
  useEventSubscription<LiveTailUpdateEvent>(
    LIVE_TAIL_UPDATE_EVENT,
    (payload) => {
      const queue = latest.current.selectedQueue;
      if (queue && payload?.queue_id === queue.id) void latest.current.onQueueRefreshed(queue.id);
    },
    'Failed to listen for live tail updates:',
    selectedQueue !== null,
  );

  // A live tail ended (the fetch settings forget the page's tail). A tail that stopped on its own
  // says why, and the user is told; a stop on request (the switch, clearing the cache, a region or
  // connection change) comes without a reason and tells nothing.
  useEventSubscription<LiveTailStoppedEvent>(
    LIVE_TAIL_STOPPED_EVENT,
    (payload) => {
      if (payload?.reason) latest.current.toast.showToast(`Live tail stopped: ${payload.reason}`);
    },
    'Failed to listen for live tail stops:',
  );

  const { confirm, dialog } = useConfirmDialog();
  const hasCachedMessages = (cacheStats.stats?.message_count ?? 0) > 0;

  const clearCache = useCallback(async () => {
    const { selectedQueue: queue, cacheStats: stats, requestRelease } = latest.current;
    const count = stats.stats?.message_count ?? 0;
    if (!queue || count <= 0) return;
    const action: CleanupAction = { kind: 'clear_queue_cache', queue_id: queue.id };
    let answer = await requestRelease(action);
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
              Clear {counted(count, 'cached message', 'cached messages')} for &quot;{queue.name}&quot;? This only removes local cache data.
            </p>
            <p className="mt-1 text-caption text-tertiary">Nothing is deleted from SQS.</p>
          </>
        ),
        actionLabel: 'Clear Cache',
      });
      if (!confirmed) return;
      answer = await latest.current.requestRelease(action);
      if (answer === 'declined') return;
    }
    try {
      await clearQueueCache(queue.id);
    } catch (error) {
      console.error('Failed to clear cache:', error);
      if (answer === 'confirmed') latest.current.reportReleaseRefused?.();
      latest.current.toast.showToast('Failed to clear cache');
      return;
    }
    if (!isStillSelected(queue)) return;
    latest.current.cacheStats.setCleared();
    latest.current.onCacheCleared(queue.id);
  }, [confirm]);

  const isFetching = fetchingQueue !== null && selectedQueue?.url === fetchingQueue.url;
  const isLiveTailing = tailedQueueId !== null && selectedQueue?.id === tailedQueueId;

  return {
    fetchCount,
    setFetchCount,
    visibilityTimeout,
    setVisibilityTimeout,
    isFetching,
    isAnyFetchActive: fetchingQueue !== null,
    isCancellingFetch: isFetching && isCancelling,
    isLiveTailing,
    hasCachedMessages,
    fetchSelected,
    cancelFetch,
    toggleLiveTail,
    stopLiveTail,
    clearCache,
    clearConfirmation: <>{dialog}</>,
  };
}
