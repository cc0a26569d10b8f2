// The region's listed queues merged with the summaries that hydration delivers as events, and the
// queues whose summary failed. Every load session (a new region or connected flag) tags its
// hydration requests; only the current session's events are applied.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { listen, QUEUE_SUMMARY_UPDATE_EVENT } from '../../bridge/events';
import type { AwsCallErrorRecord, QueueRecord, QueueSummaryUpdateEvent } from '../../bridge/records';
import { isInsideShell } from '../../bridge/transport';
import { describeError, parseAwsCallError } from '../../lib/errors';
import { mergeListing, mergeSummary } from './queueList';

export interface PerQueueFailure {
  message: string;
  detail: AwsCallErrorRecord | undefined;
}

export interface QueueSummaries {
  /** The listed queues merged with their hydrated summaries, in listed order. */
  summaries: QueueRecord[];
  failures: ReadonlyMap<string, PerQueueFailure>;
  /** The current load session, which hydration requests carry. */
  sessionRef: RefObject<string>;
  subscriptionError: string | null;
  /** Subscribes to the summary events again. */
  retryQueueSummarySubscription(): void;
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

export function useQueueSummaries(availableQueues: QueueRecord[], region: string, isConnected: boolean): QueueSummaries {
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

  const [failures, setFailures] = useState<ReadonlyMap<string, PerQueueFailure>>(() => new Map());
  const [subscriptionError, setSubscriptionError] = useState<string | null>(null);
  const [subscriptionAttempt, setSubscriptionAttempt] = useState(0);
  const sessionRef = useRef('');

  // A new session whenever the region or the connected flag changes; it starts with a clean slate.
  useLayoutEffect(() => {
    sessionRef.current = nextQueueLoadSession();
    setFailures(new Map());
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

  const retryQueueSummarySubscription = useCallback(() => setSubscriptionAttempt((n) => n + 1), []);
  return { summaries, failures, sessionRef, subscriptionError, retryQueueSummarySubscription };
}
