// The facet groups of the queue's messages that match the current filters, asked of the core
// whenever the query parameters or the refresh counter change. Each request is sent at once: the
// core stops the facet request that a newer one supersedes, and the page drops every answer but
// the latest.
import { useEffect, useState } from 'react';
import { getMessageFacets } from '../../bridge/commands';
import type { FacetGroup } from '../../bridge/records';
import { describeError } from '../../lib/errors';
import { useLatest } from '../../hooks/useLatest';
import { useLatestRequest } from '../../hooks/useLatestRequest';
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
  const requests = useLatestRequest();
  // The identity names the whole request, so the effect follows the identity alone.
  const asked = useLatest(enabled ? params.request : null);

  useEffect(() => {
    const run = requests.begin();
    const request = asked.current;
    if (request === null) {
      setIsLoading(false);
      return;
    }
    const base = { identity: params.identity, queueId: request.queue_id };
    setIsLoading(true);
    getMessageFacets(request).then(
      (answer) => {
        if (!requests.isLatest(run)) return;
        setResult({ ...base, groups: answer.groups, hasMoreGroups: answer.has_more_groups, error: null });
        setIsLoading(false);
      },
      (error: unknown) => {
        // An overtaken request (the core stops it) answers an error nobody shows.
        if (!requests.isLatest(run)) return;
        console.error('Failed to load message facets:', error);
        setResult({ ...base, groups: NO_GROUPS, hasMoreGroups: false, error: describeError(error) });
        setIsLoading(false);
      },
    );
  }, [params.identity, enabled, refreshCounter, requests, asked]);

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
