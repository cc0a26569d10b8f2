// The paged query of the selected queue's cached messages, the row selections, the sort and the
// remembered scroll position of the list. Nothing is asked until the queue's saved view state has
// been applied, so the first query already carries the restored filters. The filter inputs reach
// the query as deferred updates: the inputs redraw at once, the query follows when the page is idle.
import {
  useCallback,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  type Dispatch,
  type RefObject,
  type SetStateAction,
} from 'react';
import { queryCachedMessages } from '../../bridge/commands';
import type { CachedMessage, MessageSummary, QueryCachedMessagesResponse, QueueRecord } from '../../bridge/records';
import { describeError } from '../../lib/errors';
import { queryParams, type SortDirection, useFacetQuery, type FacetQueryState, type MessageViewState } from '../filters';
import { useLatestRequest } from '../../hooks/useLatestRequest';

export interface MessageQuery {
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
  /** Scrolls the list back to its top. */
  resetScroll(): void;
  /** Changes whenever the list must scroll to its top. */
  scrollResetCount: number;
  /** The list's scroll offset, kept while the list is hidden. */
  scrollOffsetRef: RefObject<number>;

  // The message open in the inspector is the view state's `selectedMessageId`, not the query's.
  /** The ticked messages, in the order they were ticked (list order after "Select all"). */
  selectedMessageIds: ReadonlySet<string>;
  toggleMessageSelection(messageId: string): void;
  toggleAllFilteredSelection(): void;
  resetSelection(): void;

  /** Raised by each refresh; the facet query follows it too. */
  refreshCounter: number;
  facets: FacetQueryState;
}

interface RowResult {
  identity: string;
  rows: MessageSummary[];
  nextCursor: string | null;
  totalCount: number;
  error: string | null;
}

const NO_ROWS: MessageSummary[] = [];
const NO_SELECTION: ReadonlySet<string> = new Set();
const EMPTY_RESULT: RowResult = { identity: '', rows: NO_ROWS, nextCursor: null, totalCount: 0, error: null };

/** The loaded rows with a further page merged in: known ids replaced in place, new ones appended. */
export function mergePage(rows: readonly MessageSummary[], items: readonly MessageSummary[]): MessageSummary[] {
  const index = new Map<string, number>();
  rows.forEach((row, i) => index.set(row.message_id, i));
  const merged = rows.slice();
  for (const item of items) {
    const at = index.get(item.message_id);
    if (at === undefined) {
      index.set(item.message_id, merged.length);
      merged.push(item);
    } else {
      merged[at] = item;
    }
  }
  return merged;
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

  // Everything that forms the request follows as one deferred value, so the request never mixes
  // a new queue with another queue's filters.
  const inputs = useMemo(
    () => ({
      queueId,
      readyQueueId: view.uiStateReadyQueueId,
      searchTerm: view.searchTerm,
      dateRange: view.dateRange,
      facetFilters: view.facetFilters,
      sortDirection,
    }),
    [queueId, view.uiStateReadyQueueId, view.searchTerm, view.dateRange, view.facetFilters, sortDirection],
  );
  const deferred = useDeferredValue(inputs);
  const params = useMemo(() => queryParams(deferred), [deferred]);
  const { identity } = params;
  const enabled = deferred.queueId !== null && deferred.readyQueueId === deferred.queueId;

  const [cursorState, setCursorState] = useState<{ identity: string; cursor: string | null }>({
    identity: '',
    cursor: null,
  });
  const [result, setResult] = useState<RowResult>(EMPTY_RESULT);
  const [isLoadingRows, setIsLoadingRows] = useState(false);
  const [isLoadingNextPage, setIsLoadingNextPage] = useState(false);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const requests = useLatestRequest();

  const live = useRef({ identity, request: params.request, queueId, view });
  live.current = { identity, request: params.request, queueId, view };

  // The saved selection is restored from the first page asked with the restored filters.
  const finishRestore = useCallback((runQueueId: string, rows: readonly MessageSummary[]) => {
    const current = live.current;
    const restoring = current.view.restoringSelectedMessageId;
    if (restoring === null || current.queueId !== runQueueId) return;
    if (rows.some((row) => row.message_id === restoring)) current.view.selectMessage(restoring);
    current.view.completeSelectedMessageRestore();
  }, []);

  // A cursor continues the pages loaded for its identity only. Another identity starts from its first
  // page, and the cursor is dropped at once: an earlier identity that comes back (the sort turned
  // back, the queue selected again) starts from its first page too.
  if (cursorState.identity !== identity && cursorState.cursor !== null) setCursorState({ identity, cursor: null });
  const cursor = cursorState.identity === identity ? cursorState.cursor : null;
  useEffect(() => {
    const run = requests.begin();
    const request = live.current.request;
    if (!enabled || request === null) {
      setIsLoadingRows(false);
      setIsLoadingNextPage(false);
      return;
    }
    const isNextPage = cursor !== null;
    if (isNextPage) {
      setIsLoadingNextPage(true);
    } else {
      setIsLoadingRows(true);
      setIsLoadingNextPage(false);
    }
    const settle = (apply: () => void) => {
      if (!requests.isLatest(run)) return;
      apply();
      if (isNextPage) setIsLoadingNextPage(false);
      else setIsLoadingRows(false);
    };
    queryCachedMessages({ ...request, cursor }).then(
      (answer: QueryCachedMessagesResponse) =>
        settle(() => {
          setResult((shown) => ({
            identity,
            rows: isNextPage && shown.identity === identity ? mergePage(shown.rows, answer.items) : answer.items,
            nextCursor: answer.next_cursor ?? null,
            totalCount: answer.total_count,
            error: null,
          }));
          if (!isNextPage) finishRestore(request.queue_id, answer.items);
        }),
      (error: unknown) =>
        settle(() => {
          console.error('Failed to query cached messages:', error);
          const text = describeError(error);
          setResult((shown) =>
            isNextPage && shown.identity === identity
              ? { ...shown, error: text }
              : { identity, rows: NO_ROWS, nextCursor: null, totalCount: 0, error: text },
          );
          if (!isNextPage) finishRestore(request.queue_id, NO_ROWS);
        }),
    );
  }, [identity, enabled, cursor, refreshCounter, requests, finishRestore]);

  const shown = result.identity === identity ? result : EMPTY_RESULT;
  const messageRows = useMemo(() => withOverrides(shown.rows, overrides), [shown.rows, overrides]);

  const refreshQuery = useCallback(() => {
    const current = live.current.identity;
    setCursorState({ identity: current, cursor: null });
    setResult((old) => (old.identity === current && old.nextCursor !== null ? { ...old, nextCursor: null } : old));
    setIsLoadingNextPage(false);
    setRefreshCounter((count) => count + 1);
  }, []);

  const paging = useRef({ queueId, nextCursor: shown.nextCursor, isLoadingRows, isLoadingNextPage });
  paging.current = { queueId, nextCursor: shown.nextCursor, isLoadingRows, isLoadingNextPage };
  const loadNextPage = useCallback(() => {
    const { queueId: id, nextCursor, isLoadingRows: loading, isLoadingNextPage: loadingNext } = paging.current;
    if (id === null || nextCursor === null || loading || loadingNext) return;
    setCursorState({ identity: live.current.identity, cursor: nextCursor });
  }, []);

  const scrollOffsetRef = useRef(0);
  const [scrollResetCount, setScrollResetCount] = useState(0);
  const resetScroll = useCallback(() => {
    scrollOffsetRef.current = 0;
    setScrollResetCount((count) => count + 1);
  }, []);

  const [selectedMessageIds, setSelectedMessageIds] = useState<ReadonlySet<string>>(NO_SELECTION);
  const resetSelection = useCallback(() => setSelectedMessageIds(NO_SELECTION), []);

  // Another queue: no ticked messages, and the list starts at its top.
  useEffect(() => {
    resetSelection();
    resetScroll();
  }, [queueId, resetSelection, resetScroll]);

  // Ticked messages that left the loaded rows are no longer ticked.
  useEffect(() => {
    setSelectedMessageIds((old) => {
      if (old.size === 0) return old;
      const loaded = new Set(shown.rows.map((row) => row.message_id));
      const kept = [...old].filter((id) => loaded.has(id));
      return kept.length === old.size ? old : new Set(kept);
    });
  }, [shown.rows]);

  const toggleMessageSelection = useCallback((messageId: string) => {
    setSelectedMessageIds((old) => {
      const next = new Set(old);
      if (!next.delete(messageId)) next.add(messageId);
      return next;
    });
  }, []);

  const rowsRef = useRef(shown.rows);
  rowsRef.current = shown.rows;
  const toggleAllFilteredSelection = useCallback(() => {
    const rows = rowsRef.current;
    setSelectedMessageIds((old) => {
      const allSelected = rows.length > 0 && rows.every((row) => old.has(row.message_id));
      return allSelected ? NO_SELECTION : new Set(rows.map((row) => row.message_id));
    });
  }, []);

  const toggleSortDirection = useCallback(
    () => setSortDirection((old) => (old === 'desc' ? 'asc' : 'desc')),
    [setSortDirection],
  );

  const facets = useFacetQuery(params, enabled, refreshCounter);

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
    resetScroll,
    scrollResetCount,
    scrollOffsetRef,
    selectedMessageIds,
    toggleMessageSelection,
    toggleAllFilteredSelection,
    resetSelection,
    refreshCounter,
    facets,
  };
}
