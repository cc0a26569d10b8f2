// The facet groups of the queue's messages that match the current filters, asked of the core
// whenever the query parameters or the refresh counter change. At most one facet request is in
// flight: over a large queue each takes far longer than the rows, and requests piled up while the
// user types would hold the store's readers (and with them any write, and the reads queued behind
// that write). A request made meanwhile waits for the one in flight; only the latest is sent.
import { useEffect, useRef, useState } from 'react';
import { getMessageFacets } from '../../bridge/commands';
import type { FacetGroup } from '../../bridge/records';
import { describeError } from '../../lib/errors';
import { useRunSequence } from '../messages/runSequence';
import type { QueryParams } from './queryParams';

export interface FacetQueryState {
  /** The groups to show: those of the current query, or of an earlier one for the same queue. */
  groups: FacetGroup[];
  hasMoreGroups: boolean;
  error: string | null;
  isLoading: boolean;
}

interface FacetResult {
  identity: string;
  queueId: string;
  groups: FacetGroup[];
  hasMoreGroups: boolean;
  error: string | null;
}

const NO_GROUPS: FacetGroup[] = [];

export function useFacetQuery(params: QueryParams, enabled: boolean, refreshCounter: number): FacetQueryState {
  const [result, setResult] = useState<FacetResult | null>(null);
  const [isLoading, setIsLoading] = useState(false);
  const sequence = useRunSequence();
  const request = useRef(params.request);
  request.current = params.request;
  // The request in flight, and the start of the one waiting for it (replaced by a later one).
  const inFlight = useRef(false);
  const waiting = useRef<(() => void) | null>(null);

  useEffect(() => {
    const run = sequence.next();
    const asked = request.current;
    if (!enabled || asked === null) {
      waiting.current = null;
      setIsLoading(false);
      return;
    }
    const base = { identity: params.identity, queueId: asked.queue_id };
    setIsLoading(true);
    const start = () => {
      inFlight.current = true;
      getMessageFacets(asked)
        .then(
          (answer) => {
            if (!sequence.isLatest(run)) return;
            setResult({ ...base, groups: answer.groups, hasMoreGroups: answer.has_more_groups, error: null });
          },
          (error: unknown) => {
            if (!sequence.isLatest(run)) return;
            console.error('Failed to load message facets:', error);
            setResult({ ...base, groups: NO_GROUPS, hasMoreGroups: false, error: describeError(error) });
          },
        )
        .finally(() => {
          if (sequence.isLatest(run)) setIsLoading(false);
          inFlight.current = false;
          const next = waiting.current;
          waiting.current = null;
          next?.();
        });
    };
    if (inFlight.current) waiting.current = start;
    else {
      waiting.current = null;
      start();
    }
  }, [params.identity, enabled, refreshCounter, sequence]);

  // A request still waiting its turn is not sent for a view that has gone.
  useEffect(
    () => () => {
      waiting.current = null;
    },
    [],
  );

  const shown =
    result !== null && (result.identity === params.identity || result.queueId === params.request?.queue_id)
      ? result
      : null;
  return {
    groups: shown?.groups ?? NO_GROUPS,
    hasMoreGroups: shown?.hasMoreGroups ?? false,
    error: shown?.error ?? null,
    isLoading,
  };
}
