import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import type { QueueRecord } from '../../bridge/records';
import { NO_FACETS, page, queueRecord, savedState, summaries } from './testSupport';
import { useListSort, useMessageQuery } from './useMessageQuery';
import { FiltersBar, useMessageViewState } from '../filters';

let bridge: MockBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installMockBridge({
    responses: {
      get_queue_ui_state: { ok: null },
      save_queue_ui_state: { ok: null },
      query_cached_messages: { ok: page(summaries(3)) },
      get_message_facets: { ok: NO_FACETS },
    },
  });
});

afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

/** Lets the bridge's answers arrive and the deferred renders run. */
const settle = () => act(async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
});

const saves = () => bridge.calls.filter((call) => call.cmd === 'save_queue_ui_state').map((call) => call.args?.request);

function useWorkspace(queue: QueueRecord | null) {
  const view = useMessageViewState(queue?.id ?? null);
  const query = useMessageQuery({ selectedQueue: queue, view, overrides: new Map(), sort: useListSort() });
  return { view, query };
}

describe('saving the view state', () => {
  it('saves 400 ms after the last change and not before', async () => {
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useMessageViewState(queue.id));
    await settle();
    expect(result.current.uiStateReadyQueueId).toBe('q1');
    // The state just applied is saved once too.
    act(() => vi.advanceTimersByTime(400));
    expect(saves()).toHaveLength(1);

    act(() => result.current.setSearchTerm('ord'));
    act(() => vi.advanceTimersByTime(300));
    act(() => result.current.setSearchTerm('order'));
    act(() => vi.advanceTimersByTime(399));
    expect(saves()).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(saves()).toEqual([
      expect.anything(),
      {
        queue_id: 'q1',
        active_mode: 'live',
        search_term: 'order',
        inspector_open: false,
        facet_filter_open: false,
        inspector_width: 640,
        facet_filter_width: 480,
      },
    ]);
  });

  it.each([
    { state: 'a saved state', saved: { search_term: 'order', attribute_filter: '{"body:status":["paid"]}' } },
    { state: 'a saved selection once restored', saved: { selected_message_id: 'm2', inspector_open: true } },
  ])('does not write back $state it has just read, and saves the next change', async ({ saved }) => {
    bridge.script('get_queue_ui_state', { ok: savedState({ queue_id: 'q1', ...saved }) });
    const { result } = renderHook(() => useWorkspace(queueRecord('q1')));
    await settle();
    await settle();
    act(() => vi.advanceTimersByTime(1000));
    expect(saves()).toEqual([]);

    act(() => result.current.view.setSearchTerm('refund'));
    act(() => vi.advanceTimersByTime(400));
    expect(saves()).toEqual([expect.objectContaining({ queue_id: 'q1', search_term: 'refund' })]);
    // Back to what the store now holds: nothing more to write.
    act(() => vi.advanceTimersByTime(1000));
    expect(saves()).toHaveLength(1);
  });

  it('drops a pending save when another queue is selected within 400 ms', async () => {
    const { result, rerender } = renderHook(({ queue }) => useMessageViewState(queue.id), {
      initialProps: { queue: queueRecord('q1') },
    });
    await settle();
    act(() => vi.advanceTimersByTime(400));
    act(() => result.current.setSearchTerm('unsaved'));
    act(() => vi.advanceTimersByTime(200));
    rerender({ queue: queueRecord('q2') });
    await settle();
    act(() => vi.advanceTimersByTime(1000));
    const requests = saves() as Array<Record<string, unknown>>;
    expect(requests.map((r) => r.queue_id)).toEqual(['q1', 'q2']);
    expect(requests.some((r) => r.search_term === 'unsaved')).toBe(false);
    expect(result.current.searchTerm).toBe('');
  });

  it('writes the facet filters as composite key to values and the open panel', async () => {
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useMessageViewState(queue.id));
    await settle();
    act(() => {
      result.current.toggleFacetFilter();
      result.current.setFacetValue('attribute:Order-Id', 'A-1', true);
      result.current.setFacetValue('body:status', '', true);
      result.current.setDateEnd('2025-03-01T10:30');
    });
    act(() => vi.advanceTimersByTime(400));
    expect(saves().at(-1)).toMatchObject({
      attribute_filter: '{"attribute:Order-Id":["A-1"],"body:status":[""]}',
      date_range_end: '2025-03-01T10:30',
      facet_filter_open: true,
      inspector_open: false,
    });
  });
});

describe('restoring the view state', () => {
  it('brings the filter chips back, and the inspector wins over the facet panel', async () => {
    bridge.script('get_queue_ui_state', {
      ok: savedState({
        queue_id: 'q1',
        attribute_filter: '{"attribute:Order-Id":["A-1"]}',
        date_range_start: '2025-03-01T09:00',
        selected_message_id: 'm2',
        inspector_open: true,
        facet_filter_open: true,
        inspector_width: 2000,
      }),
    });
    const queue = queueRecord('q1');
    function Host() {
      const { view, query } = useWorkspace(queue);
      return (
        <>
          <FiltersBar selectedQueue={queue} view={view} facetGroups={query.facets.groups} isLiveTailing={false} />
          <output data-testid="state">
            {JSON.stringify({ open: view.isFacetFilterOpen, selected: view.selectedMessageId, width: view.inspectorPanelWidth })}
          </output>
        </>
      );
    }
    render(<Host />);
    await settle();
    await settle();
    expect(screen.getByRole('button', { name: 'Clear facet attribute:Order-Id filter' })).toBeTruthy();
    expect(screen.getByText('Attr: Order-Id: A-1')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Clear start date filter' })).toBeTruthy();
    expect((screen.getByRole('textbox', { name: 'Start date and time' }) as HTMLInputElement).value).toBe('2025-03-01 09:00');
    expect((screen.getByRole('textbox', { name: 'End date and time' }) as HTMLInputElement).value).toBe('');
    expect(screen.getByRole('button', { name: 'Facet Filters (1)' })).toBeTruthy();
    // m2 is on the first page: it is selected again and the facet panel stays closed.
    expect(JSON.parse(screen.getByTestId('state').textContent ?? '')).toEqual({ open: false, selected: 'm2', width: 1200 });
    const query = bridge.calls.find((call) => call.cmd === 'query_cached_messages')?.args?.request as Record<string, unknown>;
    expect(query.facet_filters).toEqual([{ scope: 'attribute', key: 'order_id', values: ['A-1'] }]);
  });

  it('selects nothing when the saved message is not on the first page, and forgets it in the next save', async () => {
    bridge.script('get_queue_ui_state', {
      ok: savedState({ queue_id: 'q1', selected_message_id: 'm999', inspector_open: true }),
    });
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useWorkspace(queue));
    await settle();
    await settle();
    expect(result.current.view.restoringSelectedMessageId).toBeNull();
    expect(result.current.view.selectedMessageId).toBeNull();
    act(() => vi.advanceTimersByTime(400));
    expect(saves().at(-1)).not.toHaveProperty('selected_message_id');
  });

  it('loads the saved state again for a reloaded queue list, and only then', async () => {
    const loads = () => bridge.calls.filter((call) => call.cmd === 'get_queue_ui_state');
    const listing = [queueRecord('q1')];
    const { result, rerender } = renderHook(({ listing }) => useMessageViewState('q1', listing), { initialProps: { listing } });
    await settle();
    act(() => result.current.setSearchTerm('typed'));
    rerender({ listing });
    await settle();
    expect(loads()).toHaveLength(1);
    expect(result.current.searchTerm).toBe('typed');

    bridge.script('get_queue_ui_state', { ok: savedState({ queue_id: 'q1', search_term: 'saved' }) });
    rerender({ listing: [queueRecord('q1')] });
    await settle();
    expect(loads()).toHaveLength(2);
    expect(result.current.searchTerm).toBe('saved');
    expect(result.current.uiStateReadyQueueId).toBe('q1');
  });

  it('keeps the start values when the saved state cannot be read, and lets the queries run', async () => {
    bridge.script('get_queue_ui_state', { err: { Database: { message: 'locked' } } });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const queue = queueRecord('q1');
    const { result } = renderHook(() => useWorkspace(queue));
    await settle();
    await settle();
    expect(error).toHaveBeenCalledWith('Failed to load queue UI state:', { Database: { message: 'locked' } });
    expect(result.current.view.uiStateReadyQueueId).toBe('q1');
    expect(result.current.query.messageRows).toHaveLength(3);
    error.mockRestore();
  });
});
