// The page's queue catalogue: the listed queues of the region merged with the summaries that
// hydration delivers as events (useQueueSummaries), their hydration with its automatic retry
// (useSummaryHydration), the load banner, and the selected queue (useQueueSelection).
import { useCallback, useEffect, useMemo } from 'react';
import type { QueueRecord } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';
import type { Connection } from '../connection';
import { computeLoadBanner, type LoadBanner, type QueueLoadFailure } from './loadBanner';
import { deadLetterNames } from './queueList';
import { useQueueSelection, type LiveTailControl } from './useQueueSelection';
import { useQueueSummaries } from './useQueueSummaries';
import { useSummaryHydration } from './useSummaryHydration';

export interface QueueCatalogue {
  /** The listed queues merged with their hydrated summaries, in listed order. */
  queues: QueueRecord[];
  /** By URL; a new object when its record is replaced. */
  selectedQueue: QueueRecord | null;
  /** Stops the live tail first (when another queue is followed), then selects. */
  selectQueue(queue: QueueRecord): Promise<void>;
  isDeadLetterQueue(name: string): boolean;
  /** What the rail shows beside the list. */
  loadBanner: LoadBanner | null;
  queueLoadFailures: QueueLoadFailure[];
  queueLoadFailureMessagesByUrl: Record<string, string>;
  /** The banner's Retry: subscribe to summaries again, list again, then hydrate the listed queues. */
  retryQueues(): Promise<void>;
  /** Hydrates the listed queues again. */
  refreshQueueSummaries(): void;
  /** Subscribes to the summary events again. */
  retryQueueSummarySubscription(): void;
}

export interface QueueCatalogueArgs {
  connection: Connection;
  /**
   * Read only when a queue is chosen, so it may forward to fetch controls created after the
   * catalogue (they need the selected queue that the catalogue gives).
   */
  liveTail: LiveTailControl;
  /** A new queue was selected: reset the workspace session, forget statistics and overrides. */
  onSelectionChanged(queue: QueueRecord): void;
}

export function useQueueCatalogue({ connection, liveTail, onSelectionChanged }: QueueCatalogueArgs): QueueCatalogue {
  const { availableQueues, currentRegion: region, isConnected, queueListError, queueListErrorDetail } = connection;
  const latestConnection = useLatest(connection);

  const { summaries, failures, sessionRef, subscriptionError, retryQueueSummarySubscription } = useQueueSummaries(
    availableQueues,
    region,
    isConnected,
  );
  const { queueLoadFailures, bootstrapError, isAutoRetrying, refreshQueueSummaries } = useSummaryHydration({
    region,
    isConnected,
    summaries,
    failures,
    sessionRef,
  });

  // A summary that failed for want of credentials ends the connection.
  useEffect(() => {
    const expired = queueLoadFailures.find((failure) => failure.detail?.kind === 'credentials');
    if (expired?.detail) latestConnection.current.credentialsExpired({ AwsCall: expired.detail });
  }, [queueLoadFailures, latestConnection]);

  const { selectedQueue, selectQueue } = useQueueSelection({ summaries, liveTail, onSelectionChanged });

  const loadBanner = useMemo(
    () =>
      computeLoadBanner({
        queueListError,
        queueListErrorDetail,
        failures: queueLoadFailures,
        bootstrapError,
        subscriptionError,
        isAutoRetrying,
      }),
    [queueListError, queueListErrorDetail, queueLoadFailures, bootstrapError, subscriptionError, isAutoRetrying],
  );

  const queueLoadFailureMessagesByUrl = useMemo(
    () => Object.fromEntries(queueLoadFailures.map((failure) => [failure.queueUrl, failure.message])),
    [queueLoadFailures],
  );

  const deadLetters = useMemo(() => deadLetterNames(summaries), [summaries]);
  const isDeadLetterQueue = useCallback((name: string) => deadLetters.has(name), [deadLetters]);

  const retryQueues = useCallback(async () => {
    retryQueueSummarySubscription();
    try {
      await latestConnection.current.loadQueues();
    } catch (error) {
      console.error('Failed to load queues:', error);
    }
    refreshQueueSummaries();
  }, [latestConnection, refreshQueueSummaries, retryQueueSummarySubscription]);

  return {
    queues: summaries,
    selectedQueue,
    selectQueue,
    isDeadLetterQueue,
    loadBanner,
    queueLoadFailures,
    queueLoadFailureMessagesByUrl,
    retryQueues,
    refreshQueueSummaries,
    retryQueueSummarySubscription,
  };
}
