// The parameters of the message and facet queries, and the query identity that tells whether two
// parameter sets are the same query (the cursor does not count).
import type { MessageFacetFilter, QueryCachedMessagesRequest } from '../../bridge/records';
import { normalisedFacetFilterList, utcBound, type DateRange, type FacetFilters } from './facetFilters';
import { START } from './viewStateRecords';

export const MESSAGE_PAGE_SIZE = 100;

/** The longest search the program takes, in characters (code points, as the core counts them). */
export const MAX_SEARCH_TERM_LENGTH = 1000;

/** What the search field says about its text: nothing, or why the program will refuse it. */
export function searchTermError(text: string): string | undefined {
  // Counting code points walks the text only when it may be too long.
  if (text.length <= MAX_SEARCH_TERM_LENGTH || Array.from(text).length <= MAX_SEARCH_TERM_LENGTH) return undefined;
  return `Searches are limited to ${MAX_SEARCH_TERM_LENGTH.toLocaleString('en-US')} characters.`;
}

export type SortDirection = 'asc' | 'desc';

export interface QueryInputs {
  queueId: string | null;
  searchTerm: string;
  dateRange: DateRange;
  facetFilters: FacetFilters;
  sortDirection: SortDirection;
}

export interface QueryParams {
  identity: string;
  /** The request without its cursor; none without a queue. */
  request: Omit<QueryCachedMessagesRequest, 'cursor'> | null;
}

export function queryParams(inputs: QueryInputs): QueryParams {
  const searchTerm = inputs.searchTerm === '' ? undefined : inputs.searchTerm;
  const start = utcBound(inputs.dateRange.start, 'start');
  const end = utcBound(inputs.dateRange.end, 'end');
  const facetFilters: MessageFacetFilter[] = normalisedFacetFilterList(inputs.facetFilters);
  const identity = JSON.stringify({
    queue_id: inputs.queueId,
    search_term: searchTerm ?? null,
    date_range_start: start ?? null,
    date_range_end: end ?? null,
    facet_filters: facetFilters,
    page_size: MESSAGE_PAGE_SIZE,
    sort_direction: inputs.sortDirection,
  });
  if (inputs.queueId === null) return { identity, request: null };
  return {
    identity,
    request: {
      queue_id: inputs.queueId,
      search_term: searchTerm,
      date_range_start: start,
      date_range_end: end,
      facet_filters: facetFilters,
      sort_direction: inputs.sortDirection,
      page_size: MESSAGE_PAGE_SIZE,
    },
  };
}

/** A queue's query under the start filters, which it has before its saved view state is applied. */
export function startQueryParams(queueId: string, sortDirection: SortDirection): QueryParams {
  return queryParams({
    queueId,
    searchTerm: START.searchTerm,
    dateRange: START.dateRange,
    facetFilters: START.facetFilters,
    sortDirection,
  });
}
