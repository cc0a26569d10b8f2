// Hydration of the listed queues' summaries: asked whenever the region or the listed URLs change, or
// on request, and retried on its own after 2 s, 4 s and 8 s while every failure is a throttle.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { hydrateQueueSummaries } from '../../bridge/commands';
import type { QueueRecord } from '../../bridge/records';
import { useLatest } from '../../hooks/useLatest';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { describeError } from '../../lib/errors';
import { allThrottled, MAX_SUMMARY_RETRIES, summaryRetryDelayMs, type QueueLoadFailure } from './loadBanner';
import type { PerQueueFailure } from './useQueueSummaries';

export interface SummaryHydration {
  /** The failed summaries, in listed order. */
  queueLoadFailures: QueueLoadFailure[];
  bootstrapError: string | null;
  isAutoRetrying: boolean;
  /** Hydrates the listed queues again. */
  refreshQueueSummaries(): void;
}

export interface SummaryHydrationArgs {
  region: string;
  isConnected: boolean;
  summaries: QueueRecord[];
  failures: ReadonlyMap<string, PerQueueFailure>;
  sessionRef: RefObject<string>;
}

export function useSummaryHydration({ region, isConnected, summaries, failures, sessionRef }: SummaryHydrationArgs): SummaryHydration {
  const [bootstrapError, setBootstrapError] = useState<string | null>(null);
  const [isAutoRetrying, setAutoRetrying] = useState(false);
  const [hydrationRequest, setHydrationRequest] = useState(0);
  const retriesMade = useRef(0);
  const hydrations = useLatestRequest();

  // A new load session starts with a clean slate.
  useLayoutEffect(() => {
    retriesMade.current = 0;
    setBootstrapError(null);
    setAutoRetrying(false);
  }, [region, isConnected]);

  // Hydration of every listed queue whenever the region or the listed URLs change, or on request.
  const urlsKey = summaries.map((summary) => summary.url).join('\n');
  useEffect(() => {
    const hydration = hydrations.begin();
    const urls = urlsKey === '' ? [] : urlsKey.split('\n');
    if (!region || urls.length === 0) {
      setBootstrapError(null);
      return;
    }
    hydrateQueueSummaries(region, urls, sessionRef.current).then(
      () => {
        if (hydrations.isLatest(hydration)) setBootstrapError(null);
      },
      (error: unknown) => {
        console.error('Failed to hydrate queue summaries:', error);
        if (hydrations.isLatest(hydration)) setBootstrapError(describeError(error));
      },
    );
  }, [region, urlsKey, hydrationRequest, hydrations, sessionRef]);

  const queueLoadFailures = useMemo<QueueLoadFailure[]>(
    () =>
      summaries.flatMap((summary) => {
        const failure = failures.get(summary.url);
        return failure ? [{ queueUrl: summary.url, ...failure }] : [];
      }),
    [summaries, failures],
  );

  // Throttled summaries alone are retried after 2 s, 4 s and 8 s; any other kind stops retrying.
  // Laid out before paint so that the banner never flashes while a retry is pending. Keyed on the
  // failures themselves, not on the list they are read from.
  const latestFailures = useLatest(queueLoadFailures);
  useLayoutEffect(() => {
    const failing = latestFailures.current;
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
  }, [failures, region, latestFailures, sessionRef]);

  const refreshQueueSummaries = useCallback(() => setHydrationRequest((n) => n + 1), []);
  return { queueLoadFailures, bootstrapError, isAutoRetrying, refreshQueueSummaries };
}
