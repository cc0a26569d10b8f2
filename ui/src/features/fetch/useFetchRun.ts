// Fetching messages of the selected queue into the local cache, and cancelling the fetch. The page
// runs at most one fetch at a time.
import { useCallback, useRef, useState } from 'react';
import { cancelFetchMessages, fetchMessages } from '../../bridge/commands';
import type { QueueRecord } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';
import type { ToastControls } from '../../hooks/useToast';
import type { Connection } from '../connection';
import { fetchResultToast, INVALID_COUNT_MESSAGE, isValidFetchCount } from './fetchResult';
import { targetOf } from './queueTarget';

export interface FetchRun {
  /** The selected queue's fetch runs. */
  isFetching: boolean;
  /** Any fetch started by the page runs. */
  isAnyFetchActive: boolean;
  isCancellingFetch: boolean;
  fetchSelected(): Promise<void>;
  cancelFetch(): Promise<void>;
}

export interface FetchRunArgs {
  selectedQueue: QueueRecord | null;
  fetchCount: number;
  visibilityTimeout: number;
  connection: Connection;
  /** The selected queue's cache is being cleared: no fetch of it starts until the clear answers. */
  isClearing: boolean;
  /** Messages of the queue changed: scroll the list to the top, query again, reload statistics. */
  onQueueRefreshed(queueId: string): void | Promise<void>;
  toast: Pick<ToastControls, 'showToast' | 'showCommandError'>;
}

export function useFetchRun(args: FetchRunArgs): FetchRun {
  const latest = useLatest(args);
  const [fetchingQueue, setFetchingQueue] = useState<QueueRecord | null>(null);
  const [isCancelling, setCancelling] = useState(false);

  // Mirrors of the state for handlers that run across awaits.
  const fetchingRef = useRef<QueueRecord | null>(null);
  const cancellingRef = useRef(false);

  const setCancellingFlag = useCallback((value: boolean) => {
    cancellingRef.current = value;
    setCancelling(value);
  }, []);

  const fetchSelected = useCallback(async () => {
    const { selectedQueue: queue, fetchCount: count, visibilityTimeout: minutes, connection, toast } = latest.current;
    if (!queue || fetchingRef.current || latest.current.isClearing) return;
    if (!isValidFetchCount(count)) {
      toast.showToast(INVALID_COUNT_MESSAGE);
      return;
    }
    const isStillSelected = () => latest.current.selectedQueue?.url === queue.url;
    fetchingRef.current = queue;
    setFetchingQueue(queue);
    try {
      const result = await fetchMessages(targetOf(queue), count, minutes * 60);
      const expired = result.stop_reason === 'failed' && result.error != null && connection.credentialsExpired(result.error);
      if (!expired && isStillSelected()) {
        const shown = fetchResultToast(result);
        if (shown) toast.showToast(shown.message, shown.variant);
      }
    } catch (error) {
      console.error('Failed to fetch messages:', error);
      if (!connection.credentialsExpired(error) && isStillSelected()) {
        toast.showCommandError(error, 'Failed to fetch messages');
      }
    } finally {
      try {
        if (isStillSelected()) await latest.current.onQueueRefreshed(queue.id);
      } finally {
        fetchingRef.current = null;
        setFetchingQueue(null);
        setCancellingFlag(false);
      }
    }
  }, [latest, setCancellingFlag]);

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
  }, [latest, setCancellingFlag]);

  const isFetching = fetchingQueue !== null && args.selectedQueue?.url === fetchingQueue.url;
  return {
    isFetching,
    isAnyFetchActive: fetchingQueue !== null,
    isCancellingFetch: isFetching && isCancelling,
    fetchSelected,
    cancelFetch,
  };
}
