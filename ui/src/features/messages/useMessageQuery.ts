// The paged query of the selected queue's cached messages (useRowQuery), the row selections
// (useRowSelection), the sort and the remembered scroll position of the list (useScrollReset).
// A selected queue's first page is asked at the selection with the start filters, and taken once
// the queue's saved view state has been applied when that state asks the same (otherwise the query
// of the restored filters is asked then), so the first query shown already carries the restored
// filters. The filter inputs reach the query as deferred updates: the inputs redraw at once, the
// query follows when the page is idle; a new queue and its applied view state are not deferred.
// A search longer than the core takes is never asked: the query keeps the queue's last search that
// could be asked (and so its answer) while the search field says why.
import { useCallback, useDeferredValue, useMemo, useState, type Dispatch, type SetStateAction } from 'react';
import type { CachedMessage, MessageSummary, QueueRecord } from '../../bridge/records';
import {
  queryParams,
  searchTermError,
  startQueryParams,
  useFacetQuery,
  type FacetQueryState,
  type MessageViewState,
  type SortDirection,
} from '../filters';
import { useRowQuery } from './useRowQuery';
import { useRowSelection, type RowSelection } from './useRowSelection';
import { useScrollReset, type ScrollReset } from './useScrollReset';

export interface MessageQuery extends RowSelection, ScrollReset {
  /** The current query identity (queue, search, dates, facets, page size, sort). */
  identity: string;
  /** The loaded rows of the current identity, each with its manual retrieval status applied. */
  messageRows: MessageSummary[];
  totalCount: number;
  nextCursor: string | null;
  hasNextPage: boolean;
  rowQueryError: string | null;
  isLoadingRows: boolean;
  isLoadingNextPage: boolean;

  sortDirection: SortDirection;
  toggleSortDirection(): void;

  /** Asks the first page again; the answer replaces every loaded page. */
  refreshQuery(): void;
  /** Asks the page after the loaded rows. */
  loadNextPage(): void;
  /** Asks the first page of a queue being selected, before its saved view state is applied. */
  askFirstPageEarly(queueId: string): void;
  // The ticked messages are the row selection's; the message open in the inspector is the view
  // state's `selectedMessageId`, not the query's.

  /** Raised by each refresh; the facet query follows it too. */
  refreshCounter: number;
  facets: FacetQueryState;
}

/** A row as shown: the inspector's manual retrieval result replaces its payload status. */
function withOverrides(rows: MessageSummary[], overrides: Map<string, CachedMessage>): MessageSummary[] {
  if (overrides.size === 0) return rows;
  return rows.map((row) => {
    const override = overrides.get(row.message_id);
    return override === undefined || override.external_payload_status === row.external_payload_status
      ? row
      : { ...row, external_payload_status: override.external_payload_status };
  });
}

/** The list's sort direction as a caller keeps it (the page keeps it across connections). */
export interface ListSort {
  sortDirection: SortDirection;
  setSortDirection: Dispatch<SetStateAction<SortDirection>>;
}

/** A sort direction to hand to the query, newest first until changed. */
export function useListSort(): ListSort {
  const [sortDirection, setSortDirection] = useState<SortDirection>('desc');
  return useMemo(() => ({ sortDirection, setSortDirection }), [sortDirection]);
}

/**
 * The search to ask for the queue: the field's text while the core takes it, otherwise the last one
 * of the same queue that it took (none for a queue whose field has held only a refused text).
 */
function useAskableSearch(queueId: string | null, text: string): string {
  const askable = searchTermError(text) === undefined;
  const [last, setLast] = useState(() => ({ queueId, text: askable ? text : '' }));
  if (askable && (last.queueId !== queueId || last.text !== text)) setLast({ queueId, text });
  if (askable) return text;
  return last.queueId === queueId ? last.text : '';
}

export function useMessageQuery(args: {
  selectedQueue: QueueRecord | null;
  view: MessageViewState;
  overrides: Map<string, CachedMessage>;
  /** The sort direction, kept by the caller. */
  sort: ListSort;
}): MessageQuery {
  const { selectedQueue, view, overrides } = args;
  const queueId = selectedQueue?.id ?? null;
  const { sortDirection, setSortDirection } = args.sort;

  const searchTerm = useAskableSearch(queueId, view.searchTerm);
  // Everything that forms the request follows as one deferred value, so the request never mixes
  // a new queue with another queue's filters.
  const inputs = useMemo(
    () => ({
      queueId,
      readyQueueId: view.uiStateReadyQueueId,
      searchTerm,
      dateRange: view.dateRange,
      facetFilters: view.facetFilters,
      sortDirection,
    }),
    [queueId, view.uiStateReadyQueueId, searchTerm, view.dateRange, view.facetFilters, sortDirection],
  );
  const deferredInputs = useDeferredValue(inputs);
  // Only edits of the filters wait for an idle page: another queue, or its view state just applied,
  // is asked at once.
  const deferred =
    deferredInputs.queueId === inputs.queueId && deferredInputs.readyQueueId === inputs.readyQueueId
      ? deferredInputs
      : inputs;
  const params = useMemo(() => queryParams(deferred), [deferred]);
  const { identity } = params;
  const enabled = deferred.queueId !== null && deferred.readyQueueId === deferred.queueId;

  const { shown, isLoadingRows, isLoadingNextPage, refreshCounter, refreshQuery, loadNextPage, askFirstPageEarly: askEarly } = useRowQuery({
    params,
    enabled,
    queueId,
    view,
  });
  const messageRows = useMemo(() => withOverrides(shown.rows, overrides), [shown.rows, overrides]);
  const selection = useRowSelection(queueId, shown.rows);
  const { resetScroll, scrollResetCount, scrollOffsetRef, viewportHeightRef } = useScrollReset(queueId);

  const toggleSortDirection = useCallback(
    () => setSortDirection((old) => (old === 'desc' ? 'asc' : 'desc')),
    [setSortDirection],
  );

  const facets = useFacetQuery(params, enabled, refreshCounter);

  const askFirstPageEarly = useCallback(
    (selectedId: string) => askEarly(startQueryParams(selectedId, sortDirection)),
    [askEarly, sortDirection],
  );

  return {
    identity,
    messageRows,
    totalCount: shown.totalCount,
    nextCursor: shown.nextCursor,
    hasNextPage: shown.nextCursor !== null,
    rowQueryError: shown.error,
    isLoadingRows,
    isLoadingNextPage,
    sortDirection,
    toggleSortDirection,
    refreshQuery,
    loadNextPage,
    askFirstPageEarly,
    resetScroll,
    scrollResetCount,
    scrollOffsetRef,
    viewportHeightRef,
    ...selection,
    refreshCounter,
    facets,
  };
}
