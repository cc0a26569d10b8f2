// The facet groups of the queue's messages that match the current filters, asked of the core
// whenever the query parameters or the refresh counter change.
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

  useEffect(() => {
    const run = sequence.next();
    const asked = request.current;
    if (!enabled || asked === null) {
      setIsLoading(false);
      return;
    }
    const base = { identity: params.identity, queueId: asked.queue_id };
    setIsLoading(true);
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
      });
  }, [params.identity, enabled, refreshCounter, sequence]);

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
