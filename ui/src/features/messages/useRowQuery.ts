// The paged query of the selected queue's cached messages for one request identity (queue, search,
// dates, facets, page size, sort). A further page's cursor belongs to the identity it was loaded
// for; an answer that a newer query overtook is dropped. The saved selection is restored from the
// first page asked with the restored filters. A queue's first page may be asked early, at the
// selection itself, before its saved view state is known: the query takes that answer when the
// restored state asks the same.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { queryCachedMessages } from '../../bridge/commands';
import type { MessageSummary, QueryCachedMessagesResponse } from '../../bridge/records';
import { useEarlyAnswer } from '../../hooks/useEarlyAnswer';
import { useLatest } from '../../hooks/useLatest';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { describeError } from '../../lib/errors';
import type { MessageViewState, QueryParams } from '../filters';


export interface RowResult {
  identity: string;
  rows: MessageSummary[];
  nextCursor: string | null;
  totalCount: number;
  error: string | null;
}

export interface RowQuery {
  /** The answer shown for the current identity (empty while none came). */
  shown: RowResult;
  isLoadingRows: boolean;
  isLoadingNextPage: boolean;
  /** Raised by each refresh; the facet query follows it too. */
  refreshCounter: number;
  /** Asks the first page again; the answer replaces every loaded page. */
  refreshQuery(): void;
  /** Asks the page after the loaded rows. */
  loadNextPage(): void;
  /**
   * Asks the first page of a queue being selected, for `params` (its start filters), before its
   * saved view state is applied; the query takes the answer once the applied state asks the same,
   * and leaves it otherwise.
   */
  askFirstPageEarly(params: QueryParams): void;
}

export interface RowQueryArgs {
  params: QueryParams;
  /** The restored view state has been applied for the queue that the request names. */
  enabled: boolean;
  queueId: string | null;
  view: MessageViewState;
}

const NO_ROWS: MessageSummary[] = [];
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

export function useRowQuery({ params, enabled, queueId, view }: RowQueryArgs): RowQuery {
  const { identity } = params;
  const [cursorState, setCursorState] = useState<{ identity: string; cursor: string | null }>({
    identity: '',
    cursor: null,
  });
  const [result, setResult] = useState<RowResult>(EMPTY_RESULT);
  const [isLoadingRows, setIsLoadingRows] = useState(false);
  const [isLoadingNextPage, setIsLoadingNextPage] = useState(false);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const requests = useLatestRequest();
  const early = useEarlyAnswer<QueryCachedMessagesResponse>();

  const live = useLatest({ identity, request: params.request, queueId, view });

  // The saved selection is restored from the first page asked with the restored filters.
  const finishRestore = useCallback(
    (runQueueId: string, rows: readonly MessageSummary[]) => {
      const current = live.current;
      const restoring = current.view.restoringSelectedMessageId;
      if (restoring === null || current.queueId !== runQueueId) return;
      if (rows.some((row) => row.message_id === restoring)) current.view.selectMessage(restoring);
      current.view.completeSelectedMessageRestore();
    },
    [live],
  );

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
    const show = (answer: QueryCachedMessagesResponse) => {
      setResult((shown) => ({
        identity,
        rows: isNextPage && shown.identity === identity ? mergePage(shown.rows, answer.items) : answer.items,
        nextCursor: answer.next_cursor ?? null,
        totalCount: answer.total_count,
        error: null,
      }));
      if (!isNextPage) finishRestore(request.queue_id, answer.items);
    };
    // The early first page of this queue is taken when it was asked for this very identity; either
    // way it serves no later query of the queue. One that has already come is kept at once (the
    // render that applied the view state has shown it already).
    const asked = early.take(request.queue_id, identity);
    if (asked?.settled && !isNextPage) {
      show(asked.settled.value);
      setIsLoadingRows(false);
      return;
    }
    (asked !== null && !isNextPage ? asked.answer : queryCachedMessages({ ...request, cursor })).then(
      (answer: QueryCachedMessagesResponse) => settle(() => show(answer)),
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
  }, [identity, enabled, cursor, refreshCounter, requests, early, finishRestore, live]);

  // The early first page, once it has come, is shown by the very render that applies the queue's
  // view state when that state asks the same; the effect then keeps it.
  const earlyPage =
    enabled && result.identity !== identity && cursor === null && params.request !== null
      ? early.peek(params.request.queue_id, identity)
      : null;
  const earlyResult = useMemo(
    () =>
      earlyPage === null
        ? null
        : {
            identity,
            rows: earlyPage.value.items,
            nextCursor: earlyPage.value.next_cursor ?? null,
            totalCount: earlyPage.value.total_count,
            error: null,
          },
    [earlyPage, identity],
  );
  const shown = result.identity === identity ? result : (earlyResult ?? EMPTY_RESULT);

  const refreshQuery = useCallback(() => {
    const current = live.current.identity;
    setCursorState({ identity: current, cursor: null });
    setResult((old) => (old.identity === current && old.nextCursor !== null ? { ...old, nextCursor: null } : old));
    setIsLoadingNextPage(false);
    setRefreshCounter((count) => count + 1);
  }, [live]);

  const paging = useLatest({ queueId, nextCursor: shown.nextCursor, isLoadingRows, isLoadingNextPage });
  const loadNextPage = useCallback(() => {
    const { queueId: id, nextCursor, isLoadingRows: loading, isLoadingNextPage: loadingNext } = paging.current;
    if (id === null || nextCursor === null || loading || loadingNext) return;
    setCursorState({ identity: live.current.identity, cursor: nextCursor });
  }, [paging, live]);

  const askFirstPageEarly = useCallback(
    (first: QueryParams) => {
      if (first.request === null) return;
      early.keep(first.request.queue_id, first.identity, queryCachedMessages({ ...first.request, cursor: null }));
    },
    [early],
  );

  return { shown, isLoadingRows, isLoadingNextPage, refreshCounter, refreshQuery, loadNextPage, askFirstPageEarly };
}
