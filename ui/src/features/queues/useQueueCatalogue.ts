// The page's queue catalogue: the listed queues of the region merged with the summaries that
// hydration delivers as events, the per-queue load failures with their automatic retry, the load
// banner, and the selected queue.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { hydrateQueueSummaries } from '../../bridge/commands';
import { listen, QUEUE_SUMMARY_UPDATE_EVENT } from '../../bridge/events';
import type { AwsCallErrorRecord, QueueRecord, QueueSummaryUpdateEvent } from '../../bridge/records';
import { isInsideShell } from '../../bridge/transport';
import { describeError, parseAwsCallError } from '../../lib/errors';
import type { Connection } from '../connection';
import {
  allThrottled,
  computeLoadBanner,
  MAX_SUMMARY_RETRIES,
  summaryRetryDelayMs,
  type LoadBanner,
  type QueueLoadFailure,
} from './loadBanner';
import { deadLetterNames, mergeListing, mergeSummary } from './queueList';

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

export interface LiveTailControl {
  isLiveTailing: boolean;
  stopLiveTail(): Promise<boolean>;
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

interface PerQueueFailure {
  message: string;
  detail: AwsCallErrorRecord | undefined;
}

// Queue-load sessions tag every hydration request and filter every summary event. The counter
// lives as long as the page, so a session text is never reused.
let lastQueueLoadSession = 0;
function nextQueueLoadSession(): string {
  lastQueueLoadSession += 1;
  return String(lastQueueLoadSession);
}

/** True when both lists hold the very same records in the same order. */
function sameRecords(a: readonly QueueRecord[], b: readonly QueueRecord[]): boolean {
  return a === b || (a.length === b.length && a.every((record, index) => record === b[index]));
}

export function useQueueCatalogue({
  connection,
  liveTail,
  onSelectionChanged,
}: QueueCatalogueArgs): QueueCatalogue {
  const { availableQueues, currentRegion: region, isConnected, queueListError } = connection;

  const latest = useRef({ connection, liveTail, onSelectionChanged });
  latest.current = { connection, liveTail, onSelectionChanged };

  // Summaries follow the listing: merged again whenever the listed records change.
  const [catalogue, setCatalogue] = useState(() => ({
    listed: availableQueues,
    summaries: mergeListing([], availableQueues),
  }));
  let summaries = catalogue.summaries;
  if (!sameRecords(catalogue.listed, availableQueues)) {
    summaries = mergeListing(catalogue.summaries, availableQueues);
    setCatalogue({ listed: availableQueues, summaries });
  }
  const summariesRef = useRef(summaries);
  summariesRef.current = summaries;

  const [failures, setFailures] = useState<ReadonlyMap<string, PerQueueFailure>>(() => new Map());
  const [bootstrapError, setBootstrapError] = useState<string | null>(null);
  const [subscriptionError, setSubscriptionError] = useState<string | null>(null);
  const [isAutoRetrying, setAutoRetrying] = useState(false);
  const [hydrationRequest, setHydrationRequest] = useState(0);
  const [subscriptionAttempt, setSubscriptionAttempt] = useState(0);
  const sessionRef = useRef('');
  const retriesMade = useRef(0);

  // A new session whenever the region or the connected flag changes; it starts with a clean slate.
  useLayoutEffect(() => {
    sessionRef.current = nextQueueLoadSession();
    retriesMade.current = 0;
    setFailures(new Map());
    setBootstrapError(null);
    setAutoRetrying(false);
  }, [region, isConnected]);

  // Summary events for the page's whole life; only the current session's are applied.
  const onSummaryEvent = useCallback((payload: QueueSummaryUpdateEvent) => {
    if (!payload || payload.queue_load_session !== sessionRef.current) return;
    const url = payload.queue_url;
    if (payload.summary) {
      const summary = payload.summary;
      setCatalogue((current) => {
        const next = mergeSummary(current.summaries, url, summary);
        return next === current.summaries ? current : { ...current, summaries: next };
      });
      setFailures((current) => {
        if (!current.has(url)) return current;
        const next = new Map(current);
        next.delete(url);
        return next;
      });
    } else if (typeof payload.error === 'string') {
      const failure = { message: payload.error, detail: parseAwsCallError(payload.error_detail) };
      setFailures((current) => new Map(current).set(url, failure));
    }
  }, []);

  useEffect(() => {
    if (!isInsideShell()) return;
    let active = true;
    let stop: (() => void) | undefined;
    listen<QueueSummaryUpdateEvent>(QUEUE_SUMMARY_UPDATE_EVENT, (payload) => {
      if (active) onSummaryEvent(payload);
    }).then(
      (unlisten) => {
        if (!active) {
          unlisten();
          return;
        }
        stop = unlisten;
        setSubscriptionError(null);
      },
      (error: unknown) => {
        console.error('Failed to listen for queue summary updates:', error);
        if (active) setSubscriptionError(describeError(error));
      },
    );
    return () => {
      active = false;
      stop?.();
    };
  }, [onSummaryEvent, subscriptionAttempt]);

  // Hydration of every listed queue whenever the region or the listed URLs change, or on request.
  const urlsKey = summaries.map((summary) => summary.url).join('\n');
  useEffect(() => {
    const urls = urlsKey === '' ? [] : urlsKey.split('\n');
    if (!region || urls.length === 0) {
      setBootstrapError(null);
      return;
    }
    let current = true;
    hydrateQueueSummaries(region, urls, sessionRef.current).then(
      () => {
        if (current) setBootstrapError(null);
      },
      (error: unknown) => {
        console.error('Failed to hydrate queue summaries:', error);
        if (current) setBootstrapError(describeError(error));
      },
    );
    return () => {
      current = false;
    };
  }, [region, urlsKey, hydrationRequest]);

  const queueLoadFailures = useMemo<QueueLoadFailure[]>(
    () =>
      summaries.flatMap((summary) => {
        const failure = failures.get(summary.url);
        return failure ? [{ queueUrl: summary.url, ...failure }] : [];
      }),
    [summaries, failures],
  );

  // Throttled summaries alone are retried after 2 s, 4 s and 8 s; any other kind stops retrying.
  // Laid out before paint so that the banner never flashes while a retry is pending.
  useLayoutEffect(() => {
    const failing = queueLoadFailures;
    if (failing.length === 0) {
      retriesMade.current = 0;
      setAutoRetrying(false);
      return;
    }
    if (!allThrottled(failing) || retriesMade.current >= MAX_SUMMARY_RETRIES) {
      setAutoRetrying(false);
      return;
    }
    setAutoRetrying(true);
    const urls = failing.map((failure) => failure.queueUrl);
    const timer = setTimeout(() => {
      retriesMade.current += 1;
      hydrateQueueSummaries(region, urls, sessionRef.current).catch((error: unknown) =>
        console.warn('Automatic retry of queue summaries was refused:', error),
      );
    }, summaryRetryDelayMs(retriesMade.current));
    return () => clearTimeout(timer);
    // Keyed on the failures themselves, not on the list they are read from.
  }, [failures, region]);

  // A summary that failed for want of credentials ends the connection.
  useEffect(() => {
    const expired = queueLoadFailures.find((failure) => failure.detail?.kind === 'credentials');
    if (expired?.detail) latest.current.connection.credentialsExpired({ AwsCall: expired.detail });
  }, [queueLoadFailures]);

  const loadBanner = useMemo(
    () =>
      computeLoadBanner({
        queueListError,
        failures: queueLoadFailures,
        bootstrapError,
        subscriptionError,
        isAutoRetrying,
      }),
    [queueListError, queueLoadFailures, bootstrapError, subscriptionError, isAutoRetrying],
  );

  const queueLoadFailureMessagesByUrl = useMemo(
    () => Object.fromEntries(queueLoadFailures.map((failure) => [failure.queueUrl, failure.message])),
    [queueLoadFailures],
  );

  const deadLetters = useMemo(() => deadLetterNames(summaries), [summaries]);
  const isDeadLetterQueue = useCallback((name: string) => deadLetters.has(name), [deadLetters]);

  // Selection, by URL. A URL that is no longer listed clears it.
  const [selectedUrl, setSelectedUrl] = useState<string | null>(null);
  const selectedUrlRef = useRef(selectedUrl);
  selectedUrlRef.current = selectedUrl;
  const selectedQueue = useMemo(
    () => (selectedUrl === null ? null : (summaries.find((summary) => summary.url === selectedUrl) ?? null)),
    [summaries, selectedUrl],
  );
  useEffect(() => {
    if (selectedUrl !== null && selectedQueue === null) setSelectedUrl(null);
  }, [selectedUrl, selectedQueue]);

  const selectQueue = useCallback(async (queue: QueueRecord) => {
    const { liveTail: tail } = latest.current;
    const current = selectedUrlRef.current;
    if (current !== null && current !== queue.url && tail.isLiveTailing) {
      // The live tail follows the selected queue only: it stops before another is selected, and a
      // failed stop keeps the selection where it is.
      if (!(await tail.stopLiveTail())) return;
    }
    if (selectedUrlRef.current === queue.url) return;
    selectedUrlRef.current = queue.url;
    setSelectedUrl(queue.url);
    latest.current.onSelectionChanged(queue);
  }, []);

  const refreshQueueSummaries = useCallback(() => setHydrationRequest((n) => n + 1), []);
  const retryQueueSummarySubscription = useCallback(() => setSubscriptionAttempt((n) => n + 1), []);
  const retryQueues = useCallback(async () => {
    retryQueueSummarySubscription();
    try {
      await latest.current.connection.loadQueues();
    } catch (error) {
      console.error('Failed to load queues:', error);
    }
    refreshQueueSummaries();
  }, [refreshQueueSummaries, retryQueueSummarySubscription]);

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
