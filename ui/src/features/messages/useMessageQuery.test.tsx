import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { heldAnswer, installMockBridge, type MockBridge } from '../../bridge/mock';
import type { QueueRecord } from '../../bridge/records';
import { useMessageViewState } from '../filters';
import { NO_FACETS, page, queueRecord, summaries, summary } from './testSupport';
import { useListSort, useMessageQuery } from './useMessageQuery';

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge({
    responses: { get_queue_ui_state: { ok: null }, get_message_facets: { ok: NO_FACETS } },
  });
});

afterEach(() => bridge.uninstall());

function useWorkspace(queue: QueueRecord | null) {
  const view = useMessageViewState(queue?.id ?? null);
  const query = useMessageQuery({ selectedQueue: queue, view, overrides: new Map(), sort: useListSort() });
  return { view, query };
}

type Workspace = ReturnType<typeof renderWorkspace>;
const renderWorkspace = () => renderHook(({ queue }: { queue: QueueRecord | null }) => useWorkspace(queue), { initialProps: { queue: queueRecord('q1') } });

const queries = () =>
  bridge.calls.filter((call) => call.cmd === 'query_cached_messages').map((call) => call.args?.request as Record<string, unknown>);
const ids = (rows: Array<{ message_id: string }>) => rows.map((row) => row.message_id);

describe('message query', () => {
  it('drops the late answer of an overtaken query', async () => {
    bridge.script('query_cached_messages', [
      { ok: page([summary('old')]), delayMs: 80 },
      { ok: page([summary('new')]) },
    ]);
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useWorkspace(queue));
    await waitFor(() => expect(queries()).toHaveLength(1));
    act(() => result.current.view.setSearchTerm('new'));
    await waitFor(() => expect(ids(result.current.query.messageRows)).toEqual(['new']));
    await act(() => new Promise((resolve) => setTimeout(resolve, 120)));
    expect(ids(result.current.query.messageRows)).toEqual(['new']);
    expect(result.current.query.isLoadingRows).toBe(false);
    expect(queries()[1]).toMatchObject({ search_term: 'new', facet_filters: [], page_size: 100, sort_direction: 'desc' });
  });

  it('asks the facets of each query at once and shows only the latest answer', async () => {
    const held = heldAnswer();
    bridge.script('query_cached_messages', { ok: page([]) });
    const stale = { key: 'stale', label: 'stale', scope: 'body', options: [], has_more_options: false };
    const group = { key: 'status', label: 'status', scope: 'body', options: [], has_more_options: false };
    bridge.script('get_message_facets', [
      { ok: { groups: [stale], has_more_groups: false }, until: held.until },
      { ok: { groups: [group], has_more_groups: false } },
    ]);
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useWorkspace(queue));
    const facetRequests = () =>
      bridge.calls.filter((call) => call.cmd === 'get_message_facets').map((call) => call.args?.request as Record<string, unknown>);
    await waitFor(() => expect(facetRequests()).toHaveLength(1));
    act(() => result.current.view.setSearchTerm('ab'));
    // Sent while the first is still unanswered: the core stops the one it supersedes.
    await waitFor(() => expect(facetRequests()).toHaveLength(2));
    expect(facetRequests()[1]).toMatchObject({ search_term: 'ab' });
    await waitFor(() => expect(result.current.query.facets.groups).toEqual([group]));
    expect(result.current.query.facets.isLoading).toBe(false);
    held.release();
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(result.current.query.facets.groups).toEqual([group]);
    expect(result.current.query.facets.isLoading).toBe(false);
  });

  it('merges a further page, and a refresh shows the first page again, alone', async () => {
    const first = summaries(100);
    bridge.script('query_cached_messages', [
      { ok: page(first, 'c1', 250) },
      // m100 was cached again between the queries: it is renewed where it stands.
      { ok: page([{ ...summary('m100'), preview_text: 'renewed' }, ...summaries(99, 'n')], 'c2', 250) },
      { ok: page(first, 'c1', 250) },
    ]);
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useWorkspace(queue));
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(100));
    expect(result.current.query.hasNextPage).toBe(true);

    act(() => result.current.query.loadNextPage());
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(199));
    expect(queries()[1]?.cursor).toBe('c1');
    expect(result.current.query.messageRows[99]?.preview_text).toBe('renewed');
    expect(result.current.query.nextCursor).toBe('c2');

    act(() => result.current.query.refreshQuery());
    expect(result.current.query.hasNextPage).toBe(false);
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(100));
    expect(queries()[2]).not.toHaveProperty('cursor');
  });

  it.each([
    {
      returning: 'the sort is turned back',
      leave: (workspace: Workspace) => act(() => workspace.result.current.query.toggleSortDirection()),
      comeBack: (workspace: Workspace) => act(() => workspace.result.current.query.toggleSortDirection()),
    },
    {
      returning: 'the queue is selected again',
      leave: (workspace: Workspace) => workspace.rerender({ queue: queueRecord('q2') }),
      comeBack: (workspace: Workspace) => workspace.rerender({ queue: queueRecord('q1') }),
    },
  ])('starts again from the first page when $returning', async ({ leave, comeBack }) => {
    bridge.script('query_cached_messages', [
      { ok: page(summaries(100), 'c1', 150) },
      { ok: page(summaries(50, 'old'), null, 150) },
      // Every later query is a first page.
      { ok: page(summaries(100), 'c1', 150) },
    ]);
    const workspace = renderWorkspace();
    const { result } = workspace;
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(100));
    act(() => result.current.query.loadNextPage());
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(150));
    expect(result.current.query.hasNextPage).toBe(false);

    leave(workspace);
    await waitFor(() => expect(queries()).toHaveLength(3));
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(100));
    comeBack(workspace);
    await waitFor(() => expect(queries()).toHaveLength(4));
    await waitFor(() => expect(result.current.query.isLoadingRows).toBe(false));
    expect(queries().map((request) => request.cursor ?? null)).toEqual([null, 'c1', null, null]);
    expect(result.current.query.messageRows).toHaveLength(100);
    expect(result.current.query.messageRows[0]?.message_id).toBe('m1');
    expect(result.current.query.hasNextPage).toBe(true);
    expect(result.current.query.totalCount).toBe(150);
  });

  it('keeps the loaded rows when a further page fails, and empties the list when a first page fails', async () => {
    bridge.script('query_cached_messages', [
      { ok: page(summaries(100), 'c1', 150) },
      { err: 'Invalid message query cursor: bad' },
      { broken: 'socket closed' },
    ]);
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useWorkspace(queue));
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(100));
    act(() => result.current.query.loadNextPage());
    await waitFor(() => expect(result.current.query.rowQueryError).toBe('Invalid message query cursor: bad'));
    expect(result.current.query.messageRows).toHaveLength(100);
    expect(result.current.query.totalCount).toBe(150);

    act(() => result.current.query.refreshQuery());
    await waitFor(() => expect(result.current.query.rowQueryError).toMatch(/socket closed/));
    expect(result.current.query.messageRows).toHaveLength(0);
    expect(result.current.query.totalCount).toBe(0);
    error.mockRestore();
  });

  it('sends no search over 1,000 characters (counted as the core counts them) and keeps the last answer', async () => {
    const refusal = { Configuration: { message: 'The search term is too long: at most 1000 characters are searched' } };
    bridge.script('query_cached_messages', [{ ok: page(summaries(3)) }, { ok: page([summary('m2')]) }, { err: refusal }]);
    const { result } = renderWorkspace();
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(3));
    const facetQueries = () => bridge.calls.filter((call) => call.cmd === 'get_message_facets');
    const facetsBefore = facetQueries().length;

    for (const tooLong of ['a'.repeat(1001), '\u{1F600}'.repeat(1001)]) {
      act(() => result.current.view.setSearchTerm(tooLong));
      await act(() => new Promise((resolve) => setTimeout(resolve, 30)));
      expect(queries()).toHaveLength(1);
      expect(facetQueries()).toHaveLength(facetsBefore);
      expect(ids(result.current.query.messageRows)).toEqual(['m1', 'm2', 'm3']);
      expect(result.current.query.rowQueryError).toBeNull();
    }

    // 1,000 emoji are 2,000 UTF-16 units but 1,000 characters: that search is sent.
    act(() => result.current.view.setSearchTerm('\u{1F600}'.repeat(1000)));
    await waitFor(() => expect(ids(result.current.query.messageRows)).toEqual(['m2']));
    expect(queries()[1]?.search_term).toBe('\u{1F600}'.repeat(1000));
  });

  it('asks a new first page in ascending order when the sort is toggled', async () => {
    bridge.script('query_cached_messages', { ok: page(summaries(2)) });
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useWorkspace(queue));
    await waitFor(() => expect(queries()).toHaveLength(1));
    act(() => result.current.query.toggleSortDirection());
    await waitFor(() => expect(queries()).toHaveLength(2));
    expect(queries()[1]).toMatchObject({ sort_direction: 'asc' });
    expect(queries()[1]).not.toHaveProperty('cursor');
  });

  it('asks nothing without a queue, and drops ticked messages that leave the list', async () => {
    bridge.script('query_cached_messages', [{ ok: page(summaries(3)) }, { ok: page([summary('m2')]) }]);
    const { result, rerender } = renderHook(({ queue }) => useWorkspace(queue), {
      initialProps: { queue: null as QueueRecord | null },
    });
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(queries()).toHaveLength(0);

    rerender({ queue: queueRecord('q1') });
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(3));
    act(() => {
      result.current.query.toggleMessageSelection('m3');
      result.current.query.toggleMessageSelection('m2');
    });
    expect([...result.current.query.selectedMessageIds]).toEqual(['m3', 'm2']);
    act(() => result.current.query.refreshQuery());
    await waitFor(() => expect(result.current.query.messageRows).toHaveLength(1));
    expect([...result.current.query.selectedMessageIds]).toEqual(['m2']);
  });
});
