// The region's queue list as the connection last read it. A listing that a newer listing overtook,
// or whose connection attempt is no longer the latest, changes nothing.
import { useCallback, useState } from 'react';
import { listQueues } from '../../bridge/commands';
import type { QueueRecord } from '../../bridge/records';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { fixedFailureText } from '../../lib/errors';

export const QUEUE_LIST_FAILED_TEXT = 'Unable to list queues for this region.';

export interface QueueListing {
  availableQueues: QueueRecord[];
  isLoadingQueues: boolean;
  queueListError: string | null;
  /** What the core gave as the reason of `queueListError`, for the banner's details; null when none. */
  queueListErrorDetail: string | null;
  setAvailableQueues(queues: QueueRecord[]): void;
  setIsLoadingQueues(loading: boolean): void;
  setQueueListError(error: string | null, detail?: string | null): void;
  /**
   * Lists the region's queues while `isCurrent` holds; a refusal for want of credentials goes to
   * `credentialsExpired`, which answers whether it ended the connection.
   */
  listIn(region: string, isCurrent: () => boolean, credentialsExpired: (refusal: unknown) => boolean): Promise<void>;
}

export function useQueueListing(): QueueListing {
  const [availableQueues, setAvailableQueues] = useState<QueueRecord[]>([]);
  const [isLoadingQueues, setIsLoadingQueues] = useState(false);
  const [queueListFailure, setQueueListFailure] = useState<{ error: string | null; detail: string | null }>({
    error: null,
    detail: null,
  });
  const setQueueListError = useCallback(
    (error: string | null, detail: string | null = null) => setQueueListFailure({ error, detail: error ? detail : null }),
    [],
  );
  const queueListError = queueListFailure.error;
  const queueListErrorDetail = queueListFailure.detail;
  const listings = useLatestRequest();

  const listIn = useCallback(
    async (region: string, isCurrent: () => boolean, credentialsExpired: (refusal: unknown) => boolean) => {
      const listing = listings.begin();
      const stale = () => !isCurrent() || !listings.isLatest(listing);
      setIsLoadingQueues(true);
      try {
        const queues = await listQueues(region);
        if (stale()) return;
        setAvailableQueues(Array.isArray(queues) ? queues : []);
        setQueueListError(null);
      } catch (refusal) {
        if (stale()) return;
        console.error('Failed to load queues:', refusal);
        if (credentialsExpired(refusal)) return;
        setQueueListError(fixedFailureText(refusal, QUEUE_LIST_FAILED_TEXT));
      } finally {
        if (!stale()) setIsLoadingQueues(false);
      }
    },
    [listings, setQueueListError],
  );

  return {
    availableQueues,
    isLoadingQueues,
    queueListError,
    queueListErrorDetail,
    setAvailableQueues,
    setIsLoadingQueues,
    setQueueListError,
    listIn,
  };
}
