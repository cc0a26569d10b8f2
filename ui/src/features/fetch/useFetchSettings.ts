// What the user set for fetching (count and visibility) and the queue the page follows live. The
// application controller keeps them, so they outlive the connected workspace: a connection lost and
// regained, or replaced, keeps what the user set. The tail is forgotten whenever the core announces
// its end ("live-tail-stopped", also for a stop on request), the workspace shown or not.
import { useCallback, useMemo, useRef, useState, type RefObject } from 'react';
import { LIVE_TAIL_STOPPED_EVENT } from '../../bridge/events';
import type { LiveTailStoppedEvent } from '../../bridge/records';
import { useEventSubscription } from '../../hooks/useEventSubscription';

export const DEFAULT_FETCH_COUNT = 100;
export const DEFAULT_VISIBILITY_MINUTES = 15;

export interface FetchSettings {
  fetchCount: number;
  setFetchCount(n: number): void;
  visibilityTimeout: number;
  setVisibilityTimeout(minutes: number): void;
  /** The id of the queue the page follows live. */
  tailedQueueId: string | null;
  /** The same, for handlers that run across awaits. */
  tailedQueueRef: RefObject<string | null>;
  setTailedQueue(queueId: string | null): void;
}

export function useFetchSettings(): FetchSettings {
  const [fetchCount, setFetchCount] = useState(DEFAULT_FETCH_COUNT);
  const [visibilityTimeout, setVisibilityTimeout] = useState(DEFAULT_VISIBILITY_MINUTES);
  const [tailedQueueId, setTailedQueueId] = useState<string | null>(null);
  const tailedQueueRef = useRef<string | null>(null);

  const setTailedQueue = useCallback((queueId: string | null) => {
    tailedQueueRef.current = queueId;
    setTailedQueueId(queueId);
  }, []);

  useEventSubscription<LiveTailStoppedEvent>(
    LIVE_TAIL_STOPPED_EVENT,
    (payload) => {
      if (payload?.queue_id != null && payload.queue_id === tailedQueueRef.current) setTailedQueue(null);
    },
    'Failed to listen for live tail stops:',
  );

  return useMemo(
    () => ({ fetchCount, setFetchCount, visibilityTimeout, setVisibilityTimeout, tailedQueueId, tailedQueueRef, setTailedQueue }),
    [fetchCount, visibilityTimeout, tailedQueueId, setTailedQueue],
  );
}
